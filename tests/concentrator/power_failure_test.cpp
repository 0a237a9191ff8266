// The power-failure road with the programs as processes: the concentrator
// stopped in the middle of an autonomy wait, the power-return road, and one
// end-to-end run with the real client agent. The recording shutdown stub is
// first on PATH; the UPS is a real snmpd.
#include "frame_peer.h"
#include "test_portal.h"
#include "test_support.h"
#include "ups_agent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the concentrator and client agent as separate processes in a temporary directory: the
// concentrator runs in "site" against a test portal and a local UPS agent whose state lives under
// "ups".
class PowerFailureTest : public testing::Test {
  protected:
    void SetUp() override {
        // If the recording stub cannot be put first on PATH, the test stops before any process
        // could reach a shutdown command.
        ASSERT_TRUE(UseRecordingShutdown()) << "the real shutdown must never be reachable";
        fs::create_directories("site");
        fs::create_directories("ups");
        // Created after the directories so the agent's state path exists.
        ups_ = std::make_unique<UpsAgent>(dir_.path() + "/ups");
        ASSERT_TRUE(ups_->running());
        // A scripted OK lets a client registration succeed, which the end-to-end test waits for.
        portal_.Script("informClientIp", {200, "Response: \"OK\""});
        port_ = FreeTcpPort();
        // The configuration points SNMP at the local UPS agent with its port, user and passphrase,
        // and the portal at the test portal.
        WriteFile("site/ConfigConcentrator.json",
                  "{\"chave_acesso\":\"CONCKEY123\",\"porta_concentrator\":" +
                      std::to_string(port_) + ",\"url_portal\":\"" + portal_.BaseAddress() +
                      "\",\"ip_zpka\":\"127.0.0.1\",\"comunidade_snmp_agente\":\"gondrak\","
                      "\"porta_snmp_agente\":" +
                      std::to_string(ups_->port()) + ",\"usuario_snmp\":\"" + UpsAgent::kUser +
                      "\",\"senha_snmp\":\"" + UpsAgent::kPassphrase + "\"}");
    }

    // Each process was started in its own group, so ending the group also ends anything it
    // spawned.
    void TearDown() override {
        EndProcessGroup(concentrator_);
        EndProcessGroup(client_);
    }

    // The tests expect "shutdown -h +4" on the site and "+3" on the client, matching the two
    // TempoEspera values written here; a non-empty clientScript turns ExecutarScript on with that
    // path.
    void WritePolicy(bool autonomy, const std::string& clientScript = "") {
        WriteFile("site/ConfigQuorvel.json",
                  std::string("{\"Autonomia\":") + (autonomy ? "true" : "false") +
                      ",\"ValorAutonomia\":10,\"TempoEspera\":4,\"CaminhoScript\":\"\","
                      "\"ListaCliente\":[{\"IpComputador\":\"127.0.0.1\",\"TempoEspera\":3,"
                      "\"ExecutarScript\":" +
                      (clientScript.empty() ? "false" : "true") + ",\"CaminhoScript\":\"" +
                      clientScript + "\"}]}");
    }

    void StartConcentrator() {
        concentrator_ =
            Spawn({QUORVEL_CONCENTRATOR},
                  {.cwd = "site", .outputFile = "concentrator.out", .newProcessGroup = true});
        // Ready once a TCP connect to the port succeeds; the ASSERT in this void helper is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(WaitUntil([&] { return FrameClient(port_).connected(); }));
    }

    // Ends the concentrator at once, as a crash or a power-return restart does.
    void KillConcentrator() {
        // A negative pid signals the whole group; SIGKILL allows no cleanup, so the SHUTDOWN flag
        // stays exactly as a crash would leave it.
        kill(-concentrator_, SIGKILL);
        WaitExit(concentrator_);
        concentrator_ = -1;
    }

    // Polls the site log for a whole line ending in message, for at most bound.
    bool SiteLogged(const std::string& message, std::chrono::milliseconds bound) const {
        return WaitUntil(
            [&] {
                return ReadFile("site/Concentrator.log").find("] " + message + "\n") !=
                       std::string::npos;
            },
            bound);
    }

    TempDir dir_;
    TestPortal portal_;
    std::unique_ptr<UpsAgent> ups_;
    int port_ = 0;
    pid_t concentrator_ = -1;
    pid_t client_ = -1;
};

