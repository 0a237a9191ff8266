/*
 * Builds, sends and reads raw Pavix frames over TCP for the tests, and opens loopback connections
 * from either side. A frame is a header whose bytes 8 to 11 hold the object count, least
 * significant byte first, followed by each object as its kind byte and PAVIX_VALUE_SIZE value
 * bytes. ReceiveRawFrame reads the header and then each object through ReadExactly under a single
 * deadline, so a slow header leaves less time for the objects. FrameClient owns and closes its
 * descriptor, while a descriptor returned by TestListener::Accept belongs to the caller.
 */
#include "frame_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads exactly `size` bytes before `deadline`; false on timeout or close.
bool ReadExactly(int fd, uint8_t* data, size_t size,
                 std::chrono::steady_clock::time_point deadline) {
    // Partial reads accumulate in `got`; the remaining time is recomputed before each poll, so the
    // loop ends at the deadline.
    size_t got = 0;
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or interrupted poll just loops, and the next deadline check ends the read.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = recv(fd, data + got, size - got, 0);
        // Zero means the peer closed, and a negative value is an error; either one fails the whole
        // read.
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

PavixObject TextObject(uint8_t kind, const std::string& text) {
    PavixObject object = PavixMakeObject(kind);
    PavixSetStringValue(object.value, text.c_str());
    return object;
}

std::vector<uint8_t> FrameBytes(const std::vector<PavixObject>& objects) {
    // Only byte 8 depends on the input, holding the count's low byte with bytes 9 to 11 zero,
    // which is the layout ReceiveRawFrame decodes.
    std::vector<uint8_t> frame = {
        0x04, 0x72, 0x9E, 0xE4, 123, 0, 0, 0, static_cast<uint8_t>(objects.size()), 0, 0, 0};
    for (const PavixObject& object : objects) {
        frame.push_back(object.kind);
        frame.insert(frame.end(), object.value, object.value + PAVIX_VALUE_SIZE);
    }
    return frame;
}

bool SendRawFrame(int fd, const std::vector<PavixObject>& objects) {
    return SendRawFrames(fd, {objects});
}

bool SendRawFrames(int fd, const std::vector<std::vector<PavixObject>>& frames) {
    // All frames go into one buffer and one send, so they arrive together; MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE, and a partial send counts as failure.
    std::vector<uint8_t> bytes;
    for (const std::vector<PavixObject>& frame : frames) {
        std::vector<uint8_t> one = FrameBytes(frame);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<ReceivedFrame> ReceiveRawFrame(int fd, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    uint8_t header[PAVIX_HEADER_SIZE];
    if (!ReadExactly(fd, header, sizeof header, deadline))
        return std::nullopt;
    ReceivedFrame frame;
    // For count bytes 03 00 00 00, count is 3.
    frame.count = static_cast<uint32_t>(header[8] | header[9] << 8 | header[10] << 16 |
                                        static_cast<uint32_t>(header[11]) << 24);
    // An oversized count is rejected before any object is read.
    if (frame.count > PAVIX_MAX_COUNT)
        return std::nullopt;
    for (uint32_t i = 0; i < frame.count; i++) {
        uint8_t bytes[PAVIX_OBJECT_SIZE];
        if (!ReadExactly(fd, bytes, sizeof bytes, deadline))
            return std::nullopt;
        PavixObject object;
        object.kind = bytes[0];
        std::memcpy(object.value, bytes + 1, PAVIX_VALUE_SIZE);
        frame.objects.push_back(object);
    }
    return frame;
}

bool PeerClosed(int fd, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // Incoming data is read and discarded; only recv returning 0 or an error proves the close, and
    // running out of time gives false.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[1024];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
    }
}

FrameClient::FrameClient(int port, const std::string& from) {
    // Binding to `from` before connecting makes the connection come from that loopback address;
    // any failure leaves fd_ at -1, so connected() is false.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        Close();
}

FrameClient::~FrameClient() {
    Close();
}

// Resetting fd_ makes Close safe to repeat, so the destructor does nothing after an explicit
// Close.
void FrameClient::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

TestListener::TestListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port asks the kernel for an ephemeral port, which getsockname reads back; port_
    // stays 0 if any step fails.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port_ = ntohs(address.sin_port);
}

TestListener::~TestListener() {
    close(fd_);
}

int TestListener::Accept(std::chrono::milliseconds bound) {
    pollfd entry{fd_, POLLIN, 0};
    // Any result other than one ready descriptor, whether a timeout or an error, gives -1.
    if (poll(&entry, 1, static_cast<int>(bound.count())) != 1)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}
