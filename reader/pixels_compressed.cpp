#include "pixels_compressed.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "file_bytes.h"
#include "image_record.h"

// The whole compressed input is read in one piece, at most the bytes the file
// still has, and inflated in one pass straight into the pixel buffer; the
// output room is handed to zlib in pieces only because its counts are 32-bit.
// Invariants of the inflation loop:
//   - input: stream.next_in / avail_in cover the compressed bytes not yet
//     used; once avail_in is 0 no more input exists.
//   - output: stream.next_out / avail_out plus outputLeft cover the pixel
//     bytes not yet written; once both are 0 the buffer is full.
//   - zlib's own memory comes from hostCalloc, like everything else.

namespace {

constexpr int kLengthFieldBytes = 4;

voidpf inflaterAlloc(voidpf, uInt items, uInt size) { return hostCalloc(items, size); }
void inflaterFree(voidpf, voidpf address) { hostFree(address); }

// The biggest piece of output room zlib's counters take at once.
constexpr uint64_t kMaxOutputPiece = UINT_MAX;

ReadResult inflateInto(const uint8_t* input, size_t inputBytes, uint8_t* output, uint64_t outputBytes) {
    z_stream stream{};
    stream.zalloc = inflaterAlloc;
    stream.zfree = inflaterFree;
    stream.opaque = Z_NULL;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputBytes);  // the caller keeps it below 2^31
    if (inflateInit(&stream) != Z_OK) return readNoMemory;

    // An empty image still gets somewhere to write to, so that a stream with
    // any output at all is seen to overfill it.
    uint8_t noRoom = 0;
    stream.next_out = outputBytes > 0 ? output : &noRoom;
    stream.avail_out = 0;
    uint64_t outputLeft = outputBytes;

    ReadResult result = readOk;
    for (;;) {
        if (stream.avail_out == 0 && outputLeft > 0) {
            const uint64_t piece = outputLeft < kMaxOutputPiece ? outputLeft : kMaxOutputPiece;
            stream.avail_out = static_cast<uInt>(piece);
            outputLeft -= piece;
        }
        // With all the room given at once, Z_FINISH spares zlib its sliding
        // window allocation.
        const int status = inflate(&stream, outputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_END) break;
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR) {
            result = readInvalidData;
            break;
        }
        if (status == Z_MEM_ERROR) {
            result = readNoMemory;
            break;
        }
        // The stream goes on.  Z_BUF_ERROR says it can go no further; Z_OK
        // made progress and goes round again while input and room are left.
        if (status == Z_BUF_ERROR || stream.avail_in == 0 || (stream.avail_out == 0 && outputLeft == 0)) {
            result = readNoMemory;  // cut short, or more than the pixel buffer holds
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

ReadResult readCompressedPixels(FILE* file, ImageRecord* record) {
    uint8_t lengthField[kLengthFieldBytes];
    if (fread(lengthField, 1, kLengthFieldBytes, file) != kLengthFieldBytes) return readNoMemory;
    const int32_t compressedLength = loadLittleInt32(lengthField);
    if (compressedLength <= 0) return readNoMemory;

    PixelLayout layout;
    if (!computePixelLayout(record->nx, record->lineCount, record->isFloat, &layout)) return readInvalidData;
    size_t lineBytes = 0;
    uint8_t* pixels = linePointer(record, 0, &lineBytes);
    if (layout.bufferBytes > 0 && pixels == nullptr) return readInvalidData;

    // Only the bytes the file has: a length past its end must not claim memory
    // for bytes that do not exist, and the stream ends where the file does.
    size_t inputBytes = static_cast<size_t>(compressedLength);
    const int64_t left = bytesLeftInFile(file);
    if (left >= 0 && static_cast<uint64_t>(left) < inputBytes) inputBytes = static_cast<size_t>(left);
    if (inputBytes == 0) return readNoMemory;  // no stream at all

    uint8_t* input = static_cast<uint8_t*>(hostCalloc(inputBytes, 1));
    if (input == nullptr) return readNoMemory;
    const size_t got = fread(input, 1, inputBytes, file);
    ReadResult result = readInvalidData;
    if (!ferror(file)) result = inflateInto(input, got, pixels, layout.bufferBytes);
    hostFree(input);
    // Pixels not reached are 0 in either byte order.
    littleToHostOrder(pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
    return result;
}
