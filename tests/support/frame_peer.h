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

// Sends the frame bytes of `objects` (count = their number).
bool SendRawFrame(int fd, const std::vector<PavixObject>& objects);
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
