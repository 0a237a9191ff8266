// Quorvel: the setup and trap-action tool.
//
// Run with one argument: 1 (-r, -registrar) registers the concentrator at
// the portal and stores its key; 2 (-v, -verificar) checks with the operator
// that the UPS agent answers SNMP and that its traps arrive, then marks SNMP
// as configured; 3, run by the trap daemon when the mains return, restarts
// the concentrator service through the site's scripts when the policy has an
// autonomy wait to cancel; 4 and 5 do nothing. Single-threaded; it speaks to
// the operator on standard output and logs to "Quorvel.log".
#pragma once

inline constexpr const char* kSetupLog = "Quorvel.log";

// The action number (1 to 5) of the first argument. Prints the usage text,
// or "Argumento invalido!", and ends the process with status 0 when there is
// no argument or it is not accepted.
int VerifyOptions(int argc, const char* const* argv);

// The program: its exit status (0, or 255 for -1).
int SetupMain(int argc, const char* const* argv);
