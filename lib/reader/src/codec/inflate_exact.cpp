#include "codec/inflate_exact.h"

#include <climits>
#include <cstring>

#include "codec/deflate_format.h"

#include <zlib.h>

#ifdef QVT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

// How it reads: a 64-bit bit buffer, refilled a word at a time, decoded
// through tables whose entries carry a symbol's value, its codeword length
// and its extra bits together, with second-level tables for the rare long
// codewords.  Matches are copied a word at a time while the output has room
// for the word past their end; near the end, a byte at a time.
// Invariants:
//   - `bits` holds `count` bits not yet used, from its low end; bits above
//     them are zero, or the bits of the bytes at `next`, so that a refill may
//     OR those bytes in again.
//   - past the input's end, a refill adds zero bytes and counts them in
//     `overread`; a valid stream never uses them, which is checked wherever
//     the position is needed (a stored block, the Adler-32), and a stream
//     that asks for more than a buffer's worth of them is refused at once.
//     So after a refill there are always at least 56 bits, real or not.
//   - every code decoded with is complete, so every table entry is set.
//   - `at` never passes `end`; a word copy writes at most 7 bytes past a
//     match, and only where the room has them; those bytes are written
//     again before they count, or zeroed at the end.

namespace qvt {

namespace {

using namespace deflate;

// The largest piece of output zlib is given at once (its counts are 32-bit).
constexpr uint64_t kMaxZlibOutputPiece = UINT_MAX;

// A table entry: flags | value << 16 | codeword bits << 8 | bits to take.
// "Bits to take" is the codeword's length plus its extra bits, alone in the
// low byte so that it shifts the bit buffer as it stands; the extra bits'
// value is (bits & mask(take)) >> codeword.  A second-level pointer holds the
// second table's offset as its value, its index bits as its codeword bits,
// and the first table's bits as the bits to take.  The literal flag is the
// sign bit, the one most often tested.
constexpr uint32_t kTakeMask = 0xFF;
constexpr uint32_t kLiteral = 1u << 31;
constexpr uint32_t kEnd = 1u << 13;
constexpr uint32_t kRefused = 1u << 14;  // a symbol zlib refuses
constexpr uint32_t kSubtable = 1u << 12;
inline bool isLiteral(uint32_t entry) { return static_cast<int32_t>(entry) < 0; }
inline uint32_t valueOf(uint32_t entry) { return (entry >> 16) & 0x7FFFu; }

constexpr unsigned kLengthTableBits = 11;
constexpr unsigned kDistanceTableBits = 8;
constexpr unsigned kCodeLengthTableBits = 7;
// Second-level entries: a second table of 2^s entries takes at least s + 1
// codewords of a complete code, so 288 symbols need fewer than 1024 of them
// and 32 fewer than 512.
constexpr unsigned kLengthTableEntries = (1u << kLengthTableBits) + 1024;
constexpr unsigned kDistanceTableEntries = (1u << kDistanceTableBits) + 512;
// Zero bytes a refill may add past the input before the stream is refused:
// no more than the bit buffer holds can be unused at the stream's end.
constexpr unsigned kMaxOverread = 8;

inline uint64_t loadWord(const uint8_t* at) {
    uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}
// Copies of output bytes, in memory order whatever the machine's.
inline uint64_t loadBytes(const uint8_t* at) {
    uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}
inline void storeBytes(uint8_t* at, uint64_t word) { std::memcpy(at, &word, sizeof word); }
inline uint64_t lowBits(uint64_t bits, unsigned count) { return bits & ((uint64_t{1} << count) - 1); }

// Builds the table of the canonical code of `lengths` into `table`, with
// `entryOf(symbol)` giving each symbol's entry without its bit counts and
// `extraOf(symbol)` its extra bits.  False unless the code is complete and
// fits the table.
template <typename EntryOf, typename ExtraOf>
bool buildTable(const uint8_t* lengths, unsigned symbolCount, unsigned tableBits, uint32_t* table,
                unsigned tableEntries, EntryOf entryOf, ExtraOf extraOf) {
    uint16_t lengthCount[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < symbolCount; ++s) ++lengthCount[lengths[s]];
    lengthCount[0] = 0;
    int32_t left = 1;
    for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
        left = left * 2 - lengthCount[length];
        if (left < 0) return false;  // over-subscribed
    }
    if (left != 0) return false;  // incomplete, or empty
    uint32_t nextCode[kMaxCodeBits + 1];
    uint32_t code = 0;
    nextCode[0] = 0;
    for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
        code = (code + lengthCount[length - 1]) << 1;
        nextCode[length] = code;
    }
    // Each codeword bit-reversed, as it comes from the stream.
    uint16_t reversed[kFixedLengthSymbols];
    const unsigned tableSize = 1u << tableBits;
    const uint32_t tableMask = tableSize - 1;
    uint8_t subtableBits[1u << kLengthTableBits] = {};
    for (unsigned s = 0; s < symbolCount; ++s) {
        const unsigned length = lengths[s];
        if (length == 0) continue;
        const uint32_t assigned = nextCode[length]++;
        uint32_t r = 0;
        for (unsigned i = 0; i < length; ++i) r |= ((assigned >> i) & 1u) << (length - 1 - i);
        reversed[s] = static_cast<uint16_t>(r);
        if (length > tableBits) {
            uint8_t& bitsHere = subtableBits[r & tableMask];
            if (length - tableBits > bitsHere) bitsHere = static_cast<uint8_t>(length - tableBits);
        }
    }
    // Second tables after the first, in the order of their prefixes.
    unsigned used = tableSize;
    for (uint32_t prefix = 0; prefix < tableSize; ++prefix) {
        if (subtableBits[prefix] == 0) continue;
        const unsigned size = 1u << subtableBits[prefix];
        if (size > tableEntries - used) return false;
        table[prefix] = static_cast<uint32_t>(used) << 16 | kSubtable | uint32_t{subtableBits[prefix]} << 8 | tableBits;
        used += size;
    }
    for (unsigned s = 0; s < symbolCount; ++s) {
        const unsigned length = lengths[s];
        if (length == 0) continue;
        const uint32_t r = reversed[s];
        const uint32_t extra = extraOf(s);
        if (length <= tableBits) {
            const uint32_t entry = entryOf(s) | length << 8 | (length + extra);
            for (uint32_t at = r; at < tableSize; at += 1u << length) table[at] = entry;
        } else {
            const uint32_t pointer = table[r & tableMask];
            const uint32_t base = valueOf(pointer);
            const unsigned bitsHere = (pointer >> 8) & 15u;
            const unsigned rest = length - tableBits;
            const uint32_t entry = entryOf(s) | rest << 8 | (rest + extra);
            for (uint32_t at = r >> tableBits; at < (1u << bitsHere); at += 1u << rest) table[base + at] = entry;
        }
    }
    return true;
}

