// Deflate data written bit by bit, for the streams no compressor makes: the
// codes and symbols that one inflater takes and another refuses.  Nothing
// is checked; a test writes whatever it names.
#ifndef QVT_LIB_WRITER_QVT_DEFLATE_BITS_H
#define QVT_LIB_WRITER_QVT_DEFLATE_BITS_H

#include <cstdint>
#include <vector>

#include "qvt_writer.h"  // Bytes

struct DeflateBits {
    Bytes bytes;
    uint32_t pending = 0;
    unsigned pendingBits = 0;

    // `count` bits of `value`, least significant first (header fields,
    // extra bits).
    DeflateBits& bits(uint32_t value, unsigned count);
    // A Huffman code of `length` bits, most significant first.
    DeflateBits& code(uint32_t code, unsigned length);
    // Zero bits up to the next byte.
    DeflateBits& align();
    // A block's first three bits: `last`, then type 0 stored, 1 fixed, 2 dynamic.
    DeflateBits& blockHeader(bool last, unsigned type);
    // A whole stored block of `data`.
    DeflateBits& storedBlock(bool last, const Bytes& data);
    // A symbol of the fixed literal/length code (0 to 287) and a distance
    // code of the fixed code (0 to 31).
    DeflateBits& fixedSymbol(unsigned symbol);
    DeflateBits& fixedDistance(unsigned distanceCode);
    // A dynamic block's header after its first three bits: HLIT, HDIST and
    // HCLEN from the sizes given (any size, 257 to 288 and 1 to 32), the
    // code-length code of symbols 0 to 15 at 4 bits each, then every length
    // as one such symbol.
    DeflateBits& dynamicHeader(const std::vector<uint8_t>& lengthLengths, const std::vector<uint8_t>& distanceLengths);
    // The bytes, the last one filled up with zeros.
    Bytes finish();
};

// The canonical codes of a code's lengths (0: no code), as the deflate
// format assigns them.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths);

// A zlib stream around deflate data: the header with window size `cinfo`
// (7: 32 KiB) and FDICT as given, a right check, and the Adler-32 of
// `inflated`, what the data inflates to.
Bytes zlibWrapped(const Bytes& deflate, const Bytes& inflated, unsigned cinfo = 7, bool presetDictionary = false);

#endif  // QVT_LIB_WRITER_QVT_DEFLATE_BITS_H
