#include "codec/pixels_compressed.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "codec/inflate_exact.h"
#include "format/image_record.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "sys/platform.h"
#include "tunables.h"

// Two ways through the same stream.  The whole image (readCompressedPixels)
// reads the compressed input, at most the bytes the file still has, into one
// buffer and inflates it from memory straight into the pixel buffer: with
// the exact inflater of inflate_exact.h, and with zlib afterwards when that
// refuses the stream.  The lines of a choice of planes
// (readCompressedLines) read the input in chunks of a fixed size and inflate
// it with zlib one line at a time.  The output room is handed to zlib in
// pieces, and the input from memory too, only because its counts are 32-bit.
// Invariants of the zlib loop:
//   - input: stream.next_in / avail_in cover the bytes of the piece not yet
//     used; input->left counts the bytes not yet handed on (read from the
//     file, or taken from memory).  Once both are 0, or the file gave less
//     than was asked of it, no more input exists.
//   - output: stream.next_out / avail_out plus outputLeft cover the pixel
//     bytes not yet written; once both are 0 the buffer is full.
//   - Whatever the inflation's outcome, every byte of the input is read from
//     the file before the result is given, so that the file is left after
//     it and a read error anywhere in it gives readInvalidData.
//   - zlib's own memory comes from the record's allocator for the lines,
//     and from the caller's InflaterMemory for the whole image, which may be
//     inflated on another thread than the one that calls the allocator.

namespace qvt {

namespace {

constexpr int kLengthFieldBytes = 4;

// zlib's memory, its `opaque`: the allocator, or with an arena, the next
// piece of the arena's block (kept 16-byte aligned; freed only as a whole).
constexpr size_t kArenaAlignment = 16;

struct ZlibMemory {
    const Allocator* allocator;
    InflaterMemory* arena;
};

voidpf inflaterAlloc(voidpf opaque, uInt items, uInt size) {
    const ZlibMemory* zlibMemory = static_cast<const ZlibMemory*>(opaque);
    if (zlibMemory->arena == nullptr) return allocateZeroed(*zlibMemory->allocator, items, size);
    InflaterMemory* memory = zlibMemory->arena;
    size_t bytes = 0;
    if (!checkedMultiply(size_t{items}, size_t{size}, &bytes) || !checkedAdd(bytes, kArenaAlignment - 1, &bytes))
        return Z_NULL;
    bytes -= bytes % kArenaAlignment;
    if (memory->block == nullptr || memory->used > memory->bytes || bytes > memory->bytes - memory->used) return Z_NULL;
    uint8_t* const piece = memory->block + memory->used;
    memory->used += bytes;
    return piece;
}
void inflaterFree(voidpf opaque, voidpf address) {
    const ZlibMemory* zlibMemory = static_cast<const ZlibMemory*>(opaque);
    if (zlibMemory->arena == nullptr) releaseMemory(*zlibMemory->allocator, address);
}

// The biggest piece of output room zlib's counters take at once.
constexpr uint64_t kMaxOutputPiece = UINT_MAX;
// The same for input handed on from memory.
constexpr size_t kMaxInputPiece = UINT_MAX;

// The compressed input: `left` bytes still to come, read from the file
// through `chunk`, or, without a file, taken from `memory` in pieces.
struct CompressedInput {
    SourceReader* file = nullptr;
    uint8_t* chunk = nullptr;
    size_t chunkBytes = 0;
    const uint8_t* memory = nullptr;
    size_t left = 0;
    bool ended = false;  // the file gave less than was asked of it

    // Sets the next piece; the number of bytes it holds (0: no more input).
    size_t next(const uint8_t** piece) {
        if (ended || left == 0) return 0;
        if (file == nullptr) {
            const size_t taken = left < kMaxInputPiece ? left : kMaxInputPiece;
            *piece = memory;
            memory += taken;
            left -= taken;
            return taken;
        }
        const size_t wanted = left < chunkBytes ? left : chunkBytes;
        const size_t got = readBytes(file, chunk, wanted);
        *piece = chunk;
        left -= got;
        if (got < wanted) ended = true;
        return got;
    }

