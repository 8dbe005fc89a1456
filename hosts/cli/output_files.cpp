#include "output_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qvt::cli {

namespace {

// Every worker holds the gate, shared, while it creates, links, renames or
// removes output files; the signal watcher takes it alone and for good, so
// that from then on no file is created or renamed, and a set being
// committed is whole before the watcher cleans up.  Shared, because held
// alone by each commit it serialised the workers on small files.  Waiting
// writers go first: a steady stream of workers could otherwise keep the
// watcher out to the end of the run.  No holder ever takes it twice.
class FileGate {
  public:
    static FileGate& shared() {
        static FileGate gate;
        return gate;
    }
    void enter() { pthread_rwlock_rdlock(&lock_); }
    void leave() { pthread_rwlock_unlock(&lock_); }
    void closeForGood() { pthread_rwlock_wrlock(&lock_); }

  private:
#if defined(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP)
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
#endif
};

class GatePassage {
  public:
    GatePassage() { FileGate::shared().enter(); }
    ~GatePassage() { FileGate::shared().leave(); }
    GatePassage(const GatePassage&) = delete;
    GatePassage& operator=(const GatePassage&) = delete;
};

// The named temporary files that exist now.  Its lock is held only to add or
// remove a name, never while waiting for the gate.
std::mutex& namesLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& liveTemporaries() {
    static std::set<std::string> files;
    return files;
}

void listTemporary(const std::string& path) {
    std::lock_guard<std::mutex> hold(namesLock());
    liveTemporaries().insert(path);
}

void unlistTemporary(const std::string& path) {
    std::lock_guard<std::mutex> hold(namesLock());
    liveTemporaries().erase(path);
}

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
// stopSignalWatcher closes: no signal sent from outside can end the watcher
// and leave the watched signals blocked.
int stopPipe[2] = {-1, -1};
int signalDescriptor = -1;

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
    FileGate::shared().closeForGood();  // no worker is left in it, and none enters again
    namesLock().lock();
    for (const std::string& path : liveTemporaries()) unlink(path.c_str());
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

}  // namespace

