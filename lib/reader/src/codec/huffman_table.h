// The decoding tables of deflate's Huffman codes: one builder for every
// code (literals and lengths, distances, code lengths), one layout of their
// entries, used by the exact inflater, the tests' scan of the streams it
// must take and the parallel-inflate experiment alike.
//
// A table is looked up with the next `tableBits` bits of the stream, the
// first bit lowest, as deflate sends a codeword.  Its entry is the symbol's
// meaning (what the code's caller gave for it) with the bit counts added:
//
//   bits 0-7    bits to take: the codeword's length, plus its extra bits
//               for a length or a distance
//   bits 8-11   the codeword's length: the extra bits' value is
//               (bits & mask(take)) >> that
//   bit 12      a literal; bits 16-23 its byte
//   bit 13      two literals (with bit 12): the second in bits 24-31, the
//               bits to take both codewords', bits 8-11 the first's
//   bit 13      without bit 12: a whole match, the length's codeword and
//               extra bits then the distance's codeword and extra bits:
//               bits 16-24 the length, 25-29 the distance code, 8-11 where
//               the distance's extra bits start, 0-7 all the bits
//   bit 14      exceptional: a second-level pointer, the end of a block, or
//               a symbol zlib refuses (the three a decoder tests last)
//   bit 15      a second-level pointer: bits 16-31 the second table's start
//               (an index into the same array), bits 8-11 its index bits,
//               bits 0-7 the first level's bits
//   bits 16-31  otherwise the value: a length's or distance's base, a code
//               length symbol; 0 for the end of a block, 1 for a refused
//               symbol (with bit 14)
// A codeword longer than `tableBits` is found through a second-level table
// whose entries count only the bits after the first level's.
//
// Every code built is complete: the builder refuses one that is
// over-subscribed, incomplete or empty (zlib takes a few incomplete codes;
// its callers leave those to zlib), so that every entry is set.
#ifndef QVT_READER_CODEC_HUFFMAN_TABLE_H
#define QVT_READER_CODEC_HUFFMAN_TABLE_H

#include <cstddef>
#include <cstdint>

#include "codec/deflate_format.h"

namespace qvt::huffman {

constexpr uint32_t kTakeMask = 0xFF;
constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kTwoLiterals = 1u << 13;
constexpr uint32_t kWholeMatch = 1u << 13;  // without kLiteral
constexpr uint32_t kExceptional = 1u << 14;
constexpr uint32_t kSubtable = 1u << 15;
constexpr uint32_t kEndOfBlockValue = 0;
constexpr uint32_t kRefusedValue = 1;

inline unsigned takeOf(uint32_t entry) { return entry & kTakeMask; }
inline unsigned codewordBitsOf(uint32_t entry) { return (entry >> 8) & 15u; }
inline uint32_t valueOf(uint32_t entry) { return entry >> 16; }
inline uint32_t matchLengthOf(uint32_t entry) { return (entry >> 16) & 0x1FFu; }
inline unsigned distanceCodeOf(uint32_t entry) { return (entry >> 25) & 31u; }

// Each distance code's base << 4 | its extra bits, for a whole match.
inline constexpr uint32_t kDistanceOfCode[deflate::kMaxDistanceCodes] = {
    1 << 4,         2 << 4,         3 << 4,         4 << 4,          5 << 4 | 1,      7 << 4 | 1,
    9 << 4 | 2,     13 << 4 | 2,    17 << 4 | 3,    25 << 4 | 3,     33 << 4 | 4,     49 << 4 | 4,
    65 << 4 | 5,    97 << 4 | 5,    129 << 4 | 6,   193 << 4 | 6,    257 << 4 | 7,    385 << 4 | 7,
    513 << 4 | 8,   769 << 4 | 8,   1025 << 4 | 9,  1537 << 4 | 9,   2049 << 4 | 10,  3073 << 4 | 10,
    4097 << 4 | 11, 6145 << 4 | 11, 8193 << 4 | 12, 12289 << 4 | 12, 16385 << 4 | 13, 24577 << 4 | 13};

// The first level's bits of each code, and the most entries its table needs
// with every second-level table (for complete codes of codewords of at most
// 15 bits, 7 for code lengths: the numbers zlib's "enough" gives).
constexpr unsigned kLengthTableBits = 11;
constexpr unsigned kLengthTableEntries = 2342;  // 288 symbols
constexpr unsigned kDistanceTableBits = 8;
constexpr unsigned kDistanceTableEntries = 402;  // 32 symbols
constexpr unsigned kCodeLengthTableBits = 7;
constexpr unsigned kCodeLengthTableEntries = 128;  // no second level

// What a table's builder needs besides the table: the symbols sorted.
struct BuildScratch {
    uint16_t sorted[deflate::kFixedLengthSymbols];
};

// Builds into `table` (`tableEntries` of room) the table of the canonical
// code whose codeword lengths are `lengths` (each at most 15), symbol s
// meaning `meanings[s]`: the entry's value and flags, and in its low byte
// the extra bits that follow the codeword.  False unless the code is
// complete and its tables fit.
bool buildTable(const uint8_t* lengths, unsigned symbolCount, const uint32_t* meanings, unsigned tableBits,
                uint32_t* table, unsigned tableEntries, BuildScratch* scratch);

// The tables of deflate's three codes, with deflate's meanings: literals
// 0-255, the end of block, lengths 257-285 with their bases and extra bits,
// and 286, 287 refused; distances 0-29, and 30, 31 refused; code lengths
// 0-18 as their symbols.  `twoLiterals`: first-level entries hold two
// literals wherever both codewords fit in the first level's bits.
bool buildLengthTable(const uint8_t* lengths, unsigned symbolCount, bool twoLiterals, uint32_t* table,
                      BuildScratch* scratch);
// Makes each first-level length entry of `lengthTable` a whole match
// wherever the length's bits and the distance's codeword that follows all
// fit in the first level's bits, and the distance is not refused.
void addWholeMatches(uint32_t* lengthTable, const uint32_t* distanceTable);
bool buildDistanceTable(const uint8_t* lengths, unsigned symbolCount, uint32_t* table, BuildScratch* scratch);
bool buildCodeLengthTable(const uint8_t* lengths, uint32_t* table, BuildScratch* scratch);

// The codeword lengths of the fixed code's 288 literal/length symbols and
// its 32 distance codes, in one array of kFixedLengthSymbols +
// kFixedDistanceSymbols.
void fixedCodeLengths(uint8_t* lengths);

// The entry of the codeword at the low end of `bits`, through the second
// level where it points there, with its counts from the first bit: the
// bits to take and the codeword's length both include the first level's.
// For a decoder that takes one symbol at a time.
inline uint32_t lookUp(const uint32_t* table, unsigned tableBits, uint64_t bits) {
    uint32_t entry = table[bits & ((uint64_t{1} << tableBits) - 1)];
    if ((entry & kSubtable) == 0) return entry;
    const uint64_t index = (bits >> tableBits) & ((uint64_t{1} << codewordBitsOf(entry)) - 1);
    entry = table[valueOf(entry) + index];
    return entry + (tableBits << 8) + tableBits;
}

}  // namespace qvt::huffman

#endif  // QVT_READER_CODEC_HUFFMAN_TABLE_H
