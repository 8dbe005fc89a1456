// What the reader needs of the operating system beyond standard C: opening a
// file that is sure to be a regular one, reads at an offset that move no
// shared file position (so that several threads may read one open file at
// once), the state that tells whether a file changed, 64-bit offsets of a
// caller's stdio stream, and the size of the machine's memory.  POSIX and
// Windows each have their own calls for these; the rest of the reader uses
// only the functions here.
#ifndef QVT_READER_SYS_PLATFORM_H
#define QVT_READER_SYS_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qvt {

// What tells one state of a file from another, the one definition of "the
// file changed" of every read: its device and inode, its size, the time of
// its last write (mtime) and the time of its last change of any kind, its
// permissions and links included (ctime), as fstat gives them.  On Windows:
// the volume's serial number, the file index, the size, the last write time
// and the change time.  A chmod, a rename over the file (which unlinks the
// one open) and a rewrite in place that sets the old mtime back (cp -p,
// rsync -t --inplace) all move the time of change.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t bytes;
    int64_t modifiedSeconds;
    int64_t modifiedNanoseconds;
    int64_t changedSeconds;
    int64_t changedNanoseconds;
};

bool sameFileState(const FileIdentity& a, const FileIdentity& b);

// A regular file open for positioned reads: a descriptor on POSIX, a HANDLE
// on Windows.  `handle` is -1 for none.
struct RegularFile {
    intptr_t handle;
};

// Opens `path` (UTF-8 on Windows, whatever the code page; bytes elsewhere)
// for reading when it names a regular file; false when it cannot be opened
// or names anything else (a folder, a FIFO, a socket, a device).  The open
// itself never blocks: a FIFO without a writer is refused at once instead of
// waiting for one.  `*identity` receives the file's state when it was
// opened.  When the system refuses the open, errno says why, on Windows too
// (set from its own reason: ENOENT, EACCES for a file held open without
// sharing, ...).
bool openRegularFile(const char* path, RegularFile* file, FileIdentity* identity);
void closeRegularFile(RegularFile file);

// Reads up to `bytes` bytes at `offset` (pread; ReadFile with the offset in
// its OVERLAPPED on Windows), moving no file position that another read
// shares, and going on after a short read until the file ends.  Returns the
// bytes read (fewer only at the file's end), or -1 on an error.
int64_t readFileAt(RegularFile file, int64_t offset, void* into, std::size_t bytes);

// The open file's state now; false when the system cannot tell.  One fstat.
bool fileIdentityOf(RegularFile file, FileIdentity* identity);

// The same for the file under a caller's stdio stream; false for a stream
// over anything but a regular file (memory, a pipe, a stream of the
// program's own).
bool streamIdentityOf(FILE* stream, FileIdentity* identity);

// The size of the regular file under the stream, from the system (one
// fstat), without moving the stream; false for a stream over anything else
// (memory, a pipe), which must be measured by seeking.
bool regularFileBytes(FILE* file, int64_t* bytes);

// The stream's offset, or -1 when it cannot be told.
int64_t tellFile(FILE* file);

// Moves the stream as fseek does (SEEK_SET, SEEK_CUR, SEEK_END) with a 64-bit
// offset; false when the stream cannot seek there.
bool seekFile(FILE* file, int64_t offset, int origin);

}  // namespace qvt

#endif  // QVT_READER_SYS_PLATFORM_H
