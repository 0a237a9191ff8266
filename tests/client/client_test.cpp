// QuorvelClient as a process against the test's own concentrator: a
// listener on 127.0.0.1 that reads and sends raw frames. The recording
// `shutdown` stub is first on PATH in every test. The agent's connect waits
// 10 seconds by design, so each test runs one agent through many steps.
#include "frame_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string ValueText(const PavixObject& object) {
    return std::string(reinterpret_cast<const char*>(object.value));
}

class ClientTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(UseRecordingShutdown()) << "the real shutdown must never be reachable";
    }
    void TearDown() override {
        if (agent_ > 0)
            EndProcessGroup(agent_);
        if (fd_ >= 0)
            close(fd_);
    }

    void WriteConfig(const std::string& key) {
        WriteFile("ConfigClient.json", "{\"chave_acesso\": \"" + key +
                                           "\",\"ip_concentrator\": \"127.0.0.1\", "
                                           "\"porta_concentrator\": " +
                                           std::to_string(listener_.port()) + "}");
        chmod("ConfigClient.json", 0640);
    }

    void StartAgent(std::vector<std::string> options = {}) {
        options.insert(options.begin(), QUORVEL_CLIENT);
        agent_ = Spawn(options, {.outputFile = "stdout", .newProcessGroup = true});
    }

    // Accepts the agent's (next) connection; the agent reports it after its
    // 10-second connect wait.
    void AcceptAgent() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = listener_.Accept(15s);
        ASSERT_GE(fd_, 0) << Log();
    }

    // The next frame from the agent, within `bound`.
    ReceivedFrame Next(std::chrono::milliseconds bound = 15s) {
        std::optional<ReceivedFrame> frame = ReceiveRawFrame(fd_, bound);
        EXPECT_TRUE(frame) << Log();
        return frame.value_or(ReceivedFrame{});
    }

    static uint8_t KindOf(const ReceivedFrame& frame) {
        return frame.objects.empty() ? 0 : frame.objects[0].kind;
    }

    // All frames in one send, so that the agent reads them in one buffer.
    void Send(const std::vector<std::vector<PavixObject>>& frames) {
        ASSERT_TRUE(SendRawFrames(fd_, frames));
    }

    std::string Log() const { return ReadFile("Client.log"); }
    int LogCount(const std::string& message) const {
        std::string log = Log();
        int count = 0;
        for (size_t at = log.find("] " + message + "\n"); at != std::string::npos;
             at = log.find("] " + message + "\n", at + 1))
            count++;
        return count;
    }

    TempDir dir_;
    TestListener listener_;
    pid_t agent_ = -1;
    int fd_ = -1;
};

