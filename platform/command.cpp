/*
 * Runs external programs through posix_spawn in three ways. A shell command or argument vector can
 * be run and waited for until it completes. A program's standard output can be captured into a
 * string. A detached program can be started in its own process group and later ended together with
 * that group. The waiting functions return the raw waitpid status, or -1 when the program could
 * not be started or waited for; only ReadProgramOutput turns the status into success or failure.
 */
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The pointers point into the caller's strings, so the result is valid only while argv lives
// unchanged. The trailing null ends the list for exec.
std::vector<char*> MakeArgv(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    result.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        result.push_back(const_cast<char*>(arg.c_str()));
    result.push_back(nullptr);
    return result;
}

int WaitFor(pid_t pid) {
    int status = 0;
    // Retries on EINTR so that a signal arriving during the wait does not lose the child's status.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

int RunShellCommand(const std::string& command) {
    return RunProgram({"/bin/sh", "-c", command});
}

int RunProgram(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    std::vector<char*> args = MakeArgv(argv);
    pid_t pid;
    // posix_spawnp searches PATH when the program name contains no slash.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    return WaitFor(pid);
}

int CaptureProgramOutput(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment, std::string& output) {
    output.clear();
    if (argv.empty())
        return -1;
    std::vector<char*> env;
    // The extra entries are appended after the inherited environment.
    for (char** entry = environ; *entry != nullptr; entry++)
        env.push_back(*entry);
    for (const std::string& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except through the dup2, which clears the
    // flag on the child's new standard output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args = MakeArgv(argv);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; otherwise read would never see end of file after
    // the child exits.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }

    char chunk[4096];
    // The output is read to end of file before waiting, because a child writing more than the pipe
    // holds would block forever if the parent waited first.
    for (;;) {
        ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    return WaitFor(pid);
}

int ReadProgramOutput(const std::vector<std::string>& argv, std::string& output) {
    int status = CaptureProgramOutput(argv, {}, output);
    // Success needs a normal exit with status 0; death by a signal or any other exit code gives
    // -1.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

pid_t StartProgramGroup(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group whose id is its pid. This lets
    // EndProgramGroup signal the child and its descendants together.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = MakeArgv(argv);
    pid_t pid;
    // posix_spawn does no PATH search, so argv[0] must be a path.
    int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
}

void EndProgramGroup(pid_t leader) {
    if (leader <= 0)
        return;
    kill(-leader, SIGTERM);
    bool reaped = false;
    // After SIGTERM, waits at most 50 × 100 ms = 5 seconds for the leader to exit. A waitpid error
    // also ends the wait.
    for (int waited = 0; waited < 50 && !reaped; waited++) {
        reaped = waitpid(leader, nullptr, WNOHANG) != 0;
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whatever of the group is still there (the leader or its children).
    kill(-leader, SIGKILL);
    // A leader not reaped in time has already been sent SIGKILL, so this blocking wait returns
    // soon and leaves no zombie.
    if (!reaped)
        waitpid(leader, nullptr, 0);
}
