// Outputs are written as unnamed files in their own folder (O_TMPFILE) and
// linked to their names when complete, so that a failure, a full disk or a
// signal, SIGKILL and the OOM killer included, never leaves a partial file
// or a temporary one behind.  Where the system or the file system has no
// O_TMPFILE (or /proc is not mounted), an output is written under a named
// temporary ".NAME.XXXXXX" beside it and renamed; a SIGKILL can then leave
// that temporary, and with --force the brief name an unnamed file takes
// before it replaces the old output can be left the same way.
//
// Every named temporary file is listed while it exists.  A thread of its own
// waits for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 (blocked in
// every other thread); when one comes it waits for the workers to leave the
// gate they pass to create, rename or remove files and closes it for good,
// so that no file is created or renamed any more and no set is left half
// committed, removes every temporary file, and ends the process by the same
// signal.
#ifndef QVT_CLI_OUTPUT_FILES_H
#define QVT_CLI_OUTPUT_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvt::cli {

// Blocks the signals above in the calling thread (and every thread it starts
// afterwards) and starts the thread that handles them.  Called once, first.
void startSignalWatcher();

// Ends that thread, when the work is done.
void stopSignalWatcher();

// The outputs of one input, made visible together.
class OutputSet {
  public:
    // `input`: the file read, which even --force never replaces.
    OutputSet(bool force, const std::string& input);
    ~OutputSet();  // removes the temporary files not committed
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Creates a temporary file beside `finalPath` and gives its descriptor,
    // or -1 with *error set.
    int create(const std::string& finalPath, std::string* error);

    // True when `finalPath` may be written: it does not exist, or with force
    // it is a regular file and not the input itself.  Else false with *error
    // set.
    bool replaceable(const std::string& finalPath, std::string* error) const;

    // Renames every temporary file to its final name; false with *error set
    // when one cannot be (an existing output without force among them, or
    // with force one that is not replaceable, which is checked for every
    // output before the first rename), and then nothing of the set is left.
    bool commit(std::string* error);

    // Removes every temporary file.
    void discard();

  private:
    struct Entry {
        std::string temporary;  // empty for an unnamed file
        std::string final;
        int kept;  // a descriptor of the unnamed file, or -1
    };
    bool place(const Entry& entry);
    void drop(const Entry& entry);
    bool force_;
    bool inputKnown_ = false;
    dev_t inputDevice_{};
    ino_t inputInode_{};
    std::vector<Entry> entries_;
};

// True when `path` exists (a file, a folder or anything else).
bool pathExists(const std::string& path);

// True when the folder `finalPath` would go in is a folder this process may
// create files in; else false with *error set, worded as create's.
bool outputFolderUsable(const std::string& finalPath, std::string* error);

}  // namespace qvt::cli

#endif  // QVT_CLI_OUTPUT_FILES_H
