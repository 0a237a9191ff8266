// NetworkHelper: the TCP/IPv4 socket layer of the concentrator and the client
// agent.
//
// Non-blocking stream sockets, poll sets whose entry 0 is the socket they were
// made with, an accept of every pending connection, a receive that tries to
// fill a fixed buffer, a whole-buffer send, a connect folded into three
// results and the peer-address lookup. It knows nothing of the message
// protocol (pavix.h). The caller owns every record and poll set; the layer
// never closes a socket except on its own failure paths. Failures are logged
// (nearly all at level 3, which the log does not write) and returned.
// No locks: a poll set is changed only by the thread that polls it.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <poll.h>

inline constexpr int NET_CONNECT = 0;
inline constexpr int NET_LISTEN = 1;
inline constexpr int NET_POLL_SIZE = 128;
inline constexpr int NET_WOULD_BLOCK = 10035; // receive: no more data for now
inline constexpr int NET_IN_PROGRESS = 10036; // connect: not complete yet
inline constexpr int NET_ADDR_TEXT = 0;
inline constexpr int NET_ADDR_RAW = 1;
inline constexpr int NET_ADDR_TEXT_SIZE = 22;
inline constexpr int NET_ADDR_RAW_SIZE = 4;

struct NetSocket {
    int32_t ready;       // 1 once NetInitStreamSocket succeeded
    int32_t sock;        // descriptor, -1 when creation failed
    int32_t type;        // NET_LISTEN or NET_CONNECT
    int32_t blocking;    // 0: switched to non-blocking mode
    sockaddr_in address; // bound address (listen) or peer to connect to
};

struct NetPoll {
    pollfd fds[NET_POLL_SIZE]; // entry 0: the set's own socket; then accepted ones
    int32_t count;             // entries in use, from entry 0
    int32_t timeout;           // milliseconds that NetRunPoll waits
};

// 1: the socket library is ready (nothing to start on POSIX); 0: failed.
int InitNetLibrary();

// Makes `record` a TCP socket for `address`: listening (bound, backlog 32,
// SO_REUSEADDR) when `type` is NET_LISTEN, otherwise unconnected. Non-blocking
// when `blocking` is 0. 0 on success; -1 with the record not ready.
[[nodiscard]] int NetInitStreamSocket(NetSocket* record, sockaddr_in address, int type,
                                      int blocking);

// One setsockopt call. 0 / -1.
[[nodiscard]] int NetSetSocketOption(int sock, int level, int name, const void* value,
                                     socklen_t length);

// Makes `set` hold the record's socket as entry 0 (POLLIN), count 1.
void NetInitPoll(const NetSocket* record, NetPoll* set, int timeout);

// Polls the set's entries for its timeout. 0 whether or not something became
// ready (see each entry's revents); -1 on error.
[[nodiscard]] int NetRunPoll(NetPoll* set);

// Accepts every pending connection on `listening` and appends each as a new
// non-blocking entry. Connections beyond NET_POLL_SIZE entries are accepted
// and closed at once. The number appended, or -1 on an accept failure.
int NetAcceptAllCon(NetPoll* set, const NetSocket* listening);

// Zeroes `buffer` and receives into it until it is full (0), no more data is
// pending (NET_WOULD_BLOCK), the peer closed (-2) or an error (-1). When
// `received` is given it gets the number of bytes stored.
int NetRecvSocket(int sock, char* buffer, int length, int flags, int* received = nullptr);

// Sends the whole buffer, waiting for room when the socket is full, up to
// 2 seconds without progress. 0 when every byte went out; -1 otherwise (also when the peer has
// closed: never raises SIGPIPE).
[[nodiscard]] int NetSendSocket(int sock, const char* data, int length, int flags);

// Connects the record's socket to its address: 0 connected (now or earlier),
// -1 refused, timed out, still pending or failed.
int NetConnectSocket(NetSocket* record);

// The connected peer's IPv4 address: dotted text (NET_ADDR_TEXT, zero-
// terminated, at most `size` bytes) or 4 raw bytes in network order
// (NET_ADDR_RAW, `size` must be 4). 0 / -1.
int NetGetAddress(int sock, void* buffer, int size, int mode);