TEST_F(ClientTest, RegistersUntilAKeyArrivesAndKeepsIt) {
    WriteConfig("");
    StartAgent({"-p"});
    AcceptAgent();
    ReceivedFrame reg = Next();
    ASSERT_EQ(KindOf(reg), MSG_REG);
    EXPECT_EQ(ValueText(reg.objects[0]), "");
    // Unanswered: asked again after the next empty wait.
    EXPECT_EQ(KindOf(Next()), MSG_REG);

    // An empty key changes nothing; the request goes on.
    Send({{TextObject(MSG_ID, "")}});
    EXPECT_EQ(KindOf(Next()), MSG_REG);
    EXPECT_EQ(LogCount("MSG_ID recebida."), 1);

    // The key is kept and stored: one line, members in order, mode kept.
    Send({{TextObject(MSG_ID, "NEWKEY0001")}});
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile("ConfigClient.json").find("NEWKEY0001") != std::string::npos; }));
    EXPECT_EQ(ReadFile("ConfigClient.json"),
              "{\"chave_acesso\":\"NEWKEY0001\",\"ip_concentrator\":\"127.0.0.1\","
              "\"porta_concentrator\":" +
                  std::to_string(listener_.port()) + "}");
    struct stat info;
    ASSERT_EQ(stat("ConfigClient.json", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A second key is only logged; a ping is answered with the kept key,
    // and no further MSG_REG comes before that answer.
    Send({{TextObject(MSG_ID, "OTHERKEY22")}});
    Send({{TextObject(MSG_PING)}});
    ReceivedFrame answer = Next();
    ASSERT_EQ(KindOf(answer), MSG_PING) << "no MSG_REG once the key has arrived";
    EXPECT_EQ(ValueText(answer.objects[0]), "NEWKEY0001");
    EXPECT_NE(ReadFile("ConfigClient.json").find("NEWKEY0001"), std::string::npos);
    EXPECT_EQ(LogCount("MSG_ID recebida."), 3);

    // A lost connection: the agent reconnects and does not register again.
    close(fd_);
    fd_ = -1;
    AcceptAgent();
    Send({{TextObject(MSG_PING)}});
    EXPECT_EQ(KindOf(Next()), MSG_PING);
    EXPECT_EQ(LogCount("Falha ao receber resposta do concentrator. Tentando Reconectar..."), 1);

    // MSG_UNIN ends the agent with status 0.
    Send({{TextObject(MSG_UNIN)}});
    EXPECT_EQ(WaitExit(agent_), 0);
    EXPECT_TRUE(Log().ends_with("] Fechando Client\n")) << Log();
    EXPECT_EQ(ReadFile("stdout"), Log()) << "-p echoes every line";
}

TEST_F(ClientTest, LastStateOfOneBufferWins) {
    WriteConfig("CLIENTKEY1");
    StartAgent();
    AcceptAgent();
    // A key in the file is still announced once the agent starts.
    ReceivedFrame reg = Next();
    ASSERT_EQ(KindOf(reg), MSG_REG);
    EXPECT_EQ(ValueText(reg.objects[0]), "CLIENTKEY1");
    Send({{TextObject(MSG_ID, "CLIENTKEY1")}});

    Send({{TextObject(7)}});
    ASSERT_TRUE(WaitUntil([&] { return LogCount("Mensagem inesperada do concentrator.") == 1; }));

    // A ping followed by a shutdown order: the ping is not answered. (A
    // one-object order, so that both frames fit in one 1024-byte read; it
    // has no waiting time, so it means now.)
    Send({{TextObject(MSG_PING)}, {PavixMakeObject(MSG_SHUT)}});
    ASSERT_TRUE(WaitUntil([] { return RecordedCalls("shutdown.calls").size() == 1; })) << Log();
    // An uninstall followed by a ping: the ping is answered, the agent stays.
    Send({{TextObject(MSG_UNIN)}, {TextObject(MSG_PING)}});
    ReceivedFrame answer = Next();
    EXPECT_EQ(KindOf(answer), MSG_PING) << "the ping before it was not answered";
    EXPECT_EQ(WaitExit(agent_, 500ms), -1) << "still running";
    agent_ = -1; // WaitExit killed and reaped it
}

TEST_F(ClientTest, ShutdownOrdersRunTheScriptThenTheCommand) {
    WriteConfig("CLIENTKEY1");
    WriteFile("script.sh", "sleep 0.3; echo \"script $(date +%s%N)\" >> script.calls\n");
    StartAgent();
    AcceptAgent();
    ASSERT_EQ(KindOf(Next()), MSG_REG);
    Send({{TextObject(MSG_ID, "CLIENTKEY1")}});
    // A 269-byte frame and a 783-byte order do not fit in one 1024-byte read
    // together: let the key be taken before the first order goes out.
    ASSERT_TRUE(WaitUntil(
        [&] { return LogCount("Sucesso ao recuperar chave de acesso do concentrator.") == 1; }));

    auto order = [](int tag1, int minutes, int tag2, const std::string& script) {
        PavixObject wait = PavixMakeObject(static_cast<uint8_t>(tag1));
        PavixSetIntValue(wait.value, minutes);
        PavixObject path = PavixMakeObject(static_cast<uint8_t>(tag2));
        PavixSetStringValue(path.value, script.c_str());
        return std::vector<PavixObject>{PavixMakeObject(MSG_SHUT), wait, path};
    };
    // A ping and an order sent together do not fit in one 1024-byte read:
    // the order's start is kept for the next read, so it is not lost.
    Send({{TextObject(MSG_PING)}, order(TAG_WAIT_MINUTES, 7, 0, "")});
    EXPECT_EQ(KindOf(Next()), MSG_PING) << "the ping is answered";
    ASSERT_TRUE(WaitUntil([&] { return RecordedCalls("shutdown.calls").size() == 1; })) << Log();
    EXPECT_EQ(RecordedCalls("shutdown.calls")[0].rfind("shutdown -h +7 ", 0), 0u);

    struct Case {
        std::vector<PavixObject> order;
        std::string expected; // the recorded shutdown arguments; empty: nothing runs
    } cases[] = {
        {order(TAG_WAIT_MINUTES, 5, 0, ""), "-h +5"},
        {order(TAG_WAIT_MINUTES, 300, 0, ""), "-h +300"},
        {order(TAG_WAIT_MINUTES, -5, 0, ""), "-h +0"},
        {order(0, 9, TAG_SCRIPT_PATH, "sh script.sh"), "-h +0"}, // tag 0 ends the objects
        {order(TAG_WAIT_MINUTES, 1, '*', ""), ""},
        {order(TAG_SCRIPT_PATH, 0, '*', ""), ""},
        {order(TAG_WAIT_MINUTES, 3, TAG_SCRIPT_PATH, "sh script.sh"), "-h +3"},
    };
    size_t runs = 1;
    int sent = 1;
    for (const Case& c : cases) {
        // One order at a time: two 783-byte frames never fit in one read.
        Send({c.order});
        sent++;
        ASSERT_TRUE(WaitUntil([&] { return LogCount("MSG_SHUT recebida.") == sent; })) << Log();
        if (c.expected.empty())
            continue; // nothing runs
        ASSERT_TRUE(WaitUntil([&] { return RecordedCalls("shutdown.calls").size() == runs + 1; }))
            << Log();
        std::string call = RecordedCalls("shutdown.calls")[runs++];
        EXPECT_EQ(call.substr(0, call.rfind(' ')), "shutdown " + c.expected);
    }
    EXPECT_EQ(LogCount("Mensagem Shutdown enviada pelo concentrator esta corrompida, abortando "
                       "shutdown."),
              2);
    // The script ran once (the order with tag 0 first never read it), and
    // it had ended before the shutdown command started.
    std::vector<std::string> scripts = RecordedCalls("script.calls");
    ASSERT_EQ(scripts.size(), 1u);
    long long scriptEnd = std::stoll(scripts[0].substr(scripts[0].rfind(' ') + 1));
    std::string last = RecordedCalls("shutdown.calls").back();
    long long shutdownStart = std::stoll(last.substr(last.rfind(' ') + 1));
    EXPECT_LT(scriptEnd, shutdownStart);
    EXPECT_EQ(LogCount("Script \"sh script.sh\" executado."), 1);
    EXPECT_EQ(LogCount("Executando comando Shutdown."), 6);
}

TEST_F(ClientTest, UninstallRepeatsUntilConfirmed) {
    WriteConfig("CLIENTKEY1");
    StartAgent({"--desinstalar"});
    AcceptAgent();
    ReceivedFrame first = Next();
    ASSERT_EQ(KindOf(first), MSG_UNIN);
    EXPECT_EQ(ValueText(first.objects[0]), "CLIENTKEY1");
    // A ping is not answered while uninstalling; the next wait resends.
    Send({{TextObject(MSG_PING)}});
    EXPECT_EQ(KindOf(Next()), MSG_UNIN);
    EXPECT_GE(LogCount("Nenhuma mensagem de resposta do concentrador"), 1);
    Send({{TextObject(MSG_UNIN)}});
    EXPECT_EQ(WaitExit(agent_), 0);
    EXPECT_EQ(LogCount("Iniciando desinstalacao do Client"), 1);
    EXPECT_TRUE(Log().ends_with("] Fechando Client\n"));
}

TEST_F(ClientTest, DefaultConfigurationRetriesWithoutEnd) {
    StartAgent(); // no ConfigClient.json: the default (no address, port 0)
    ASSERT_TRUE(WaitUntil([&] {
        return LogCount("Falha ao conectar com o concentrator, tentando novamente...") == 1;
    }));
    std::this_thread::sleep_for(11s); // past one retry
    EXPECT_EQ(WaitExit(agent_, 100ms), -1) << "still retrying";
    agent_ = -1;
    EXPECT_EQ(LogCount("Falha ao conectar com o concentrator, tentando novamente..."), 1);
    EXPECT_EQ(ReadFile("ConfigClient.json"),
              R"({"chave_acesso": "","ip_concentrator": "", "porta_concentrator": 0})");
}

TEST(ClientConfigTest, UnparsableConfigurationEndsWithStatus255) {
    TempDir dir;
    WriteFile("ConfigClient.json", "{\"chave_acesso\": ");
    EXPECT_EQ(WaitExit(Spawn({QUORVEL_CLIENT})), 255);
    std::string log = ReadFile("Client.log");
    EXPECT_NE(log.find("] Erro ao realizar o parse do JSON. ConfigClient.json\n"),
              std::string::npos);
    EXPECT_TRUE(log.ends_with("] Nao foi possivel inicializar o client.\n")) << log;
}

} // namespace
