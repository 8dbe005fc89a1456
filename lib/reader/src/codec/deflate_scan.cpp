#include "codec/deflate_scan.h"

#include <cstring>

#include "codec/deflate_format.h"

// The scan reads the stream as an inflater does, bit by bit from the least
// significant end, but writes nothing: a literal only moves the position, a
// length and distance pair only passes over its extra bits.
// Invariants:
//   - `bits` holds `count` bits of input not yet used, from its low end;
//     bits above them are either zero or the bits of the bytes at `next`,
//     so that a refill may OR those bytes in again.
//   - every code the scan decodes with is complete, so every pattern of
//     bits decodes to a symbol; a symbol longer than the bits left is a
//     stream that runs past its input.
//   - any doubt gives false at once; true only after the last block and an
//     Adler-32's 4 bytes inside the input.

namespace qvt {

namespace {

using namespace deflate;

// A code's lookup: codes of up to kTableBits bits are found in one step;
// longer ones, rare by their nature, one bit at a time.
constexpr unsigned kTableBits = 10;

struct Bits {
    const uint8_t* next;
    const uint8_t* end;
    uint64_t bits = 0;
    unsigned count = 0;

    // At least 56 bits when the input has them; fewer only at its end.
    void refill() {
        if (end - next >= 8) {
            uint64_t word = 0;
            for (unsigned i = 0; i < 8; ++i) word |= static_cast<uint64_t>(next[i]) << (8 * i);
            bits |= word << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && next < end) {
            bits |= static_cast<uint64_t>(*next++) << count;
            count += 8;
        }
    }
    // Takes `n` bits (at most 32); false when the input has fewer.
    bool take(unsigned n, uint32_t* value) {
        if (count < n) refill();
        if (count < n) return false;
        *value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;
        return true;
    }
    // The input's bytes used so far, once on a byte boundary.
    size_t bytesUsed(const uint8_t* start) const { return static_cast<size_t>(next - start) - count / 8; }
};

struct Code {
    // entry: symbol << 4 | length; length 0: a longer code, looked up slowly.
    uint16_t table[1u << kTableBits];
    uint16_t lengthCount[kMaxCodeBits + 1];
    uint16_t symbols[kFixedLengthSymbols];  // in code order

    // Builds the canonical code of `lengths`; false unless it is complete.
    bool build(const uint8_t* lengths, unsigned symbolCount) {
        std::memset(lengthCount, 0, sizeof lengthCount);
        for (unsigned s = 0; s < symbolCount; ++s) ++lengthCount[lengths[s]];
        lengthCount[0] = 0;
        int32_t left = 1;
        for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
            left = left * 2 - lengthCount[length];
            if (left < 0) return false;  // over-subscribed
        }
        if (left != 0) return false;  // incomplete, or empty
        uint16_t offsets[kMaxCodeBits + 2];
        offsets[1] = 0;
        for (unsigned length = 1; length <= kMaxCodeBits; ++length)
            offsets[length + 1] = static_cast<uint16_t>(offsets[length] + lengthCount[length]);
        // The first code of each length (lengthCount[0] is 0).
        uint32_t nextCode[kMaxCodeBits + 1];
        uint32_t code = 0;
        for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
            code = (code + lengthCount[length - 1]) << 1;
            nextCode[length] = code;
        }
        for (unsigned s = 0; s < symbolCount; ++s) {
            const unsigned length = lengths[s];
            if (length == 0) continue;
            symbols[offsets[length]++] = static_cast<uint16_t>(s);
            const uint32_t assigned = nextCode[length]++;
            uint32_t reversed = 0;
            for (unsigned i = 0; i < length; ++i) reversed |= ((assigned >> i) & 1u) << (length - 1 - i);
            if (length <= kTableBits) {
                const uint16_t entry = static_cast<uint16_t>(s << 4 | length);
                for (uint32_t at = reversed; at < (1u << kTableBits); at += 1u << length) table[at] = entry;
            } else {
                table[reversed & ((1u << kTableBits) - 1)] = 0;
            }
        }
        return true;
    }

    // The next symbol; false when the input ends inside it.
    bool decode(Bits* in, unsigned* symbol) const {
        if (in->count < kMaxCodeBits) in->refill();
        const uint16_t entry = table[in->bits & ((1u << kTableBits) - 1)];
        unsigned length = entry & 15u;
        if (length != 0) {
            if (length > in->count) return false;
            *symbol = entry >> 4;
            in->bits >>= length;
            in->count -= length;
            return true;
        }
        // Canonical decoding, one bit at a time (the code bits come first
        // bit first, most significant first).
        int32_t code = 0;
        int32_t first = 0;
        int32_t index = 0;
        for (length = 1; length <= kMaxCodeBits; ++length) {
            if (length > in->count) return false;
            code |= static_cast<int32_t>((in->bits >> (length - 1)) & 1u);
            const int32_t here = lengthCount[length];
            if (code - first < here) {
                *symbol = symbols[index + code - first];
                in->bits >>= length;
                in->count -= length;
                return true;
            }
            index += here;
            first = (first + here) << 1;
            code <<= 1;
        }
        return false;
    }
};

