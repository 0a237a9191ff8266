// The power-failure road in this process: the autonomy wait against a real
// snmpd, the orders to raw-frame clients, and the watcher's whole pass with
// the recording shutdown stub first on PATH.
#include "in_process.h"
#include "ups_agent.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The expected values show quotes, carriage returns and trailing text dropped, a leading tab
// skipped, a sign kept, and too large a number held at INT32_MAX; letters or empty output give 0.
// In the last case, 29 x's fill a first 30-byte piece (29 characters and the terminator), so the
// final piece is "15\n" and the result is 15.
TEST(AutonomyReadingTest, CleansAndConvertsLikeAtoi) {
    struct Case {
        std::string output;
        int minutes;
    } cases[] = {
        {"\"12\"\r\n", 12},
        {"12 minutos\n", 12},
        {"letras\n", 0},
        {"-3\n", -3},
        {"\t7\n", 7},
        {"99999999999\n", INT32_MAX},
        {"", 0},
        // Only the last piece that a 30-byte line buffer would hold counts.
        {"primeira linha\n42\n", 42},
        {std::string(29, 'x') + "15\n", 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadAutonomyMinutes(c.output), c.minutes) << c.output;
    // The output " \"1 2\"\r\n\tx" becomes "12\tx", so spaces, quotes, CR and LF are removed while
    // the tab stays.
    EXPECT_EQ(FormatResponseSnmpGet(" \"1 2\"\r\n\tx"), "12\tx");
}

// Each test gets a running UPS agent and a configuration pointing at it. The ASSERT in SetUp ends
// the test early if the agent did not start.
class AutonomyTest : public InProcessConcentrator {
  protected:
    void SetUp() override {
        InProcessConcentrator::SetUp();
        std::filesystem::create_directory("ups");
        ups_ = std::make_unique<UpsAgent>(dir_.path() + "/ups");
        ASSERT_TRUE(ups_->running());
        UseAgent(UpsAgent::kPassphrase);
    }

    // Rewrites the configuration with the loopback address, the agent's port, its user and the
    // given passphrase. The tests call it with a wrong passphrase to make readings fail, and again
    // with kPassphrase to restore them.
    void UseAgent(const std::string& passphrase) {
        WriteConfig(",\"ip_zpka\":\"127.0.0.1\",\"comunidade_snmp_agente\":\"gondrak\","
                    "\"porta_snmp_agente\":" +
                    std::to_string(ups_->port()) + ",\"usuario_snmp\":\"" + UpsAgent::kUser +
                    "\",\"senha_snmp\":\"" + passphrase + "\"");
    }

    // For example, (true, 10) writes {"Autonomia":true,"ValorAutonomia":10}.
    void WritePolicy(bool autonomy, int limit) {
        WriteFile(kPolicyFile, std::string("{\"Autonomia\":") + (autonomy ? "true" : "false") +
                                   ",\"ValorAutonomia\":" + std::to_string(limit) + "}");
    }

    std::unique_ptr<UpsAgent> ups_;
};

// Both 5 against 10 and 10 against 10 end the wait, so a reading equal to the limit counts as
// reached. Each pass takes one reading and finishes well inside the minute that a second reading
// would cost.
TEST_F(AutonomyTest, ReadingAtOrBelowTheLimitEndsTheWaitAtOnce) {
    for (auto [minutes, limit] : {std::pair{5, 10}, std::pair{10, 10}}) {
        // Each pass starts from an empty log, so its Logged checks cannot match lines left by the
        // previous pass.
        std::filesystem::remove("Test.log");
        ups_->SetMinutes(minutes);
        WritePolicy(true, limit);
        // The agent lives across both passes, so readings are counted from this pass's starting
        // value.
        int before = ups_->Readings();
        auto start = std::chrono::steady_clock::now();
        CheckAutonomy();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(ups_->Readings(), before + 1);
        EXPECT_TRUE(Logged("Busca pela autonomia iniciada")) << Log();
        EXPECT_TRUE(Logged("Valor da autonomia : " + std::to_string(minutes))) << Log();
        EXPECT_TRUE(Logged("Valor da autonomia alcancado")) << Log();
    }
}

// With Autonomia false, the agent is never asked for a reading at all.
TEST_F(AutonomyTest, NoWaitWhenThePolicyDoesNotAskForIt) {
    WritePolicy(false, 10);
    CheckAutonomy();
    EXPECT_EQ(ups_->Readings(), 0);
    EXPECT_FALSE(Logged("Busca pela autonomia iniciada"));
}

// Two different failures, a wrong passphrase and an agent that no longer answers, both log the
// same connection error and end the wait without reaching the limit.
TEST_F(AutonomyTest, UnreadableUpsEndsTheWait) {
    WritePolicy(true, 10);
    UseAgent("outra-senha-errada");
    CheckAutonomy();
    EXPECT_TRUE(Logged("Erro ao conectar com o ZPKA. Verifique a conexao.")) << Log();

    // The log is cleared so the second check cannot be satisfied by the first half's line.
    std::filesystem::remove("Test.log");
    UseAgent(UpsAgent::kPassphrase);
    ups_->Stop(); // the UPS stops answering
    CheckAutonomy();
    EXPECT_TRUE(Logged("Erro ao conectar com o ZPKA. Verifique a conexao.")) << Log();
    EXPECT_FALSE(Logged("Valor da autonomia alcancado"));
}

// Command lines of every process on this computer, read while a reading runs.
bool AnyCommandLineHolds(const std::string& secret) {
    // A missing /proc leaves proc null; the loop then never runs and the function reports false.
    bool found = false;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // Only entries whose name starts with a digit are process directories.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        // Arguments in cmdline are separated by NUL bytes, and std::string::find searches across
        // them.
        std::string cmdline = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find(secret) != std::string::npos)
            found = true;
    }
    if (proc)
        closedir(proc);
    return found;
}

