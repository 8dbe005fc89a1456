// Where a read's bytes come from.  A ByteSource is one image's bytes, from
// its header on, read at an offset: a regular file the reader opened (pread,
// or ReadFile at an offset on Windows), a caller's stdio stream, memory, or
// a caller's positioned-read callback.  A SourceReader is one read's cursor
// over it, with a buffer of its own where the source needs one: several
// readers may read one source at once, each where it is, and none moves a
// position another one relies on.
//
// Every decoder reads through a SourceReader as it would read a stdio
// stream: readBytes is fread, seekTo an absolute fseek, positionOf ftell,
// bytesLeft what is left before the end measured at the open, readFailed
// ferror.
#ifndef QVT_READER_SYS_BYTE_SOURCE_H
#define QVT_READER_SYS_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "qvt/image.h"
#include "sys/platform.h"

namespace qvt {

enum class SourceKind { regularFile, stream, memory, callback };

struct ByteSource {
    SourceKind kind = SourceKind::memory;
    // The image's bytes from its header on, as measured at the open: no
    // read goes past them.
    int64_t bytes = 0;

    RegularFile file{-1};  // regularFile: the reader's own, closed with the source

    // stream: the caller's, positioned at the header when it was opened.
    // Its reads take turns: a seek and a read under the lock, and a seek only
    // where the stream is not already at the offset.
    FILE* stream = nullptr;
    int64_t streamStart = 0;  // the header's offset in the stream
    int64_t streamAt = -1;    // the stream's position as the reader left it; -1 unknown
    std::mutex streamLock;

    const uint8_t* memory = nullptr;  // memory: the caller's bytes

    ImageSource callback{};  // callback: the caller's reads
};

// Sets up `source` over `size` bytes at `bytes`, or over a caller's stream
// from its position on (false when the stream cannot tell its position or
// be measured: a pipe).
void setUpMemorySource(const void* bytes, std::size_t size, ByteSource* source);
bool setUpStreamSource(FILE* stream, ByteSource* source);

// Reads up to `bytes` bytes at `offset` from the image's start.  Returns the
// bytes read (fewer only at the end measured at the open), or -1 on an
// error.  Safe on several threads at once.
int64_t readSourceAt(ByteSource& source, int64_t offset, void* into, std::size_t bytes);

// One read's position in a source.  `buffer` (null for a source read
// straight, memory or a caller's stdio stream, which has a buffer of its
// own) holds `held` bytes of the source from `bufferStart` on.
struct SourceReader {
    ByteSource* source = nullptr;
    int64_t position = 0;
    uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    int64_t bufferStart = 0;
    std::size_t held = 0;
    bool failed = false;  // a read of the source gave an error
};

// Reads up to `bytes` bytes from the reader's position on, as fread does:
// fewer at the source's end or on an error (then `failed` is set).  Reads
// of the buffer's size or more go straight into `into`.
std::size_t readBytes(SourceReader* reader, void* into, std::size_t bytes);

// Moves the reader to `offset` from the image's start (past the end is
// allowed: reads there give nothing); false for a negative offset.  No
// source is read until the next readBytes.
bool seekTo(SourceReader* reader, int64_t offset);

inline int64_t positionOf(const SourceReader& reader) { return reader.position; }

// The bytes between the reader's position and the end measured at the open;
// 0 past it.
inline int64_t bytesLeft(const SourceReader& reader) {
    return reader.position < reader.source->bytes ? reader.source->bytes - reader.position : 0;
}

inline bool readFailed(const SourceReader& reader) { return reader.failed; }

}  // namespace qvt

#endif  // QVT_READER_SYS_BYTE_SOURCE_H
