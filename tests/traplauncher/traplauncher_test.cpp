#include "traplauncher.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kMac = "00C0B7A1B2C3";
constexpr const char* kUser = "zpka";
constexpr const char* kPass = "senha-segura";

TEST(TrapConfigTest, HoldsTheFiveLinesWithoutFinalLineEnd) {
    EXPECT_EQ(FormatTrapConfig("00C0B7A1B2C3", "U", "P", "/opt/quorvel/Quorvel"),
              "createUser -e 0X800013EE0300C0B7A1B2C3 U MD5 P\n"
              "authuser log,execute U\n"
              "traphandle 1.3.6.1.4.1.5102.1.2.47 touch SHUTDOWN\n"
              "traphandle 1.3.6.1.6.3.1.1.5.1 touch TRAP\n"
              "traphandle 1.3.6.1.4.1.5102.1.2.48 '/opt/quorvel/Quorvel' 3 &");
}

TEST(TrapConfigTest, LongValuesAndOddPathsAreWrittenWhole) {
    std::string user(200, 'u');
    std::string pass(200, 'p');
    std::string text = FormatTrapConfig("", user, pass, "/opt/it's here/Quorvel");
    EXPECT_EQ(text.rfind("createUser -e 0X800013EE03 " + user + " MD5 " + pass + "\n", 0), 0u);
    EXPECT_TRUE(
        text.ends_with("\ntraphandle 1.3.6.1.4.1.5102.1.2.48 '/opt/it'\\''s here/Quorvel' 3 &"));
}

// Writes a concentrator configuration with the trap settings.
void WriteConfig(int port, const std::string& user = kUser, const std::string& pass = kPass) {
    WriteFile("ConfigConcentrator.json",
              "{\"porta_snmp_trap\": " + std::to_string(port) + ",\"usuario_snmp\":\"" + user +
                  "\",\"senha_snmp\":\"" + pass + "\",\"mac_address\":\"" + kMac + "\"}");
}

int RunLauncher(bool unprivileged = false) {
    return WaitExit(Spawn({QUORVEL_BUSCATRAP}, {.unprivileged = unprivileged}));
}

// A UDP socket bound on 127.0.0.1:port for the test's life.
struct BoundUdpSocket {
    explicit BoundUdpSocket(int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundUdpSocket() { close(fd); }
    int fd;
    bool bound;
};

TEST(TrapLauncherTest, RefusesWithoutAdministratorRights) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    WriteConfig(FreeUdpPort());
    EXPECT_EQ(RunLauncher(/*unprivileged=*/true), 255);
    std::string log = ReadFile("BuscaTrap.log");
    EXPECT_EQ(log.substr(0, 7), " ERRO: ");
    EXPECT_TRUE(log.ends_with("] Voce deve executar esse programa como administrador.\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_FALSE(FileExists(kTrapConfigFile));
}

struct Refusal {
    const char* name;
    const char* config;     // null: WriteConfig with the port bound by the test
    bool prefixOfBoundPort; // configure the bound port's first four digits
    const char* message;
};

class TrapLauncherRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(TrapLauncherRefusalTest, ExitsWithoutWritingTheDaemonConfiguration) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the launcher refuses every non-root user before these checks";
    const Refusal& c = GetParam();
    TempDir dir;
    // Port numbers of five digits, so that the four-digit prefix is a port.
    int port = 0;
    while (port < 10000)
        port = FreeUdpPort();
    BoundUdpSocket taken(port);
    ASSERT_TRUE(taken.bound);
    if (c.config != nullptr)
        WriteFile("ConfigConcentrator.json", c.config);
    else
        WriteConfig(c.prefixOfBoundPort ? port / 10 : port);

    EXPECT_EQ(RunLauncher(), 255);
    std::string log = ReadFile("BuscaTrap.log");
    EXPECT_NE(log.find("] Iniciou o programa de busca de traps.\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with(std::string("] ") + c.message + "\n")) << log;
    EXPECT_FALSE(FileExists(kTrapConfigFile));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrapLauncherRefusalTest,
    testing::Values(
        Refusal{"PortTaken", nullptr, false, "Porta do snmptrad em uso."},
        Refusal{"LongerPortWithSameDigitsTaken", nullptr, true, "Porta do snmptrad em uso."},
        Refusal{"ConfigurationNotJson", "{\"porta_snmp_trap\": 162,", false,
                "Erro ao realizar o parse do JSON. ConfigConcentrator.json"},
        Refusal{"MacMissing", R"({"porta_snmp_trap":162,"usuario_snmp":"u","senha_snmp":"p"})",
                false, "parametro mac_address formatado de forma incorreta."},
        Refusal{"PortAsText", R"({"porta_snmp_trap":"162"})", false,
                "parametro porta_snmp_trap formatado de forma incorreta."}),
    CaseName());

// The whole trap road with the real Net-SNMP daemon: the launcher runs from a
// copy of its folder (with a recording stand-in for the setup tool in a path
// that needs quoting), and real SNMPv3 traps are sent to it with snmptrap.
class TrapDaemonTest : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the launcher runs only as root";
        // Keep Net-SNMP's persistent files out of the host's /var/lib/snmp.
        setenv("SNMP_PERSISTENT_DIR", (fs::path(dir_.path()) / "persist").c_str(), 1);
        bin_ = fs::path(dir_.path()) / "bin dir";
        fs::create_directories(bin_);
        fs::copy_file(QUORVEL_BUSCATRAP, bin_ / "QuorvelBuscaTrap");
        fs::copy_file(QUORVEL_FIXTURES_DIR "/record-args.sh", bin_ / "Quorvel");
        work_ = fs::path(dir_.path()) / "work";
        fs::create_directories(work_);
        port_ = FreeTrapPort();
        fs::current_path(work_);
        WriteConfig(port_);
        launcher_ = Spawn({(bin_ / "QuorvelBuscaTrap").string()},
                          {.outputFile = (fs::path(dir_.path()) / "daemon.out").string(),
                           .newProcessGroup = true});
    }