TEST_F(PowerFailureTest, SequenceResumesAfterTheConcentratorWasKilledDuringTheWait) {
    WritePolicy(true);
    ups_->SetMinutes(50);
    // The flag marks a power failure; 50 minutes of autonomy is above ValorAutonomia 10, so the
    // concentrator keeps waiting.
    WriteFile("site/SHUTDOWN", "");
    ASSERT_NO_FATAL_FAILURE(StartConcentrator());
    // This line shows the first UPS reading was taken and the wait has begun.
    ASSERT_TRUE(SiteLogged("Valor da autonomia : 50", 20s));
    KillConcentrator();
    EXPECT_TRUE(FileExists("site/SHUTDOWN")) << "the power failure is not forgotten";

    // 10 minutes reaches ValorAutonomia 10, so the restarted concentrator goes on to the shutdown
    // order.
    ups_->SetMinutes(10);
    ASSERT_NO_FATAL_FAILURE(StartConcentrator());
    FrameClient client(port_);
    std::optional<ReceivedFrame> order = client.Receive(25s);
    ASSERT_TRUE(order) << ReadFile("site/Concentrator.log");
    EXPECT_EQ(order->objects[0].kind, MSG_SHUT);
    EXPECT_TRUE(SiteLogged("Valor da autonomia alcancado", 1s));
    EXPECT_TRUE(WaitUntil([] { return RecordedCalls("site/shutdown.calls").size() == 1; }));
    // rfind with position 0 checks a prefix: the site's own halt uses the policy's TempoEspera of
    // 4.
    EXPECT_EQ(RecordedCalls("site/shutdown.calls")[0].rfind("shutdown -h +4 ", 0), 0u);
    // The flag is removed once the sequence has run.
    EXPECT_FALSE(FileExists("site/SHUTDOWN"));
}

TEST_F(PowerFailureTest, PowerReturnDuringTheWaitSendsNoOrder) {
    WritePolicy(true);
    ups_->SetMinutes(50);
    WriteFile("site/SHUTDOWN", "");
    ASSERT_NO_FATAL_FAILURE(StartConcentrator());
    ASSERT_TRUE(SiteLogged("Valor da autonomia : 50", 20s));
    // What the power-return action does: stop, delete the flag, start.
    KillConcentrator();
    // Deleting the flag between stop and start is what tells the restarted concentrator the power
    // is back.
    fs::remove("site/SHUTDOWN");
    ASSERT_NO_FATAL_FAILURE(StartConcentrator());
    FrameClient client(port_);
    // Past the watcher's first look, before the first ping (20 s).
    EXPECT_FALSE(client.Receive(13s));
    EXPECT_FALSE(FileExists("site/shutdown.calls"));
    // The single reading is the one from the first run; without the flag the restarted
    // concentrator does not read the UPS.
    EXPECT_EQ(ups_->Readings(), 1);
}

TEST_F(PowerFailureTest, FlagFileShutsTheRealClientDown) {
    fs::create_directories("client");
    const std::string clientDir = dir_.path() + "/client";
    // The script sleeps 0.2 s and then records its time in nanoseconds, so the test can order it
    // against the halt.
    WriteFile("client/antes.sh", "sleep 0.2; echo \"antes $(date +%s%N)\" >> antes.calls\n");
    WriteFile("client/ConfigClient.json", "{\"chave_acesso\": \"CLIENTKEY1\",\"ip_concentrator\": "
                                          "\"127.0.0.1\", \"porta_concentrator\": " +
                                              std::to_string(port_) + "}");
    // With autonomy off, the flag alone starts the sequence.
    WritePolicy(false, "sh " + clientDir + "/antes.sh");
    ASSERT_NO_FATAL_FAILURE(StartConcentrator());
    client_ = Spawn({QUORVEL_CLIENT},
                    {.cwd = "client", .outputFile = "client.out", .newProcessGroup = true});
    // The registration line in the site log shows the client agent is connected before the flag is
    // written.
    ASSERT_TRUE(WaitUntil(
        [] {
            return ReadFile("site/Concentrator.log")
                       .find("Ip do cliente registrado com sucesso.") != std::string::npos;
        },
        20s))
        << ReadFile("client/Client.log");

    WriteFile("site/SHUTDOWN", "");
    ASSERT_TRUE(WaitUntil([] { return RecordedCalls("client/shutdown.calls").size() == 1; }, 20s))
        << ReadFile("client/Client.log");
    std::string halt = RecordedCalls("client/shutdown.calls")[0];
    EXPECT_EQ(halt.rfind("shutdown -h +3 ", 0), 0u) << halt;
    std::vector<std::string> script = RecordedCalls("client/antes.calls");
    ASSERT_EQ(script.size(), 1u);
    // substr(6) skips "antes "; the script's recorded time must be earlier than the last field of
    // the halt line, proving the script finished before the halt.
    EXPECT_LT(std::stoll(script[0].substr(6)), std::stoll(halt.substr(halt.rfind(' ') + 1)));
    // After the client's halt, the site halts itself with its own wait of 4.
    EXPECT_TRUE(WaitUntil([] { return RecordedCalls("site/shutdown.calls").size() == 1; }));
    EXPECT_EQ(RecordedCalls("site/shutdown.calls")[0].rfind("shutdown -h +4 ", 0), 0u);
}

} // namespace
