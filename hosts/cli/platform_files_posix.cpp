// platform_files.h on Linux and other POSIX systems.
//
// Outputs are written as unnamed files in their own folder (O_TMPFILE) and
// linked to their names when complete, so that a failure, a full disk or a
// signal, SIGKILL and the OOM killer included, never leaves a partial file
// or a temporary one behind.  Where the system or the file system has no
// O_TMPFILE (or /proc is not mounted), an output is written under a named
// temporary ".NAME.XXXXXX" beside it and renamed; a SIGKILL can then leave
// that temporary, and with --force the brief name an unnamed file takes
// before it replaces the old output can be left the same way.
//
// A thread of its own waits for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1
// and SIGUSR2 (blocked in every other thread) on a signalfd, cleans up, and
// ends the process by the same signal.
#include "platform_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qvt/checked_size.h>
#include <qvt/reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace qvt::cli {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSeparator(char c) { return c == '/'; }

std::string nameKey(const std::string& path) { return path; }

std::string inFolder(const std::string& folder, const std::string& name) { return folder + "/" + name; }

NameKind inspectName(const std::string& path, FileIdentity* identity) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return NameKind::missing;
    if (!S_ISREG(status.st_mode)) return NameKind::other;
    *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return NameKind::regular;
}

bool identityOf(const std::string& path, FileIdentity* identity) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return false;
    *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool makeFolder(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool fileBytes(const std::string& path, uint64_t* bytes) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || status.st_size < 0) return false;
    *bytes = static_cast<uint64_t>(status.st_size);
    return true;
}

bool removeName(const std::string& path) { return unlink(path.c_str()) == 0; }

bool outputFolderUsable(const std::string& finalPath, std::string* error) {
    const std::string folder = folderOf(finalPath);
    struct stat status {};
    int reason = 0;
    if (stat(folder.c_str(), &status) != 0)
        reason = errno;
    else if (!S_ISDIR(status.st_mode))
        reason = ENOTDIR;
    else if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        reason = errno;
    if (reason == 0) return true;
    *error = "cannot create a file in " + folder + ": " + std::strerror(reason);
    return false;
}

int openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeDescriptor(int fd) { ::close(fd); }

int64_t readAt(int fd, void* into, std::size_t bytes, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        const ssize_t got = ::pread(fd, into, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

int tiffDescriptor(int fd) { return fd; }

void closeTiffDescriptor(int tiffFd) { ::close(tiffFd); }

std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// MemAvailable, the kernel's estimate of what can be had without swapping.
uint64_t availableMemoryBytes() {
    FILE* info = std::fopen("/proc/meminfo", "r");
    uint64_t kibibytes = 0;
    if (info != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, info) != nullptr)
            if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kibibytes) == 1) break;
        std::fclose(info);
    }
    uint64_t bytes = 0;
    if (kibibytes == 0 || !qvt::checkedMultiply<uint64_t>(kibibytes, 1024, &bytes)) return 0;
    return bytes;
}

void* mapPages(std::size_t bytes, std::size_t alignment, std::size_t* mapped) {
    std::size_t length = 0;
    if (!qvt::checkedAdd(bytes, alignment, &length)) return nullptr;
    void* const start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    // Keep the part that starts on the boundary.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (alignment - address % alignment) % alignment;
    if (lead > 0) munmap(start, lead);
    char* const aligned = static_cast<char*>(start) + lead;
    *mapped = length - lead;
#if defined(MADV_HUGEPAGE)
    madvise(aligned, *mapped, MADV_HUGEPAGE);
#endif
    return aligned;
}

void unmapPages(void* start, std::size_t mapped) { munmap(start, mapped); }

namespace {

mode_t outputMode = 0644;  // 0666 less the umask, set once before any thread starts

// Every signal whose default action ends the process and that a user or the
// system sends to stop a run: each ends it the same way, with nothing left.
const int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t watchedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kWatchedSignals) sigaddset(&set, signal);
    return set;
}

std::thread watcher;
// The watcher waits on a signalfd and on this pipe, whose write end
// stopInterruptWatcher closes: no signal sent from outside can end the
// watcher and leave the watched signals blocked.
int stopPipe[2] = {-1, -1};
int signalDescriptor = -1;
void (*watcherCleanUp)() = nullptr;