// The literal/length table, then the distance table, in one array, so that
// the decoding loop reaches both from one register.
constexpr unsigned kDistanceTableStart = kLengthTableEntries;

struct Tables {
    uint32_t entries[kLengthTableEntries + kDistanceTableEntries];
    uint32_t codeLengths[1u << kCodeLengthTableBits];
    uint8_t codeLengthsRead[kFixedLengthSymbols + kFixedDistanceSymbols];
};

bool buildLengthTable(const uint8_t* lengths, unsigned symbolCount, uint32_t* table) {
    return buildTable(
        lengths, symbolCount, kLengthTableBits, table, kLengthTableEntries,
        [](unsigned s) -> uint32_t {
            if (s < kEndOfBlock) return s << 16 | kLiteral;
            if (s == kEndOfBlock) return kEnd;
            if (s >= kMaxLengthSymbols) return kRefused;
            return uint32_t{kLengthBase[s - kEndOfBlock - 1]} << 16;
        },
        [](unsigned s) -> uint32_t {
            return s > kEndOfBlock && s < kMaxLengthSymbols ? kLengthExtra[s - kEndOfBlock - 1] : 0;
        });
}

bool buildDistanceTable(const uint8_t* lengths, unsigned symbolCount, uint32_t* table) {
    return buildTable(
        lengths, symbolCount, kDistanceTableBits, table, kDistanceTableEntries,
        [](unsigned s) -> uint32_t { return s < kMaxDistanceCodes ? uint32_t{kDistanceBase[s]} << 16 : kRefused; },
        [](unsigned s) -> uint32_t { return s < kMaxDistanceCodes ? kDistanceExtra[s] : 0; });
}

struct Inflater {
    const uint8_t* start;
    const uint8_t* next;
    const uint8_t* end;
    uint64_t bits = 0;
    unsigned count = 0;
    unsigned overread = 0;
    uint8_t* outStart;
    uint8_t* at;
    uint8_t* outEnd;
    Tables tables;