struct Scan {
    Bits in;
    Code lengthCode;
    Code distanceCode;
    Code codeLengthCode;
    uint8_t lengths[kFixedLengthSymbols + kFixedDistanceSymbols];
};

// The symbols of one Huffman block, up to its end of block.
bool scanSymbols(Scan* scan) {
    Bits& in = scan->in;
    for (;;) {
        unsigned symbol = 0;
        if (!scan->lengthCode.decode(&in, &symbol)) return false;
        if (symbol < kEndOfBlock) continue;
        if (symbol == kEndOfBlock) return true;
        symbol -= kEndOfBlock + 1;
        if (symbol >= kMaxLengthSymbols - kEndOfBlock - 1) return false;  // 286, 287
        uint32_t extra = 0;
        if (!in.take(kLengthExtra[symbol], &extra)) return false;
        if (!scan->distanceCode.decode(&in, &symbol)) return false;
        if (symbol >= kMaxDistanceCodes) return false;  // 30, 31
        if (!in.take(kDistanceExtra[symbol], &extra)) return false;
    }
}

bool scanFixedBlock(Scan* scan) {
    uint8_t* lengths = scan->lengths;
    unsigned s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < kFixedLengthSymbols; ++s) lengths[s] = 8;
    if (!scan->lengthCode.build(lengths, kFixedLengthSymbols)) return false;
    std::memset(lengths, 5, kFixedDistanceSymbols);
    if (!scan->distanceCode.build(lengths, kFixedDistanceSymbols)) return false;
    return scanSymbols(scan);
}

bool scanDynamicBlock(Scan* scan) {
    Bits& in = scan->in;
    uint32_t lengthSymbols = 0, distanceCodes = 0, codeLengthCodes = 0;
    if (!in.take(5, &lengthSymbols) || !in.take(5, &distanceCodes) || !in.take(4, &codeLengthCodes)) return false;
    lengthSymbols += 257;
    distanceCodes += 1;
    codeLengthCodes += 4;
    if (lengthSymbols > kMaxLengthSymbols || distanceCodes > kMaxDistanceCodes) return false;

    uint8_t* lengths = scan->lengths;
    std::memset(lengths, 0, kCodeLengthSymbols);
    for (uint32_t i = 0; i < codeLengthCodes; ++i) {
        uint32_t length = 0;
        if (!in.take(3, &length)) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(length);
    }
    if (!scan->codeLengthCode.build(lengths, kCodeLengthSymbols)) return false;

    const uint32_t total = lengthSymbols + distanceCodes;
    uint32_t at = 0;
    while (at < total) {
        unsigned symbol = 0;
        if (!scan->codeLengthCode.decode(&in, &symbol)) return false;
        if (symbol < 16) {
            lengths[at++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (at == 0 || !in.take(2, &repeat)) return false;
            value = lengths[at - 1];
            repeat += 3;
        } else if (symbol == 17) {
            if (!in.take(3, &repeat)) return false;
            repeat += 3;
        } else {
            if (!in.take(7, &repeat)) return false;
            repeat += 11;
        }
        if (repeat > total - at) return false;
        std::memset(lengths + at, value, repeat);
        at += repeat;
    }
    if (lengths[kEndOfBlock] == 0) return false;
    if (!scan->lengthCode.build(lengths, lengthSymbols)) return false;
    if (!scan->distanceCode.build(lengths + lengthSymbols, distanceCodes)) return false;
    return scanSymbols(scan);
}

bool scanStoredBlock(Scan* scan) {
    Bits& in = scan->in;
    uint32_t unused = 0, length = 0, complement = 0;
    if (!in.take(in.count % 8, &unused) || !in.take(16, &length) || !in.take(16, &complement)) return false;
    if ((length ^ 0xFFFFu) != complement) return false;
    // The bytes still in `bits` first, then the rest straight from the input.
    while (length > 0 && in.count >= 8) {
        in.bits >>= 8;
        in.count -= 8;
        --length;
    }
    if (length == 0) return true;
    if (static_cast<size_t>(in.end - in.next) < length) return false;
    in.next += length;
    in.bits = 0;  // its bits above `count` were the bytes passed over
    return true;
}

}  // namespace

bool zlibTakesStream(const uint8_t* input, size_t inputBytes) {
    if (inputBytes < 2) return false;
    if (!zlibHeaderTaken(input)) return false;

    Scan local;  // about 8 KiB of tables, on the stack: no allocation
    Scan* const scan = &local;
    scan->in.next = input + 2;
    scan->in.end = input + inputBytes;
    for (;;) {
        uint32_t last = 0, type = 0;
        if (!scan->in.take(1, &last) || !scan->in.take(2, &type)) return false;
        bool ok = false;
        if (type == 0)
            ok = scanStoredBlock(scan);
        else if (type == 1)
            ok = scanFixedBlock(scan);
        else if (type == 2)
            ok = scanDynamicBlock(scan);
        if (!ok) return false;
        if (last != 0) break;
    }
    uint32_t unused = 0;
    if (!scan->in.take(scan->in.count % 8, &unused)) return false;
    return inputBytes - scan->in.bytesUsed(input) >= kAdlerBytes;
}

}  // namespace qvt