    // Reads and drops the rest of the input.
    void skipRest() {
        const uint8_t* piece = nullptr;
        while (next(&piece) > 0) {
        }
    }
};

// A failure of the inflation: readInvalidData, or readNoMemory with its cause.
struct InflateOutcome {
    ReadResult result;
    ReadCause cause;
};

// Where the inflated bytes go: the whole pixel buffer, handed to zlib in
// pieces its 32-bit counters take, or one line at a time through a line
// buffer, each line handed on to a visitor once it is full (or once the
// stream ends inside it).
struct InflateOutput {
    // The whole buffer: `at` is where the next piece starts, `left` the bytes
    // not yet given to zlib.  With `scratch` set instead, the room goes
    // nowhere: `left` bytes handed to zlib through `scratch` (scratchBytes)
    // again and again, for the stream's code alone.
    uint8_t* at = nullptr;
    uint64_t left = 0;
    uint8_t* scratch = nullptr;
    size_t scratchBytes = 0;
    // Once the stream is over: the bytes of the last room zlib did not
    // write, which with `left` are the room the stream never reached.
    uint64_t unwritten = 0;
    // One line at a time, when `lineBuffer` is set.
    uint8_t* lineBuffer = nullptr;
    size_t lineBytes = 0;
    int32_t lineCount = 0;
    int32_t nextLine = 0;
    int32_t filling = -1;  // the line in the buffer, -1 for none
    unsigned elementBytes = 0;
    LineVisitor visit = nullptr;
    void* context = nullptr;
    bool stopped = false;  // `visit` or `stop` stopped the stream
    StopCheck stop{};      // asked before each piece of the whole buffer
    // Told of every block boundary, with Z_BLOCK in place of Z_NO_FLUSH.
    const BlockObserver* observer = nullptr;

    // Hands on the line in the buffer, if `written` bytes of it have come.
    void handOn(size_t written) {
        if (filling < 0) return;
        if (written > 0) {
            littleToHostOrder(lineBuffer, written / elementBytes, elementBytes);
            if (visit != nullptr && !visit(context, filling, lineBuffer)) stopped = true;
        }
        filling = -1;
    }

