// QuorvelConcentrator as a process, in a temporary working directory, against
// the test portal and raw-frame clients on 127.0.0.1.
#include "frame_peer.h"
#include "test_portal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "CONCKEY123";
const std::string kLongKey = std::string(kKey) + "XYZ"; // used cut to 10 characters

// Builds a concentrator configuration with key, port and portal address.
std::string Config(int port, const std::string& key, const std::string& portal) {
    return "{\"chave_acesso\":\"" + key + "\",\"porta_concentrator\":" + std::to_string(port) +
           ",\"url_portal\":\"" + portal + "\"}";
}

// Pads text with zero bytes to PAVIX_VALUE_SIZE for comparison with a whole object value; text
// must not be longer than that size.
std::string ZeroPadded(const std::string& text) {
    return text + std::string(PAVIX_VALUE_SIZE - text.size(), '\0');
}

// The whole value, trailing zero bytes included.
std::string ValueOf(const PavixObject& object) {
    return std::string(reinterpret_cast<const char*>(object.value), PAVIX_VALUE_SIZE);
}

// Searching resumes one past each hit, so overlapping matches count: "aa" in "aaa" gives 2.
int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Runs the concentrator to its end with stdout in the file "stdout" and returns its exit status.
int RunConcentrator(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), QUORVEL_CONCENTRATOR);
    return WaitExit(Spawn(arguments, {.outputFile = "stdout"}));
}

// One refusal case: the configuration to write, whether the port is held, the log lines expected
// in order and whether the log ends with the closing line.
struct Refusal {
    const char* name;
    const char* config; // null: no file at all
    bool portTaken;
    std::vector<std::string> lines; // the log's lines after the start line, in order
    bool closes;                    // "Fechando concentrator" ends the log
};

class ConcentratorRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(ConcentratorRefusalTest, EndsWithStatus255) {
    const Refusal& c = GetParam();
    TempDir dir;
    int port = FreeTcpPort();
    // The socket is always created but bound only when portTaken; it is closed after the run.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    if (c.portTaken) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        // Binding the free port on every address and listening makes the concentrator's own bind
        // fail.
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(holder, 1), 0);
    }
    if (c.config != nullptr) {
        std::string config = c.config;
        // Only the first "PORT" placeholder is replaced by the free port.
        size_t at = config.find("PORT");
        if (at != std::string::npos)
            config.replace(at, 4, std::to_string(port));
        WriteFile("ConfigConcentrator.json", config);
    }

    EXPECT_EQ(RunConcentrator(), 255);
    close(holder);
    std::string log = ReadFile("Concentrator.log");
    // Each expected line is searched from the previous match onward, so both presence and order
    // are checked.
    size_t at = log.find("] =======> Inicializando Concentrator.\n");
    ASSERT_NE(at, std::string::npos) << log;
    for (const std::string& line : c.lines) {
        at = log.find("] " + line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.ends_with("] Fechando concentrator\n"), c.closes) << log;
    // With no file at all, the concentrator still writes a default one before refusing.
    if (c.config == nullptr) {
        EXPECT_TRUE(FileExists("ConfigConcentrator.json")) << "the default is created";
    }
}

// In the last case the log does not end with the closing line, unlike the other four.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConcentratorRefusalTest,
    testing::Values(
        Refusal{"NoFileMeansPortZero",
                nullptr,
                false,
                {"Erro ao recuperar a informacao da porta no json: ConfigConcentrator.json.",
                 "Nao foi possivel inicializar o concentrador.", "Fechando concentrator"},
                true},
        Refusal{"EmptyKey",
                R"({"porta_concentrator":PORT,"chave_acesso":""})",
                false,
                {"Concentrador nao registrado.", "Nao foi possivel inicializar o concentrador."},
                true},
        Refusal{"PortInUse",
                R"({"porta_concentrator":PORT,"chave_acesso":"CONCKEY123"})",
                true,
                {"Falha ao inicializar recursos de rede, verifique se a porta esta sendo usada.",
                 "Nao foi possivel inicializar o concentrador."},
                true},
        Refusal{"NotJson",
                "{\"porta_concentrator\":",
                false,
                {"Erro ao realizar o parse do JSON: ConfigConcentrator.json."},
                true},
        Refusal{"PortAsText",
                R"({"porta_concentrator":"7000","chave_acesso":"CONCKEY123"})",
                false,
                {"parametro porta_concentrator formatado de forma incorreta."},
                false}),
    CaseName());

