#include "sys/byte_source.h"

#include <cstring>

#include "sys/file_bytes.h"

namespace qvt {

namespace {

// The caller's stream: a seek only where it is not already, so that a
// stream read from start to end sees one read after the other, as it would
// from stdio's own fread.
int64_t readStreamAt(ByteSource& source, int64_t offset, void* into, std::size_t bytes) {
    const std::lock_guard<std::mutex> taking(source.streamLock);
    if (source.streamAt != offset) {
        if (!seekFile(source.stream, source.streamStart + offset, SEEK_SET)) {
            source.streamAt = -1;
            return -1;
        }
        source.streamAt = offset;
    }
    const std::size_t got = fread(into, 1, bytes, source.stream);
    source.streamAt += static_cast<int64_t>(got);
    if (ferror(source.stream)) {
        source.streamAt = -1;
        return -1;
    }
    return static_cast<int64_t>(got);
}

// The caller's callback, asked again after a short read until the object
// ends.
int64_t readCallbackAt(const ImageSource& callback, int64_t offset, void* into, std::size_t bytes) {
    uint8_t* const at = static_cast<uint8_t*>(into);
    std::size_t done = 0;
    while (done < bytes) {
        const int64_t got =
            callback.readAt(callback.context, static_cast<uint64_t>(offset) + done, at + done, bytes - done);
        if (got < 0 || static_cast<uint64_t>(got) > bytes - done) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

void setUpMemorySource(const void* bytes, std::size_t size, ByteSource* source) {
    source->kind = SourceKind::memory;
    source->memory = static_cast<const uint8_t*>(bytes);
    source->bytes = size <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(size) : INT64_MAX;
}

bool setUpStreamSource(FILE* stream, ByteSource* source) {
    // The stream is measured once: without its size neither the checks nor
    // the attribute pass could work, and a stream that cannot seek would
    // lose its attribute blocks while the read reports success.
    const int64_t start = stream != nullptr ? tellFile(stream) : -1;
    const int64_t bytes = start >= 0 ? bytesLeftInFile(stream) : -1;
    if (bytes < 0) return false;
    source->kind = SourceKind::stream;
    source->stream = stream;
    source->streamStart = start;
    source->streamAt = 0;  // where the stream is
    source->bytes = bytes;
    return true;
}

int64_t readSourceAt(ByteSource& source, int64_t offset, void* into, std::size_t bytes) {
    if (offset < 0) return -1;
    if (offset >= source.bytes || bytes == 0) return 0;
    const uint64_t left = static_cast<uint64_t>(source.bytes - offset);
    if (bytes > left) bytes = static_cast<std::size_t>(left);
    switch (source.kind) {
        case SourceKind::regularFile:
            return readFileAt(source.file, offset, into, bytes);
        case SourceKind::stream:
            return readStreamAt(source, offset, into, bytes);
        case SourceKind::memory:
            std::memcpy(into, source.memory + offset, bytes);
            return static_cast<int64_t>(bytes);
        case SourceKind::callback:
            return readCallbackAt(source.callback, offset, into, bytes);
    }
    return -1;
}

std::size_t readBytes(SourceReader* reader, void* into, std::size_t bytes) {
    uint8_t* out = static_cast<uint8_t*>(into);
    std::size_t done = 0;
    while (done < bytes) {
        // What the buffer holds from the position on.
        if (reader->held > 0 && reader->position >= reader->bufferStart &&
            reader->position < reader->bufferStart + static_cast<int64_t>(reader->held)) {
            const std::size_t from = static_cast<std::size_t>(reader->position - reader->bufferStart);
            const std::size_t taken = reader->held - from < bytes - done ? reader->held - from : bytes - done;
            std::memcpy(out + done, reader->buffer + from, taken);
            done += taken;
            reader->position += static_cast<int64_t>(taken);
            continue;
        }
        const std::size_t wanted = bytes - done;
        if (reader->buffer == nullptr || wanted >= reader->capacity) {
            const int64_t got = readSourceAt(*reader->source, reader->position, out + done, wanted);
            if (got < 0) {
                reader->failed = true;
                break;
            }
            done += static_cast<std::size_t>(got);
            reader->position += got;
            break;  // all of it, or the end
        }
        // A refill of at most what the source still holds, so that a read
        // near its end (the attribute blocks) asks for no more than is left.
        const int64_t got = readSourceAt(*reader->source, reader->position, reader->buffer, reader->capacity);
        reader->bufferStart = reader->position;
        reader->held = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got < 0) reader->failed = true;
        if (got <= 0) break;
    }
    return done;
}

bool seekTo(SourceReader* reader, int64_t offset) {
    if (offset < 0) return false;
    reader->position = offset;
    return true;
}

}  // namespace qvt
