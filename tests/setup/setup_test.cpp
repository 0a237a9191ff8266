// Quorvel as a process in a temporary working directory: the argument check,
// registration against the test portal, the power-return action with the
// site's scripts, and the SNMP and trap verification with a real snmpd, the
// real QuorvelBuscaTrap beside it and real traps sent with snmptrap.
#include "test_portal.h"
#include "test_support.h"
#include "ups_agent.h"

#include <gtest/gtest.h>

#include <cctype>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exact console text expected when no argument is given; it ends in a space with no newline, and
// the test compares it byte for byte.
constexpr const char* kUsage =
    "Uso: Quorvel [OPCAO]\n"
    "Executa acoes relacionadas ao programa Quorvel.\n"
    " \n"
    "Argumentos obrigatorios para a utilizacao do programa.\n"
    "         -v, -verificar       verifica o recebimento de traps do computador.\n"
    " ";

// Exit status of one run of the setup tool, and everything the tool wrote to the console file.
struct SetupRun {
    int status;
    std::string output;
};

// The tool's path is put in front as argv[0]. The old console file is removed first, so that when
// a test runs the tool twice in one directory the second reading holds only the second run's
// output.
SetupRun RunSetup(std::vector<std::string> arguments, std::chrono::milliseconds bound = 20s) {
    arguments.insert(arguments.begin(), QUORVEL_SETUP);
    std::remove("console");
    int status = WaitExit(Spawn(arguments, {.outputFile = "console"}), bound);
    return {status, ReadFile("console")};
}

// Whole text of the tool's log in the current directory; empty if the tool never wrote one.
std::string Log() {
    return ReadFile("Quorvel.log");
}
// Matches a whole log message: "] " closes the timestamp and the newline ends the line. So "Busca
// pela autonomia encerrada" does not match a line that reads "] Busca pela autonomia encerrada
// agora".
bool Logged(const std::string& line) {
    return Log().find("] " + line + "\n") != std::string::npos;
}

// One argument case: the exact console text expected, and whether Quorvel.log must exist
// afterwards.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string console;
    bool logs;
};

class SetupArgumentTest : public testing::TestWithParam<ArgumentCase> {};

// The exit status is 0 even for rejected arguments. When a log is expected, it must hold exactly
// one line, the start message, so accepted actions 4 and 5 do nothing else that logs against this
// empty configuration.
TEST_P(SetupArgumentTest, OnlyExactFormsAreAccepted) {
    const ArgumentCase& c = GetParam();
    TempDir dir;
    WriteFile("ConfigConcentrator.json", "{}");
    SetupRun run = RunSetup(c.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.console);
    EXPECT_EQ(FileExists("Quorvel.log"), c.logs);
    if (c.logs) {
        std::string log = Log();
        EXPECT_TRUE(log.ends_with("] Iniciou Quorvel.\n")) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    }
}

// The cases show that matching is exact and case-sensitive ("-R" is rejected), that "01" is not
// read as 1, and that 6 is out of range. "5 -r" still logs a single line, so the second argument
// does not start a registration.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupArgumentTest,
    testing::Values(ArgumentCase{"NoArgument", {}, kUsage, false},
                    ArgumentCase{"UpperCaseR", {"-R"}, "Argumento invalido!\n", false},
                    ArgumentCase{"LeadingZero", {"01"}, "Argumento invalido!\n", false},
                    ArgumentCase{"Six", {"6"}, "Argumento invalido!\n", false},
                    ArgumentCase{"Four", {"4"}, "", true},
                    ArgumentCase{"FiveWithMore", {"5", "-r"}, "", true}),
    CaseName());

// Truncated JSON makes the tool end with status 255, and the log line names the file it could not
// parse.
TEST(SetupTest, BrokenConfigurationEndsWith255) {
    TempDir dir;
    WriteFile("ConfigConcentrator.json", "{\"chave_acesso\":");
    EXPECT_EQ(RunSetup({"4"}).status, 255);
    EXPECT_TRUE(Logged("Erro ao realizar o parse do JSON. ConfigConcentrator.json")) << Log();
}