TEST(ConcentratorUninstallTest, ExitStatusFollowsWhetherThePortalAnswered) {
    TempDir dir;
    TestPortal portal;
    // A 500 with an HTML body still counts as an answer, so the uninstall run exits with 0.
    portal.Script("removeShutdownConcentrator", {500, "<html>erro</html>"});
    WriteFile("ConfigConcentrator.json", Config(FreeTcpPort(), kLongKey, portal.BaseAddress()));
    EXPECT_EQ(RunConcentrator({"-p", "ignorado", "-d"}), 0);
    std::vector<RecordedRequest> requests = portal.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key in the query is cut to ten characters: kKey, not the kLongKey written to the file.
    EXPECT_EQ(requests[0].query,
              std::string("Action=removeShutdownConcentrator&Key=") + kKey + "&Version=3.0.0");
    std::string log = ReadFile("Concentrator.log");
    EXPECT_NE(log.find("] Iniciando desinstalacao do Concentrator\n"), std::string::npos);
    EXPECT_NE(log.find("] Requisicao de desinstalacao enviada com sucesso.\n"), std::string::npos);
    EXPECT_EQ(ReadFile("stdout"), log) << "-p echoes every line";

    // A free port with nothing listening, so the request cannot connect.
    std::string closed =
        "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/PortalVelkor/portal.php?Action=";
    WriteFile("ConfigConcentrator.json", Config(FreeTcpPort(), kKey, closed));
    // Removed so the second run's log is read alone.
    std::remove("Concentrator.log");
    // With no answer the run ends with 255 and logs neither success nor the closing line.
    EXPECT_EQ(RunConcentrator({"--desinstalar"}), 255);
    log = ReadFile("Concentrator.log");
    EXPECT_NE(log.find("] Iniciando desinstalacao do Concentrator\n"), std::string::npos);
    EXPECT_EQ(log.find("sucesso"), std::string::npos);
    EXPECT_EQ(log.find("Fechando"), std::string::npos);
}

// A running concentrator; the test's clients connect from 127.0.0.1.
class ServiceTest : public testing::Test {
  protected:
    void SetUp() override { Start(portal_.BaseAddress()); }
    void TearDown() override { Stop(); }

    // Writes the configuration with the long key, starts the concentrator in its own process group
    // and waits until the port accepts connections.
    void Start(const std::string& portal) {
        port_ = FreeTcpPort();
        WriteFile("ConfigConcentrator.json", Config(port_, kLongKey, portal));
        process_ = Spawn({QUORVEL_CONCENTRATOR}, {.outputFile = "stdout", .newProcessGroup = true});
        ASSERT_TRUE(WaitUntil([&] { return FrameClient(port_).connected(); }))
            << ReadFile("Concentrator.log");
    }

    void Stop() {
        EndProcessGroup(process_);
        process_ = -1;
    }

    std::string Log() const { return ReadFile("Concentrator.log"); }

    TempDir dir_;
    TestPortal portal_;
    int port_ = 0;
    pid_t process_ = -1;
};

TEST_F(ServiceTest, NewClientIsRegisteredAndGetsItsKey) {
    // The portal answers a quoted key; the reply is MSG_ID with that key zero-padded to the value
    // size.
    portal_.Script("getShutdownRegisterClient", {200, "\"NEWKEY0001\""});
    FrameClient client(port_);
    ASSERT_TRUE(client.Send({TextObject(MSG_REG)}));
    std::optional<ReceivedFrame> reply = client.Receive();
    ASSERT_TRUE(reply) << Log();
    ASSERT_EQ(reply->count, 1u);
    EXPECT_EQ(reply->objects[0].kind, MSG_ID);
    EXPECT_EQ(ValueOf(reply->objects[0]), ZeroPadded("NEWKEY0001"));

    std::vector<RecordedRequest> requests = portal_.Requests("getShutdownRegisterClient");
    ASSERT_EQ(requests.size(), 1u);
    // The query carries the client address the concentrator saw and its key cut to ten characters.
    EXPECT_EQ(requests[0].query, std::string("Action=getShutdownRegisterClient&IpClient=127.0.0.1"
                                             "&KeyConcentrator=") +
                                     kKey + "&Version=3.0.0");
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("] Sucesso ao registrar Cliente - ip (127.0.0.1), id (NEWKEY0001).\n") !=
               std::string::npos;
    }));
}

