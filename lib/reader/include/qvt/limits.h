// What a caller needs to hold the reader to its promises: the most pixel
// data the bytes of a file can produce, and the most memory one read takes.
// The tests and the fuzz hosts check the reader against these constants,
// never against copies.  The reader's own buffer sizes and tunables are in
// its private src/tunables.h, which holds them to these.
#ifndef QVT_LIMITS_H
#define QVT_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "qvt/checked_size.h"

namespace qvt {

// ---- Pixel data a file can hold -------------------------------------------------
//
// A header declaring more pixel data than the rest of its file can produce
// is refused before its buffer is allocated.

// Deflate cannot expand its input more than 1032 times (a length of 258
// copied for every 2 bits, less its block overhead): a zlib stream of n bytes
// inflates to at most kMaxDeflateExpansion * n bytes.
constexpr uint64_t kMaxDeflateExpansion = 1032;

// Each byte of the packed code yields at most two pixels (a byte of two
// nibble differences).
constexpr uint64_t kMaxPackedPixelsPerByte = 2;

// ---- Memory a refused zlib stream can make a read touch -------------------------
//
// A read asks for the memory of its pixels (the buffer and the host's result,
// counted as ReadOptions::memoryLimit counts them, with hostBytesPerPixel)
// before it has inflated a zlib stream only while that memory is at most
// this many times the stream's bytes.  For more, the stream is inflated once
// to nowhere first, and a stream refused then is refused before any of that
// memory is asked for; the reader itself writes no more of its pixel buffer
// than the inflation reached.  So a stream that is refused in the end makes
// a read that keeps pixels touch (fault in) at most this many times the
// file's bytes of pixel memory, however much a host such as Octave writes
// of the memory it hands out; a streamed read, its one plane and one line.
// Real images stay below it (tunables.h says how far); a stream that
// needs the check costs one more pass of zlib over it.
constexpr uint64_t kMaxUncheckedPixelMemoryPerStreamByte = 32;

// ---- Attribute blocks ----------------------------------------------------------

// A payload may declare more bytes than the file still holds (a file cut
// inside it).  It is padded with zeros while the shortfall is at most this
// many bytes; a larger one ends the attribute pass, so that a block cannot
// make the reader allocate much more than the file holds.  The longest
// payload is therefore what the rest of the file holds plus this.
constexpr std::int64_t kMaxPayloadShortfall = 64 * 1024;

// ---- Memory of one read ----------------------------------------------------------
//
// Besides the pixel buffer its header declares, a read holds
//   - for compressed pixel data: the compressed bytes (for a whole image, or
//     a choice of planes that begins with every plane, all of them, never
//     more than the file holds, S; for any other choice of planes one chunk
//     of fixed size) and the inflater's state and window, all released
//     before the attribute pass;
//   - in the attribute pass: one payload at a time and the list, which keeps
//     every pair: up to 12 bytes of text per byte of block (a float array
//     value takes up to 48 characters, its ";" included, per 4 bytes), plus
//     the node of each pair, the texts of the zeros that pad a short
//     payload, and the empty part of one storage block; with a memory limit
//     (ReadOptions::memoryLimit), the list's storage never takes more than
//     the limit leaves beside the pixels;
//   - the stdio buffer of a file the reader opens itself.
// A read of doubles puts them in the host's memory (providePixels) and holds,
// in place of the pixel buffer, a ring of a few chunks of lines (never more
// than the image) for raw and packed data, or the pixel buffer of the file's
// type for zlib data.
// Hence, for a file of S bytes whose header declares a pixel buffer of P
// bytes: peak <= P + kReadMemoryFactor * S + kReadMemoryMargin.

// The text of the list per byte of block, and the payload being read.
constexpr std::size_t kReadMemoryFactor = 13;
// The padded zeros of one payload (kMaxPayloadShortfall) and their array
// text, or zlib's state and chunk (whichever is more: they are never held at
// once); one storage block partly empty; and the stdio buffer of the file.
constexpr std::size_t kReadMemoryMargin = std::size_t{384} * 1024;

// The bound above; SIZE_MAX when it does not fit in a size_t.
constexpr std::size_t readMemoryBound(std::size_t pixelBufferBytes, std::size_t fileBytes) {
    std::size_t bound = 0;
    if (!checkedMultiply(fileBytes, kReadMemoryFactor, &bound) || !checkedAdd(bound, pixelBufferBytes, &bound) ||
        !checkedAdd(bound, kReadMemoryMargin, &bound))
        return SIZE_MAX;
    return bound;
}

// ---- Memory of an opened image ----------------------------------------------------
//
// An image opened with qvt/image.h keeps, from its open to its close,
//   - the attribute list (as a read of the blocks alone does: at most
//     kReadMemoryFactor bytes per byte of the file, and a storage block);
//   - for packed code, the start of each plane (kPackedPlaneStartBytes
//     each), or of every n-th plane for an image of more than
//     kMaxPackedPlaneStarts planes, n the fewest that keeps them to that;
//   - for a zlib stream, once a read has inflated and verified it, inflate
//     points (kInflatePointBytes each, deflate's 32 KiB window most of it):
//     one for every n-th plane, at most kMaxInflatePoints, n again the
//     fewest that keeps them to that;
//   - its own record, about a kilobyte (kOpenedImageBytes).
// Each read on it holds, besides, what readMemoryBound says of one read,
// its pixel buffer in place of the whole image's.

constexpr std::size_t kMaxPackedPlaneStarts = 65536;
constexpr std::size_t kPackedPlaneStartBytes = 24;
constexpr std::size_t kMaxInflatePoints = 128;
constexpr std::size_t kInflatePointBytes = std::size_t{32} * 1024 + 64;
constexpr std::size_t kOpenedImageBytes = std::size_t{4} * 1024;

// The bound above for an image of a file of `fileBytes` bytes, while no read
// is under way; SIZE_MAX when it does not fit in a size_t.
constexpr std::size_t openedImageMemoryBound(std::size_t fileBytes) {
    std::size_t bound = 0;
    if (!checkedMultiply(fileBytes, kReadMemoryFactor, &bound) || !checkedAdd(bound, kReadMemoryMargin, &bound) ||
        !checkedAdd(bound, kMaxPackedPlaneStarts * kPackedPlaneStartBytes, &bound) ||
        !checkedAdd(bound, kMaxInflatePoints * kInflatePointBytes, &bound) ||
        !checkedAdd(bound, kOpenedImageBytes, &bound))
        return SIZE_MAX;
    return bound;
}

}  // namespace qvt

#endif  // QVT_LIMITS_H
