#include "codec/inflate_exact.h"

#include <climits>
#include <cstring>

#include "codec/deflate_format.h"
#include "codec/huffman_table.h"

#include <zlib.h>

#ifdef QVT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

// How it reads: a 64-bit bit buffer, decoded through the tables of
// codec/huffman_table.h, whose entries carry a symbol's value, its bit
// counts and extra bits together, two literals where both fit, and a whole
// match (the length's codeword and extra bits, then the distance's
// codeword) where that fits, so that most matches take one lookup.  Each block
// is decoded in two loops.  The fast loop runs while the input has a
// margin of bytes and the output one of room: there the bit buffer is
// refilled 8 bytes at a time without a branch, the next entry is looked up
// before the current match is copied, and no step checks either end.  The
// slow loop decodes the rest, near the input's end or the output's, with
// every check.  A distance is checked against the output while the output
// is shorter than the farthest a copy reaches (32 KiB); past that no
// distance can fail, and the fast loop runs without the check.
// Invariants:
//   - `bits` holds `count` bits not yet used, from its low end; bits above
//     them are zero, or the bits of the bytes at `next`, so that a refill may
//     OR those bytes in again.  In the fast loop every byte loaded is real:
//     after a refill all 64 bits are the stream's, and a step takes at most
//     48 of them before it looks up the next entry with 11 more.
//   - past the input's end, a refill adds zero bytes and counts them in
//     `overread`; a valid stream never uses them, which is checked wherever
//     the position is needed (a stored block, the Adler-32, the end of a
//     resumed inflation), and a stream that asks for more than a buffer's
//     worth of them is refused at once.  So after a refill of the slow loop
//     there are always at least 56 bits, real or not.
//   - every code decoded with is complete, so every table entry is set.
//   - `at` never passes `outEnd`; a copy of the fast loop writes up to 15
//     bytes past a match, a literal one past itself, and only where the
//     room has them; those bytes are written again before they count, or
//     zeroed at the end.