    // At least 56 bits, zeros past the input; false once a stream has asked
    // for more zeros than any valid stream could leave unused.
    bool refill() {
        if (end - next >= 8) {
            bits |= loadWord(next) << count;
            next += (63 - count) >> 3;
            count |= 56;
            return true;
        }
        while (count < 56) {
            if (next < end) {
                bits |= static_cast<uint64_t>(*next++) << count;
            } else if (++overread > kMaxOverread) {
                return false;
            }
            count += 8;
        }
        return true;
    }
    void take(unsigned n) {
        bits >>= n;
        count -= n;
    }
    // To the next byte boundary; false when the bits used ran past the
    // input.  Afterwards the buffer is empty and `next` is the position.
    bool alignToByte() {
        take(count % 8);
        const size_t inBuffer = count / 8;
        if (overread > inBuffer) return false;
        next -= inBuffer - overread;
        bits = 0;
        count = 0;
        overread = 0;
        return true;
    }

    bool storedBlock();
    bool dynamicHeader();
    bool fixedHeader();
    bool huffmanBlock();
};

bool Inflater::storedBlock() {
    if (!alignToByte()) return false;
    if (end - next < 4) return false;
    const size_t length = size_t{next[0]} | size_t{next[1]} << 8;
    const size_t complement = size_t{next[2]} | size_t{next[3]} << 8;
    next += 4;
    if ((length ^ 0xFFFFu) != complement) return false;
    if (static_cast<size_t>(end - next) < length || static_cast<size_t>(outEnd - at) < length) return false;
    if (length > 0) std::memcpy(at, next, length);
    at += length;
    next += length;
    return true;
}

bool Inflater::fixedHeader() {
    uint8_t* const lengths = tables.codeLengthsRead;
    unsigned s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < kFixedLengthSymbols; ++s) lengths[s] = 8;
    if (!buildLengthTable(lengths, kFixedLengthSymbols, tables.entries)) return false;
    std::memset(lengths, 5, kFixedDistanceSymbols);
    return buildDistanceTable(lengths, kFixedDistanceSymbols, tables.entries + kDistanceTableStart);
}

bool Inflater::dynamicHeader() {
    if (!refill()) return false;
    const unsigned lengthSymbols = static_cast<unsigned>(lowBits(bits, 5)) + 257;
    const unsigned distanceCodes = static_cast<unsigned>(lowBits(bits >> 5, 5)) + 1;
    const unsigned codeLengthCodes = static_cast<unsigned>(lowBits(bits >> 10, 4)) + 4;
    take(14);
    if (lengthSymbols > kMaxLengthSymbols || distanceCodes > kMaxDistanceCodes) return false;

    uint8_t* const lengths = tables.codeLengthsRead;
    std::memset(lengths, 0, kCodeLengthSymbols);
    for (unsigned i = 0; i < codeLengthCodes; ++i) {
        if (count < 3 && !refill()) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(lowBits(bits, 3));
        take(3);
    }
    const bool built = buildTable(
        lengths, kCodeLengthSymbols, kCodeLengthTableBits, tables.codeLengths, 1u << kCodeLengthTableBits,
        [](unsigned s) -> uint32_t { return s << 16; }, [](unsigned) -> uint32_t { return 0; });
    if (!built) return false;

    const unsigned total = lengthSymbols + distanceCodes;
    unsigned filled = 0;
    while (filled < total) {
        if (!refill()) return false;  // a codeword of 7 bits and 7 extra
        const uint32_t entry = tables.codeLengths[lowBits(bits, kCodeLengthTableBits)];
        take(entry & kTakeMask);
        const unsigned symbol = valueOf(entry);
        if (symbol < 16) {
            lengths[filled++] = static_cast<uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (filled == 0) return false;
            value = lengths[filled - 1];
            repeat = 3 + static_cast<unsigned>(lowBits(bits, 2));
            take(2);
        } else if (symbol == 17) {
            repeat = 3 + static_cast<unsigned>(lowBits(bits, 3));
            take(3);
        } else {
            repeat = 11 + static_cast<unsigned>(lowBits(bits, 7));
            take(7);
        }
        if (repeat > total - filled) return false;
        std::memset(lengths + filled, value, repeat);
        filled += repeat;
    }
    if (lengths[kEndOfBlock] == 0) return false;
    return buildLengthTable(lengths, lengthSymbols, tables.entries) &&
           buildDistanceTable(lengths + lengthSymbols, distanceCodes, tables.entries + kDistanceTableStart);
}