void startSignalWatcher() {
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

void stopSignalWatcher() {
    if (!watcher.joinable()) return;
    close(stopPipe[1]);
    watcher.join();
    close(stopPipe[0]);
    close(signalDescriptor);
}

std::string pngPageName(const std::string& stem, std::size_t page) {
    char number[32];
    std::snprintf(number, sizeof number, "_p%04zu", page + 1);
    return stem + number + ".png";
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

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

OutputSet::OutputSet(bool force, const std::string& input) : force_(force) {
    struct stat status {};
    if (stat(input.c_str(), &status) == 0) {
        inputKnown_ = true;
        inputDevice_ = status.st_dev;
        inputInode_ = status.st_ino;
    }
}

OutputSet::~OutputSet() { discard(); }

bool OutputSet::replaceable(const std::string& finalPath, std::string* error) const {
    struct stat status {};
    if (lstat(finalPath.c_str(), &status) != 0) return true;
    if (!force_) {
        *error = finalPath + " exists (use --force to replace it)";
        return false;
    }
    // rename would put a regular file in the place of a device, a FIFO, a
    // folder's link or the file being read: --force is for old outputs.
    if (!S_ISREG(status.st_mode)) {
        *error = finalPath + " is not a regular file: --force replaces regular files only";
        return false;
    }
    if (inputKnown_ && status.st_dev == inputDevice_ && status.st_ino == inputInode_) {
        *error = finalPath + " is the input itself: --force never replaces it";
        return false;
    }
    return true;
}

namespace {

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

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

int OutputSet::create(const std::string& finalPath, std::string* error) {
    int kept = -1;
    const int unnamed = createUnnamed(finalPath, &kept);
    if (unnamed >= 0) {
        fchmod(unnamed, outputMode);
        entries_.push_back({"", finalPath, kept});
        return unnamed;
    }
    std::string pattern = folderOf(finalPath) + "/." + baseOf(finalPath) + ".XXXXXX";
    const GatePassage passage;
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        *error = "cannot create a file in " + folderOf(finalPath) + ": " + std::strerror(errno);
        return -1;
    }
    listTemporary(pattern);
    entries_.push_back({pattern, finalPath, -1});
    fchmod(fd, outputMode);
    return fd;
}

namespace {

// The folder's lock (flock), held while the object lives: every qvt takes it
// to commit a set of pages there, each open of the folder (each worker's, each
// process's) apart.  None where the folder cannot be opened or locked (a file
// system without locks): the commit goes on without.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder) {
        if (folder.empty()) return;
        fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);  // which ends the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

void OutputSet::setPageFamily(PageFamily family) { family_ = std::move(family); }

// What an older set of the family's stem left beside the new one: the page
// of a set of one where the new set has several, and the pages past its
// last, up to the first that is missing (an older set's first page may be
// missing, cut off by a SIGKILL in its commit, and is passed over).  Another
// input's outputs are not among them.
std::vector<std::string> OutputSet::olderPages() const {
    std::vector<std::string> names;
    const auto older = [&](const std::string& name) {
        if (!family_->writtenByAnother || !family_->writtenByAnother(name)) names.push_back(name);
    };
    const std::size_t pages = family_->pages;
    if (pages > 1 && pathExists(family_->single)) older(family_->single);
    for (std::size_t page = pages > 1 ? pages : 0;; ++page) {
        const std::string name = pngPageName(family_->stem, page);
        if (pathExists(name))
            older(name);
        else if (page > 0)
            break;
    }
    return names;
}

// Within the gate.  In a set of several pages (under its lock) with force, an
// old page is removed and the new one linked in its place: no other qvt
// commits the set meanwhile, and its first page is already gone, so that no
// temporary name (which a SIGKILL could leave) is needed.
bool OutputSet::place(const Entry& entry, bool lockedSet) {
    if (entry.kept < 0)
        return force_ ? std::rename(entry.temporary.c_str(), entry.final.c_str()) == 0
                      : renameNoReplace(entry.temporary, entry.final);
    if (force_ && lockedSet && unlink(entry.final.c_str()) != 0 && errno != ENOENT) return false;
    const std::string source = descriptorPath(entry.kept);
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, entry.final.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (!force_ || lockedSet || errno != EEXIST) return false;
    // linkat never replaces: the file gets a name of its own beside the old
    // output first, then takes its place.  That name is listed, so that a
    // signal removes it; only SIGKILL in between can leave it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folderOf(entry.final) + "/." + baseOf(entry.final) + ".XXXXXX";
        const int probe = mkstemp(&name[0]);  // a unique name, then freed for the link
        if (probe < 0) return false;
        close(probe);
        unlink(name.c_str());
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        listTemporary(name);
        const bool renamed = std::rename(name.c_str(), entry.final.c_str()) == 0;
        const int saved = errno;
        if (!renamed) unlink(name.c_str());
        unlistTemporary(name);
        errno = saved;
        return renamed;
    }
    errno = EEXIST;
    return false;
}

// Within the gate.
void OutputSet::drop(const Entry& entry) {
    if (entry.kept >= 0) {
        close(entry.kept);
        --heldDescriptors;
        return;
    }
    unlink(entry.temporary.c_str());
    unlistTemporary(entry.temporary);
}

bool OutputSet::commit(std::string* error) {
    const GatePassage passage;
    const bool severalPages = family_ && entries_.size() > 1;
    const bool lockedSet = severalPages || (family_ && force_ && !entries_.empty());
    const FolderLock lock(lockedSet ? folderOf(entries_.front().final) : "");
    const auto refuse = [&] {
        for (const Entry& each : entries_) drop(each);
        entries_.clear();
        return false;
    };
    // Every output and every older page first, so that a refusal replaces
    // or removes none of an old set.
    std::vector<std::string> older;
    if (force_) {
        for (const Entry& entry : entries_)
            if (!replaceable(entry.final, error)) return refuse();
        if (family_) older = olderPages();
        for (const std::string& name : older)
            if (!replaceable(name, error)) {
                *error += " (a page of an older set, which --force removes)";
                return refuse();
            }
        // The old first page goes first, the older pages from the last one
        // down, so that a cut leaves no gap for the next run to stop at.
        if (severalPages && unlink(entries_.front().final.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot replace " + entries_.front().final + ": " + std::strerror(errno);
            return refuse();
        }
        for (auto name = older.rbegin(); name != older.rend(); ++name) unlink(name->c_str());
    }
    // The pages from the last one to the first.
    const std::size_t count = entries_.size();
    std::size_t done = 0;
    bool ok = true;
    for (; done < count; ++done) {
        const Entry& entry = entries_[count - 1 - done];
        if (!place(entry, severalPages)) {
            *error = errno == EEXIST ? entry.final + " exists (use --force to replace it)"
                                     : "cannot create " + entry.final + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        drop(entry);  // the descriptor, or the name already gone from the list
    }
    if (!ok) {
        // The set appears whole or not at all (what it replaced is gone).
        for (std::size_t k = 0; k < done; ++k) unlink(entries_[count - 1 - k].final.c_str());
        for (std::size_t k = done; k < count; ++k) drop(entries_[count - 1 - k]);
    }
    entries_.clear();
    return ok;
}

void OutputSet::discard() {
    if (entries_.empty()) return;
    const GatePassage passage;
    for (const Entry& entry : entries_) drop(entry);
    entries_.clear();
}

}  // namespace qvt::cli
