// The reader's own buffer sizes and tunables, each with the reason for its
// value: a new one goes here.  What a caller may rely on (the worst-case
// sizes and the memory bound) is public, in qvt/limits.h; the checks at the
// end hold those public figures to the sizes here.
#ifndef QVT_READER_TUNABLES_H
#define QVT_READER_TUNABLES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qvt/limits.h"

namespace qvt {

// ---- Buffers of fixed size ---------------------------------------------------

// The window through which the packed code is read: 2048 bytes, as the
// format's own decoder reads it.  The decoder holds nothing else.
constexpr std::size_t kPackedWindowBytes = 2048;

// The compressed input of a choice of planes is read in chunks of this
// size; a whole image reads its input into one buffer instead (at most the
// bytes the file holds), so that it can be inflated from memory.
constexpr std::size_t kCompressedChunkBytes = std::size_t{128} * 1024;

// zlib's inflater state (about 7 KiB in zlib 1.2.13) and its 32 KiB window:
// the block a whole image's inflation serves zlib from, with a margin that
// tests/internal/inflate_test.cpp holds to at least 4 KiB.
constexpr std::size_t kInflaterBytes = std::size_t{48} * 1024;

// Lines decoded on a second thread reach the calling thread in chunks of
// about this size (at least one line each), through a ring of this many
// chunks: small enough to stay in the processor's caches, large enough that
// handing a chunk over costs nothing next to filling it.
constexpr std::size_t kPipelineChunkBytes = std::size_t{192} * 1024;
constexpr int kPipelineSlots = 4;
// A second thread puts chunks in place beside the calling thread on machines
// of at least this many cores.
constexpr unsigned kPipelineHelperMinCores = 4;
// Lines of fewer bytes than this in all (the file's pixels, before they are
// widened) are decoded and put in place on the calling thread alone:
// starting and joining the decoder and the helper costs about 0.15 ms, more
// than one core takes to widen that much.
constexpr std::size_t kPipelineThreadsMinBytes = std::size_t{1024} * 1024;

// Doubles of an image of at least this many bytes are stored past the
// caches, which they would only flush: an image smaller than that may still
// be in the caches when the host first uses it.
constexpr std::size_t kStoresPastCachesBytes = std::size_t{8} * 1024 * 1024;
// The most threads that widen one image's inflated pixels to doubles at
// once (the calling thread among them): on the development machine four
// fill memory about as fast as it takes it.
constexpr std::size_t kWidenThreads = 4;

// The pieces between which a whole read of raw or packed pixels asks the
// host whether to go on (ReadOptions::keepGoing), when it can be stopped:
// a few milliseconds of work each, large enough that asking costs nothing.
constexpr std::size_t kStopCheckBytes = std::size_t{16} * 1024 * 1024;

// The most memory the pixels of a read (the buffer and the host's result)
// may take per byte of their zlib stream before the stream is known good:
// the public kMaxUncheckedPixelMemoryPerStreamByte.  Beyond it, the stream
// is inflated once to nowhere first (checkStreamBeforeMemory), so that a
// stream refused in the end cannot make the reader and the host touch up
// to kMaxDeflateExpansion times its bytes, and as doubles five times that.
// Real images stay below: the benchmarks' camera images deflate 2.3 times
// (16-bit) and 3 to 4 times (float32), and as doubles beside their buffer
// (10 and 12 bytes a pixel, as readqvk reads) take 11 to 12 times their
// stream.  So a whole read checks a stream only when it inflates more than
// 32 times, as nearly blank images do, and readqvk when a 16-bit image
// deflates more than 6.4 times or a float32 one more than 10.7 times.  The
// check is zlib inflating the stream into a room of its own: 16 to 42 ms
// for the 32 MiB of a 4096 by 4096 image that deflates 12 to 1000 times,
// beside 15 to 25 ms for its whole read and 60 to 70 ms for readqvk's
// doubles (bench: a whole read and doubles from a host that writes them).
constexpr std::size_t kPlausiblePixelMemoryPerStreamByte =
    static_cast<std::size_t>(kMaxUncheckedPixelMemoryPerStreamByte);
// The room zlib inflates into, again and again, for that check.
constexpr std::size_t kStreamCheckRoomBytes = std::size_t{64} * 1024;

// The stdio buffer of a file the reader opens itself.
constexpr std::size_t kFileBufferBytes = std::size_t{64} * 1024;
// The same for a read of the header and the blocks alone (skipPixels),
// which holds the header, or the blocks of most files, in one read: a
// packed file is decoded to find its end, in windows of kPackedWindowBytes,
// for which a buffer of a page would cost a read every other window.
constexpr std::size_t kHeaderFileBufferBytes = std::size_t{16} * 1024;

// An opened image reads the header and the field after it (the length of
// zlib data, the size bytes of packed code) in one read of this many bytes
// from a file, and exactly what it needs from a caller's object.
constexpr std::size_t kOpenHeadBytes = 256 + 4;
// Attribute blocks of at most this many bytes, as most files have, are read
// at the open through a buffer on the stack; more through one of
// kHeaderFileBufferBytes from the allocator.
constexpr std::size_t kOpenBlocksStackBytes = 4096;

// Deflate's window: what a block may copy from, and so what an inflate
// point keeps of the output before it.
constexpr std::size_t kInflateWindowBytes = std::size_t{32} * 1024;
static_assert(kInflateWindowBytes <= kInflatePointBytes, "a point holds its window");

// ---- Attribute blocks ----------------------------------------------------------

// Room for one formatted array value: "%f" of the largest float takes 47
// characters ("-340282346638528859811704183484516925440.000000").
constexpr std::size_t kArrayValueTextBytes = 64;

// An array value text takes up to 48 characters (47 and the ";") per 4-byte
// float: 12 bytes of list per byte of block.
constexpr std::size_t kMaxArrayTextPerPayloadByte = 12;

// The nodes and texts of the attribute list are kept in storage blocks of
// this size (a pair larger than that gets a block of its own size), so that
// a file of many small blocks costs few allocations.  At most one block is
// partly empty.
constexpr std::size_t kAttributeStorageBlockBytes = std::size_t{64} * 1024;

// ---- What the public memory bound stands for ------------------------------------

// The zeros that pad one short payload, and their text in the list:
// "0.000000;", the longest text of a zero, for each float of them.
constexpr std::size_t kMaxPaddingBytes =
    static_cast<std::size_t>(kMaxPayloadShortfall) + static_cast<std::size_t>(kMaxPayloadShortfall) / 4 * 9;
// zlib's memory while a choice of planes is inflated, or a stream is
// checked before its pixel memory is asked for: one chunk of input, the
// check's room, and zlib's state and window.  A whole image's compressed
// input is part of the file's bytes, which the factor counts; its inflater
// is kInflaterBytes.
constexpr std::size_t kMaxInflationBytes = kCompressedChunkBytes + kStreamCheckRoomBytes + kInflaterBytes;

static_assert(kReadMemoryFactor == kMaxArrayTextPerPayloadByte + 1,
              "the factor counts the text of the list and the payload being read, per byte of block");
static_assert(kReadMemoryMargin >=
                  std::max(kMaxPaddingBytes, kMaxInflationBytes) + kAttributeStorageBlockBytes + kFileBufferBytes,
              "the margin covers the padding or zlib's memory, one storage block and the file buffer");

}  // namespace qvt

#endif  // QVT_READER_TUNABLES_H
