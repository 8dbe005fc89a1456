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
#ifndef QVT_READER_CODEC_INFLATE_EXACT_H
#define QVT_READER_CODEC_INFLATE_EXACT_H

#include <cstddef>
#include <cstdint>

namespace qvt {

// Inflates the zlib stream in `input` into `out` (`outBytes` of room; `out`
// may be null when there is none).  True when the stream is whole and zlib
// would take it: then its output is at the start of `out` and every byte
// after it is 0.  False otherwise, with `out` holding anything.  The stream
// may end before the room does, and bytes after its Adler-32 are ignored,
// as zlib does both.
bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes);
// The same, telling in `*reached` how far into `out` it may have written:
// every byte from there on is as it was, so that a caller need clear no
// more than that after a refusal.
bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, size_t* reached);

}  // namespace qvt

#endif  // QVT_READER_CODEC_INFLATE_EXACT_H
