// A check, without inflating, that zlib's inflate would take a zlib stream
// as it stands: the header, every block's codes and every symbol.
//
// The fast inflater (libdeflate) is more lenient than zlib: it takes dynamic
// blocks that declare more than 286 length or 30 distance symbols, decodes
// the fixed code's symbols 286 and 287 (as length 258) and distance codes 30
// and 31, and fills the unused half of a one-codeword code with that
// codeword.  zlib refuses each of these.  So a stream that libdeflate
// inflated is only taken as it stands when this scan finds none of them;
// otherwise zlib inflates it again and gives its own code.
//
// The scan is conservative: it accepts only streams whose every code is
// complete (as zlib's and libdeflate's compressors always make them), whose
// every symbol is one that both inflaters decode alike, and whose every bit,
// and the Adler-32 after them, lies inside the input.  It refuses more than
// zlib does (an incomplete code zlib would take, for one); a refusal costs
// only the time of inflating again with zlib.  It checks neither distances
// against the output (both inflaters refuse one before its start, alike) nor
// the Adler-32's value (both compare it).
#ifndef QVT_READER_CODEC_DEFLATE_SCAN_H
#define QVT_READER_CODEC_DEFLATE_SCAN_H

#include <cstddef>
#include <cstdint>

namespace qvt {

// True when zlib would decode the stream in `input` with the same symbols
// as any inflater that follows the deflate format: every code complete, no
// reserved symbol, every block and the 4-byte Adler-32 inside the input.
bool zlibTakesStream(const uint8_t* input, size_t inputBytes);

}  // namespace qvt

#endif  // QVT_READER_CODEC_DEFLATE_SCAN_H
