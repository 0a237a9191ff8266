// Raw Pavix frames over TCP for the tests: a client that connects to the
// concentrator from a chosen loopback address, and helpers to send and read
// whole frames on any connected descriptor with a bounded wait.
#pragma once

#include "pavix.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ReceivedFrame {
    uint32_t count = 0;
    std::vector<PavixObject> objects;
};

// A one-object frame's object of `kind` with a text value.
PavixObject TextObject(uint8_t kind, const std::string& text = "");

// The bytes of one frame of `objects` (count = their number).
std::vector<uint8_t> FrameBytes(const std::vector<PavixObject>& objects);
// Sends one frame of `objects`.
bool SendRawFrame(int fd, const std::vector<PavixObject>& objects);
// Sends several frames back to back in one send, so that the peer finds them
// in one read.
bool SendRawFrames(int fd, const std::vector<std::vector<PavixObject>>& frames);
// Reads one whole frame (header, then count objects), or nothing when none
// arrives within `bound` or the peer closes.
std::optional<ReceivedFrame> ReceiveRawFrame(int fd, std::chrono::milliseconds bound);
// True when the peer has closed the connection within `bound`.
bool PeerClosed(int fd, std::chrono::milliseconds bound);

// A blocking TCP client on 127.0.0.1:port, bound first to `from` (any
// 127.x.y.z address) so that tests can stand for different computers.
class FrameClient {
  public:
    explicit FrameClient(int port, const std::string& from = "127.0.0.1");
    ~FrameClient();
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool Send(const std::vector<PavixObject>& objects) { return SendRawFrame(fd_, objects); }
    std::optional<ReceivedFrame>
    Receive(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        return ReceiveRawFrame(fd_, bound);
    }
    void Close();

  private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 and an ephemeral port: the test's own
// concentrator, to which a client agent connects.
class TestListener {
  public:
    TestListener();
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    int port() const { return port_; }
    // The next connection's descriptor (owned by the caller), or -1 when
    // none arrives within `bound`.
    int Accept(std::chrono::milliseconds bound);

  private:
    int fd_ = -1;
    int port_ = 0;
};