TEST_F(ServiceTest, BadRegistrationAnswersGetNoReply) {
    FrameClient client(port_);
    // Each bad answer yields no reply and one of each error line, hence the count of 2 at the end.
    for (const char* body : {"<html>404</html>", "{\"chave\":\"X\"}"}) {
        portal_.Script("getShutdownRegisterClient", {404, body});
        size_t before = portal_.Requests().size();
        ASSERT_TRUE(client.Send({TextObject(MSG_REG)}));
        // Waiting for the portal request first means the missing reply is checked after the
        // concentrator already had its answer.
        ASSERT_TRUE(portal_.WaitForRequests(before + 1));
        EXPECT_FALSE(client.Receive(std::chrono::milliseconds(1500))) << body;
    }
    EXPECT_TRUE(WaitUntil([&] {
        return CountOf(Log(), "] Erro na resposta do servidor.\n") == 2 &&
               CountOf(Log(), "] Falha ao registrar cliente.\n") == 2;
    })) << Log();
}

TEST_F(ServiceTest, KnownClientAddressIsReportedBeforeItsKeyComesBack) {
    portal_.Script("informClientIp", {200, "Response: \"OK\""});
    FrameClient client(port_);
    // A registration that carries a key is a known client: its address is posted to informClientIp
    // and the key is echoed back.
    ASSERT_TRUE(client.Send({TextObject(MSG_REG, "CLIENTKEY1")}));
    std::optional<ReceivedFrame> reply = client.Receive();
    ASSERT_TRUE(reply) << Log();
    EXPECT_EQ(reply->objects[0].kind, MSG_ID);
    EXPECT_EQ(ValueOf(reply->objects[0]), ZeroPadded("CLIENTKEY1"));
    std::vector<RecordedRequest> posts = portal_.Requests("informClientIp");
    ASSERT_EQ(posts.size(), 1u) << "the post came first";
    // The post body pairs the key with the address the connection came from.
    EXPECT_EQ(posts[0].body, R"({"chave":"CLIENTKEY1","ip":"127.0.0.1"})");
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("] Atualizando o ip do client CLIENTKEY1.\n") != std::string::npos &&
               Log().find("] Ip do cliente registrado com sucesso.\n") != std::string::npos;
    }));

    // Refused by the portal: no reply.
    portal_.Script("informClientIp", {200, "Response: \"ERRO\""});
    ASSERT_TRUE(client.Send({TextObject(MSG_REG, "CLIENTKEY1")}));
    ASSERT_TRUE(portal_.WaitForRequests(2, "informClientIp"));
    EXPECT_FALSE(client.Receive(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().find("] Falha ao atualizar ip do cliente.\n") != std::string::npos; }));
}

TEST_F(ServiceTest, TwoFramesInOneReadGiveTwoJobs) {
    portal_.Script("informClientIp", {200, "Response: \"OK\""});
    FrameClient client(port_);
    // Both frames go out in one send; each becomes its own job, and the replies may come in either
    // order, hence a set.
    ASSERT_TRUE(SendRawFrames(
        client.fd(), {{TextObject(MSG_REG, "FIRSTKEY01")}, {TextObject(MSG_REG, "SECONDKEY2")}}));
    std::set<std::string> keys;
    for (int i = 0; i < 2; i++) {
        std::optional<ReceivedFrame> reply = client.Receive();
        ASSERT_TRUE(reply) << Log();
        // c_str() stops at the first zero byte, dropping the padding.
        keys.insert(ValueOf(reply->objects[0]).c_str());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"FIRSTKEY01", "SECONDKEY2"}));
}

