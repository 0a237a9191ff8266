// QuorvelBuscaConfiguracao against the test portal: start-up refusals and a
// first cycle as a process; the cycle itself driven one at a time.
#include "fetcher.h"

#include "config.h"
#include "log.h"
#include "portal.h"
#include "test_portal.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The "Extra" member is not part of the policy, so storing this text unchanged shows unknown
// members are kept as they came.
constexpr const char* kGoodPolicy =
    R"({"Autonomia":true,"ValorAutonomia":10,"TempoEspera":5,"CaminhoScript":"",)"
    R"("ListaCliente":[{"IpComputador":"198.18.0.2","TempoEspera":3,"ExecutarScript":true,)"
    R"("CaminhoScript":"/opt/antes.sh"},{"IpComputador":"198.18.0.3","TempoEspera":1,)"
    R"("ExecutarScript":false}],"Extra":{"qualquer":[1,2]}})";

std::string Log() {
    return ReadFile(kFetcherLog);
}
// Counts whole log lines equal to line. The "] " prefix and the trailing newline stop partial
// matches, and searching from at + 1 counts each occurrence once.
int Count(const std::string& line) {
    std::string log = Log();
    int count = 0;
    for (size_t at = log.find("] " + line + "\n"); at != std::string::npos;
         at = log.find("] " + line + "\n", at + 1))
        count++;
    return count;
}

// Both an empty key and an unparseable configuration make the program exit with 255 before any
// portal request. The start line is still written first.
TEST(FetcherProgramTest, RefusesToStartWithoutAKey) {
    TempDir dir;
    TestPortal portal;
    WriteFile(kConcentratorConfigFile,
              R"({"chave_acesso":"","url_portal":")" + portal.BaseAddress() + "\"}");
    EXPECT_EQ(WaitExit(Spawn({QUORVEL_FETCHER})), 255);
    EXPECT_EQ(Count("Iniciou o programa de busca de configuracao."), 1);
    EXPECT_TRUE(Log().ends_with("] Chave de acesso nao encontrada.\n")) << Log();
    EXPECT_TRUE(portal.Requests().empty());

    WriteFile(kConcentratorConfigFile, "<html>");
    EXPECT_EQ(WaitExit(Spawn({QUORVEL_FETCHER})), 255);
    EXPECT_TRUE(Log().ends_with("] Erro ao realizar o parse do JSON. ConfigConcentrator.json\n"));
}

TEST(FetcherProgramTest, StoresTheAnswerOnOneLine) {
    TempDir dir;
    TestPortal portal;
    portal.Script("getShutdownConfigConcentrator",
                  {200,
                   "{ \"Autonomia\" : false,\n  \"TempoEspera\": 2,\r\n \"CaminhoScript\": \"\" ,"
                   "\"ListaCliente\" : [ ] }\n"});
    WriteFile(kConcentratorConfigFile,
              R"({"chave_acesso":"CONCKEY123","url_portal":")" + portal.BaseAddress() + "\"}");
    // The fetcher keeps running after storing the policy, so it is started in its own process
    // group and ended as a group once the file exists.
    pid_t fetcher = Spawn({QUORVEL_FETCHER}, {.newProcessGroup = true});
    EXPECT_TRUE(WaitUntil([] { return FileExists(kPolicyFile); }));
    EndProcessGroup(fetcher);
    // Spaces, CR and newlines in the answer are removed, so the stored policy is one compact line.
    EXPECT_EQ(ReadFile(kPolicyFile),
              R"({"Autonomia":false,"TempoEspera":2,"CaminhoScript":"","ListaCliente":[]})");
    std::vector<RecordedRequest> requests = portal.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request carries the action, the key from the configuration and a version.
    EXPECT_EQ(requests[0].query,
              "Action=getShutdownConfigConcentrator&Key=CONCKEY123&Version=3.0.0");
    EXPECT_EQ(Count("Busca pelas configuracoes foi iniciada."), 1);
}

class FetchCycleTest : public testing::Test {
  protected:
    void SetUp() override {
        initLog(kFetcherLog, false);
        // Each test's state targets the test portal with the key CONCKEY123.
        state_.address = PortalPolicyAddress(portal_.BaseAddress(), "CONCKEY123");
    }

    void Answer(const std::string& body, int status = 200) {
        portal_.Script("getShutdownConfigConcentrator", {status, body});
    }