namespace qvt {

namespace {

using namespace deflate;
using namespace huffman;

// The largest piece of output zlib is given at once (its counts are 32-bit).
constexpr uint64_t kMaxZlibOutputPiece = UINT_MAX;
// The farthest back a copy reaches, and the most output before a block
// that its decoding can need.
constexpr size_t kWindowBytes = 32768;
constexpr size_t kMaxMatch = 258;
// Zero bytes a refill may add past the input before the stream is refused:
// no more than the bit buffer holds can be unused at the stream's end.
constexpr unsigned kMaxOverread = 8;
// The fast loop's margins: a step refills once, loading 8 bytes, and writes
// at most a match with 15 bytes of its last copy past it (a literal, one).
constexpr size_t kFastInputMargin = 16;
constexpr size_t kFastOutputMargin = kMaxMatch + 2 * kInflateOverrunBytes;

constexpr uint64_t kLengthIndexMask = (uint64_t{1} << kLengthTableBits) - 1;
constexpr uint64_t kDistanceIndexMask = (uint64_t{1} << kDistanceTableBits) - 1;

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
inline void copy16(uint8_t* to, const uint8_t* from) {
    uint8_t chunk[16];
    std::memcpy(chunk, from, sizeof chunk);
    std::memcpy(to, chunk, sizeof chunk);
}
inline uint64_t lowBits(uint64_t bits, unsigned count) { return bits & ((uint64_t{1} << count) - 1); }
// A length's or distance's extra bits, from the bits its entry was looked
// up with.
inline uint32_t extraBitsOf(uint64_t bits, uint32_t entry) {
    return static_cast<uint32_t>(lowBits(bits, entry & 63u) >> codewordBitsOf(entry));
}

// The literal or two of an entry, written as two bytes; the pointer moves
// past the ones it holds.
inline uint8_t* putLiterals(uint8_t* out, uint32_t entry) {
    out[0] = static_cast<uint8_t>(entry >> 16);
    out[1] = static_cast<uint8_t>(entry >> 24);
    return out + 1 + ((entry >> 13) & 1u);
}

// A match of the fast loop from `from` to `to` up to `end`, in words: every
// word written holds `distance` or more bytes that are right, and the rest
// are written again by the next word.
inline void copyMatch(uint8_t* to, const uint8_t* from, size_t distance, const uint8_t* end) {
    if (distance >= 16) {
        do {
            copy16(to, from);
            from += 16;
            to += 16;
        } while (to < end);
    } else if (distance >= sizeof(uint64_t)) {
        do {
            storeBytes(to, loadBytes(from));
            from += sizeof(uint64_t);
            to += sizeof(uint64_t);
        } while (to < end);
    } else if (distance == 1) {
        const uint64_t word = uint64_t{*from} * 0x0101010101010101u;
        do {
            storeBytes(to, word);
            to += sizeof(uint64_t);
        } while (to < end);
    } else {
        const uint64_t word = loadBytes(from);
        do {
            storeBytes(to, word);
            to += distance;
        } while (to < end);
    }
}

// A match some of whose bytes come from before the output's start, from
// the window given with it, byte by byte.
void copyThroughWindow(uint8_t* to, const uint8_t* outStart, const uint8_t* window, size_t windowBytes, size_t distance,
                       size_t length) {
    const size_t made = static_cast<size_t>(to - outStart);
    for (size_t i = 0; i < length; ++i) {
        const size_t position = made + i;  // of to[i], from the output's start
        to[i] = position < distance ? window[windowBytes - (distance - position)] : outStart[position - distance];
    }
}

struct Tables {
    uint32_t lengths[kLengthTableEntries];
    uint32_t distances[kDistanceTableEntries];
    uint32_t codeLengths[kCodeLengthTableEntries];
    uint8_t lengthsRead[kFixedLengthSymbols + kFixedDistanceSymbols];
    BuildScratch scratch;
    bool fixedLoaded = false;  // the two tables hold the fixed code's
};

enum class Step { ended, full, failed };
enum class FastEnd { bounds, blockEnd, fault };

struct Inflater {
    const uint8_t* input;
    const uint8_t* next;
    const uint8_t* end;
    uint64_t bits = 0;
    unsigned count = 0;
    unsigned overread = 0;
    uint8_t* outStart;
    uint8_t* at;
    uint8_t* outEnd;
    // A resumed inflation: the output before `outStart`, and the output's
    // end is where it stops, not a fault.
    const uint8_t* window = nullptr;
    size_t windowBytes = 0;
    bool stopWhenFull = false;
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
    // No bit used so far lies past the input.
    bool usedOnlyInput() const { return count >= 8 * overread; }
    // The bit of the input the next one read comes from.
    uint64_t bitPosition() const { return static_cast<uint64_t>(next - input) * 8 + 8 * uint64_t{overread} - count; }
    // To the next byte boundary; false when the bits used ran past the
    // input.  Afterwards the buffer is empty and `next` is the position.
    bool alignToByte() {
        take(count % 8);
        if (!usedOnlyInput()) return false;
        next -= count / 8 - overread;
        bits = 0;
        count = 0;
        overread = 0;
        return true;
    }

