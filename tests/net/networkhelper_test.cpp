#include "networkhelper.h"

#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening NetSocket on an ephemeral loopback port, with its poll set.
class NetTest : public testing::Test {
  protected:
    void SetUp() override {
        initLog("Test.log", false);
        ASSERT_EQ(NetInitStreamSocket(&listener_, Loopback(0), NET_LISTEN, 0), 0);
        ASSERT_EQ(listener_.ready, 1);
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(listener_.sock, reinterpret_cast<sockaddr*>(&bound), &size);
        port_ = ntohs(bound.sin_port);
        NetInitPoll(&listener_, &netpoll_, 2000);
    }

    void TearDown() override {
        for (int i = 0; i < netpoll_.count; i++)
            close(netpoll_.fds[i].fd);
        for (NetSocket& client : clients_)
            close(client.sock);
    }

    // A client agent's socket, connected the way the agent does it: calling
    // NetConnectSocket until it reports 0.
    int Connect() {
        NetSocket client;
        EXPECT_EQ(NetInitStreamSocket(&client, Loopback(port_), NET_CONNECT, 0), 0);
        EXPECT_TRUE(
            WaitUntil([&] { return NetConnectSocket(&client) == 0; }, std::chrono::seconds(5)));
        clients_.push_back(client);
        return client.sock;
    }

    // Accepts what is pending once the listener is readable; returns the
    // number that NetAcceptAllCon reported.
    int AcceptPending() {
        EXPECT_EQ(NetRunPoll(&netpoll_), 0);
        return NetAcceptAllCon(&netpoll_, &listener_);
    }

    // Waits until `sock` has something to read (or was closed).
    static bool Readable(int sock) {
        pollfd entry{sock, POLLIN, 0};
        return poll(&entry, 1, 5000) == 1;
    }

    TempDir dir_;
    NetSocket listener_{};
    NetPoll netpoll_{};
    int port_ = 0;
    std::vector<NetSocket> clients_;
};

TEST_F(NetTest, LibraryStartsOnceAndAlwaysSucceeds) {
    EXPECT_EQ(InitNetLibrary(), 1);
    EXPECT_EQ(InitNetLibrary(), 1);
}

TEST_F(NetTest, ListeningOnAHeldPortFailsAndLeavesTheRecordNotReady) {
    NetSocket second;
    EXPECT_EQ(NetInitStreamSocket(&second, Loopback(port_), NET_LISTEN, 0), -1);
    EXPECT_EQ(second.ready, 0);
}

TEST_F(NetTest, PollSetStartsWithItsOwnSocket) {
    EXPECT_EQ(netpoll_.count, 1);
    EXPECT_EQ(netpoll_.timeout, 2000);
    EXPECT_EQ(netpoll_.fds[0].fd, listener_.sock);
    EXPECT_EQ(netpoll_.fds[0].events, POLLIN);
}

TEST_F(NetTest, AcceptsEveryPendingConnectionInOrder) {
    netpoll_.timeout = 0;
    EXPECT_EQ(AcceptPending(), 0);
    EXPECT_EQ(netpoll_.count, 1);

    netpoll_.timeout = 2000;
    int first = Connect();
    Connect();
    Connect();
    ASSERT_TRUE(Readable(listener_.sock));
    EXPECT_EQ(AcceptPending(), 3);
    ASSERT_EQ(netpoll_.count, 4);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(netpoll_.fds[i].events, POLLIN);
        EXPECT_NE(fcntl(netpoll_.fds[i].fd, F_GETFL) & O_NONBLOCK, 0);
    }
    // Accepted in order: the first entry talks to the first client.
    ASSERT_EQ(send(first, "a", 1, 0), 1);
    ASSERT_TRUE(Readable(netpoll_.fds[1].fd));
    char byte = 0;
    EXPECT_EQ(recv(netpoll_.fds[1].fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'a');
}

TEST_F(NetTest, FullPollSetClosesNewcomersAndSaysSo) {
    std::vector<int> clients;
    for (int i = 0; i < NET_POLL_SIZE; i++) {
        clients.push_back(Connect());
        if (Readable(listener_.sock))
            NetAcceptAllCon(&netpoll_, &listener_);
    }
    EXPECT_EQ(netpoll_.count, NET_POLL_SIZE);
    // The 128th client was accepted and closed: it reads the end of stream.
    ASSERT_TRUE(Readable(clients.back()));
    char byte;
    EXPECT_EQ(recv(clients.back(), &byte, 1, 0), 0);
    EXPECT_NE(ReadFile("Test.log").find(" WARN: "), std::string::npos);
    EXPECT_NE(ReadFile("Test.log").find("Limite de 128 conexoes atingido"), std::string::npos);
}