// The symbols of one block up to its end of block.  The state is held in
// locals while it runs: stores through the output's bytes could alias the
// inflater's own fields, which would be read from memory again after each.
bool Inflater::huffmanBlock() {
    const uint32_t* const lengthTable = tables.entries;
    constexpr uint64_t kLengthMask = (uint64_t{1} << kLengthTableBits) - 1;
    constexpr uint64_t kDistanceMask = (uint64_t{1} << kDistanceTableBits) - 1;
    uint64_t b = bits;
    unsigned c = count;
    const uint8_t* in = next;
    const uint8_t* const inEnd = end;
    uint8_t* out = at;
    uint8_t* const start = outStart;
    uint8_t* const stop = outEnd;
    bool ended = false;

// Refills `b` as refill() does, on the locals; leaves the loop on a stream
// that runs too far past its input.
#define QVT_REFILL()                                        \
    do {                                                    \
        if (inEnd - in >= 8) {                              \
            b |= loadWord(in) << c;                         \
            in += (63 - c) >> 3;                            \
            c |= 56;                                        \
        } else {                                            \
            while (c < 56) {                                \
                if (in < inEnd)                             \
                    b |= static_cast<uint64_t>(*in++) << c; \
                else if (++overread > kMaxOverread)         \
                    goto done;                              \
                c += 8;                                     \
            }                                               \
        }                                                   \
    } while (false)
#define QVT_TAKE(n)                    \
    do {                               \
        b >>= static_cast<uint8_t>(n); \
        c -= static_cast<uint8_t>(n);  \
    } while (false)

    for (;;) {
        // The lookup from the bits in hand runs beside the refill, which
        // only adds bits above them; without the table's bits in hand, again
        // after it.
        uint32_t entry = lengthTable[b & kLengthMask];
        const bool looked = c >= kLengthTableBits;
        QVT_REFILL();
        if (!looked) entry = lengthTable[b & kLengthMask];
        if (isLiteral(entry)) {
            // Up to three literals from one refill: 56 bits hold three
            // codewords of up to 15 bits, and leave 11 for the next lookup.
            // Room for all three is asked once.
            if (stop - out < 3) {
                QVT_TAKE(entry & kTakeMask);
                if (out == stop) goto done;
                *out++ = static_cast<uint8_t>(valueOf(entry));
                continue;
            }
            QVT_TAKE(entry & kTakeMask);
            *out++ = static_cast<uint8_t>(valueOf(entry));
            entry = lengthTable[b & kLengthMask];
            if (isLiteral(entry)) {
                QVT_TAKE(entry & kTakeMask);
                *out++ = static_cast<uint8_t>(valueOf(entry));
                entry = lengthTable[b & kLengthMask];
                if (isLiteral(entry)) {
                    QVT_TAKE(entry & kTakeMask);
                    *out++ = static_cast<uint8_t>(valueOf(entry));
                    continue;
                }
            }
            // A length and distance need up to 48 bits; the low bits that
            // chose `entry` stay as they are.
            QVT_REFILL();
        }
        if (entry & (kSubtable | kEnd | kRefused)) {
            if (entry & kSubtable) {
                QVT_TAKE(kLengthTableBits);
                entry = lengthTable[valueOf(entry) + lowBits(b, (entry >> 8) & 15u)];
                if (isLiteral(entry)) {
                    QVT_TAKE(entry & kTakeMask);
                    if (out == stop) goto done;
                    *out++ = static_cast<uint8_t>(valueOf(entry));
                    continue;
                }
            }
            if (entry & (kEnd | kRefused)) {
                if (entry & kRefused) goto done;
                QVT_TAKE(entry & kTakeMask);
                ended = true;
                break;
            }
        }
        uint64_t saved = b;
        unsigned takeBits = entry & kTakeMask;
        QVT_TAKE(takeBits);
        const size_t length = valueOf(entry) + static_cast<size_t>(lowBits(saved, takeBits) >> ((entry >> 8) & 15u));

        entry = lengthTable[kDistanceTableStart + (b & kDistanceMask)];
        if (entry & (kSubtable | kRefused)) {
            if (entry & kSubtable) {
                QVT_TAKE(kDistanceTableBits);
                entry = lengthTable[kDistanceTableStart + valueOf(entry) + lowBits(b, (entry >> 8) & 15u)];
            }
            if (entry & kRefused) goto done;
        }
        saved = b;
        takeBits = entry & kTakeMask;
        QVT_TAKE(takeBits);
        const size_t distance = valueOf(entry) + static_cast<size_t>(lowBits(saved, takeBits) >> ((entry >> 8) & 15u));

        if (distance > static_cast<size_t>(out - start)) goto done;
        const size_t room = static_cast<size_t>(stop - out);
        if (length > room) goto done;
        uint8_t* to = out;
        const uint8_t* from = out - distance;
        out += length;
        if (room - length >= sizeof(uint64_t)) {
            if (distance >= sizeof(uint64_t)) {
                do {
                    storeBytes(to, loadBytes(from));
                    from += sizeof(uint64_t);
                    to += sizeof(uint64_t);
                } while (to < out);
                continue;
            }
            if (distance == 1) {
                const uint64_t word = uint64_t{*from} * 0x0101010101010101u;
                do {
                    storeBytes(to, word);
                    to += sizeof(uint64_t);
                } while (to < out);
                continue;
            }
            // 2 to 7 back: each word written holds `distance` bytes that
            // are right (the rest are written again by the next word).
            do {
                storeBytes(to, loadBytes(from));
                from += distance;
                to += distance;
            } while (to < out);
            continue;
        }
        do *to++ = *from++;
        while (to < out);
    }
#undef QVT_REFILL
#undef QVT_TAKE
done:
    bits = b;
    count = c;
    next = in;
    at = out;
    return ended;
}

