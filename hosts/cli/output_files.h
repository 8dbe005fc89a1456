// Outputs are written under temporaries that no other program sees as
// outputs and given their names when complete, so that a failure, a full
// disk or an interruption never leaves a partial file or a temporary one
// behind: how each system does it is in platform_files_posix.cpp and
// platform_files_windows.cpp.
//
// The outputs of one input are committed together.  A set of PNG pages
// (STEM_p0001.png, ...) is committed under a lock of its folder (flock),
// taken by every qvt that commits a set there, so that of two runs that
// write one set, one set wins whole; with --force the pages an older set of
// the same stem left (its page of a set of one, and the pages past the new
// set's last) are
// removed within it.  The pages are renamed one at a time, the first one
// last, and with --force an older set's first page is removed before any
// other: no system call makes several names appear at once, so that a
// SIGKILL in the middle of a commit can leave part of a set, but never its
// first page beside pages that are not its own.  Where STEM_p0001.png is,
// the set is whole.
//
// Every named temporary file is listed while it exists.  When the user stops
// the run (a signal on POSIX systems, a console's Ctrl-C, Ctrl-Break or
// close on Windows), a watcher waits for the workers to leave the gate they
// pass to create, rename or remove files and closes it for good, so that no
// file is created or renamed any more and no set is left half committed,
// removes every temporary file, and ends the process (platform_files.h).
#ifndef QVT_CLI_OUTPUT_FILES_H
#define QVT_CLI_OUTPUT_FILES_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform_files.h"

namespace qvt::cli {

// Starts the watcher of interruptions (on POSIX systems, blocks the signals
// in the calling thread and every thread it starts afterwards).  Called
// once, first.
void startSignalWatcher();

// Ends the watcher, when the work is done.
void stopSignalWatcher();

// The name of page `page` (from 0) of a set of PNG pages: STEM_p0001.png,
// STEM_p0002.png, ... (four digits at least).
std::string pngPageName(const std::string& stem, std::size_t page);

// A set of PNG pages, STEM_p0001.png to STEM_pNNNN.png, or of one page
// (STEM.png, as -o names it), and what an older set of the same stem may
// have left.
struct PageFamily {
    std::string stem;
    std::string single;     // the name of a set of one page
    std::size_t pages = 0;  // of the new set
    // True for a name that another input of the run writes (its output, or a
    // page of its own set): never removed as an older set's.
    std::function<bool(const std::string&)> writtenByAnother;
};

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

    // The outputs are the pages of `family`: committed under the folder's
    // lock, the first page last, and with force what an older set left
    // removed (see above).
    void setPageFamily(PageFamily family);

    // Renames every temporary file to its final name; false with *error set
    // when one cannot be (an existing output without force among them, or
    // with force one that is not replaceable, which is checked for every
    // output and every older page before the first rename or removal), and
    // then nothing of the set is left.
    bool commit(std::string* error);

    // Removes every temporary file.
    void discard();

  private:
    using Entry = TemporaryOutput;
    void drop(const Entry& entry);
    std::vector<std::string> olderPages() const;
    bool force_;
    std::optional<PageFamily> family_;
    bool inputKnown_ = false;
    FileIdentity input_;
    std::vector<Entry> entries_;
};

// True when `path` exists (a file, a folder or anything else).
bool pathExists(const std::string& path);

}  // namespace qvt::cli

#endif  // QVT_CLI_OUTPUT_FILES_H