TEST_F(NetTest, ReceiveResults) {
    int client = Connect();
    ASSERT_TRUE(Readable(listener_.sock));
    ASSERT_EQ(AcceptPending(), 1);
    int server = netpoll_.fds[1].fd;
    char buffer[64];

    // Nothing pending: would-block, and the buffer is all zero.
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(NetRecvSocket(server, buffer, sizeof buffer, 0), NET_WOULD_BLOCK);
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 64);

    // Less than the buffer: would-block, the bytes kept, the rest zero.
    ASSERT_EQ(send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(Readable(server));
    EXPECT_EQ(NetRecvSocket(server, buffer, sizeof buffer, 0), NET_WOULD_BLOCK);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 61);

    // Exactly the buffer's length: 0, without a further receive.
    ASSERT_EQ(send(client, "0123456789", 10, 0), 10);
    ASSERT_TRUE(Readable(server));
    EXPECT_EQ(NetRecvSocket(server, buffer, 10, 0), 0);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // Bytes followed by the close: -2.
    ASSERT_EQ(send(client, "xyz", 3, 0), 3);
    shutdown(client, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] {
        pollfd entry{server, POLLRDHUP, 0};
        return poll(&entry, 1, 0) == 1; // the bytes and the close have both arrived
    }));
    EXPECT_EQ(NetRecvSocket(server, buffer, sizeof buffer, 0), -2);

    // An invalid descriptor: -1.
    EXPECT_EQ(NetRecvSocket(-1, buffer, sizeof buffer, 0), -1);
}

TEST_F(NetTest, PeerAddressInTextAndRawModes) {
    Connect();
    ASSERT_TRUE(Readable(listener_.sock));
    ASSERT_EQ(AcceptPending(), 1);
    int server = netpoll_.fds[1].fd;

    struct Case {
        int mode;
        int size;
        int result;
        std::string written; // what the buffer starts with afterwards
    } cases[] = {
        {NET_ADDR_TEXT, 22, 0, std::string("127.0.0.1\0", 10)},
        {NET_ADDR_TEXT, 16, 0, std::string("127.0.0.1\0", 10)}, // size logged, still written
        {NET_ADDR_TEXT, 5, -1, ""},                             // does not fit
        {NET_ADDR_RAW, 4, 0, std::string("\x7f\0\0\x01", 4)},
        {NET_ADDR_RAW, 5, -1, std::string(22, '\xee')}, // nothing written
        {2, 22, -1, std::string(22, '\xee')},
    };
    for (const Case& c : cases) {
        char buffer[22];
        std::memset(buffer, 0xee, sizeof buffer);
        EXPECT_EQ(NetGetAddress(server, buffer, c.size, c.mode), c.result)
            << "mode " << c.mode << " size " << c.size;
        EXPECT_EQ(std::string(buffer, c.written.size()), c.written)
            << "mode " << c.mode << " size " << c.size;
    }
    char buffer[22];
    EXPECT_EQ(NetGetAddress(listener_.sock, buffer, 22, NET_ADDR_TEXT), -1) << "not connected";
}

TEST_F(NetTest, ConnectToAClosedPortIsRefused) {
    NetSocket client;
    close(listener_.sock);
    ASSERT_EQ(NetInitStreamSocket(&client, Loopback(port_), NET_CONNECT, 1), 0);
    EXPECT_EQ(NetConnectSocket(&client), -1);
    close(client.sock);
    // Non-blocking: never reports a connection either.
    ASSERT_EQ(NetInitStreamSocket(&client, Loopback(port_), NET_CONNECT, 0), 0);
    for (int attempt = 0; attempt < 5; attempt++)
        EXPECT_EQ(NetConnectSocket(&client), -1);
    close(client.sock);
    listener_.sock = -1;
    netpoll_.fds[0].fd = -1;
}

TEST_F(NetTest, SendDeliversWholeBuffersOrFails) {
    int client = Connect();
    ASSERT_TRUE(Readable(listener_.sock));
    ASSERT_EQ(AcceptPending(), 1);
    int server = netpoll_.fds[1].fd;

    // Far more than the socket buffers hold, read by a slow peer: all of it
    // arrives, in order.
    std::vector<char> big(8 << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    std::vector<char> got;
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) & ~O_NONBLOCK);
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < big.size()) {
            ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
    });
    EXPECT_EQ(NetSendSocket(server, big.data(), static_cast<int>(big.size()), 0), 0);
    reader.join();
    EXPECT_TRUE(got == big);

    // A peer that never reads: -1 after the bound, not a partial success.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetSendSocket(server, big.data(), static_cast<int>(big.size()), 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NetTest, SendToAPeerThatHasGoneFailsWithoutSignal) {
    int client = Connect();
    ASSERT_TRUE(Readable(listener_.sock));
    ASSERT_EQ(AcceptPending(), 1);
    close(client);
    clients_.clear();
    // The first send may still be taken before the peer's reset arrives.
    EXPECT_TRUE(WaitUntil([&] { return NetSendSocket(netpoll_.fds[1].fd, "x", 1, 0) == -1; }));
}

} // namespace