class RegistrationTest : public testing::Test {
  protected:
    // The serial number holds a space and an ampersand to check URL encoding of the query. Mode
    // 0640 is set so the test can see that rewriting the key keeps the file's permissions.
    void SetUp() override {
        config_ = R"({"chave_acesso":"","ip_computador":"192.0.2.10","porta_concentrator":7000,)"
                  R"("numero_serie":"SN 12&3","snmp_configurado":false,"url_portal":")" +
                  portal_.BaseAddress() + "\"}";
        WriteFile("ConfigConcentrator.json", config_);
        chmod("ConfigConcentrator.json", 0640);
    }

    TempDir dir_;
    TestPortal portal_;
    std::string config_;
};

// Only the value of chave_acesso may change: field order, spacing and the other values stay byte
// for byte. The single request encodes "SN 12&3" as "SN%2012%263", with the space as %20 and the
// ampersand as %26.
TEST_F(RegistrationTest, KeyIsStoredInPlace) {
    portal_.Script("getShutdownRegisterConcentrator", {200, "\"NEWCONCKEY\""});
    SetupRun run = RunSetup({"-registrar"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(
        ReadFile("ConfigConcentrator.json"),
        R"({"chave_acesso":"NEWCONCKEY","ip_computador":"192.0.2.10","porta_concentrator":7000,)"
        R"("numero_serie":"SN 12&3","snmp_configurado":false,"url_portal":")" +
            portal_.BaseAddress() + "\"}");
    struct stat info;
    ASSERT_EQ(stat("ConfigConcentrator.json", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    std::vector<RecordedRequest> requests = portal_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "Action=getShutdownRegisterConcentrator&IpConcentrator=192.0.2.10"
                                 "&SerialNum=SN%2012%263&Version=3.0.0&Concentrator=1");
    EXPECT_TRUE(Logged("Iniciou o programa de registro do Quorvel."));
    EXPECT_TRUE(Logged("Quorvel registrado com sucesso."));
}

// Three failures: a 404 page, a 200 answer without the expected field, and an answer delayed by 7
// s. The delayed answer is logged as a communication failure rather than a bad answer.
TEST_F(RegistrationTest, BadAnswersLeaveTheFileAlone) {
    struct Case {
        ScriptedAnswer answer;
        const char* message;
    } cases[] = {
        {{404, "<html>Not Found</html>"}, "Erro ao registrar Concentrador no servidor da Velkor."},
        {{200, "{\"chave\":\"X\"}"}, "Erro ao registrar Concentrador no servidor da Velkor."},
        {{200, "slow", "text/html", 7s}, "Falha ao comunicar com o servidor Velkor."},
    };
    for (const Case& c : cases) {
        portal_.Script("getShutdownRegisterConcentrator", c.answer);
        // The log is removed on each pass, so Logged sees only this run's message. The config is
        // compared with the original each time, so none of the failures may touch it.
        fs::remove("Quorvel.log");
        EXPECT_EQ(RunSetup({"-r"}).status, 255);
        EXPECT_TRUE(Logged(c.message)) << Log();
        EXPECT_EQ(ReadFile("ConfigConcentrator.json"), config_);
    }
}

class PowerReturnTest : public testing::Test {
  protected:
    // Each stub script appends "stop" or "start" to service.calls, followed by whether SHUTDOWN
    // existed at the moment it ran. The recorded order then proves when the flag was removed
    // relative to the two calls.
    void SetUp() override {
        WriteFile("ConfigConcentrator.json", "{}");
        for (const char* name : {"stop", "start"}) {
            std::string script = std::string(name) + "_quorvel.sh";
            WriteFile(script, std::string("#!/bin/sh\necho \"") + name +
                                  " $([ -e SHUTDOWN ] && echo flag || echo noflag)\" >> "
                                  "service.calls\n");
            chmod(script.c_str(), 0755);
        }
        WriteFile("SHUTDOWN", "");
    }
    TempDir dir_;
};

// "stop flag" then "start noflag" shows that the service was stopped while the flag still existed,
// and started only after the flag was removed. The last log line is the end of the autonomy
// search.
TEST_F(PowerReturnTest, AutonomyWaitIsCancelledByRestartingTheService) {
    WriteFile("ConfigQuorvel.json", R"({"Autonomia":true})");
    EXPECT_EQ(RunSetup({"3"}).status, 0);
    EXPECT_EQ(RecordedCalls("service.calls"),
              (std::vector<std::string>{"stop flag", "start noflag"}));
    EXPECT_FALSE(FileExists("SHUTDOWN"));
    EXPECT_TRUE(Logged("Trap de volta de energia indentificada"));
    EXPECT_TRUE(Log().ends_with("] Busca pela autonomia encerrada\n"));
}

// With autonomy off neither script runs and the flag stays, yet the end of the search is still
// logged.
TEST_F(PowerReturnTest, NothingToCancelWithoutAutonomy) {
    WriteFile("ConfigQuorvel.json", R"({"Autonomia":false})");
    EXPECT_EQ(RunSetup({"3"}).status, 0);
    EXPECT_FALSE(FileExists("service.calls"));
    EXPECT_TRUE(FileExists("SHUTDOWN"));
    EXPECT_TRUE(Logged("Busca pela autonomia encerrada"));
}

// Without ConfigQuorvel.json the tool logs the failed open and then the parse error as its last
// line, ends with 255, and runs neither script.
TEST_F(PowerReturnTest, NoPolicyEndsWith255) {
    EXPECT_EQ(RunSetup({"3"}).status, 255);
    EXPECT_TRUE(Logged("Falha ao abrir o arquivo ConfigQuorvel.json."));
    EXPECT_TRUE(Log().ends_with("] Erro ao realizar o parse do JSON. ConfigQuorvel.json\n"));
    EXPECT_FALSE(FileExists("service.calls"));
}

// Processes whose working directory is `dir`: the launcher and its daemon
// while they run.
int ProcessesIn(const std::string& dir) {
    int count = 0;
    DIR* proc = opendir("/proc");
    // /proc also holds "self" and "thread-self", whose cwd links resolve to this process. So both
    // the digit test and the pid test are needed to avoid counting the test itself, whose working
    // directory is the site after SetUp.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::error_code error;
        // The link is compared as a path with dir exactly, so dir must be given in the same
        // absolute form the kernel reports. Entries that vanish or cannot be read set error and
        // are skipped.
        fs::path cwd = fs::read_symlink(std::string("/proc/") + entry->d_name + "/cwd", error);
        if (!error && cwd == dir && std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
            std::to_string(getpid()) != entry->d_name)
            count++;
    }
    if (proc)
        closedir(proc);
    return count;
}

class VerificationTest : public testing::Test {
  protected:
    // Skipped unless root. The config is written while the working directory is still the
    // temporary root; the change into site_ comes last, so the console, TRAP and log paths used by
    // the tests point at the site.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the trap launcher runs only as root";
        fs::create_directories("ups");
        fs::create_directories("site");
        ups_ = std::make_unique<UpsAgent>(dir_.path() + "/ups");
        ASSERT_TRUE(ups_->running());
        site_ = dir_.path() + "/site";
        trapPort_ = FreeTrapPort();
        WriteConfig(ups_->port());
        fs::current_path(site_);
    }

    // agentPort is a parameter so a test can aim the tool at another port. snmp_configurado starts
    // false so the tests can see whether a verification sets it.
    void WriteConfig(int agentPort) {
        WriteFile(dir_.path() + "/site/ConfigConcentrator.json",
                  "{\"ip_zpka\":\"127.0.0.1\",\"comunidade_snmp_agente\":\"gondrak\","
                  "\"porta_snmp_agente\":" +
                      std::to_string(agentPort) +
                      ",\"porta_snmp_trap\":" + std::to_string(trapPort_) + ",\"usuario_snmp\":\"" +
                      UpsAgent::kUser + "\",\"senha_snmp\":\"" + UpsAgent::kPassphrase +
                      "\",\"mac_address\":\"00C0B7A1B2C3\",\"snmp_configurado\":false}");
    }

    // SNMPv3 authNoPriv with the agent's user and passphrase. The engine id ends in the same MAC
    // as mac_address in the config. The empty uptime argument lets snmptrap use the current
    // uptime, and the OID is the standard coldStart trap.
    void SendColdStartTrap() {
        WaitExit(
            Spawn({"/usr/bin/snmptrap", "-v3", "-e", "0x800013EE0300C0B7A1B2C3", "-u",
                   UpsAgent::kUser, "-a", "MD5", "-A", UpsAgent::kPassphrase, "-l", "authNoPriv",
                   "127.0.0.1:" + std::to_string(trapPort_), "", "1.3.6.1.6.3.1.1.5.1"}));
    }

    TempDir dir_;
    std::unique_ptr<UpsAgent> ups_;
    std::string site_;
    int trapPort_ = 0;
};

