#include "codec/huffman_table.h"

#include <cstring>

// How a table is built: the symbols are sorted by codeword length, then by
// value, which is the order of their canonical codewords.  The first level
// is filled at the size of the shortest codewords, one entry each, and
// doubled (its first half copied into its second) each time the length
// grows, so that a codeword's copies are made by whole-table copies instead
// of strided stores.  Codewords longer than the first level's bits go into
// second-level tables, each as large as the codewords under its prefix
// need.  The codewords are kept bit-reversed, as the stream sends them:
// the next codeword of the same length is the reversed increment.
// Invariants:
//   - the code is complete (checked first), so every entry the doublings
//     copy before it is written is written later.
//   - no second-level table passes `tableEntries` (checked as each starts).

namespace qvt::huffman {

namespace {

using namespace deflate;

// The index of the highest set bit of a nonzero word.
inline unsigned highestBit(uint32_t word) {
#if defined(__GNUC__) || defined(__clang__)
    return 31u - static_cast<unsigned>(__builtin_clz(word));
#else
    unsigned bit = 0;
    while (word >>= 1) ++bit;
    return bit;
#endif
}

// The next canonical codeword of `length` bits after `codeword`, both
// bit-reversed: the highest zero bit is set and every bit above it cleared.
inline uint32_t nextCodeword(uint32_t codeword, unsigned length) {
    const uint32_t bit = 1u << highestBit(codeword ^ ((1u << length) - 1));
    return (codeword & (bit - 1)) | bit;
}

struct Meanings {
    uint32_t lengths[kFixedLengthSymbols];
    uint32_t distances[kFixedDistanceSymbols];
    uint32_t codeLengths[kCodeLengthSymbols];
};

constexpr Meanings deflateMeanings() {
    Meanings m{};
    for (unsigned s = 0; s < kFixedLengthSymbols; ++s) {
        if (s < kEndOfBlock)
            m.lengths[s] = kLiteral | s << 16;
        else if (s == kEndOfBlock)
            m.lengths[s] = kExceptional | kEndOfBlockValue << 16;
        else if (s < kMaxLengthSymbols)
            m.lengths[s] = uint32_t{kLengthBase[s - kEndOfBlock - 1]} << 16 | kLengthExtra[s - kEndOfBlock - 1];
        else
            m.lengths[s] = kExceptional | kRefusedValue << 16;
    }
    for (unsigned d = 0; d < kFixedDistanceSymbols; ++d)
        m.distances[d] = d < kMaxDistanceCodes ? uint32_t{kDistanceBase[d]} << 16 | kDistanceExtra[d]
                                               : kExceptional | kRefusedValue << 16;
    for (unsigned s = 0; s < kCodeLengthSymbols; ++s) m.codeLengths[s] = s << 16;
    return m;
}

constexpr Meanings kMeanings = deflateMeanings();

// Turns each first-level literal entry whose codeword leaves room for a
// whole second literal's into an entry of both.  From the last index down:
// the second literal's entry, at the index shifted by the first's bits, is
// at a lower index, so it is still a single literal when it is read.
void addLiteralPairs(uint32_t* table, unsigned tableBits) {
    for (uint32_t i = 1u << tableBits; i-- > 0;) {
        const uint32_t first = table[i];
        if ((first & kLiteral) == 0) continue;
        const unsigned firstBits = takeOf(first);
        const uint32_t second = table[i >> firstBits];
        const unsigned bothBits = firstBits + takeOf(second);
        if ((second & kLiteral) == 0 || bothBits > tableBits) continue;
        table[i] =
            (first & 0x00FF0000u) | (second & 0x00FF0000u) << 8 | kLiteral | kTwoLiterals | firstBits << 8 | bothBits;
    }
}

// The distance code of a distance entry, from its base and extra bits: codes
// 2k and 2k + 1 (k of 1 or more) have k - 1 extra bits and bases 2^k + 1 and
// 3 * 2^(k-1) + 1.
inline uint32_t distanceCodeFrom(uint32_t base, unsigned extra) { return 2 * extra + ((base - 1) >> extra); }

}  // namespace

bool buildTable(const uint8_t* lengths, unsigned symbolCount, const uint32_t* meanings, unsigned tableBits,
                uint32_t* table, unsigned tableEntries, BuildScratch* scratch) {
    if ((1u << tableBits) > tableEntries || symbolCount > kFixedLengthSymbols) return false;
    uint16_t count[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < symbolCount; ++s) {
        if (lengths[s] > kMaxCodeBits) return false;
        ++count[lengths[s]];
    }
    int32_t left = 1;
    for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
        left = left * 2 - count[length];
        if (left < 0) return false;  // over-subscribed
    }
    if (left != 0) return false;  // incomplete, or empty

