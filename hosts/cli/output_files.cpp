#include "output_files.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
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

// What the watcher does before the process ends: no worker is left in the
// gate, and none enters again; every named temporary is removed.
void cleanUpForGood() {
    FileGate::shared().closeForGood();
    namesLock().lock();
    for (const std::string& path : liveTemporaries()) removeName(path);
}

}  // namespace

void listTemporary(const std::string& path) {
    std::lock_guard<std::mutex> hold(namesLock());
    liveTemporaries().insert(path);
}

void unlistTemporary(const std::string& path) {
    std::lock_guard<std::mutex> hold(namesLock());
    liveTemporaries().erase(path);
}

void startSignalWatcher() { startInterruptWatcher(cleanUpForGood); }

void stopSignalWatcher() { stopInterruptWatcher(); }

std::string pngPageName(const std::string& stem, std::size_t page) {
    char number[32];
    std::snprintf(number, sizeof number, "_p%04zu", page + 1);
    return stem + number + ".png";
}

bool pathExists(const std::string& path) {
    FileIdentity ignored;
    return inspectName(path, &ignored) != NameKind::missing;
}

OutputSet::OutputSet(bool force, const std::string& input) : force_(force) { inputKnown_ = identityOf(input, &input_); }

OutputSet::~OutputSet() { discard(); }

bool OutputSet::replaceable(const std::string& finalPath, std::string* error) const {
    FileIdentity identity;
    const NameKind kind = inspectName(finalPath, &identity);
    if (kind == NameKind::missing) return true;
    if (!force_) {
        *error = finalPath + " exists (use --force to replace it)";
        return false;
    }
    // rename would put a regular file in the place of a device, a FIFO, a
    // folder's link or the file being read: --force is for old outputs.
    if (kind != NameKind::regular && kind != NameKind::readOnly) {
        *error = finalPath + " is not a regular file: --force replaces regular files only";
        return false;
    }
    if (inputKnown_ && identity.volume == input_.volume && identity.index == input_.index) {
        *error = finalPath + " is the input itself: --force never replaces it";
        return false;
    }
    if (kind == NameKind::readOnly) {
        *error = finalPath + " is read-only: --force replaces writable files only";
        return false;
    }
    return true;
}

int OutputSet::create(const std::string& finalPath, std::string* error) {
    const GatePassage passage;
    TemporaryOutput output;
    int fd = -1;
    if (!createTemporary(finalPath, &output, &fd, error)) return -1;
    if (!output.name.empty()) listTemporary(output.name);
    entries_.push_back(std::move(output));
    return fd;
}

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

// Within the gate.
void OutputSet::drop(const Entry& entry) {
    dropTemporary(entry);
    if (!entry.name.empty()) unlistTemporary(entry.name);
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
        if (severalPages && !removeName(entries_.front().final) && errno != ENOENT) {
            *error = "cannot replace " + entries_.front().final + ": " + std::strerror(errno);
            return refuse();
        }
        for (auto name = older.rbegin(); name != older.rend(); ++name) removeName(*name);
    }
    // The pages from the last one to the first.
    const std::size_t count = entries_.size();
    std::size_t done = 0;
    bool ok = true;
    for (; done < count; ++done) {
        const Entry& entry = entries_[count - 1 - done];
        if (!placeTemporary(entry, force_, severalPages)) {
            *error = errno == EEXIST ? entry.final + " exists (use --force to replace it)"
                                     : "cannot create " + entry.final + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        drop(entry);  // the descriptor, or the name already gone from the list
    }
    if (!ok) {
        // The set appears whole or not at all (what it replaced is gone).
        for (std::size_t k = 0; k < done; ++k) removeName(entries_[count - 1 - k].final);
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
