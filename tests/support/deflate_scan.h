// The tests' model of the streams the exact inflater must take: a check,
// without inflating, that zlib's inflate would take a zlib stream as it
// stands and that every code in it is complete, as every compressor makes
// them.  The exact inflater (codec/inflate_exact.h) takes a stream exactly
// when zlib inflates it and this scan passes it; the test and the fuzz
// target of the inflater hold it to that.
//
// The scan passes only streams whose every code is complete, whose every
// symbol is one zlib decodes (none of the fixed code's length symbols 286
// and 287 or distance codes 30 and 31, no more than 286 length or 30
// distance symbols declared), and whose every bit, and the Adler-32 after
// them, lies inside the input.  It checks neither distances against the
// output nor the Adler-32's value: zlib's own inflation does.  It reads
// through the inflater's tables (codec/huffman_table.h), whose builder has
// its own test against a bit-by-bit decoder.
#ifndef QVT_TESTS_SUPPORT_DEFLATE_SCAN_H
#define QVT_TESTS_SUPPORT_DEFLATE_SCAN_H

#include <cstddef>
#include <cstdint>

namespace qvt {

// True when zlib would decode the stream in `input` symbol by symbol as it
// stands, every code in it is complete, and every block and the 4-byte
// Adler-32 lie inside the input.
bool zlibTakesStream(const uint8_t* input, size_t inputBytes);

}  // namespace qvt

#endif  // QVT_TESTS_SUPPORT_DEFLATE_SCAN_H
