#include "deflate_scan.h"

#include <cstring>

#include "codec/deflate_format.h"
#include "codec/huffman_table.h"

// The scan reads the stream as an inflater does, bit by bit from the least
// significant end, through the same tables (codec/huffman_table.h), but
// writes nothing: a literal, two literals or a whole match only move the
// position, a length and distance pair only passes over its extra bits.
// Invariants:
//   - `bits` holds `count` bits of input not yet used, from its low end;
//     bits above them are either zero or the bits of the bytes at `next`,
//     so that a refill may OR those bytes in again.
//   - every code the scan decodes with is complete, so every pattern of
//     bits decodes to a symbol; before each symbol the buffer holds 48 bits
//     or more (a whole match takes at most 24, a length 20, a distance 28)
//     unless the input has ended, so a symbol longer than the bits left is
//     a stream that runs past its input.
//   - any doubt gives false at once; true only after the last block and an
//     Adler-32's 4 bytes inside the input.

namespace qvt {

namespace {

using namespace deflate;
using namespace huffman;

// Bits wanted in hand before a symbol: the most a length and its extra
// bits take, then a distance's.
constexpr unsigned kSymbolBits = 48;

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
    // Passes over the bits of a table entry; false when the input has fewer.
    bool pass(uint32_t entry) {
        const unsigned n = takeOf(entry);
        if (n > count) return false;
        bits >>= n;
        count -= n;
        return true;
    }
    // The input's bytes used so far, once on a byte boundary.
    size_t bytesUsed(const uint8_t* start) const { return static_cast<size_t>(next - start) - count / 8; }
};

struct Scan {
    Bits in;
    uint32_t lengthTable[kLengthTableEntries];
    uint32_t distanceTable[kDistanceTableEntries];
    uint32_t codeLengthTable[kCodeLengthTableEntries];
    uint8_t lengths[kFixedLengthSymbols + kFixedDistanceSymbols];
    BuildScratch scratch;
};

// The symbols of one Huffman block, up to its end of block.
bool scanSymbols(Scan* scan) {
    Bits& in = scan->in;
    for (;;) {
        if (in.count < kSymbolBits) in.refill();
        uint32_t entry = lookUp(scan->lengthTable, kLengthTableBits, in.bits);
        if ((entry & (kLiteral | kWholeMatch)) != 0) {
            if (!in.pass(entry)) return false;
            continue;
        }
        if (entry & kExceptional) return valueOf(entry) == kEndOfBlockValue && in.pass(entry);  // or 286, 287
        if (!in.pass(entry)) return false;
        entry = lookUp(scan->distanceTable, kDistanceTableBits, in.bits);
        if ((entry & kExceptional) != 0 || !in.pass(entry)) return false;  // 30, 31
    }
}

bool buildCodes(Scan* scan, unsigned lengthSymbols, unsigned distanceCodes) {
    if (!buildLengthTable(scan->lengths, lengthSymbols, true, scan->lengthTable, &scan->scratch) ||
        !buildDistanceTable(scan->lengths + lengthSymbols, distanceCodes, scan->distanceTable, &scan->scratch))
        return false;
    addWholeMatches(scan->lengthTable, scan->distanceTable);
    return true;
}

bool scanFixedBlock(Scan* scan) {
    fixedCodeLengths(scan->lengths);
    return buildCodes(scan, kFixedLengthSymbols, kFixedDistanceSymbols) && scanSymbols(scan);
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
    if (!buildCodeLengthTable(lengths, scan->codeLengthTable, &scan->scratch)) return false;

    const uint32_t total = lengthSymbols + distanceCodes;
    uint32_t at = 0;
    while (at < total) {
        if (in.count < kCodeLengthTableBits) in.refill();
        const uint32_t entry = scan->codeLengthTable[in.bits & ((1u << kCodeLengthTableBits) - 1)];
        if (!in.pass(entry)) return false;
        const unsigned symbol = valueOf(entry);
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
    return buildCodes(scan, lengthSymbols, distanceCodes) && scanSymbols(scan);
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

    Scan local;  // about 12 KiB of tables, on the stack: no allocation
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
