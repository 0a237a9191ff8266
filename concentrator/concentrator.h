// QuorvelConcentrator: the concentrator service.
//
// main() reads the options, opens "Concentrator.log", checks
// ConfigConcentrator.json, opens the listening socket and poll set
// (connections.h) and the job tables (jobs.h), then either uninstalls the
// concentrator at the portal or starts seven threads in this order: the
// network thread (DoPoll), the ping thread (LoopPing), three job workers
// (DoWork), the presence reporter (LoopPostConnectedClients) and the
// shutdown watcher (LoopShutdown), and waits for the last one, which never
// ends.
//
// Process-wide state set on the main thread before any thread starts and
// read-only afterwards: keyConcentrator and portalBase. The single passes of
// each loop are separate functions, so tests can drive them one at a time.
#pragma once

#include "pavix.h"

#include <string>

inline constexpr const char* kConcentratorLog = "Concentrator.log";
inline constexpr int kPollTimeoutMs = 10000;

// The concentrator's access key (at most 10 characters) and the portal base
// address, both from ConfigConcentrator.json.
extern char keyConcentrator[11];
extern std::string portalBase;

// Checks the configuration and sets up the key, the listening socket, the
// poll set and the tables. 0, or -1 after logging why. Main thread.
int InitConcentrator();

// Asks the portal to forget this concentrator and ends the process: exit
// status 0 when the portal answered, 255 (-1) when it did not.
[[noreturn]] void DoUninstall();

// The program's main. The exit status, or never returns while it serves.
int ConcentratorMain(int argc, const char* const* argv);

// Network thread (network.cpp): forever one poll cycle; returns only when
// polling fails.
void DoPoll();
// One poll cycle: accept, read, queue jobs, drop ended connections. -1 when
// polling failed, 0 otherwise.
int RunPollCycle();
// Queues the first object of every frame in `buffer` as a job of the
// connection (`socket`, `connection`).
void ProcessMessage(uint8_t (&buffer)[PAVIX_BUFFER_SIZE], int socket, uint64_t connection);

// Job workers (workers.cpp): DoWork loops forever over RunOneJob, which
// handles one queued job and returns false when there was none.
void DoWork();
bool RunOneJob();

// Ping and presence (presence.cpp): every 20 s one DoPing pass; every 60 s
// one DoPostConnectedClients report.
void LoopPing();
int DoPing();
void LoopPostConnectedClients();
int DoPostConnectedClients();

// Shutdown watcher (shutdown.cpp): every 10 s one RunShutdownCheck.
void LoopShutdown();
// One look for the flag file SHUTDOWN; when it is there: the autonomy wait,
// the orders, the flag's removal, then the concentrator's own script and
// shutdown command. True when the flag was found.
bool RunShutdownCheck();
// Waits, when the policy asks for it, until the UPS reports at most
// ValorAutonomia minutes; returns at once on any failure.
void CheckAutonomy();
// Sends MSG_SHUT to every listed, connected client.
void DoShutdown();
// `text` without blanks, line feeds, carriage returns and double quotes.
std::string FormatResponseSnmpGet(const std::string& text);
// The minutes in snmpget's output: its last line piece (as a 30-byte line
// buffer keeps it), cleaned, read as atoi reads; 0 when no digits lead.
int ReadAutonomyMinutes(const std::string& output);
