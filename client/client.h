// QuorvelClient: the client agent on every protected computer.
//
// One thread driven by one state variable: connect to the concentrator
// (retrying without end), ask to be registered until a key arrives, store the
// key in ConfigClient.json, answer pings, carry out shutdown orders (the
// script, then the operating system's shutdown command) and stop on the
// concentrator's MSG_UNIN. Started with -d it runs the uninstall loop
// instead: MSG_UNIN with its key, repeated until the concentrator confirms.
#pragma once

#include "networkhelper.h"
#include "pavix.h"

#include <cstdint>

inline constexpr const char* kClientLog = "Client.log";
inline constexpr int kClientPollTimeoutMs = 10000;
inline constexpr int kClientObjects = 20; // destination of one received buffer

enum ClientState : int32_t {
    STATE_INIT = 0,
    STATE_CONNECT = 1,
    STATE_REGISTER = 2,
    STATE_WAIT = 3,
    STATE_PING = 4,
    STATE_SEND_UNIN = 5,
    STATE_STOP = 6,
};

struct Identity {
    char key[11]; // access key, empty when the client has none
    char ip[16];  // the concentrator's dotted address
    int32_t port;
    int32_t keyReceived; // 1 once a MSG_ID with a key was taken in this run
    int32_t state;
};

extern Identity identity;

// Reads ConfigClient.json (created from its default when missing). 0 / -1.
int InitClient();
// The normal-mode loop; returns when the state leaves the loop.
void DoMainLoop();
// The uninstall loop (-d); returns on STATE_STOP.
void DoUnistall();
// Connects anew, retrying every 10 seconds until connected.
void ConnectConcentrator();
// Sends MSG_REG / the ping answer with the key.
void execReg();
void execPing();
// One wait of up to 10 seconds and the handling of what arrived.
void execWait();
// Acts on every frame of one received buffer, in order.
void ProcessMessage(uint8_t (&buffer)[PAVIX_BUFFER_SIZE]);
// Keeps `text` (a key) and stores it in ConfigClient.json.
void execId(const char* text);
// Carries out a MSG_SHUT held in `objects` (kClientObjects of them).
void execShut(const PavixObject* objects);

// The program's main: exit status 0, or 255 (-1) when the configuration
// cannot be parsed.
int ClientMain(int argc, const char* const* argv);
