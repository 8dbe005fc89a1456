/*
 * Collects bits in `pending` and moves them to `bytes` whenever eight are there; the header,
 * symbol and code writers all end in bits(), so their calls can be chained in stream order. Bits
 * still pending are not in `bytes` until finish() or align() fills up the last byte.
 * canonicalCodes supplies codes for code(), and zlibWrapped puts the zlib header and checksum
 * around the finished data.
 */
#include "qvt_deflate_bits.h"

#include <zlib.h>

DeflateBits& DeflateBits::bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        pending |= ((value >> i) & 1u) << pendingBits;
        if (++pendingBits == 8) {
            bytes.push_back(static_cast<uint8_t>(pending));
            pending = 0;
            pendingBits = 0;
        }
    }
    return *this;
}

// Sends the top bit first, the reverse of bits(): code(6, 3) writes 1, 1, 0 where bits(6, 3)
// writes 0, 1, 1.
DeflateBits& DeflateBits::code(uint32_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) bits((value >> i) & 1u, 1);
    return *this;
}

DeflateBits& DeflateBits::align() { return pendingBits == 0 ? *this : bits(0, 8 - pendingBits); }

DeflateBits& DeflateBits::blockHeader(bool last, unsigned type) { return bits(last ? 1 : 0, 1).bits(type, 2); }

DeflateBits& DeflateBits::storedBlock(bool last, const Bytes& data) {
    blockHeader(last, 0).align();
    const uint32_t length = static_cast<uint32_t>(data.size());
    // The length and its complement take 16 bits each, so `data` may hold at most 65535 bytes.
    // Five bytes give 05 00 FA FF.
    bits(length, 16).bits(~length & 0xFFFFu, 16);
    // Whole bytes can be appended directly because the alignment and the 32 bits after it leave
    // nothing pending.
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

DeflateBits& DeflateBits::fixedSymbol(unsigned symbol) {
    if (symbol < 144) return code(0x30 + symbol, 8);
    if (symbol < 256) return code(0x190 + symbol - 144, 9);
    if (symbol < 280) return code(symbol - 256, 7);
    return code(0xC0 + symbol - 280, 8);
}

DeflateBits& DeflateBits::fixedDistance(unsigned distanceCode) { return code(distanceCode, 5); }

DeflateBits& DeflateBits::dynamicHeader(const std::vector<uint8_t>& lengthLengths,
                                        const std::vector<uint8_t>& distanceLengths) {
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits(static_cast<uint32_t>(lengthLengths.size() - 257), 5);
    bits(static_cast<uint32_t>(distanceLengths.size() - 1), 5);
    bits(19 - 4, 4);
    // Symbols 16 to 18, the repeat codes, get length 0 and so no code; each length below is
    // therefore written out singly and must be at most 15.
    for (unsigned symbol : order) bits(symbol < 16 ? 4 : 0, 3);
    // Sixteen codes of 4 bits: symbol s has code s.
    for (uint8_t length : lengthLengths) code(length, 4);
    for (uint8_t length : distanceLengths) code(length, 4);
    return *this;
}

Bytes DeflateBits::finish() {
    align();
    return bytes;
}

// Lengths must be at most 15. For {2, 1, 3, 3} the first codes of lengths 1, 2 and 3 are 0, 2 and
// 6, and the result is {2, 0, 6, 7}.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
    uint32_t counts[16] = {};
    for (uint8_t length : lengths) ++counts[length];
    // Symbols without a code must not be counted, or they would shift the first code of every
    // length.
    counts[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (unsigned length = 1; length < 16; ++length) {
        code = (code + counts[length - 1]) << 1;
        next[length] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}

Bytes zlibWrapped(const Bytes& deflate, const Bytes& inflated, unsigned cinfo, bool presetDictionary) {
    const unsigned method = (cinfo << 4) | 8;
    unsigned flags = (2u << 6) | (presetDictionary ? 0x20u : 0u);
    // Makes the two header bytes, read as one big-endian number, a multiple of 31. For cinfo 7
    // without a dictionary, 0x7880 leaves 3, so 28 is added and the header is 78 9C. At most 31 is
    // added, which stays within the five check bits.
    flags += 31 - (method * 256 + flags) % 31;
    Bytes out;
    out.reserve(deflate.size() + 10);
    out.push_back(static_cast<uint8_t>(method));
    out.push_back(static_cast<uint8_t>(flags));
    if (presetDictionary)
        for (uint8_t byte : {0, 0, 0, 1}) out.push_back(byte);  // the Adler-32 of an empty dictionary
    for (uint8_t byte : deflate) out.push_back(byte);
    const uLong adler = adler32(1, inflated.data(), static_cast<uInt>(inflated.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
    return out;
}