    // Gives zlib its next room once the last is full; false when there is no
    // more (the image is full).
    bool more(z_stream* stream) {
        if (lineBuffer == nullptr) {
            if (left == 0) return false;
            if (stopAsked(stop)) {
                stopped = true;
                return false;
            }
            // Pieces of kStopCheckBytes where the host may stop the read.
            const uint64_t most = scratch != nullptr          ? scratchBytes
                                  : stop.keepGoing != nullptr ? kStopCheckBytes
                                                              : kMaxOutputPiece;
            const uint64_t piece = left < most ? left : most;
            stream->next_out = scratch != nullptr ? scratch : at;
            stream->avail_out = static_cast<uInt>(piece);
            if (scratch == nullptr) at += piece;
            left -= piece;
            return true;
        }
        handOn(lineBytes);
        if (stopped || nextLine >= lineCount || lineBytes == 0) return false;
        std::memset(lineBuffer, 0, lineBytes);  // a stream that ends early leaves zeros
        stream->next_out = lineBuffer;
        stream->avail_out = static_cast<uInt>(lineBytes);
        filling = nextLine++;
        return true;
    }
};

// `memory` null: zlib's memory from `allocator`.
InflateOutcome inflateInto(CompressedInput* input, InflateOutput* output, InflaterMemory* memory,
                           const Allocator& allocator) {
    ZlibMemory zlibMemory{&allocator, memory};
    z_stream stream{};
    stream.zalloc = inflaterAlloc;
    stream.zfree = inflaterFree;
    stream.opaque = &zlibMemory;
    if (memory != nullptr) memory->used = 0;
    const uint8_t* piece = nullptr;
    stream.avail_in = static_cast<uInt>(input->next(&piece));  // at most one piece
    stream.next_in = const_cast<Bytef*>(piece);
    if (inflateInit(&stream) != Z_OK) return {readNoMemory, causeNoMemory};

    // An empty image still gets somewhere to write to, so that a stream with
    // any output at all is seen to overfill it.
    uint8_t noRoom = 0;
    stream.next_out = &noRoom;
    stream.avail_out = 0;
    bool full = false;  // no room is left to give

    InflateOutcome outcome{readOk, causeNone};
    for (;;) {
        if (stream.avail_in == 0) {
            stream.avail_in = static_cast<uInt>(input->next(&piece));
            stream.next_in = const_cast<Bytef*>(piece);
        }
        if (stream.avail_out == 0 && !full) full = !output->more(&stream);
        if (output->stopped) {
            outcome = {readStopped, causeNone};
            break;
        }
        const int status = inflate(&stream, output->observer != nullptr ? Z_BLOCK : Z_NO_FLUSH);
        // With Z_BLOCK inflate also returns where a block ends, room to
        // spare or not: there it has nothing more to give, so no lack of
        // room shows there that the stream holds too much.
        const bool atBoundary = output->observer != nullptr && (stream.data_type & 128) != 0;
        if (status == Z_OK && atBoundary && (stream.data_type & 64) == 0)
            output->observer->atBoundary(output->observer->context, &stream);
        if (status == Z_STREAM_END) {
            if (output->observer != nullptr) output->observer->atEnd(output->observer->context, &stream);
            output->handOn(output->lineBytes - stream.avail_out);
            if (output->stopped) outcome = {readStopped, causeNone};
            break;
        }
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR) {
            outcome = {readInvalidData, causeNone};
            break;
        }
        if (status == Z_MEM_ERROR) {
            outcome = {readNoMemory, causeNoMemory};
            break;
        }
        // The stream goes on.  It can go no further when it stopped with
        // input in hand for want of room (more than the pixel buffer holds),
        // or used the chunk with nothing left to read (cut short): with room
        // still to fill, or none left to give.  A stream that used its last
        // byte while it filled a line (a room smaller than the whole buffer)
        // may still hold output, or a fault, in zlib's state: the next room
        // tells, as one buffer of the whole image would.  A stream that
        // filled the buffer may still have its end in the next chunk.
        // Otherwise, Z_OK or Z_BUF_ERROR, another round gives it input or
        // room.
        const bool overfills = stream.avail_in > 0 && stream.avail_out == 0 && full && !atBoundary;
        const bool cutShort =
            stream.avail_in == 0 && (input->ended || input->left == 0) && (stream.avail_out > 0 || full);
        if (overfills || cutShort) {
            outcome = {readNoMemory, overfills ? causeTooMuchData : causeTruncatedData};
            break;
        }
    }
    output->unwritten = stream.avail_out;
    inflateEnd(&stream);
    return outcome;
}

// The length field and the compressed input after it, as far as the file
// holds it.  Returns readOk with `*inputBytes` set, or readNoMemory and the
// cause: no length, or a length of 0 or less, or nothing after it.
ReadResult readLength(SourceReader* file, size_t* inputBytes, ReadCause* cause) {
    uint8_t lengthField[kLengthFieldBytes];
    const bool hasLength = readBytes(file, lengthField, kLengthFieldBytes) == kLengthFieldBytes;
    const int32_t compressedLength = hasLength ? loadLittleInt32(lengthField) : 0;
    if (compressedLength <= 0) {
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    // Only the bytes the file has: a length past its end must not claim memory
    // for bytes that do not exist, and the stream ends where the file does.
    *inputBytes = static_cast<size_t>(compressedLength);
    const int64_t left = bytesLeft(*file);
    if (static_cast<uint64_t>(left) < *inputBytes) *inputBytes = static_cast<size_t>(left);
    if (*inputBytes == 0) {  // no stream at all
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    return readOk;
}

// Inflates the `inputBytes` of the stream after its length field, read in
// chunks, into `output`, releasing the chunk on every path, and leaves the
// reader after the compressed bytes.
ReadResult inflateStreamOf(SourceReader* file, size_t inputBytes, InflateOutput* output, const Allocator& allocator,
                           ReadCause* cause) {
    CompressedInput input;
    input.file = file;
    input.chunkBytes = inputBytes < kCompressedChunkBytes ? inputBytes : kCompressedChunkBytes;
    input.chunk = static_cast<uint8_t*>(allocateZeroed(allocator, input.chunkBytes, 1));
    if (input.chunk == nullptr) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    input.left = inputBytes;
    input.ended = false;

    InflateOutcome outcome = inflateInto(&input, output, nullptr, allocator);
    input.skipRest();
    releaseMemory(allocator, input.chunk);
    if (readFailed(*file)) outcome = {readInvalidData, causeNone};
    if (outcome.result == readNoMemory) *cause = outcome.cause;
    return outcome.result;
}

// Reads the length, then inflates the stream as inflateStreamOf does.
ReadResult inflateStream(SourceReader* file, InflateOutput* output, const Allocator& allocator, ReadCause* cause) {
    size_t inputBytes = 0;
    const ReadResult length = readLength(file, &inputBytes, cause);
    if (length != readOk) return length;
    return inflateStreamOf(file, inputBytes, output, allocator, cause);
}

}  // namespace

ReadResult checkStreamBeforeMemory(SourceReader* file, const ImageRecord& record, uint64_t pixelMemory,
                                   const StopCheck& stop, ReadCause* cause) {
    PixelLayout layout;
    if (!computePixelLayout(record.nx, record.lineCount, record.isFloat, &layout)) return readInvalidData;
    const int64_t start = positionOf(*file);
    size_t inputBytes = 0;
    ReadResult result = readLength(file, &inputBytes, cause);
    uint64_t plausible = 0;
    const bool implausible = result == readOk &&
                             checkedMultiply<uint64_t>(inputBytes, kPlausiblePixelMemoryPerStreamByte, &plausible) &&
                             pixelMemory > plausible;
    if (implausible) {
        InflateOutput output;
        output.scratchBytes = kStreamCheckRoomBytes;
        output.scratch = static_cast<uint8_t*>(allocateBytes(record.allocator, output.scratchBytes));
        output.left = layout.bufferBytes;
        output.stop = stop;
        if (output.scratch == nullptr) {
            *cause = causeNoMemory;
            result = readNoMemory;
        } else {
            result = inflateStreamOf(file, inputBytes, &output, record.allocator, cause);
            releaseMemory(record.allocator, output.scratch);
        }
    }
    if (!seekTo(file, start) && result == readOk) result = readInvalidData;
    return result;
}

ReadResult readCompressedLength(SourceReader* file, size_t* inputBytes, ReadCause* cause) {
    return readLength(file, inputBytes, cause);
}

ReadResult readCompressedBytes(SourceReader* file, uint8_t* buffer, size_t inputBytes, size_t* got, ReadCause* cause) {
    // A file that holds fewer bytes than it measured: the stream ends there.
    *got = readBytes(file, buffer, inputBytes);
    if (readFailed(*file)) return readInvalidData;
    if (*got == 0) {
        *cause = causeTruncatedData;
        return readNoMemory;
    }
    return readOk;
}

ReadResult readCompressedInput(SourceReader* file, const Allocator& allocator, uint8_t** input, size_t* inputBytes,
                               ReadCause* cause) {
    size_t bytes = 0;
    ReadResult result = readLength(file, &bytes, cause);
    if (result != readOk) return result;
    // Every byte used is read from the file first.
    uint8_t* const buffer = static_cast<uint8_t*>(allocateBytes(allocator, bytes));
    if (buffer == nullptr) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    size_t got = 0;
    result = readCompressedBytes(file, buffer, bytes, &got, cause);
    if (result != readOk) {
        releaseMemory(allocator, buffer);
        return result;
    }
    *input = buffer;
    *inputBytes = got;
    return readOk;
}

bool allocateInflaterMemory(const Allocator& allocator, InflaterMemory* memory) {
    memory->allocator = allocator;
    memory->block = static_cast<uint8_t*>(allocateZeroed(allocator, kInflaterBytes, 1));
    memory->bytes = memory->block != nullptr ? kInflaterBytes : 0;
    memory->used = 0;
    return memory->block != nullptr;
}

void releaseInflaterMemory(InflaterMemory* memory) {
    releaseMemory(memory->allocator, memory->block);
    *memory = InflaterMemory{};
}

namespace {

// `*written` (when not null): the bytes at the start of `out` that zlib
// wrote; it wrote none after them.
ReadResult inflateWithZlibOrStop(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                 InflaterMemory* memory, ReadCause* cause, const StopCheck& stop,
                                 size_t* written = nullptr) {
    CompressedInput source;
    source.memory = input;
    source.left = inputBytes;
    InflateOutput output;
    output.at = out;
    output.left = outBytes;
    output.stop = stop;
    const InflateOutcome outcome = inflateInto(&source, &output, memory, memory->allocator);
    if (outcome.result == readNoMemory) *cause = outcome.cause;
    if (written != nullptr) *written = outBytes - static_cast<size_t>(output.left + output.unwritten);
    return outcome.result;
}

}  // namespace

ReadResult inflatePixelBytesWithZlib(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                     InflaterMemory* memory, ReadCause* cause) {
    return inflateWithZlibOrStop(input, inputBytes, out, outBytes, memory, cause, StopCheck{});
}

ReadResult inflatePixelBytes(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                             InflaterMemory* memory, ReadCause* cause) {
    return inflatePixelBytesOrStop(input, inputBytes, out, outBytes, memory, cause, StopCheck{});
}

namespace {

// zlib's own code and its partial pixels, after a first inflater that may
// have written the first `reached` bytes of `out`.  Only what the two wrote
// is touched: zlib's bytes, then zeros up to `reached`, so that a buffer
// that came zero-filled holds zlib's partial pixels and zeros, and the
// pages of a large one that neither reached stay untouched.  A good stream
// also gets zeros up to the end, as `out` need not have come zero-filled.
ReadResult inflateAgainWithZlib(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, size_t reached,
                                InflaterMemory* memory, ReadCause* cause, const StopCheck& stop) {
    size_t written = 0;
    const ReadResult result = inflateWithZlibOrStop(input, inputBytes, out, outBytes, memory, cause, stop, &written);
    const size_t end = result == readOk ? outBytes : std::min(outBytes, std::max(reached, written));
    if (end > written) std::memset(out + written, 0, end - written);
    return result;
}

}  // namespace

ReadResult inflatePixelBytesOrStop(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                   InflaterMemory* memory, ReadCause* cause, const StopCheck& stop) {
    return inflatePixelBytesOrStop(input, inputBytes, out, outBytes, memory, cause, stop, nullptr);
}

ReadResult inflatePixelBytesOrStop(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes,
                                   InflaterMemory* memory, ReadCause* cause, const StopCheck& stop,
                                   const BlockStartCollector* collector) {
    if (stopAsked(stop)) return readStopped;
    size_t reached = 0;
    const bool taken =
        inflateExactly(input, inputBytes, out, outBytes, &reached, collector != nullptr ? collector->request : nullptr);
    if (stopAsked(stop)) return readStopped;
    if (taken) {
        if (collector != nullptr) collector->taken(collector->context, out, outBytes);
        return readOk;
    }
    return inflateAgainWithZlib(input, inputBytes, out, outBytes, reached, memory, cause, stop);
}

ReadResult readCompressedPixels(SourceReader* file, ImageRecord* record, ReadCause* cause) {
    return readCompressedPixels(file, record, StopCheck{}, cause);
}

ReadResult readCompressedPixels(SourceReader* file, ImageRecord* record, const StopCheck& stop, ReadCause* cause) {
    return readCompressedPixels(file, record, stop, cause, nullptr);
}

ReadResult readCompressedPixels(SourceReader* file, ImageRecord* record, const StopCheck& stop, ReadCause* cause,
                                const BlockStartCollector* collector) {
    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, record->isFloat, &layout)) return readInvalidData;
    size_t lineBytes = 0;
    uint8_t* pixels = linePointer(record, 0, &lineBytes);
    if (layout.bufferBytes > 0 && pixels == nullptr) return readInvalidData;

