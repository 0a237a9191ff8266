// Trap listener launcher (QuorvelBuscaTrap).
//
// Writes snmptrapd.conf so that the UPS agent's traps become actions in the
// working directory (power failure: the flag file SHUTDOWN; cold start: the
// flag file TRAP; power return: the setup tool Quorvel, found beside this
// program, run with the argument 3), then runs the Net-SNMP trap daemon in
// the foreground on the configured UDP port until it ends. Single-threaded.
#pragma once

#include <string>

inline constexpr const char* kTrapConfigFile = "snmptrapd.conf";
inline constexpr const char* kShutdownFlag = "SHUTDOWN";
inline constexpr const char* kTrapFlag = "TRAP";

// The whole snmptrapd.conf text for the agent's MAC text (appended to the
// engine ID as given), the SNMPv3 user and pass phrase, and the path of the
// setup tool that the power-return handler starts.
std::string FormatTrapConfig(const std::string& mac, const std::string& user,
                             const std::string& passphrase, const std::string& quorvelPath);

// 1 when some TCP or UDP endpoint's listing line holds ":<port>" (so a
// longer port beginning with the same digits counts too), 0 when none does,
// -1 when the endpoint listing cannot be run.
int CheckPortUsage(int port);

// The program: exit status 0 after the daemon ended, 255 (-1) on a refusal.
int TrapLauncherMain();