// The agent's slowed answer keeps the reading running while the watcher scans. Requiring more than
// three scans shows they overlapped the reading, which is what makes seen == false meaningful.
TEST_F(AutonomyTest, PassPhraseNeverOnACommandLine) {
    WritePolicy(true, 10);
    // 3 minutes is under the limit of 10, so one reading ends the wait.
    ups_->SetMinutes(3);
    ups_->SetDelay(0.6);
    std::atomic<bool> reading{true};
    std::atomic<int> looks{0};
    std::atomic<bool> seen{false};
    std::thread watcher([&] {
        while (reading) {
            if (AnyCommandLineHolds(UpsAgent::kPassphrase))
                seen = true;
            looks++;
        }
    });
    CheckAutonomy();
    // reading is cleared only after CheckAutonomy returns, so the scans cover the whole reading.
    reading = false;
    watcher.join();
    EXPECT_TRUE(Logged("Valor da autonomia alcancado")) << Log();
    EXPECT_GT(looks, 3);
    EXPECT_FALSE(seen);
}

// The slow one: a reading above the limit, then the next a minute later.
TEST_F(AutonomyTest, ReadingAboveTheLimitIsTakenAgainAMinuteLater) {
    // 50 is above the limit of 10, so the wait goes on. The helper thread drops the value to 10
    // once the first reading is logged, and the second reading then ends the wait. The elapsed
    // time between 60 and 70 s checks the pause between readings.
    WritePolicy(true, 10);
    ups_->SetMinutes(50);
    std::thread ups([&] {
        // If the line never appears within 15 s, the thread lowers the minutes anyway, so
        // CheckAutonomy can still finish.
        WaitUntil([&] { return Logged("Valor da autonomia : 50"); }, 15s);
        ups_->SetMinutes(10);
    });
    auto start = std::chrono::steady_clock::now();
    CheckAutonomy();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ups.join();
    EXPECT_EQ(ups_->Readings(), 2);
    EXPECT_GE(elapsed, 60s);
    EXPECT_LT(elapsed, 70s);
    EXPECT_TRUE(Logged("Valor da autonomia : 10")) << Log();
    EXPECT_TRUE(Logged("Valor da autonomia alcancado"));
}

