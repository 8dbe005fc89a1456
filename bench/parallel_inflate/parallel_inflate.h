// One large zlib stream inflated on several threads: an experiment, not
// used by the reader (see README.md here for where it stands).
//
// Deflate data carry no index: a block's start is known only once every
// block before it is decoded.  So the compressed bits are cut at nominal bit
// offsets, and each piece after the first starts at the first dynamic block
// header found at or after its cut, found by trying every bit offset and
// kept only when the whole block behind it decodes.  Each piece is then
// inflated on its own thread, without the 32 KiB that precede it: a byte a
// copy would take from there is kept as a marker of its place, and copies
// carry markers on, until the piece's last 32 KiB hold none and it goes on
// in bytes.  Once the pieces before are in place, the markers are replaced
// by their bytes: in order for each piece's last 32 KiB (the next piece's
// window), then for the rest on all threads.
//
// The pieces are taken only when together they are the one inflation from
// the stream's start: every piece ended on a block boundary exactly where
// the next one began (so that each began where the decoding before it
// ended), the last ended the stream, every block passed the checks
// zlibTakesStream makes (complete codes, no symbol zlib refuses, no copy
// from before the output's start, every bit and the Adler-32 inside the
// input) and the Adler-32 of the output matches.  Anything else, or any
// doubt, gives false, and the caller inflates as it would have: zlib keeps
// the last word on every code.
#ifndef QVT_BENCH_PARALLEL_INFLATE_H
#define QVT_BENCH_PARALLEL_INFLATE_H

#include <cstddef>
#include <cstdint>

#include "qvt/reader.h"  // Allocator

namespace qvt {

// Inflates the zlib stream `input` into `out` on `threads` threads (2 or
// more; fewer is false at once).  True when the stream is taken as above:
// `out` holds its bytes, and zeros after them when it made fewer than
// `outBytes`.  False otherwise, with `out` in any state: a stream that needs
// more than `outBytes`, memory the allocator would not give, a thread that
// would not start, or a stream whose pieces could not be proved the one
// inflation.  The pieces' own buffers, about (threads - 1) / threads of the
// output, come from `allocator` and are released on every path.
bool inflateInParallel(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, unsigned threads,
                       const Allocator& allocator);

// The same, cut at the given bit offsets of the input (increasing; each
// piece's start is searched at or after its cut) and decoded on `threads`
// threads, or on this one when `threads` is 1; for tests, which force cuts at
// every block and inside blocks.
bool inflateInPieces(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, const uint64_t* cuts,
                     size_t cutCount, unsigned threads, const Allocator& allocator);

}  // namespace qvt

#endif  // QVT_BENCH_PARALLEL_INFLATE_H
