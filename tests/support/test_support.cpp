/*
 * Gives the tests scratch working directories, whole-file reads and writes, polling waits, forked
 * children and free loopback ports. TempDir switches the process's working directory for its
 * lifetime, so relative paths used by the other helpers resolve inside it. RunInChild captures a
 * child's standard output through a pipe and reaps the child itself. Spawn returns at once and
 * leaves reaping to WaitExit or EndProcessGroup, both built on WaitUntil's 20 ms polling.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

void DropPrivileges() {
    if (geteuid() != 0)
        return;
    // Groups are cleared and the group id is set before the user id, because once the process runs
    // as a non-root user it can no longer change them. Any failure ends the child with 126 rather
    // than running it with root rights.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(126);
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reports. The socket
// is closed before returning, so the port is only known to have been free at that moment.
int BoundPort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot find a free port");
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer, and
    // it then holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
    // Errors are ignored because a destructor must not throw. The old directory is restored before
    // removal so the process is not left inside a deleted directory.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// A missing file gives an empty string rather than an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // bound, and a change during the last sleep is still seen.
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uid_t UnprivilegedUid() {
    // Matches the id the children really run with, since DropPrivileges does nothing when the
    // caller is not root.
    return geteuid() == 0 ? kNobody : geteuid();
}

ChildResult RunInChild(const std::function<void()>& body, bool unprivileged) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    // Flushing stdio before fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        // Only standard output goes into the pipe; standard error stays shared with the test.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (unprivileged)
            DropPrivileges();
        body();
        std::fflush(nullptr);
        // _exit skips the parent's atexit handlers and static destructors in this copy of the
        // process, hence the explicit flush first.
        _exit(0);
    }
    // The parent must close its write end, or read would never see end of file.
    close(fds[1]);
    ChildResult result{0, ""};
    char chunk[4096];
    ssize_t got;
    // Reads until every holder of the write end has closed it. An interrupted read is retried, and
    // any other error stops the loop.
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            result.output.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // execv needs a null-terminated array of pointers; these point into argv's strings.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        // Ended with the test process even when it dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.newProcessGroup)
            setpgid(0, 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        if (!options.outputFile.empty()) {
            int fd = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0)
                _exit(127);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // Standard input comes from /dev/null, so the child never reads the test's input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            close(devnull);
        }
        if (options.unprivileged)
            DropPrivileges();
        // execv does not search PATH, so argv[0] must be a path. Returning from it means the exec
        // failed, reported as 127.
        execv(args[0], args.data());
        _exit(127);
    }
    if (options.newProcessGroup)
        setpgid(pid, pid); // also from here, so the group exists before we return
    return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds bound) {
    int status = 0;
    bool done = WaitUntil(
        [&] {
            pid_t got = waitpid(pid, &status, WNOHANG);
            // A waitpid error other than EINTR also ends the wait, for example ECHILD for a pid
            // that is already reaped.
            return got == pid || (got < 0 && errno != EINTR);
        },
        bound);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Example: a child ended by SIGKILL (9) gives 265, kept apart from exit codes 0–255 and from
    // -1.
    return 256 + WTERMSIG(status);
}

void EndProcessGroup(pid_t leader) {
    if (leader <= 0)
        return;
    // A negative pid signals every process in the leader's group.
    kill(-leader, SIGTERM);
    int status;
    bool ended = WaitUntil(
        [&] {
            pid_t got = waitpid(leader, &status, WNOHANG);
            // ECHILD means the leader was already reaped, which also counts as ended.
            return got == leader || (got < 0 && errno == ECHILD);
        },
        std::chrono::seconds(5));
    // The leader may be gone while others of its group (the daemon, a
    // handler) still run: kill whatever is left.
    kill(-leader, SIGKILL);
    // Runs only when polling never reaped the leader; after SIGKILL this blocking wait returns
    // promptly.
    if (!ended)
        waitpid(leader, &status, 0);
}

int FreeUdpPort() {
    return BoundPort(SOCK_DGRAM);
}

int FreeTrapPort() {
    // A candidate is accepted only when no `ss` line holds a colon followed by its digits. For
    // example, 1616 is refused while 16162 is in use, since ":1616" occurs in ":16162". After 20
    // refusals a port is returned unchecked.
    for (int attempt = 0; attempt < 20; attempt++) {
        int port = FreeUdpPort();
        FILE* listing = popen("ss -tuan", "r");
        std::string text;
        char chunk[4096];
        // If popen fails, the text stays empty and the candidate is accepted.
        for (size_t n; listing != nullptr && (n = fread(chunk, 1, sizeof chunk, listing)) > 0;)
            text.append(chunk, n);
        if (listing != nullptr)
            pclose(listing);
        if (text.find(":" + std::to_string(port)) == std::string::npos)
            return port;
    }
    return FreeUdpPort();
}
int FreeTcpPort() {
    return BoundPort(SOCK_STREAM);
}

bool UseRecordingShutdown() {
    const std::string stubs = QUORVEL_FIXTURES_DIR "/bin";
    const char* path = getenv("PATH");
    std::string current = path ? path : "/usr/bin:/bin";
    // The stub directory is prepended only when it is not already first, so repeated calls do not
    // lengthen PATH.
    if (current.rfind(stubs + ":", 0) != 0)
        setenv("PATH", (stubs + ":" + current).c_str(), 1);
    // The shell prints what it would run. Only an exact match with the stub's path succeeds, so an
    // earlier shutdown on PATH makes this return false.
    FILE* found = popen("command -v shutdown", "r");
    if (found == nullptr)
        return false;
    char line[4096] = {};
    if (fgets(line, sizeof line, found) == nullptr)
        line[0] = '\0';
    pclose(found);
    std::string where = line;
    if (!where.empty() && where.back() == '\n')
        where.pop_back();
    return where == stubs + "/shutdown";
}

std::vector<std::string> RecordedCalls(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(path));
    // An empty file gives no lines, and a last line without a newline still counts.
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}