    void TearDown() override {
        EndProcessGroup(launcher_);
        unsetenv("SNMP_PERSISTENT_DIR");
    }

    // Sends one SNMPv3 trap as the UPS agent does.
    void SendTrap(const std::string& oid, const std::string& pass = kPass) {
        int status =
            WaitExit(Spawn({"/usr/bin/snmptrap", "-v3", "-e", std::string("0x800013EE03") + kMac,
                            "-u", kUser, "-a", "MD5", "-A", pass, "-l", "authNoPriv",
                            "127.0.0.1:" + std::to_string(port_), "", oid}));
        ASSERT_EQ(status, 0) << "snmptrap failed";
    }

    // Sends the trap again every half second until `file` appears; the first
    // ones may arrive before the daemon listens.
    bool TrapCreates(const std::string& oid, const std::string& file) {
        for (int attempt = 0; attempt < 20; attempt++) {
            SendTrap(oid);
            if (WaitUntil([&] { return FileExists(file); }, std::chrono::milliseconds(500)))
                return true;
        }
        return false;
    }

    TempDir dir_;
    fs::path bin_;
    fs::path work_;
    int port_ = 0;
    pid_t launcher_ = -1;
};

TEST_F(TrapDaemonTest, TrapsBecomeFlagFilesAndTheSetupToolRun) {
    ASSERT_TRUE(TrapCreates("1.3.6.1.4.1.5102.1.2.47", "SHUTDOWN")) << ReadFile("../daemon.out");
    EXPECT_EQ(ReadFile("SHUTDOWN"), "");
    EXPECT_EQ(ReadFile(kTrapConfigFile),
              FormatTrapConfig(kMac, kUser, kPass, (bin_ / "Quorvel").string()));

    ASSERT_TRUE(TrapCreates("1.3.6.1.6.3.1.1.5.1", "TRAP"));
    EXPECT_EQ(ReadFile("TRAP"), "");

    ASSERT_TRUE(TrapCreates("1.3.6.1.4.1.5102.1.2.48", "Quorvel.calls"));
    EXPECT_EQ(ReadFile("Quorvel.calls").rfind("Quorvel 3 ", 0), 0u) << ReadFile("Quorvel.calls");

    std::string log = ReadFile("BuscaTrap.log");
    EXPECT_NE(log.find(" INFO: ["), std::string::npos);
    EXPECT_TRUE(log.ends_with("] Comando para receber traps executado.\n")) << log;
}

TEST_F(TrapDaemonTest, TrapWithWrongPassPhraseCreatesNothing) {
    ASSERT_TRUE(TrapCreates("1.3.6.1.6.3.1.1.5.1", "TRAP"));
    fs::remove("TRAP");
    SendTrap("1.3.6.1.4.1.5102.1.2.47", "outra-senha-errada");
    // The daemon handles traps in order: once the next good trap has been
    // acted on, the bad one has been dropped.
    ASSERT_TRUE(TrapCreates("1.3.6.1.6.3.1.1.5.1", "TRAP"));
    EXPECT_FALSE(FileExists("SHUTDOWN"));
}

TEST_F(TrapDaemonTest, LauncherExitsWithZeroWhenTheDaemonEnds) {
    ASSERT_TRUE(TrapCreates("1.3.6.1.6.3.1.1.5.1", "TRAP"));
    // End only the daemon: the launcher's other child.
    std::string children = ReadFile("/proc/" + std::to_string(launcher_) + "/task/" +
                                    std::to_string(launcher_) + "/children");
    pid_t daemon = std::atoi(children.c_str());
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGTERM);
    EXPECT_EQ(WaitExit(launcher_), 0);
}

} // namespace
