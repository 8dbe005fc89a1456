// Every limit and worst-case size of the reader and its hosts, in one place.
// A new cap goes here, with the reason for its value; the tests and the fuzz
// hosts check the reader against these constants, never against copies.
#ifndef QVT_LIMITS_H
#define QVT_LIMITS_H

#include <cstddef>
#include <cstdint>

#include "qvt/checked_size.h"

namespace qvt {

// ---- Buffers of fixed size ---------------------------------------------------

// The window through which the packed code is read: 2048 bytes, as the
// format's own decoder reads it.  The decoder holds nothing else.
constexpr std::size_t kPackedWindowBytes = 2048;

// The compressed input of a choice of planes is read in chunks of this
// size; a whole image reads its input into one buffer instead (at most the
// bytes the file holds), so that it can be inflated from memory.
constexpr std::size_t kCompressedChunkBytes = std::size_t{128} * 1024;

// Lines decoded on a second thread reach the calling thread in chunks of
// about this size (at least one line each), through a ring of this many
// chunks: small enough to stay in the processor's caches, large enough that
// handing a chunk over costs nothing next to filling it.
constexpr std::size_t kPipelineChunkBytes = std::size_t{192} * 1024;
constexpr int kPipelineSlots = 4;
// A second thread puts chunks in place beside the calling thread on machines
// of at least this many cores.
constexpr unsigned kPipelineHelperMinCores = 4;

// Doubles of an image of at least this many bytes are stored past the
// caches, which they would only flush: an image smaller than that may still
// be in the caches when the host first uses it.
constexpr std::size_t kStoresPastCachesBytes = std::size_t{8} * 1024 * 1024;

// A zlib stream of at least this many bytes is scanned for what zlib would
// refuse on a second thread while libdeflate inflates it.
constexpr std::size_t kParallelScanBytes = std::size_t{256} * 1024;

// The stdio buffer of a file the reader opens itself.
constexpr std::size_t kFileBufferBytes = std::size_t{64} * 1024;

// Room for one formatted array value: "%f" of the largest float takes 47
// characters ("-340282346638528859811704183484516925440.000000").
constexpr std::size_t kArrayValueTextBytes = 64;

// ---- Pixel data a file can hold -------------------------------------------------
//
// The most pixel data that the bytes of a file can produce, so that a header
// declaring more is refused before its buffer is allocated.

// Deflate cannot expand its input more than 1032 times (a length of 258
// copied for every 2 bits, less its block overhead): a zlib stream of n bytes
// inflates to at most kMaxDeflateExpansion * n bytes.
constexpr uint64_t kMaxDeflateExpansion = 1032;

// Each byte of the packed code yields at most two pixels (a byte of two
// nibble differences).
constexpr uint64_t kMaxPackedPixelsPerByte = 2;

// ---- Attribute blocks ----------------------------------------------------------

// A payload may declare more bytes than the file still holds (a file cut
// inside it).  It is padded with zeros while the shortfall is at most this
// many bytes; a larger one ends the attribute pass, so that a block cannot
// make the reader allocate much more than the file holds.  The longest
// payload is therefore what the rest of the file holds plus this.
constexpr std::int64_t kMaxPayloadShortfall = 64 * 1024;

// The nodes and texts of the attribute list are kept in storage blocks of
// this size (a pair larger than that gets a block of its own size), so that
// a file of many small blocks costs few allocations.  At most one block is
// partly empty.
constexpr std::size_t kAttributeStorageBlockBytes = std::size_t{64} * 1024;

// An array value text takes up to 48 characters (47 and the ";") per 4-byte
// float: 12 bytes of list per byte of block.
constexpr std::size_t kMaxArrayTextPerPayloadByte = 12;

// ---- Memory of one read ----------------------------------------------------------
//
// Besides the pixel buffer its header declares, a read holds
//   - for compressed pixel data: the compressed bytes (for a whole image all
//     of them, never more than the file holds, S; for a choice of planes one
//     chunk of at most kCompressedChunkBytes) and the inflater's state and
//     window (kInflaterBytes), all released before the attribute pass;
//   - in the attribute pass: one payload at a time and the list, which keeps
//     every pair: up to kMaxArrayTextPerPayloadByte bytes per byte of block,
//     plus the node of each pair, the texts of the zeros that pad a short
//     payload, and the empty part of one storage block.
// A read of doubles puts them in the host's memory (providePixels) and holds,
// in place of the pixel buffer, a ring of kPipelineSlots chunks of at most
// kPipelineChunkBytes (and never more than the image) for raw and packed
// data, or the pixel buffer of the file's type for zlib data.
// Hence, for a file of S bytes whose header declares a pixel buffer of P
// bytes: peak <= P + kReadMemoryFactor * S + kReadMemoryMargin.

constexpr std::size_t kReadMemoryFactor = kMaxArrayTextPerPayloadByte + 1;
// The padded zeros of one payload (kMaxPayloadShortfall) and their array
// text, zlib's state and chunk, one storage block partly empty, and the
// stdio buffer of the file.
constexpr std::size_t kReadMemoryMargin = std::size_t{256} * 1024 + kAttributeStorageBlockBytes + kFileBufferBytes;

// zlib's inflater state (about 7 KiB in zlib 1.2.13) and its 32 KiB window:
// the block a whole image's inflation serves zlib from, with a margin that
// tests/internal/inflate_test.cpp holds to at least 4 KiB.
constexpr std::size_t kInflaterBytes = std::size_t{48} * 1024;

// The bound above; SIZE_MAX when it does not fit in a size_t.
constexpr std::size_t readMemoryBound(std::size_t pixelBufferBytes, std::size_t fileBytes) {
    std::size_t bound = 0;
    if (!checkedMultiply(fileBytes, kReadMemoryFactor, &bound) || !checkedAdd(bound, pixelBufferBytes, &bound) ||
        !checkedAdd(bound, kReadMemoryMargin, &bound))
        return SIZE_MAX;
    return bound;
}

}  // namespace qvt

#endif  // QVT_LIMITS_H
