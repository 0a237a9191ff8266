// Operating-system services behind small functions.
//
// Every call into the operating system that the programs make (processes,
// privileges, file replacement, the program's own location) lives here, one
// source file per concern, so that program logic reads the same on every
// platform. This is the Linux implementation. All functions may be called
// from any thread unless their line says otherwise.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// --- privilege.cpp ---------------------------------------------------------

// True when the process runs with administrator rights (effective uid 0).
bool IsUserAnAdmin();

// --- file.cpp --------------------------------------------------------------

// Replaces the whole content of `path` with `text` without ever leaving a
// half-written file: the text goes to a temporary file in the same directory,
// which is flushed to disk and renamed over `path`. A new file gets `newMode`;
// an existing file keeps its mode (and, for root, its owner). Returns 0 on
// success, -1 when the temporary file cannot be created (errno set, nothing
// changed) and -2 when it cannot be written or renamed (nothing changed).
[[nodiscard]] int ReplaceFileContent(const std::string& path, const std::string& text,
                                     mode_t newMode);

// Renames `from` to `to` unless `to` already exists. Returns 0 on success,
// -1 otherwise (also when `to` exists).
[[nodiscard]] int RenameNoReplace(const std::string& from, const std::string& to);

// A new directory readable by this user alone (mode 0700) under the
// temporary directory; empty when it cannot be made. The caller removes it.
std::string CreatePrivateDirectory();

// Directory that holds the running program's executable, without a trailing
// slash; empty when it cannot be found.
std::string GetExecutableDirectory();

// --- command.cpp -----------------------------------------------------------

// Runs `command` through /bin/sh -c and waits for it. For command lines meant
// to be run as given (site scripts, service scripts, the shutdown command).
// Returns the shell's wait status, or -1 when it cannot be started.
int RunShellCommand(const std::string& command);

// Starts argv[0] (searched on PATH) with `argv`, without a shell, and waits for
// it. Returns its wait status, or -1 when it cannot be started.
int RunProgram(const std::vector<std::string>& argv);

// Starts argv[0] (a path) in the background as the leader of a new process
// group, with its standard input, output and error on /dev/null, and does
// not wait for it. Its process id (= group id), or -1.
pid_t StartProgramGroup(const std::vector<std::string>& argv);

// Ends every process of the group led by `leader` (SIGTERM, then SIGKILL
// after a few seconds) and reaps the leader.
void EndProgramGroup(pid_t leader);

// Starts argv[0] (searched on PATH) without a shell, with `environment`
// ("NAME=value" entries) added to this process's, and its standard output on
// a pipe; reads all of it into `output` and waits for the program. Returns
// its wait status, or -1 when it cannot be started.
int CaptureProgramOutput(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment, std::string& output);

// CaptureProgramOutput without extra environment: 0 when the program ran and
// exited with status 0, -1 when it cannot be started or failed.
[[nodiscard]] int ReadProgramOutput(const std::vector<std::string>& argv, std::string& output);

// --- shutdown.cpp ----------------------------------------------------------

// The operating system's command line that halts this computer after
// `minutes` (negative counts as 0), to be run through RunShellCommand.
std::string ShutdownCommandLine(int minutes);
