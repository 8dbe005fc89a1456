// What the reader needs of the operating system beyond standard C: opening a
// file that is sure to be a regular one, 64-bit file offsets, and the size of
// the machine's memory.  POSIX and Windows each have their own calls for
// these; the rest of the reader uses only the functions here.
#ifndef QVT_READER_SYS_PLATFORM_H
#define QVT_READER_SYS_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qvt {

// What tells one state of a file from another: its inode, its size and the
// time of its last change, as fstat gives them (on Windows the volume's
// serial number, the file index and the last write time).
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t bytes;
    int64_t modifiedSeconds;
    int64_t modifiedNanoseconds;
};

bool sameFileState(const FileIdentity& a, const FileIdentity& b);

// Opens `path` (UTF-8 on Windows, whatever the code page; bytes elsewhere)
// for binary reading when it names a regular file; null when it
// cannot be opened or names anything else (a folder, a FIFO, a socket, a
// device).  The open itself never blocks: a FIFO without a writer is refused
// at once instead of waiting for one.  The stream returned reads in blocking
// mode.  `*identity` receives the file's state when it was opened.  When
// the system refuses the open, errno says why, on Windows too (set from
// its own reason: ENOENT, EACCES for a file held open without sharing, ...).
FILE* openRegularFile(const char* path, FileIdentity* identity);

// A stream that reads the `size` bytes at `bytes` (size at least 1), which
// must stay as they are until it is closed; null when none can be had.  It
// seeks and can be measured as a file can.
FILE* openMemoryStream(const void* bytes, std::size_t size);

// The open file's state now; false when the system cannot tell.  One fstat.
bool fileIdentityOf(FILE* file, FileIdentity* identity);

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
