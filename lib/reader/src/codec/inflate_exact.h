// The reader's own inflater of a whole zlib stream held in memory, into one
// output buffer: as fast as a table-driven inflater can be, and exact in
// the sense that it succeeds only on streams zlib's inflate takes as they
// stand, with the same output.
//
// It refuses everything zlib refuses: a bad header or a preset dictionary,
// block type 3, a stored length whose complement does not match, more than
// 286 length or 30 distance symbols declared, the fixed code's symbols 286
// and 287 and distance codes 30 and 31, a code of code lengths, literals and
// lengths, or distances that is over-subscribed or incomplete, a repeat
// with nothing before it or past the code lengths, no end-of-block code, a
// distance before the output's start, output past the buffer, any bit or
// the Adler-32 past the input, and an Adler-32 that does not match.  It
// refuses more than zlib in two cases: every incomplete code (zlib takes a
// code of a single one-bit codeword, and a distance code with no codeword
// at all), and a window of less than 32 KiB declared for an output that
// zlib is given in more than one piece.  Compressors never make those; a
// refusal only means that zlib inflates the stream again and gives its own
// code and partial output.
//
// A whole inflation can also tell where the stream's blocks start, so that
// a later inflation can begin at one of them instead of at the stream's
// start (inflateFromBlockStart): given the 32 KiB of output before it, a
// block decodes alone.
#ifndef QVT_READER_CODEC_INFLATE_EXACT_H
#define QVT_READER_CODEC_INFLATE_EXACT_H

#include <cstddef>
#include <cstdint>

namespace qvt {

// Where a deflate block starts: the bit of the input its 3-bit header
// starts at (bit 0 is the lowest bit of the stream's first byte, the zlib
// header's), and the offset in the output of its first byte.
struct BlockStart {
    uint64_t inputBit = 0;
    uint64_t outputOffset = 0;
};

// The block starts a whole inflation is asked for: for each of `count`
// output offsets in `wanted` (in increasing order), the last block that
// starts at or before it, into `starts[i]`.  Only these are kept, so that
// asking costs nothing but a comparison per block.
struct BlockStartRequest {
    const uint64_t* wanted = nullptr;
    size_t count = 0;
    BlockStart* starts = nullptr;
};

// The most bytes past its output that the inflater may write, in the words
// of its copies: what `reached` (below) counts beyond where it stopped.
constexpr size_t kInflateOverrunBytes = 16;

// Inflates the zlib stream in `input` into `out` (`outBytes` of room; `out`
// may be null when there is none).  True when the stream is whole and zlib
// would take it: then its output is at the start of `out` and every byte
// after it is 0.  False otherwise, with `out` holding anything.  The stream
// may end before the room does, and bytes after its Adler-32 are ignored,
// as zlib does both.  With `reached`, it tells there how far into `out` it
// may have written, whatever the outcome: every byte from there on is as it
// was, so that a caller need clear no more than that after a refusal.  With
// `request`, the block starts it asks for are set once the result is true
// (and hold anything when it is false).
bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, size_t* reached = nullptr,
                    BlockStartRequest* request = nullptr);

// Inflates the same stream again from a block start that a whole inflation
// of it reported, into `out`: the `outBytes` bytes of its output from
// `start.outputOffset` on, or fewer where the stream's last block ends
// first.  `window` holds the `windowBytes` bytes of output just before
// that offset: 32 KiB, or all of them when fewer come before.  True with
// `*produced` set when every block up to there decodes as zlib would decode
// it; false on any fault, a copy from before the window among them.  The
// Adler-32 is not checked (it needs the whole output): the caller must have
// had the whole stream taken by inflateExactly first.
bool inflateFromBlockStart(const uint8_t* input, size_t inputBytes, const BlockStart& start, const uint8_t* window,
                           size_t windowBytes, uint8_t* out, size_t outBytes, size_t* produced);

}  // namespace qvt

#endif  // QVT_READER_CODEC_INFLATE_EXACT_H