TEST_F(ServiceTest, UninstallIsConfirmedAfterThePortalAnswered) {
    // A 200 with any body confirms the uninstall; the reply carries an empty value.
    portal_.Script("removeShutdownClient", {200, "qualquer coisa"});
    FrameClient client(port_);
    ASSERT_TRUE(client.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
    std::optional<ReceivedFrame> reply = client.Receive();
    ASSERT_TRUE(reply) << Log();
    EXPECT_EQ(reply->objects[0].kind, MSG_UNIN);
    EXPECT_EQ(ValueOf(reply->objects[0]), ZeroPadded(""));
    std::vector<RecordedRequest> requests = portal_.Requests("removeShutdownClient");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "Action=removeShutdownClient&Key=CLIENTKEY1&Version=3.0.0");
}

TEST_F(ServiceTest, UninstallIsNotConfirmedWhenThePortalIsDown) {
    Stop();
    // A portal address on a free port, so every request fails.
    Start("http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/PortalVelkor/portal.php?Action=");
    FrameClient client(port_);
    ASSERT_TRUE(client.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
    EXPECT_FALSE(client.Receive(std::chrono::milliseconds(2500)));
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("] Falha ao informar desinstalacao do cliente (CLIENTKEY1).\n") !=
               std::string::npos;
    }));
}

TEST_F(ServiceTest, FullJobTableDropsFramesAndKeepsTheConnection) {
    // Three uninstalls hold the three workers on a slow portal...
    ScriptedAnswer slow{200, "ok"};
    // The 3 s delay holds each of the three workers on one uninstall.
    slow.delay = std::chrono::milliseconds(3000);
    portal_.Script("removeShutdownClient", slow);
    FrameClient client(port_);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(client.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(portal_.WaitForRequests(3, "removeShutdownClient")) << Log();
    // ...so their three slots stay taken, and 61 pings fill the other slots.
    for (int i = 0; i < 62; i++) {
        // At 15 ms apart, the 62 sends take about 0.9 s, well inside the 3 s the workers are held,
        // so 3 + 61 slots fill the table and the 62nd ping is refused.
        ASSERT_TRUE(client.Send({TextObject(MSG_PING, "CLIENTKEY1")}));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("] Sem espaco no vetor de jobs.\n") != std::string::npos;
    })) << Log();
    // The connection stays open: the uninstalls are confirmed on it.
    for (int i = 0; i < 3; i++) {
        // 8 s covers the 3 s portal delay with room for the queued pings handled before the
        // replies.
        std::optional<ReceivedFrame> reply = client.Receive(std::chrono::seconds(8));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->objects[0].kind, MSG_UNIN);
    }
}

