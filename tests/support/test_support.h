// Helpers shared by the tests: temporary working directories, files,
// bounded waits, child processes and free loopback ports.
//
// Every process started here is ended by the test that started it, by its
// process id or process group, never by name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Names parameterised cases after the `name` member of their case record.
struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// A fresh directory that becomes the working directory for the object's life;
// the previous one is restored and the directory removed afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Polls `condition` every 20 ms until it holds or `bound` has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10));

// Result of code run in a forked child: its wait status and what it wrote on
// standard output.
struct ChildResult {
    int status;
    std::string output;
};

// Runs `body` in a forked child (as the unprivileged user "nobody" when
// `unprivileged` is set and the test runs as root) and waits for it.
ChildResult RunInChild(const std::function<void()>& body, bool unprivileged = false);

// User id that RunInChild(..., true) and SpawnOptions::unprivileged use.
uid_t UnprivilegedUid();

struct SpawnOptions {
    std::string cwd;              // empty: the current directory
    std::string outputFile;       // empty: inherit standard output and error
    bool newProcessGroup = false; // the child leads a process group of its own
    bool unprivileged = false;    // drop to "nobody" when running as root
};

// Starts argv[0] (a path) with `argv`. Aborts the test binary if fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for `pid` up to `bound`. Returns its exit status (0-255), 256 + signal
// number when a signal ended it, or -1 when it is still running after the
// bound, in which case it is killed and reaped.
int WaitExit(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Ends the process group led by `leader` (SIGTERM, then SIGKILL after a
// bound) and reaps the leader.
void EndProcessGroup(pid_t leader);

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort();
int FreeTcpPort();
// A UDP port for the trap listener: free, and no TCP or UDP endpoint line
// of `ss -tuan` holds a colon followed by its digits (the listener's rule).
int FreeTrapPort();

// Puts the recording `shutdown` stub of tests/fixtures/bin first on PATH for
// this process and its children, and checks that `command -v shutdown` finds
// it. Every test that can reach a shutdown command calls it before starting
// anything and stops when it returns false.
[[nodiscard]] bool UseRecordingShutdown();

// Lines of a recording stub's file ("<name> <arguments> <nanoseconds>").
std::vector<std::string> RecordedCalls(const std::string& path);