// Console output up to the prompt asking the operator to restart the UPS within two minutes; each
// successful verification starts with it.
constexpr const char* kAsking = "Verificando a comunicacao com o ZPKA...\n"
                                "Comunicacao realizada com sucesso.\n"
                                "Verificando o recebimento de Traps...\n"
                                "Reinicie o ZPKA para gerar uma Trap. Voce tem ate 2 minutos.\n";

TEST_F(VerificationTest, ColdStartTrapCompletesTheVerification) {
    // The extra "ignorado" argument after -v must not change the result.
    pid_t setup = Spawn({QUORVEL_SETUP, "-v", "ignorado"}, {.outputFile = "console"});
    // The operator restarts the UPS agent: its cold-start trap arrives once
    // the launcher's daemon listens.
    bool verified = WaitUntil(
        [&] {
            // A trap sent before the daemon listens is lost, so one is sent on every poll until
            // the console reports the verification, for at most 30 s.
            SendColdStartTrap();
            return ReadFile("console").find("Comunicacao SNMP verificada.") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(verified) << ReadFile("console");
    EXPECT_EQ(WaitExit(setup), 0);
    EXPECT_EQ(ReadFile("console"), std::string(kAsking) + "Comunicacao SNMP verificada.\n");
    EXPECT_FALSE(FileExists("TRAP"));
    EXPECT_NE(ReadFile("ConfigConcentrator.json").find("\"snmp_configurado\":true"),
              std::string::npos);
    // Every process left in the site directory, the launcher and its daemon, must be gone within 5
    // s of the tool's exit.
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(site_) == 0; }, 5s))
        << "the launcher and its daemon are stopped";
}

