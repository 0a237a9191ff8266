#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes the whole buffer, going on after short writes and interruptions.
int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

// Makes a completed rename durable; a failure here loses nothing already
// visible, so it is not reported.
void SyncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

int ReplaceFileContent(const std::string& path, const std::string& text, mode_t newMode) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name: no log rotation or directory scan mistakes it for ours.
    std::string temporary = dir + "/." + base + ".XXXXXX";

    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;

    struct stat existing;
    mode_t mode = newMode;
    bool exists = stat(path.c_str(), &existing) == 0;
    if (exists)
        mode = existing.st_mode & 07777;
    bool written = fchmod(fd, mode) == 0;
    if (written && exists && geteuid() == 0 && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Keeping the owner is a courtesy for files an administrator made for
        // another user; the content matters more, so go on without it.
    }
    written = written && WriteAll(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return -2;
    }
    SyncDirectory(dir);
    return 0;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without RENAME_NOREPLACE: a hard link fails when the
    // target exists, which gives the same guarantee.
    if (link(from.c_str(), to.c_str()) != 0)
        return -1;
    return unlink(from.c_str()) == 0 ? 0 : -1;
}

std::string GetExecutableDirectory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    std::string exe(path, static_cast<size_t>(length));
    std::string::size_type slash = exe.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string CreatePrivateDirectory() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quorvel-XXXXXX";
    // mkdtemp makes the directory with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    return pattern;
}