    uint16_t offset[kMaxCodeBits + 1];
    offset[1] = 0;
    for (unsigned length = 1; length < kMaxCodeBits; ++length)
        offset[length + 1] = static_cast<uint16_t>(offset[length] + count[length]);
    for (unsigned s = 0; s < symbolCount; ++s)
        if (lengths[s] != 0) scratch->sorted[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    const uint16_t* symbol = scratch->sorted;

    unsigned length = 1;
    while (count[length] == 0) ++length;
    unsigned remaining = count[length];
    uint32_t codeword = 0;
    uint32_t end = 1u << (length < tableBits ? length : tableBits);
    while (length <= tableBits) {
        table[codeword] = meanings[*symbol++] + (length << 8) + length;
        if (codeword == end - 1) {
            // The all-ones codeword is the code's last: the first level is
            // whole once doubled to its size.
            for (; length < tableBits; ++length, end <<= 1) std::memcpy(table + end, table, end * sizeof *table);
            return true;
        }
        codeword = nextCodeword(codeword, length);
        if (--remaining == 0) {
            do {
                if (++length <= tableBits) {
                    std::memcpy(table + end, table, end * sizeof *table);
                    end <<= 1;
                }
            } while (count[length] == 0);
            remaining = count[length];
        }
    }

    // The longer codewords, in second-level tables after the first level.
    const uint32_t firstMask = (1u << tableBits) - 1;
    uint32_t prefix = ~0u;
    uint32_t start = 0;
    for (;;) {
        if ((codeword & firstMask) != prefix) {
            prefix = codeword & firstMask;
            start = end;
            // As many index bits as the codewords under this prefix fill.
            unsigned indexBits = length - tableBits;
            uint32_t filled = remaining;
            while (filled < (1u << indexBits)) {
                if (tableBits + indexBits >= kMaxCodeBits) return false;
                ++indexBits;
                filled = (filled << 1) + count[tableBits + indexBits];
            }
            end = start + (1u << indexBits);
            if (end > tableEntries) return false;
            table[prefix] = start << 16 | kExceptional | kSubtable | indexBits << 8 | tableBits;
        }
        const unsigned rest = length - tableBits;
        const uint32_t entry = meanings[*symbol++] + (rest << 8) + rest;
        for (uint32_t at = start + (codeword >> tableBits); at < end; at += 1u << rest) table[at] = entry;
        if (codeword == (1u << length) - 1) return true;
        codeword = nextCodeword(codeword, length);
        if (--remaining == 0) {
            do ++length;
            while (count[length] == 0);
            remaining = count[length];
        }
    }
}

bool buildLengthTable(const uint8_t* lengths, unsigned symbolCount, bool twoLiterals, uint32_t* table,
                      BuildScratch* scratch) {
    if (!buildTable(lengths, symbolCount, kMeanings.lengths, kLengthTableBits, table, kLengthTableEntries, scratch))
        return false;
    if (twoLiterals) {
        unsigned shortest = kMaxCodeBits + 1;
        for (unsigned s = 0; s < kEndOfBlock; ++s)
            if (lengths[s] != 0 && lengths[s] < shortest) shortest = lengths[s];
        if (2 * shortest <= kLengthTableBits) addLiteralPairs(table, kLengthTableBits);
    }
    return true;
}

void addWholeMatches(uint32_t* lengthTable, const uint32_t* distanceTable) {
    for (uint32_t i = 0; i < (1u << kLengthTableBits); ++i) {
        const uint32_t length = lengthTable[i];
        if ((length & (kLiteral | kExceptional)) != 0) continue;
        const unsigned lengthBits = takeOf(length);
        if (lengthBits >= kLengthTableBits) continue;          // its extra bits are not all in the index
        const unsigned known = kLengthTableBits - lengthBits;  // bits of the index after the length's
        const uint32_t distance = distanceTable[(i >> lengthBits) & ((1u << kDistanceTableBits) - 1)];
        if ((distance & kExceptional) != 0 || codewordBitsOf(distance) > known) continue;
        const uint32_t exact = valueOf(length) + ((i & ((1u << lengthBits) - 1)) >> codewordBitsOf(length));
        const unsigned extra = takeOf(distance) - codewordBitsOf(distance);
        const uint32_t code = distanceCodeFrom(valueOf(distance), extra);
        lengthTable[i] = exact << 16 | code << 25 | kWholeMatch | (lengthBits + codewordBitsOf(distance)) << 8 |
                         (lengthBits + takeOf(distance));
    }
}

bool buildDistanceTable(const uint8_t* lengths, unsigned symbolCount, uint32_t* table, BuildScratch* scratch) {
    return buildTable(lengths, symbolCount, kMeanings.distances, kDistanceTableBits, table, kDistanceTableEntries,
                      scratch);
}

bool buildCodeLengthTable(const uint8_t* lengths, uint32_t* table, BuildScratch* scratch) {
    return buildTable(lengths, kCodeLengthSymbols, kMeanings.codeLengths, kCodeLengthTableBits, table,
                      kCodeLengthTableEntries, scratch);
}

void fixedCodeLengths(uint8_t* lengths) {
    unsigned s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < kFixedLengthSymbols; ++s) lengths[s] = 8;
    std::memset(lengths + kFixedLengthSymbols, 5, kFixedDistanceSymbols);
}

}  // namespace qvt::huffman