TEST_F(ServiceTest, ClientThatClosesAtOnceIsDropped) {
    { FrameClient gone(port_); }
    EXPECT_TRUE(WaitUntil([&] { return Log().find(" WARN: ") != std::string::npos; }));
    EXPECT_NE(Log().find("] Cliente desconectado.\n"), std::string::npos);
    // The service goes on serving.
    portal_.Script("removeShutdownClient", {200, ""});
    FrameClient client(port_);
    ASSERT_TRUE(client.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
    EXPECT_TRUE(client.Receive());
}

// A reply meant for a connection that ended never reaches a newcomer that
// was given the same socket number.
TEST_F(ServiceTest, ReplyForAnEndedConnectionReachesNobody) {
    portal_.Script("getShutdownRegisterClient", {200, "\"NEWKEY0001\""});
    // Three slow uninstalls keep the three workers busy...
    ScriptedAnswer slow{200, "ok"};
    slow.delay = std::chrono::milliseconds(2000);
    portal_.Script("removeShutdownClient", slow);
    FrameClient busy(port_);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(busy.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(portal_.WaitForRequests(3, "removeShutdownClient"));
    // ...while a registration is queued and its connection ends.
    auto first = std::make_unique<FrameClient>(port_);
    ASSERT_TRUE(first->Send({TextObject(MSG_REG)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
    ASSERT_TRUE(
        WaitUntil([&] { return Log().find("Cliente desconectado.") != std::string::npos; }));
    FrameClient newcomer(port_); // typically given the ended connection's number
    // Any reply here would be the ended connection's registration.
    EXPECT_FALSE(newcomer.Receive(std::chrono::milliseconds(3500)));
    EXPECT_TRUE(portal_.Requests("getShutdownRegisterClient").empty());
    // The worker fails to get the address of the ended socket, so no request reaches the portal.
    EXPECT_NE(Log().find("] Falha ao obter ip do socket\n"), std::string::npos) << Log();
}

TEST_F(ServiceTest, FullPollSetRefusesTheNewcomerWithoutHarm) {
    portal_.Script("removeShutdownClient", {200, ""});
    std::vector<std::unique_ptr<FrameClient>> clients;
    // 127 clients plus the listener fill the 128-entry poll set.
    for (int i = 0; i < 127; i++) {
        clients.push_back(std::make_unique<FrameClient>(port_));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Give the network thread time to accept them all.
    ASSERT_TRUE(WaitUntil([&] {
        // Each probe is a new connection; once every client has been accepted, the probe is closed
        // by the peer within 200 ms.
        FrameClient probe(port_);
        return PeerClosed(probe.fd(), 200ms);
    })) << "the 128th connection is closed at once";
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().find("Limite de 128 conexoes atingido") != std::string::npos; }));
    // Every connection in the set is still served.
    for (int i : {0, 126}) {
        ASSERT_TRUE(clients[i]->Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
        std::optional<ReceivedFrame> reply = clients[i]->Receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->objects[0].kind, MSG_UNIN);
    }
}

TEST_F(ServiceTest, GarbageAndHalfFramesAreDropped) {
    portal_.Script("removeShutdownClient", {200, ""});
    FrameClient client(port_);
    std::vector<uint8_t> garbage(3000);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    ASSERT_EQ(send(client.fd(), garbage.data(), garbage.size(), 0),
              static_cast<ssize_t>(garbage.size()));
    std::vector<uint8_t> half = FrameBytes({TextObject(MSG_UNIN, "CLIENTKEY1")});
    // The first 100 bytes of a real frame, left incomplete.
    half.resize(100);
    ASSERT_EQ(send(client.fd(), half.data(), half.size(), 0), 100);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(client.Receive(1500ms)) << "nothing is answered";
    // The connection and the service are still whole.
    ASSERT_TRUE(client.Send({TextObject(MSG_UNIN, "CLIENTKEY1")}));
    std::optional<ReceivedFrame> reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->objects[0].kind, MSG_UNIN);
}

// The one test that waits for the real periods: a ping 20 s after the start
// and the presence report 60 s after it, carrying the key that answered.
TEST_F(ServiceTest, PingAndPresenceRunOnTheirOwnPeriods) {
    portal_.Script("informQuorvelComunication", {200, "Response: \"OK\""});
    WriteFile("ConfigQuorvel.json", R"({"ListaCliente":[{"IpComputador":"127.0.0.1"}]})");
    FrameClient client(port_);
    // 25 s covers the first ping, due 20 s after the start.
    std::optional<ReceivedFrame> ping = client.Receive(std::chrono::seconds(25));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->objects[0].kind, MSG_PING);
    ASSERT_TRUE(client.Send({TextObject(MSG_PING, "CLIENTKEY1")}));
    // The report comes 60 s after the start; about 20 s have already passed, so 45 s leaves a
    // margin.
    ASSERT_TRUE(portal_.WaitForRequests(1, "informQuorvelComunication", std::chrono::seconds(45)));
    EXPECT_EQ(portal_.Requests("informQuorvelComunication")[0].body,
              std::string(R"({"chaves":["CLIENTKEY1"],"versao":"3.0.0","chaveConcentrador":")") +
                  kKey + "\"}");
    EXPECT_EQ(Log().find(" ERRO: "), std::string::npos) << Log();
}

} // namespace