class OrdersTest : public InProcessConcentrator {
  protected:
    // Builds the expected frame: MSG_SHUT, the wait in minutes, then a script object. Clients
    // without a script are expected to get tag 0 and an empty path.
    static std::vector<PavixObject> Order(int minutes, uint8_t scriptTag, const std::string& path) {
        PavixObject wait = PavixMakeObject(TAG_WAIT_MINUTES);
        PavixSetIntValue(wait.value, minutes);
        PavixObject script = PavixMakeObject(scriptTag);
        PavixSetStringValue(script.value, path.c_str());
        return {PavixMakeObject(MSG_SHUT), wait, script};
    }

    // Requires a frame within 2 s holding exactly three objects, then compares encoded bytes
    // rather than individual fields.
    static void ExpectOrder(FrameClient& client, const std::vector<PavixObject>& expected) {
        std::optional<ReceivedFrame> frame = client.Receive(2s);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->count, 3u);
        EXPECT_EQ(FrameBytes(frame->objects), FrameBytes(expected));
    }
};

TEST_F(OrdersTest, EachListedClientGetsItsOwnOrder) {
    // "/opt/" plus 300 characters is 305, over the 255-character limit checked in the log below.
    const std::string longPath = "/opt/" + std::string(300, 'p');
    WriteFile(
        kPolicyFile,
        R"({"ListaCliente":[)"
        R"({"IpComputador":"127.0.0.2","TempoEspera":300,"ExecutarScript":true,"CaminhoScript":"/opt/site/antes.sh"},)"
        R"({"IpComputador":"127.0.0.3","TempoEspera":2,"ExecutarScript":false,"CaminhoScript":"/nao/enviado"},)"
        R"({"IpComputador":"127.0.0.9","TempoEspera":1,"ExecutarScript":false},)"
        R"({"IpComputador":"nao e ip","TempoEspera":1,"ExecutarScript":false},)"
        R"({"IpComputador":"127.0.0.4","TempoEspera":4,"ExecutarScript":false},)"
        R"({"IpComputador":"127.0.0.5","TempoEspera":5,"ExecutarScript":true,"CaminhoScript":")" +
            longPath + R"("}]})");
    auto withScript = Connect("127.0.0.2");
    auto withoutScript = Connect("127.0.0.3");
    auto first = Connect("127.0.0.4");
    auto second = Connect("127.0.0.4");
    auto longScript = Connect("127.0.0.5");

    DoShutdown();
    ExpectOrder(*withScript, Order(300, TAG_SCRIPT_PATH, "/opt/site/antes.sh"));
    ExpectOrder(*withoutScript, Order(2, 0, ""));
    ExpectOrder(*first, Order(4, 0, ""));
    // A second connection from the same address gets no order; only the first one matching an
    // address is used.
    EXPECT_FALSE(second->Receive(300ms)) << "only the first connection from an address";
    ExpectOrder(*longScript, Order(5, 0, ""));

    EXPECT_TRUE(Logged("Envio dos comandos de shutdown para os clientes iniciado."));
    EXPECT_TRUE(Logged("Shutdown enviado para o client. IP: 127.0.0.2"));
    EXPECT_TRUE(Logged("Client com IP 127.0.0.9 nao conectado.")) << Log();
    EXPECT_EQ(Log().find("nao e ip"), std::string::npos) << "skipped without a message";
    EXPECT_TRUE(Logged("Caminho do script do client 127.0.0.5 maior que 255 caracteres, "
                       "shutdown enviado sem script."))
        << Log();
}