TEST_F(VerificationTest, TrapAlreadyPresentIsTakenAtOnce) {
    // A TRAP file left before the run counts as a received trap, so the verification ends without
    // one being sent, and the file is consumed.
    WriteFile("TRAP", "");
    SetupRun run = RunSetup({"2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string(kAsking) + "Comunicacao SNMP verificada.\n");
    EXPECT_FALSE(FileExists("TRAP"));
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(site_) == 0; }, 5s));
}

TEST_F(VerificationTest, SilentUpsStartsNothing) {
    // With the agent stopped, the first check fails. The status is still 0, the launcher is never
    // started (no snmptrapd.conf), and the config keeps snmp_configurado false.
    ups_->Stop();
    SetupRun run = RunSetup({"2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Verificando a comunicacao com o ZPKA...\n"
                          "Comunicacao falho, verifique as configuracoes.\n");
    EXPECT_TRUE(Logged("Erro ao conectar com o ZPKA. Verifique a conexao.")) << Log();
    EXPECT_FALSE(FileExists("snmptrapd.conf")) << "the launcher never started";
    EXPECT_NE(ReadFile("ConfigConcentrator.json").find("\"snmp_configurado\":false"),
              std::string::npos);
}

// Three minutes: run only with the "slow" label (see tests/CMakeLists.txt).
TEST_F(VerificationTest, DISABLED_NoTrapGivesUpAfterThreeMinutes) {
    // The 200 s bound lies above the three-minute wait. The DISABLED_ prefix keeps gtest from
    // running this test unless disabled tests are asked for.
    SetupRun run = RunSetup({"2"}, 200s);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              std::string(kAsking) + "A Trap nao foi indentificada, tente novamente.\n");
    // Checked once, straight after exit: nothing may linger in the site directory.
    EXPECT_EQ(ProcessesIn(site_), 0);
}

} // namespace