void watchSignals() {
    pollfd waits[2] = {{signalDescriptor, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    int caught = 0;
    while (caught == 0) {
        if (poll(waits, 2, -1) < 0) continue;  // EINTR
        if (waits[1].revents != 0) return;
        signalfd_siginfo information{};
        if (read(signalDescriptor, &information, sizeof information) == static_cast<ssize_t>(sizeof information))
            caught = static_cast<int>(information.ssi_signo);
    }
    watcherCleanUp();
    // End by the signal itself, so that the caller sees how the process ended.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(caught, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, caught);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(caught);
    _exit(128 + caught);
}

}  // namespace

void startInterruptWatcher(void (*cleanUp)()) {
    watcherCleanUp = cleanUp;
    const mode_t mask = umask(0);
    umask(mask);
    outputMode = static_cast<mode_t>(0666 & ~mask);
    const sigset_t set = watchedSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalDescriptor = signalfd(-1, &set, SFD_CLOEXEC);
    bool started = signalDescriptor >= 0 && pipe2(stopPipe, O_CLOEXEC) == 0;
    if (started) {
        try {
            watcher = std::thread(watchSignals);
        } catch (const std::exception&) {
            started = false;
        }
    }
    if (!started) {
        // No watcher: the signals keep their default action, as in any
        // program, rather than being held blocked with no one to take them.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (signalDescriptor >= 0) close(signalDescriptor);
        for (int& end : stopPipe) {
            if (end >= 0) close(end);
            end = -1;
        }
        signalDescriptor = -1;
    }
}

void stopInterruptWatcher() {
    if (!watcher.joinable()) return;
    close(stopPipe[1]);
    watcher.join();
    close(stopPipe[0]);
    close(signalDescriptor);
}

namespace {

// Renames without replacing an existing file: renameat2's RENAME_NOREPLACE
// where the file system has it, a hard link and an unlink elsewhere.
bool renameNoReplace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

// Descriptors kept open for unnamed outputs until their commit, at most half
// of the process's limit less kReservedDescriptors, so that a set of many
// pages never leaves the reader without a descriptor for its next input:
// past that, outputs get a named temporary.
std::atomic<long> heldDescriptors{0};

// The descriptors that are never kept for outputs: the standard streams and
// the signal watcher's, the input a page is written during (its planes are
// streamed from it) and the page's own, and those a library opens for a
// moment (a sanitizer's checks of memory take a pipe).
constexpr long kReservedDescriptors = 16;

long descriptorBudget() {
    static const long budget = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512L;
        const long usable = static_cast<long>(limit.rlim_cur) - kReservedDescriptors;
        return usable > 0 ? usable / 2 : 0L;
    }();
    return budget;
}

// linkat of an unnamed file needs /proc (AT_EMPTY_PATH would need a
// capability qvt does not have).
bool canLinkUnnamed() {
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}

std::string descriptorPath(intptr_t fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file beside `finalPath` (O_TMPFILE; read and write, as libtiff
// reads back what it wrote), -1 where the system or its file system has
// none, and a second descriptor of it in *kept.
int createUnnamed(const std::string& finalPath, int* kept) {
#if defined(O_TMPFILE)
    if (!canLinkUnnamed() || heldDescriptors.load() >= descriptorBudget()) return -1;
    const int fd = open(folderOf(finalPath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    *kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (*kept < 0) {
        close(fd);
        return -1;
    }
    ++heldDescriptors;
    return fd;
#else
    (void)finalPath;
    (void)kept;
    return -1;
#endif
}

}  // namespace

bool createTemporary(const std::string& finalPath, TemporaryOutput* output, int* fd, std::string* error) {
    int kept = -1;
    const int unnamed = createUnnamed(finalPath, &kept);
    if (unnamed >= 0) {
        fchmod(unnamed, outputMode);
        *output = {"", finalPath, kept};
        *fd = unnamed;
        return true;
    }
    std::string pattern = folderOf(finalPath) + "/." + baseOf(finalPath) + ".XXXXXX";
    const int named = mkstemp(&pattern[0]);
    if (named < 0) {
        *error = "cannot create a file in " + folderOf(finalPath) + ": " + std::strerror(errno);
        return false;
    }
    fchmod(named, outputMode);
    *output = {pattern, finalPath, -1};
    *fd = named;
    return true;
}

// In a set of several pages (under its lock) with force, an old page is
// removed and the new one linked in its place: no other qvt commits the set
// meanwhile, and its first page is already gone, so that no temporary name
// (which a SIGKILL could leave) is needed.
bool placeTemporary(const TemporaryOutput& output, bool force, bool lockedSet) {
    if (output.kept < 0)
        return force ? std::rename(output.name.c_str(), output.final.c_str()) == 0
                     : renameNoReplace(output.name, output.final);
    if (force && lockedSet && unlink(output.final.c_str()) != 0 && errno != ENOENT) return false;
    const std::string source = descriptorPath(output.kept);
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, output.final.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (!force || lockedSet || errno != EEXIST) return false;
    // linkat never replaces: the file gets a name of its own beside the old
    // output first, then takes its place.  That name is listed, so that a
    // signal removes it; only SIGKILL in between can leave it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folderOf(output.final) + "/." + baseOf(output.final) + ".XXXXXX";
        const int probe = mkstemp(&name[0]);  // a unique name, then freed for the link
        if (probe < 0) return false;
        close(probe);
        unlink(name.c_str());
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        listTemporary(name);
        const bool renamed = std::rename(name.c_str(), output.final.c_str()) == 0;
        const int saved = errno;
        if (!renamed) unlink(name.c_str());
        unlistTemporary(name);
        errno = saved;
        return renamed;
    }
    errno = EEXIST;
    return false;
}

void dropTemporary(const TemporaryOutput& output) {
    if (output.kept >= 0) {
        close(static_cast<int>(output.kept));
        --heldDescriptors;
        return;
    }
    unlink(output.name.c_str());
}

// flock of the folder, each open of it (each worker's, each process's)
// apart.  None where the folder cannot be opened or locked (a file system
// without locks): the commit goes on without.
FolderLock::FolderLock(const std::string& folder) {
    if (folder.empty()) return;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    held_ = fd;
}

FolderLock::~FolderLock() {
    if (held_ >= 0) close(static_cast<int>(held_));  // which ends the lock
}

}  // namespace qvt::cli
