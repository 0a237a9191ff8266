// Ping passes, presence reports and the poll cycle, driven one pass at a
// time in this process: the test plays the network thread and a worker.
#include "in_process.h"

namespace {

constexpr const char* kKey = kTestConcentratorKey;

class PresenceTest : public InProcessConcentrator {
  protected:
    // Writes a policy with autonomy off and `clients` as the members of ListaCliente.
    void WritePolicy(const std::string& clients) {
        WriteFile(kPolicyFile, R"({"Autonomia":false,"TempoEspera":0,"CaminhoScript":"",)"
                               R"("ListaCliente":[)" +
                                   clients + "]}");
    }

    // A concentrator ping is one MSG_PING object whose 256-byte value is all zero; any other
    // frame, or none before bound, counts as no ping.
    static bool GotPing(FrameClient& client, std::chrono::milliseconds bound) {
        std::optional<ReceivedFrame> frame = client.Receive(bound);
        return frame && frame->count == 1 && frame->objects[0].kind == MSG_PING &&
               std::all_of(frame->objects[0].value, frame->objects[0].value + 256,
                           [](uint8_t b) { return b == 0; });
    }
};

TEST_F(PresenceTest, PingReachesListedConnectedClientsOnly) {
    // The list also holds an address with no connection, an empty entry and one that is not an
    // address; none of these may log an error, as the last check shows.
    WritePolicy(R"({"IpComputador":"127.0.0.2"},{"IpComputador":"127.0.0.9"},)"
                R"({"IpComputador":""},{"IpComputador":"nao e ip"},{"IpComputador":"127.0.0.3"})");
    auto listed = Connect("127.0.0.2");
    auto unlisted = Connect("127.0.0.4");
    auto older = Connect("127.0.0.3");
    // Two connections from one listed address: only the later one should be pinged.
    auto newer = Connect("127.0.0.3");

    EXPECT_EQ(DoPing(), 0);
    EXPECT_TRUE(GotPing(*listed, std::chrono::seconds(2)));
    EXPECT_TRUE(GotPing(*newer, std::chrono::seconds(2))) << "the last of two connections";
    EXPECT_FALSE(GotPing(*older, std::chrono::milliseconds(200)));
    EXPECT_FALSE(GotPing(*unlisted, std::chrono::milliseconds(200)));
    EXPECT_EQ(ReadFile("Test.log").find(" ERRO: "), std::string::npos) << ReadFile("Test.log");
}

TEST_F(PresenceTest, PingWithoutPolicyLogsAndSendsNothing) {
    auto client = Connect("127.0.0.2");
    // Without a policy file DoPing returns -1 and logs the parse error.
    EXPECT_EQ(DoPing(), -1);
    EXPECT_NE(ReadFile("Test.log").find("Erro ao realizar o parse do JSON. ConfigQuorvel.json"),
              std::string::npos);
    WriteFile(kPolicyFile, "{}"); // no ListaCliente: nobody to ping
    EXPECT_EQ(DoPing(), 0);
    EXPECT_FALSE(GotPing(*client, std::chrono::milliseconds(200)));
}

TEST_F(PresenceTest, PingAnswersReachTheNextReportOnce) {
    auto client = Connect("127.0.0.2");
    for (int answer = 0; answer < 3; answer++) {
        ASSERT_TRUE(client->Send({TextObject(MSG_PING, "CLIENTKEY1")}));
        // Poll cycles run until one worker pass has handled a job, so each of the three answers is
        // processed before the next is sent.
        ASSERT_TRUE(WaitUntil([] {
            RunPollCycle();
            return RunOneJob();
        }));
    }
    // The first report carries the key once although it answered three times; the second is empty
    // because a report drains the held keys.
    EXPECT_EQ(DoPostConnectedClients(), 0);
    EXPECT_EQ(DoPostConnectedClients(), 0);
    std::vector<RecordedRequest> reports = portal_.Requests("informQuorvelComunication");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].body, std::string(R"({"chaves":["CLIENTKEY1"],"versao":"3.0.0",)") +
                                   R"("chaveConcentrador":")" + kKey + "\"}");
    EXPECT_EQ(reports[1].body, std::string(R"({"chaves":[],"versao":"3.0.0",)") +
                                   R"("chaveConcentrador":")" + kKey + "\"}");
    // The test portal answers an empty body: the post is not accepted.
    EXPECT_NE(ReadFile("Test.log").find("Falha Post informQuorvelComunication."),
              std::string::npos);
}

TEST_F(PresenceTest, ClosedConnectionsLeaveTheSetInOrder) {
    auto first = Connect("127.0.0.2");
    auto second = Connect("127.0.0.3");
    auto third = Connect("127.0.0.4");
    // Four entries: the listener plus the three clients.
    ASSERT_EQ(netpoll.count, 4);
    second->Close();
    ASSERT_TRUE(WaitUntil([] {
        RunPollCycle();
        return netpoll.count == 3;
    }));
    // The snapshot holds client connections only, so two remain after the close.
    std::vector<ConnectionPtr> left = SnapshotConnections();
    ASSERT_EQ(left.size(), 2u);
    in_addr peer;
    ASSERT_EQ(NetGetAddress(left[1]->sock, &peer, 4, NET_ADDR_RAW), 0);
    EXPECT_EQ(ntohl(peer.s_addr), 0x7F000004u) << "the third client kept its place after the first";
    EXPECT_NE(ReadFile("Test.log").find(" WARN: "), std::string::npos);
    EXPECT_NE(ReadFile("Test.log").find("] Cliente desconectado.\n"), std::string::npos);
}

} // namespace
