// What qvt convert asks of the system, one file per system beside this one:
// platform_files_posix.cpp (Linux and other POSIX systems) and
// platform_files_windows.cpp.  Everything else of convert (the commit of a
// set of outputs, its order and its checks, the workers, the formats) is
// written once over these.
//
// Names are UTF-8 on every system.  On Windows they are given to the wide
// calls in the \\?\ form, so that a path of more than 260 characters is
// written and read like any other; a descriptor is the C runtime's (_open_
// osfhandle), which fdopen and close take as on POSIX systems.
#ifndef QVT_CLI_PLATFORM_FILES_H
#define QVT_CLI_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvt::cli {

// What a name is now, the name itself and not what a link names: nothing,
// a regular file, a regular file with the read-only attribute (Windows,
// which renames over none), or anything else (a folder, a device such as
// NUL or /dev/null, a pipe, a link).
enum class NameKind { missing, regular, readOnly, other };

// A file's identity: two names are one file (hard links, or two spellings of
// one path) when both are equal.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
};

// The kind of `path`, and the identity of a regular file in *identity.
NameKind inspectName(const std::string& path, FileIdentity* identity);

// The identity of the file `path` names (through links); false when it
// cannot be had.
bool identityOf(const std::string& path, FileIdentity* identity);

bool isFolder(const std::string& path);

// Creates the folder `path`; false with errno set when it cannot be.
bool makeFolder(const std::string& path);

// The size of the file `path` names; false when it cannot be had.
bool fileBytes(const std::string& path, uint64_t* bytes);

// Removes the name `path`; false with errno set (ENOENT when it is gone).
bool removeName(const std::string& path);

// True when the folder `finalPath` would go in is a folder this process may
// create files in; else false with *error set.
bool outputFolderUsable(const std::string& finalPath, std::string* error);

// A descriptor of the regular file `path` for reading, without waiting for a
// writer should a pipe have taken the name: -1 when it cannot be opened or
// is not a regular file.  closeDescriptor closes it.
int openForReading(const std::string& path);
void closeDescriptor(int fd);

// Up to `bytes` bytes at `offset` of the file `fd` was opened on, as pread:
// the count read, 0 at its end, -1 with errno set.
int64_t readAt(int fd, void* into, std::size_t bytes, uint64_t offset);

// The descriptor TIFFFdOpen takes for `fd` (an output's, open for reading
// and writing): `fd` itself on POSIX systems; on Windows, where libtiff
// takes a HANDLE, a handle of its own for the file, and `fd` is closed.  -1
// with errno set when none can be had (fd is closed all the same).
// closeTiffDescriptor closes one that libtiff did not take.
int tiffDescriptor(int fd);
void closeTiffDescriptor(int tiffFd);

// The cores this process may run on (under taskset, a job object or a
// batch system's allocation, fewer than the machine has).
std::size_t usableCores();

// The memory the run may take without swapping: MemAvailable on Linux,
// ullAvailPhys of GlobalMemoryStatusEx on Windows; 0 when it cannot be had.
uint64_t availableMemoryBytes();

// At least `bytes` of fresh zero-filled memory from the system, from a
// boundary of `alignment` (a huge page) where the system gives huge pages
// (Linux, with MADV_HUGEPAGE), else as the system aligns it; its whole size
// in *mapped, for unmapPages.  Null when it cannot be had.
void* mapPages(std::size_t bytes, std::size_t alignment, std::size_t* mapped);
void unmapPages(void* start, std::size_t mapped);

// How the process ends when the user stops it: by the signal itself on
// POSIX systems (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2); on
// Windows, for Ctrl-C, Ctrl-Break, a closed console, a log-off or a shut
// down, with status 130, what a POSIX shell gives for SIGINT.  Before it
// ends, `cleanUp` runs once on a thread of the watcher's, with the
// workers' file gate closed for good.
void startInterruptWatcher(void (*cleanUp)());
void stopInterruptWatcher();

// A temporary output beside `finalPath`, its descriptor (read and write,
// as libtiff reads back what it wrote) in *fd.
struct TemporaryOutput {
    std::string name;  // empty for an unnamed file (O_TMPFILE)
    std::string final;
    // A second descriptor (POSIX) or handle (Windows) of the file, kept to
    // name it at the commit, or -1.
    intptr_t kept = -1;
};

// Creates it; false with *error set ("cannot create a file in FOLDER: ...").
// Called within the file gate; the caller lists a named temporary.
bool createTemporary(const std::string& finalPath, TemporaryOutput* output, int* fd, std::string* error);

// Gives the temporary its final name: replacing an existing file with
// `force`, else failing with errno EEXIST.  `lockedSet`: in a set of pages
// committed under its folder's lock, where the old page may be removed
// first.  errno set on failure; the temporary is then still there.
bool placeTemporary(const TemporaryOutput& output, bool force, bool lockedSet);

// Removes the temporary, or closes what was kept of a placed one.
void dropTemporary(const TemporaryOutput& output);

// The named temporary files that exist now (output_files.cpp keeps the
// list), which an interruption removes: a name of its own that
// placeTemporary gives a file for a moment is listed too.
void listTemporary(const std::string& path);
void unlistTemporary(const std::string& path);

// The folder's lock while the object lives, taken by every qvt that commits
// a set of pages there; none where it cannot be had.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    intptr_t held_ = -1;
};

// The folder of `path` ("." for a bare name), and its last component, with
// '/' (and on Windows '\\') between components.
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);
bool isSeparator(char c);

// `name` in `folder`, with the system's separator between them.
std::string inFolder(const std::string& folder, const std::string& name);

// `path` in a form that is equal for two spellings of one name where the
// system tells them alike: itself on POSIX systems; on Windows, with ASCII
// letters in lower case and '/' as a backslash (A.tif, a.TIF).
std::string nameKey(const std::string& path);

}  // namespace qvt::cli

#endif  // QVT_CLI_PLATFORM_FILES_H