    TempDir dir_;
    TestPortal portal_;
    FetcherState state_;
};

TEST_F(FetchCycleTest, StartLineOnceAfterUnreachableCycles) {
    // Nothing listens on the free port, so every cycle fails to reach the server.
    FetcherState down{"http://127.0.0.1:" + std::to_string(FreeTcpPort()) +
                      "/PortalVelkor/portal.php?Action=getShutdownConfigConcentrator"};
    for (int cycle = 0; cycle < 3; cycle++)
        RunFetchCycle(down);
    EXPECT_EQ(Count("Falha ao comunicar com o servidor Velkor."), 3);
    EXPECT_FALSE(FileExists(kPolicyFile));

    // started is carried over from the failing cycles. The start line is still counted once after
    // two good cycles, so unreachable cycles do not use it up and a later success does not repeat
    // it.
    state_.started = down.started;
    Answer(kGoodPolicy);
    RunFetchCycle(state_);
    RunFetchCycle(state_);
    EXPECT_EQ(Count("Busca pelas configuracoes foi iniciada."), 1);
    EXPECT_EQ(ReadFile(kPolicyFile), kGoodPolicy) << "other members stored as they came";
}

TEST_F(FetchCycleTest, UnusableAnswersNeverReplaceTheStoredPolicy) {
    Answer(kGoodPolicy);
    RunFetchCycle(state_);
    ASSERT_EQ(ReadFile(kPolicyFile), kGoodPolicy);

    // The bodies cover non-JSON, empty, a bare string, a number, an array, a missing or wrongly
    // typed Autonomia or TempoEspera, Autonomia true without ValorAutonomia, a missing
    // CaminhoScript, an object for ListaCliente, and client entries that are incomplete, wrongly
    // typed or not objects.
    const char* refused[] = {
        "<html><body>Erro interno</body></html>",
        "",
        R"("uma chave")",
        "42",
        "[]",
        R"({"TempoEspera":5,"CaminhoScript":""})",
        R"({"Autonomia":1,"TempoEspera":5,"CaminhoScript":""})",
        R"({"Autonomia":true,"TempoEspera":5,"CaminhoScript":""})",
        R"({"Autonomia":false,"TempoEspera":"5","CaminhoScript":""})",
        R"({"Autonomia":false,"TempoEspera":5})",
        R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"","ListaCliente":{}})",
        R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"","ListaCliente":[)"
        R"({"TempoEspera":1,"ExecutarScript":false}]})",
        R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"","ListaCliente":[)"
        R"({"IpComputador":"198.18.0.2","TempoEspera":1,"ExecutarScript":true}]})",
        R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"","ListaCliente":[)"
        R"({"IpComputador":"198.18.0.2","TempoEspera":"1","ExecutarScript":false}]})",
        R"({"Autonomia":false,"TempoEspera":5,"CaminhoScript":"","ListaCliente":[7]})",
    };
    int cycles = 0;
    for (const char* body : refused) {
        // All bodies are sent with status 500. Each must add exactly one "invalida" line and leave
        // the stored policy untouched.
        Answer(body, 500);
        RunFetchCycle(state_);
        cycles++;
        EXPECT_EQ(Count("Resposta do servidor invalida"), cycles) << body;
        EXPECT_EQ(ReadFile(kPolicyFile), kGoodPolicy) << body;
    }
}

TEST(FetcherPolicyTest, UsablePolicies) {
    // Accepted cases: TempoEspera 0, ListaCliente absent or empty, an empty IpComputador, and an
    // unknown member set to null.
    for (const char* text : {
             R"({"Autonomia":false,"TempoEspera":0,"CaminhoScript":""})",
             R"({"Autonomia":true,"ValorAutonomia":5,"TempoEspera":0,"CaminhoScript":"x"})",
             R"({"Autonomia":false,"TempoEspera":0,"CaminhoScript":"","ListaCliente":[]})",
             R"({"Autonomia":false,"TempoEspera":0,"CaminhoScript":"","ListaCliente":[)"
             R"({"IpComputador":"","TempoEspera":0,"ExecutarScript":false,"Outro":null}]})",
         }) {
        // JsonPtr holds the parsed tree for the length of the check.
        JsonPtr policy(cJSON_Parse(text));
        EXPECT_TRUE(IsUsablePolicy(policy.get())) << text;
    }
}

} // namespace