TEST_F(OrdersTest, ADeadConnectionDoesNotHideTheClientBehindIt) {
    WriteFile(kPolicyFile, R"({"ListaCliente":[{"IpComputador":"127.0.0.7","TempoEspera":1,)"
                           R"("ExecutarScript":false}]})");
    auto dead = Connect("127.0.0.6");
    auto alive = Connect("127.0.0.7");
    // Reset the first connection; no poll cycle runs, so it stays listed.
    linger abort{1, 0};
    setsockopt(dead->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    dead->Close();
    // The pause lets the reset reach the concentrator's side before orders are sent.
    std::this_thread::sleep_for(100ms);

    DoShutdown();
    ExpectOrder(*alive, Order(1, 0, ""));
    EXPECT_TRUE(Logged("Falha ao obter ip do socket")) << Log();
}

class WatcherTest : public InProcessConcentrator {
  protected:
    void SetUp() override {
        // The recording stub is installed before the base SetUp, so nothing the fixture starts can
        // find the real shutdown command.
        ASSERT_TRUE(UseRecordingShutdown()) << "the real shutdown must never be reachable";
        InProcessConcentrator::SetUp();
        // The script appends "own" and a nanosecond timestamp to own.calls, so the number and
        // order of its runs can be checked.
        WriteFile("own.sh", "echo \"own $(date +%s%N)\" >> own.calls\n");
    }

    void WritePolicy() {
        // Autonomia false means no wait for the UPS. The top-level TempoEspera of 5 is expected to
        // appear as "+5" in the halt command.
        WriteFile(kPolicyFile, R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"sh own.sh",)"
                               R"("ListaCliente":[{"IpComputador":"127.0.0.2","TempoEspera":3,)"
                               R"("ExecutarScript":false}]})");
    }
};

TEST_F(WatcherTest, NothingHappensWithoutTheFlag) {
    WritePolicy();
    // Without the SHUTDOWN flag file, the check reports false, calls nothing and writes no log
    // line.
    EXPECT_FALSE(RunShutdownCheck());
    EXPECT_FALSE(FileExists("shutdown.calls"));
    EXPECT_EQ(Log(), "");
}

TEST_F(WatcherTest, OrdersThenOwnScriptThenOwnShutdown) {
    WritePolicy();
    auto client = Connect("127.0.0.2");
    WriteFile("SHUTDOWN", "");
    EXPECT_TRUE(RunShutdownCheck());

    std::optional<ReceivedFrame> order = client->Receive(2s);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->objects[0].kind, MSG_SHUT);
    EXPECT_FALSE(FileExists("SHUTDOWN"));
    std::vector<std::string> own = RecordedCalls("own.calls");
    std::vector<std::string> halts = RecordedCalls("shutdown.calls");
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(halts.size(), 1u);
    // Each recorded halt line ends in a timestamp after its last space; everything before it must
    // be exactly "shutdown -h +5".
    EXPECT_EQ(halts[0].substr(0, halts[0].rfind(' ')), "shutdown -h +5");
    // substr(4) skips "own ". The script's timestamp must be earlier than the halt's, so the
    // script runs before the shutdown command.
    EXPECT_LT(std::stoll(own[0].substr(4)), std::stoll(halts[0].substr(halts[0].rfind(' ') + 1)));

    std::string log = Log();
    size_t at = 0;
    for (const char* line :
         {"Trap de falta de energia recebida.",
          "Envio dos comandos de shutdown para os clientes iniciado.",
          "Shutdown enviado para o client. IP: 127.0.0.2", "Iniciando o shutdown no concentrador.",
          "Script \"sh own.sh\" executado.", "Executando comando Shutdown."}) {
        // Each search starts where the previous line was found, so the lines must appear in this
        // order. The "] " prefix and the newline make each one a whole-line match.
        at = log.find(std::string("] ") + line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

TEST_F(WatcherTest, UnusablePolicySendsNothingAndTheNextFlagRunsAgain) {
    // A truncated policy still consumes the flag, but sends no orders and calls no halt.
    WriteFile(kPolicyFile, "{\"Autonomia\":");
    auto client = Connect("127.0.0.2");
    WriteFile("SHUTDOWN", "");
    EXPECT_TRUE(RunShutdownCheck());
    EXPECT_FALSE(client->Receive(300ms));
    EXPECT_FALSE(FileExists("shutdown.calls")) << "no own shutdown either";
    EXPECT_FALSE(FileExists("SHUTDOWN"));
    // With the flag gone, the next check returns false. After a usable policy and a new flag, a
    // full pass runs.
    EXPECT_FALSE(RunShutdownCheck()) << "the watcher goes on watching";

    WritePolicy();
    WriteFile("SHUTDOWN", "");
    EXPECT_TRUE(RunShutdownCheck());
    EXPECT_TRUE(client->Receive(2s));
    EXPECT_EQ(RecordedCalls("shutdown.calls").size(), 1u);
}

} // namespace
