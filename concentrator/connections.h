// The concentrator's client connections: the poll set and who may use it.
//
// The network thread alone changes the poll set `netpoll` (accepting,
// dropping, compacting); the job workers, the ping thread and the shutdown
// watcher send on its connections. Design:
//  - `netpollMutex` guards the poll set's entries and count and the
//    connection records beside them. It is held only while the set is
//    changed or copied, never across the poll's wait, a send or a portal
//    request, so the network thread never waits on another thread's work.
//  - Every accepted connection gets a Connection record with an identity
//    that is never reused. Jobs keep (socket, identity); a reply is sent only
//    when the connection that has that socket number still has that
//    identity, so it never reaches a newcomer that got the same number.
//  - A Connection owns its descriptor and closes it when the last holder
//    lets go: a sender that holds one keeps the number from being reused
//    until its send is over.
//  - Each Connection has a send lock: frames from different threads go out
//    one whole frame at a time.
#pragma once

#include "networkhelper.h"
#include "pavix.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct Connection {
    Connection(int descriptor, uint64_t identity) : sock(descriptor), id(identity) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int sock;
    const uint64_t id;
    std::mutex sendLock; // one frame at a time on this connection
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The listening socket and the poll set (entry 0: the listening socket).
extern NetSocket listener;
extern NetPoll netpoll;

// Makes the poll set hold the listening socket alone (timeout in ms) and
// forgets every earlier connection. Main thread, before the threads start.
void InitConnections(int timeout);

// Network thread: accepts every pending connection into the set and gives
// each an identity. The number accepted, or -1.
int AcceptConnections();
// Network thread: the record of entry `index` (1 .. count-1), or null for a
// removed entry.
ConnectionPtr ConnectionAt(int index);
// Network thread: marks entry `index` removed; its descriptor is closed once
// no other thread uses it.
void DropConnection(int index);
// Network thread: takes the removed entries out, keeping the others' order.
void CompactConnections();

// Any thread: the client connections in poll-set order, removed ones left
// out. The records keep their descriptors open while held.
std::vector<ConnectionPtr> SnapshotConnections();
// Any thread: the connection whose peer has `address`: the first (or, with
// `last`, the last) in poll-set order; null when none. A connection whose
// peer cannot be looked up is logged ("Falha ao obter ip do socket") and
// passed over.
ConnectionPtr FindConnectionByAddress(const in_addr& address, bool last);
// Any thread: the connection with this socket number and identity, or null
// when it has ended.
ConnectionPtr FindConnection(int sock, uint64_t id);
// Any thread: sends one frame on `connection` under its send lock. 0 / -1
// (-1 also for a null connection).
[[nodiscard]] int SendFrame(const ConnectionPtr& connection, std::span<const PavixObject> objects);