    Step storedBlock();
    bool fixedHeader();
    bool dynamicHeader();
    Step huffmanBlock();
    template <bool kCheckDistance>
    FastEnd fastSymbols(const uint8_t* inLimit, uint8_t* outLimit);
    Step slowSymbols();
    Step blocks(BlockStartRequest* request, uint64_t offsetBase);
};

Step Inflater::storedBlock() {
    if (!alignToByte()) return Step::failed;
    if (end - next < 4) return Step::failed;
    const size_t length = size_t{next[0]} | size_t{next[1]} << 8;
    const size_t complement = size_t{next[2]} | size_t{next[3]} << 8;
    next += 4;
    if ((length ^ 0xFFFFu) != complement) return Step::failed;
    if (static_cast<size_t>(end - next) < length) return Step::failed;
    const size_t room = static_cast<size_t>(outEnd - at);
    const size_t copied = length <= room ? length : room;
    if (copied < length && !stopWhenFull) return Step::failed;
    if (copied > 0) std::memcpy(at, next, copied);
    at += copied;
    next += copied;
    return copied < length ? Step::full : Step::ended;
}

bool Inflater::fixedHeader() {
    if (tables.fixedLoaded) return true;
    uint8_t* const lengths = tables.lengthsRead;
    fixedCodeLengths(lengths);
    tables.fixedLoaded =
        buildLengthTable(lengths, kFixedLengthSymbols, true, tables.lengths, &tables.scratch) &&
        buildDistanceTable(lengths + kFixedLengthSymbols, kFixedDistanceSymbols, tables.distances, &tables.scratch);
    if (tables.fixedLoaded) addWholeMatches(tables.lengths, tables.distances);
    return tables.fixedLoaded;
}

bool Inflater::dynamicHeader() {
    tables.fixedLoaded = false;
    if (!refill()) return false;
    const unsigned lengthSymbols = static_cast<unsigned>(lowBits(bits, 5)) + 257;
    const unsigned distanceCodes = static_cast<unsigned>(lowBits(bits >> 5, 5)) + 1;
    const unsigned codeLengthCodes = static_cast<unsigned>(lowBits(bits >> 10, 4)) + 4;
    take(14);
    if (lengthSymbols > kMaxLengthSymbols || distanceCodes > kMaxDistanceCodes) return false;

    uint8_t* const lengths = tables.lengthsRead;
    std::memset(lengths, 0, kCodeLengthSymbols);
    for (unsigned i = 0; i < codeLengthCodes; ++i) {
        if (count < 3 && !refill()) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(lowBits(bits, 3));
        take(3);
    }
    if (!buildCodeLengthTable(lengths, tables.codeLengths, &tables.scratch)) return false;

    const unsigned total = lengthSymbols + distanceCodes;
    unsigned filled = 0;
    while (filled < total) {
        if (!refill()) return false;  // a codeword of 7 bits and 7 extra
        const uint32_t entry = tables.codeLengths[lowBits(bits, kCodeLengthTableBits)];
        take(takeOf(entry));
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
    if (!buildLengthTable(lengths, lengthSymbols, true, tables.lengths, &tables.scratch) ||
        !buildDistanceTable(lengths + lengthSymbols, distanceCodes, tables.distances, &tables.scratch))
        return false;
    addWholeMatches(tables.lengths, tables.distances);
    return true;
}

// The fast loop, up to the end of the block or either limit: the caller
// makes sure that `next` is before `inLimit` and `at` before `outLimit`.
// The state is held in locals while it runs: stores through the output's
// bytes could alias the inflater's own fields, which would be read from
// memory again after each.
template <bool kCheckDistance>
FastEnd Inflater::fastSymbols(const uint8_t* const inLimit, uint8_t* const outLimit) {
    const uint32_t* const lengthTable = tables.lengths;
    const uint32_t* const distanceTable = tables.distances;
    const uint8_t* in = next;
    uint64_t b = bits;
    // Only the low 6 bits count: a take subtracts a whole entry, whose
    // higher bits only spoil the bits above them.
    uint32_t c = count;
    uint8_t* out = at;
    uint8_t* const start = outStart;
    FastEnd result = FastEnd::bounds;

// 56 to 63 bits, without a branch: the word at `in` fills the buffer, and
// `in` moves past the whole bytes of it that were taken.
#define QVT_REFILL()                    \
    do {                                \
        b |= loadWord(in) << (c & 63u); \
        in += 7 - ((c >> 3) & 7u);      \
        c |= 56;                        \
    } while (false)
#define QVT_TAKE(entry)    \
    do {                   \
        b >>= (entry)&63u; \
        c -= (entry);      \
    } while (false)

    QVT_REFILL();
    uint32_t entry = lengthTable[b & kLengthIndexMask];
    do {
        // Here 56 bits or more are in hand, and `entry` is the next one's.
        if (entry & kLiteral) {
            // Up to three entries of one or two literals each, of at most 11
            // bits each, then the next entry, from one refill.
            QVT_TAKE(entry);
            out = putLiterals(out, entry);
            entry = lengthTable[b & kLengthIndexMask];
            if (entry & kLiteral) {
                QVT_TAKE(entry);
                out = putLiterals(out, entry);
                entry = lengthTable[b & kLengthIndexMask];
                if (entry & kLiteral) {
                    QVT_TAKE(entry);
                    out = putLiterals(out, entry);
                    entry = lengthTable[b & kLengthIndexMask];
                }
            }
            QVT_REFILL();
            continue;
        }
        uint64_t saved = b;
        QVT_TAKE(entry);
        size_t length = 0;
        size_t distance = 0;
        if (entry & kWholeMatch) {
            // A whole match in one entry (at most 24 bits).
            length = matchLengthOf(entry);
            const uint32_t code = kDistanceOfCode[distanceCodeOf(entry)];
            distance = (code >> 4) + lowBits(saved >> codewordBitsOf(entry), code & 15u);
        } else {
            if (entry & kExceptional) {
                if (entry & kSubtable) {
                    entry = lengthTable[valueOf(entry) + lowBits(b, codewordBitsOf(entry))];
                    saved = b;
                    QVT_TAKE(entry);
                    if (entry & kLiteral) {
                        *out++ = static_cast<uint8_t>(entry >> 16);
                        entry = lengthTable[b & kLengthIndexMask];
                        QVT_REFILL();
                        continue;
                    }
                }
                if (entry & kExceptional) {
                    result = valueOf(entry) == kEndOfBlockValue ? FastEnd::blockEnd : FastEnd::fault;
                    break;
                }
            }
            // A length (at most 20 bits) and a distance (at most 28).
            length = valueOf(entry) + extraBitsOf(saved, entry);
            entry = distanceTable[b & kDistanceIndexMask];
            if (entry & kExceptional) {
                if ((entry & kSubtable) == 0) {
                    result = FastEnd::fault;
                    break;
                }
                b >>= kDistanceTableBits;
                c -= kDistanceTableBits;
                entry = distanceTable[valueOf(entry) + lowBits(b, codewordBitsOf(entry))];
                if (entry & kExceptional) {
                    result = FastEnd::fault;
                    break;
                }
            }
            saved = b;
            QVT_TAKE(entry);
            distance = valueOf(entry) + extraBitsOf(saved, entry);
        }
        if (kCheckDistance && distance > static_cast<size_t>(out - start)) {
            if (distance > static_cast<size_t>(out - start) + windowBytes) {
                result = FastEnd::fault;
                break;
            }
            copyThroughWindow(out, start, window, windowBytes, distance, length);
            out += length;
            entry = lengthTable[b & kLengthIndexMask];
            QVT_REFILL();
            continue;
        }
        uint8_t* const to = out;
        out += length;
        // The next entry and the refill first, so that they run beside the
        // copy.
        entry = lengthTable[b & kLengthIndexMask];
        QVT_REFILL();
        copyMatch(to, to - distance, distance, out);
    } while (in < inLimit && out < outLimit);
#undef QVT_REFILL
#undef QVT_TAKE
    bits = b;
    count = c & 0xFFu;
    next = in;
    at = out;
    return result;
}

// The symbols of the block up to its end, one at a time with every check.
Step Inflater::slowSymbols() {
    const uint32_t* const lengthTable = tables.lengths;
    const uint32_t* const distanceTable = tables.distances;
    for (;;) {
        if (stopWhenFull && at == outEnd) return Step::full;
        if (!refill()) return Step::failed;
        uint32_t entry = lookUp(lengthTable, kLengthTableBits, bits);
        if (entry & kLiteral) {
            const bool two = (entry & kTwoLiterals) != 0;
            const size_t room = static_cast<size_t>(outEnd - at);
            if (room >= 2 || (room == 1 && !two)) {
                take(takeOf(entry));
                *at++ = static_cast<uint8_t>(entry >> 16);
                if (two) *at++ = static_cast<uint8_t>(entry >> 24);
                continue;
            }
            if (!stopWhenFull || room == 0) return Step::failed;
            // Room for the first of two: its codeword's length is kept
            // where a single one's would be.
            take(codewordBitsOf(entry));
            *at++ = static_cast<uint8_t>(entry >> 16);
            return Step::full;
        }
        if (entry & kExceptional) {
            take(takeOf(entry));
            return valueOf(entry) == kEndOfBlockValue ? Step::ended : Step::failed;
        }
        size_t length = 0;
        size_t distance = 0;
        if (entry & kWholeMatch) {
            length = matchLengthOf(entry);
            const uint32_t code = kDistanceOfCode[distanceCodeOf(entry)];
            distance = (code >> 4) + lowBits(bits >> codewordBitsOf(entry), code & 15u);
            take(takeOf(entry));
        } else {
            length = valueOf(entry) + extraBitsOf(bits, entry);
            take(takeOf(entry));
            if (!refill()) return Step::failed;
            entry = lookUp(distanceTable, kDistanceTableBits, bits);
            if (entry & kExceptional) return Step::failed;
            distance = valueOf(entry) + extraBitsOf(bits, entry);
            take(takeOf(entry));
        }

        const size_t made = static_cast<size_t>(at - outStart);
        if (distance > made + windowBytes) return Step::failed;
        const size_t room = static_cast<size_t>(outEnd - at);
        const size_t copied = length <= room ? length : room;
        if (copied < length && !stopWhenFull) return Step::failed;
        if (distance > made) {
            copyThroughWindow(at, outStart, window, windowBytes, distance, copied);
        } else {
            const uint8_t* from = at - distance;
            for (size_t i = 0; i < copied; ++i) at[i] = from[i];
        }
        at += copied;
        if (copied < length) return Step::full;
    }
}

// The symbols of one Huffman block: the fast loop while the margins hold,
// with the distance check while the output is short, then the slow loop.
Step Inflater::huffmanBlock() {
    if (end - next > static_cast<ptrdiff_t>(kFastInputMargin) &&
        outEnd - at > static_cast<ptrdiff_t>(kFastOutputMargin)) {
        const uint8_t* const inLimit = end - kFastInputMargin;
        uint8_t* const outLimit = outEnd - kFastOutputMargin;
        FastEnd ended = FastEnd::bounds;
        if (static_cast<size_t>(at - outStart) < kWindowBytes) {
            const size_t checked = static_cast<size_t>(outLimit - outStart);
            ended = fastSymbols<true>(inLimit, checked > kWindowBytes ? outStart + kWindowBytes : outLimit);
        }
        if (ended == FastEnd::bounds && next < inLimit && at < outLimit &&
            static_cast<size_t>(at - outStart) >= kWindowBytes)
            ended = fastSymbols<false>(inLimit, outLimit);
        if (ended == FastEnd::blockEnd) return Step::ended;
        if (ended == FastEnd::fault) return Step::failed;
    }
    return slowSymbols();
}

// Blocks up to the last one, or to a full output when that is the end.
// With `request`, the block starts it asks for, at output offsets from
// `offsetBase`.
Step Inflater::blocks(BlockStartRequest* request, uint64_t offsetBase) {
    size_t unanswered = 0;
    BlockStart latest;
    for (;;) {
        if (request != nullptr) {
            const BlockStart here{bitPosition(), offsetBase + static_cast<uint64_t>(at - outStart)};
            while (unanswered < request->count && request->wanted[unanswered] < here.outputOffset)
                request->starts[unanswered++] = latest;
            latest = here;
        }
        if (stopWhenFull && at == outEnd) return Step::full;
        if (!refill()) return Step::failed;
        const bool last = (bits & 1u) != 0;
        const unsigned type = static_cast<unsigned>((bits >> 1) & 3u);
        take(3);
        Step step = Step::failed;
        if (type == 0)
            step = storedBlock();
        else if (type == 1)
            step = fixedHeader() ? huffmanBlock() : Step::failed;
        else if (type == 2)
            step = dynamicHeader() ? huffmanBlock() : Step::failed;
        if (step != Step::ended) return step;
        if (last) {
            if (request != nullptr)
                while (unanswered < request->count) request->starts[unanswered++] = latest;
            return Step::ended;
        }
    }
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
// written: up to where it stands and the fast loop's copies past that, or
// the whole room once a good stream's zeros fill it.
struct ReachTeller {
    const Inflater& inflater;
    size_t outBytes;
    size_t* reached;
    bool whole = false;
    ~ReachTeller() {
        if (reached == nullptr) return;
        const size_t at = static_cast<size_t>(inflater.at - inflater.outStart);
        *reached = whole || outBytes - at <= kInflateOverrunBytes ? outBytes : at + kInflateOverrunBytes;
    }
};

}  // namespace

bool inflateExactly(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, size_t* reached,
                    BlockStartRequest* request) {
    if (reached != nullptr) *reached = 0;
    if (input == nullptr || inputBytes < 2) return false;
    if (!zlibHeaderTaken(input)) return false;
    // zlib's window only matters across its pieces of output.
    if ((input[0] >> 4) != kFullWindowInfo && outBytes > kMaxZlibOutputPiece) return false;
    if (out == nullptr && outBytes > 0) return false;
    if (request != nullptr && request->count > 0 && (request->wanted == nullptr || request->starts == nullptr))
        return false;

    Inflater inflater;  // about 12 KiB of tables, on the stack: no allocation
    inflater.input = input;
    inflater.next = input + 2;
    inflater.end = input + inputBytes;
    inflater.outStart = out;
    inflater.at = out;
    inflater.outEnd = out + outBytes;
    ReachTeller teller{inflater, outBytes, reached};
    if (inflater.blocks(request, 0) != Step::ended) return false;
    if (!inflater.alignToByte()) return false;
    if (static_cast<size_t>(inflater.end - inflater.next) < kAdlerBytes) return false;
    const uint8_t* const check = inflater.next;
    const uint32_t expected = uint32_t{check[0]} << 24 | uint32_t{check[1]} << 16 | uint32_t{check[2]} << 8 | check[3];
    const size_t inflated = static_cast<size_t>(inflater.at - out);
    if (adler32Of(inflated > 0 ? out : reinterpret_cast<const uint8_t*>(""), inflated) != expected) return false;
    if (inflated < outBytes) std::memset(out + inflated, 0, outBytes - inflated);
    teller.whole = true;
    return true;
}

bool inflateFromBlockStart(const uint8_t* input, size_t inputBytes, const BlockStart& start, const uint8_t* window,
                           size_t windowBytes, uint8_t* out, size_t outBytes, size_t* produced) {
    if (input == nullptr || produced == nullptr) return false;
    if (start.inputBit < 16 || start.inputBit / 8 >= inputBytes) return false;
    if (windowBytes > kWindowBytes || windowBytes > start.outputOffset || (window == nullptr && windowBytes > 0))
        return false;
    if (out == nullptr && outBytes > 0) return false;

    Inflater inflater;
    inflater.input = input;
    inflater.next = input + start.inputBit / 8;
    inflater.end = input + inputBytes;
    inflater.outStart = out;
    inflater.at = out;
    inflater.outEnd = out + outBytes;
    inflater.window = window;
    inflater.windowBytes = windowBytes;
    inflater.stopWhenFull = true;
    if (!inflater.refill()) return false;
    inflater.take(static_cast<unsigned>(start.inputBit % 8));
    if (inflater.blocks(nullptr, start.outputOffset) == Step::failed || !inflater.usedOnlyInput()) return false;
    *produced = static_cast<size_t>(inflater.at - out);
    if (*produced < outBytes) std::memset(out + *produced, 0, outBytes - *produced);
    return true;
}

}  // namespace qvt