uint32_t adler32Of(const uint8_t* bytes, size_t count) {
#ifdef QVT_HAVE_LIBDEFLATE
    return libdeflate_adler32(1, bytes, count);
#else
    uLong adler = adler32(0L, Z_NULL, 0);
    while (count > 0) {
        const size_t piece = count < UINT_MAX ? count : UINT_MAX;
        adler = adler32(adler, bytes, static_cast<uInt>(piece));
        bytes += piece;
        count -= piece;
    }
    return static_cast<uint32_t>(adler);
#endif
}

}  // namespace

namespace {

// Tells, however the inflation ends, how far into the room it may have
// written: up to where it stands, and a word copy's 7 bytes past that.
struct ReachTeller {
    const Inflater& inflater;
    size_t outBytes;
    size_t* reached;
    ~ReachTeller() {
        const size_t at = static_cast<size_t>(inflater.at - inflater.outStart);
        *reached = outBytes - at > sizeof(uint64_t) ? at + sizeof(uint64_t) : outBytes;
    }
};

}  // namespace

bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes) {
    size_t reached = 0;
    return inflateExactly(input, inputBytes, out, outBytes, &reached);
}

bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, size_t* reached) {
    *reached = 0;
    if (input == nullptr || inputBytes < 2) return false;
    if (!zlibHeaderTaken(input)) return false;
    // zlib's window only matters across its pieces of output.
    if ((input[0] >> 4) != kFullWindowInfo && outBytes > kMaxZlibOutputPiece) return false;
    if (out == nullptr && outBytes > 0) return false;

    Inflater inflater;  // about 16 KiB of tables, on the stack: no allocation
    inflater.start = input;
    inflater.next = input + 2;
    inflater.end = input + inputBytes;
    inflater.outStart = out;
    inflater.at = out;
    inflater.outEnd = out + outBytes;
    const ReachTeller teller{inflater, outBytes, reached};
    for (;;) {
        if (!inflater.refill()) return false;
        const unsigned last = static_cast<unsigned>(inflater.bits & 1u);
        const unsigned type = static_cast<unsigned>((inflater.bits >> 1) & 3u);
        inflater.take(3);
        bool ok = false;
        if (type == 0)
            ok = inflater.storedBlock();
        else if (type == 1)
            ok = inflater.fixedHeader() && inflater.huffmanBlock();
        else if (type == 2)
            ok = inflater.dynamicHeader() && inflater.huffmanBlock();
        if (!ok) return false;
        if (last != 0) break;
    }
    if (!inflater.alignToByte()) return false;
    if (static_cast<size_t>(inflater.end - inflater.next) < kAdlerBytes) return false;
    const uint8_t* const check = inflater.next;
    const uint32_t expected = uint32_t{check[0]} << 24 | uint32_t{check[1]} << 16 | uint32_t{check[2]} << 8 | check[3];
    const size_t inflated = static_cast<size_t>(inflater.at - out);
    if (adler32Of(inflated > 0 ? out : reinterpret_cast<const uint8_t*>(""), inflated) != expected) return false;
    if (inflated < outBytes) std::memset(out + inflated, 0, outBytes - inflated);
    return true;
}

}  // namespace qvt