    uint8_t* input = nullptr;
    size_t inputBytes = 0;
    const ReadResult read = readCompressedInput(file, record->allocator, &input, &inputBytes, cause);
    if (read != readOk) return read;
    InflaterMemory memory;
    if (!allocateInflaterMemory(record->allocator, &memory)) {
        releaseMemory(record->allocator, input);
        *cause = causeNoMemory;
        return readNoMemory;
    }
    const ReadResult result =
        inflatePixelBytesOrStop(input, inputBytes, pixels, layout.bufferBytes, &memory, cause, stop, collector);
    releaseInflaterMemory(&memory);
    releaseMemory(record->allocator, input);
    if (result == readOk) littleToHostOrder(pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
    return result;
}

namespace {

ReadResult inflateLines(SourceReader* file, const ImageRecord& record, uint8_t* lineBuffer, LineVisitor visit,
                        void* context, const BlockObserver* observer, ReadCause* cause) {
    PixelLayout layout;
    if (!computePixelLayout(record.nx, 1, record.isFloat, &layout)) return readInvalidData;
    InflateOutput output;
    output.lineBuffer = lineBuffer;
    output.lineBytes = layout.bufferBytes;
    output.lineCount = record.lineCount;
    output.elementBytes = static_cast<unsigned>(layout.bytesPerPixel);
    output.visit = visit;
    output.context = context;
    output.observer = observer;
    return inflateStream(file, &output, record.allocator, cause);
}

}  // namespace

ReadResult readCompressedLines(SourceReader* file, const ImageRecord& record, uint8_t* lineBuffer, LineVisitor visit,
                               void* context, ReadCause* cause) {
    return inflateLines(file, record, lineBuffer, visit, context, nullptr, cause);
}

ReadResult readCompressedLinesAtBlocks(SourceReader* file, const ImageRecord& record, uint8_t* lineBuffer,
                                       LineVisitor visit, void* context, const BlockObserver& observer,
                                       ReadCause* cause) {
    return inflateLines(file, record, lineBuffer, visit, context, &observer, cause);
}

}  // namespace qvt
