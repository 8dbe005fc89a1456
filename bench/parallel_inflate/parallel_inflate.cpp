#include "parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "codec/deflate_format.h"
#include "codec/huffman_table.h"
#include "sys/memory.h"

// Invariants of a piece's decoding:
//   - the bit reader's `bits` holds `count` unused bits from its low end;
//     bits above them are zero or the bits of the bytes at `next`, so that a
//     refill may OR those bytes in again.  In the fast loop the input has 16
//     bytes or more left, so one refill gives the 48 bits a length, a
//     distance and their extra bits can take.
//   - every code is complete (a code zlib or libdeflate could read
//     differently is refused), so every pattern of bits is a symbol; a
//     symbol or extra bits longer than the bits left run past the input.
//   - a piece after the first decodes into 16-bit values: a byte, or a
//     marker for a byte of the 32 KiB before its start.  No value at or
//     after `cleanFrom` is a marker; once the last 32 KiB are clean, no copy
//     can reach a marker again, and the piece goes on in bytes.
//   - a piece stops only between blocks, and only at or after the bit
//     where the next piece starts, or after the stream's last block.

namespace qvt {

namespace {

using namespace deflate;

// At most this many pieces (and threads) for one stream.
constexpr size_t kMaxParallelInflatePieces = 16;
// The Adler-32 of the output is summed in slices of at least this size.
constexpr size_t kParallelAdlerSliceBytes = size_t{1} << 20;

constexpr unsigned kMaxMatch = 258;
constexpr uint64_t kNoBit = std::numeric_limits<uint64_t>::max();

// Bytes of room a fast step may write: a copy of 258 in 8-byte words.
constexpr size_t kFastRoom = kMaxMatch + 8;
// Input a fast step may read: a refill loads 8 bytes, at most 7 ahead.
constexpr ptrdiff_t kFastInput = 16;

// A decoded symbol's kind, from its entry in the reader's tables
// (codec/huffman_table.h, read one symbol at a time through lookUp).
enum SymbolKind : uint32_t { kindLiteral, kindBase, kindEndOfBlock, kindRefused };
inline unsigned codeLengthOf(uint32_t entry) { return huffman::codewordBitsOf(entry); }
inline unsigned extraOf(uint32_t entry) { return huffman::takeOf(entry) - huffman::codewordBitsOf(entry); }
inline SymbolKind kindOf(uint32_t entry) {
    if (entry & huffman::kLiteral) return kindLiteral;
    if ((entry & huffman::kExceptional) == 0) return kindBase;
    return huffman::valueOf(entry) == huffman::kEndOfBlockValue ? kindEndOfBlock : kindRefused;
}

inline uint64_t loadLittle64(const uint8_t* at) {
    uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) word |= static_cast<uint64_t>(at[i]) << (8 * i);
    return word;
}

struct BitReader {
    const uint8_t* begin = nullptr;
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    uint64_t bits = 0;
    unsigned count = 0;

    void refill() {
        if (end - next >= 8) {
            bits |= loadLittle64(next) << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && next < end) {
            bits |= static_cast<uint64_t>(*next++) << count;
            count += 8;
        }
    }
    void drop(unsigned n) {
        bits >>= n;
        count -= n;
    }
    bool take(unsigned n, uint32_t* value) {
        if (count < n) refill();
        if (count < n) return false;
        *value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
        drop(n);
        return true;
    }
    uint64_t bitPosition() const { return static_cast<uint64_t>(next - begin) * 8 - count; }
    void seek(uint64_t bit) {
        next = begin + bit / 8;
        bits = 0;
        count = 0;
        refill();
        drop(static_cast<unsigned>(std::min<uint64_t>(bit % 8, count)));
    }
};

// A code's table, without two literals or whole matches in an entry: this
// decoder reads one symbol at a time.
template <unsigned TableBits, unsigned Entries>
struct Code {
    uint32_t table[Entries];
    uint32_t entryFor(uint64_t bits) const { return huffman::lookUp(table, TableBits, bits); }
};

using LiteralCode = Code<huffman::kLengthTableBits, huffman::kLengthTableEntries>;
using DistanceCode = Code<huffman::kDistanceTableBits, huffman::kDistanceTableEntries>;
using CodeLengthCode = Code<huffman::kCodeLengthTableBits, huffman::kCodeLengthTableEntries>;

// An output a piece decodes into: bytes, or values that are a byte (below
// 256) or a marker, 256 + the index of a byte in the 32 KiB before the
// piece's start, not known until the piece before it is in place.
template <typename Value>
struct Output {
    Value* at = nullptr;
    size_t made = 0;       // values made, from index 0 (after `history`)
    size_t capacity = 0;   // values `at` holds
    size_t history = 0;    // values before the output's start, for copies
    size_t cleanFrom = 0;  // marked values: no marker at or after this index
};
using ByteOutput = Output<uint8_t>;
using MarkedOutput = Output<uint16_t>;

constexpr uint32_t kWindowBytes = 32768;
constexpr uint16_t kFirstMarker = 256;

// What one piece decodes: marked values until its last 32 KiB hold no
// marker, then bytes (the first piece: bytes straight into the caller's
// output, whose place it knows).
struct Piece {
    uint64_t startBit = 0;
    uint64_t stopBit = kNoBit;  // the next piece's start
    MarkedOutput marked;
    ByteOutput bytes;
    bool ownsBytes = false;
    bool inBytes = false;
    uint64_t endBit = kNoBit;
    bool endedStream = false;
    bool ok = false;
    size_t size() const { return marked.made + bytes.made; }
};

struct Decoder {
    BitReader in;
    LiteralCode literals;
    DistanceCode distances;
    CodeLengthCode codeLengths;
    uint8_t lengths[kFixedLengthSymbols + kFixedDistanceSymbols];
    huffman::BuildScratch scratch;
};

bool readDynamicCodes(Decoder* d) {
    BitReader& in = d->in;
    uint32_t lengthSymbols = 0, distanceCodes = 0, codeLengthCodes = 0;
    if (!in.take(5, &lengthSymbols) || !in.take(5, &distanceCodes) || !in.take(4, &codeLengthCodes)) return false;
    lengthSymbols += 257;
    distanceCodes += 1;
    codeLengthCodes += 4;
    if (lengthSymbols > kMaxLengthSymbols || distanceCodes > kMaxDistanceCodes) return false;
    uint8_t* lengths = d->lengths;
    std::memset(lengths, 0, kCodeLengthSymbols);
    for (uint32_t i = 0; i < codeLengthCodes; ++i) {
        uint32_t length = 0;
        if (!in.take(3, &length)) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(length);
    }
    if (!huffman::buildCodeLengthTable(lengths, d->codeLengths.table, &d->scratch)) return false;
    const uint32_t total = lengthSymbols + distanceCodes;
    uint32_t at = 0;
    while (at < total) {
        if (in.count < kMaxCodeBits) in.refill();
        const uint32_t entry = d->codeLengths.entryFor(in.bits);
        if (codeLengthOf(entry) > in.count) return false;
        in.drop(codeLengthOf(entry));
        const unsigned symbol = entry >> 16;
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
    return huffman::buildLengthTable(lengths, lengthSymbols, false, d->literals.table, &d->scratch) &&
           huffman::buildDistanceTable(lengths + lengthSymbols, distanceCodes, d->distances.table, &d->scratch);
}

bool readFixedCodes(Decoder* d) {
    uint8_t* lengths = d->lengths;
    huffman::fixedCodeLengths(lengths);
    return huffman::buildLengthTable(lengths, kFixedLengthSymbols, false, d->literals.table, &d->scratch) &&
           huffman::buildDistanceTable(lengths + kFixedLengthSymbols, kFixedDistanceSymbols, d->distances.table,
                                       &d->scratch);
}

// A length's or distance's value: its base and extra bits, all taken.
inline uint32_t takeValue(BitReader* in, uint32_t entry) {
    const unsigned codeLength = codeLengthOf(entry), extra = extraOf(entry);
    const uint32_t value =
        (entry >> 16) + static_cast<uint32_t>((in->bits >> codeLength) & ((uint64_t{1} << extra) - 1));
    in->drop(codeLength + extra);
    return value;
}

enum class Step { blockEnded, needRoom, failed, switchToBytes };

// A copy of `length` bytes from `distance` back, into bytes: every byte
// it reads is known.
inline bool copyMatch(ByteOutput* o, uint32_t distance, uint32_t length) {
    if (distance > o->made + o->history) return false;  // before the output's start
    uint8_t* const to = o->at + o->history + o->made;
    const uint8_t* const from = to - distance;
    if (distance >= 8 && o->capacity - o->history - o->made >= length + 8) {
        for (uint32_t done = 0; done < length; done += 8) std::memcpy(to + done, from + done, 8);
    } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
    o->made += length;
    return true;
}

// The same into marked values: a copy from before the piece's start makes
// markers, and any marker it copies keeps the output marked.
inline bool copyMatch(MarkedOutput* o, uint32_t distance, uint32_t length) {
    uint16_t* const to = o->at + o->made;
    const int64_t from = static_cast<int64_t>(o->made) - distance;
    uint32_t seen = 0;
    if (from < 0) {
        for (uint32_t i = 0; i < length; ++i) {
            const int64_t source = from + i;
            to[i] = source < 0 ? static_cast<uint16_t>(kFirstMarker + kWindowBytes + source) : o->at[source];
            seen |= to[i];
        }
    } else if (distance >= 4 && o->capacity - o->history - o->made >= length + 4) {
        // Four values a word; the words past `length` copy values made
        // already, so they may only keep the output marked for longer.
        const uint16_t* const source = o->at + from;
        uint64_t any = 0;
        for (uint32_t done = 0; done < length; done += 4) {
            uint64_t word = 0;
            std::memcpy(&word, source + done, 8);
            std::memcpy(to + done, &word, 8);
            any |= word;
        }
        seen = (any & 0xFF00FF00FF00FF00u) != 0 ? kFirstMarker : 0;
    } else {
        const uint16_t* const source = o->at + from;
        for (uint32_t i = 0; i < length; ++i) {
            to[i] = source[i];
            seen |= source[i];
        }
    }
    o->made += length;
    if (seen >= kFirstMarker) o->cleanFrom = o->made;
    return true;
}

inline bool wantsBytes(const ByteOutput&) { return false; }
inline bool wantsBytes(const MarkedOutput& o) { return o.made - o.cleanFrom >= kWindowBytes; }

// The symbols of one Huffman block, from wherever the last call left them,
// to its end, to a full output, or, marked, to the point where bytes will do.
template <typename Value>
Step decodeSymbols(Decoder* d, Output<Value>* o) {
    BitReader& in = d->in;
    Value* const out = o->at + o->history;
    const size_t room = o->capacity - o->history;
    for (;;) {
        // The fast steps: enough input and room that no check is needed.
        while (in.end - in.next >= kFastInput && room - o->made >= kFastRoom) {
            if (wantsBytes(*o)) return Step::switchToBytes;
            in.refill();
            uint32_t entry = d->literals.entryFor(in.bits);
            const SymbolKind kind = kindOf(entry);
            if (kind == kindLiteral) {
                in.drop(codeLengthOf(entry));
                out[o->made++] = static_cast<Value>(entry >> 16);
                // One refill leaves room for a second literal.
                entry = d->literals.entryFor(in.bits);
                if (kindOf(entry) != kindLiteral) continue;
                in.drop(codeLengthOf(entry));
                out[o->made++] = static_cast<Value>(entry >> 16);
                continue;
            }
            if (kind == kindEndOfBlock) {
                in.drop(codeLengthOf(entry));
                return Step::blockEnded;
            }
            if (kind == kindRefused) return Step::failed;
            const uint32_t length = takeValue(&in, entry);
            entry = d->distances.entryFor(in.bits);
            if (kindOf(entry) == kindRefused) return Step::failed;
            const uint32_t distance = takeValue(&in, entry);
            if (!copyMatch(o, distance, length)) return Step::failed;
        }
        // Near the input's end or the output's: every step checked.
        if (wantsBytes(*o)) return Step::switchToBytes;
        if (room - o->made < kMaxMatch) return Step::needRoom;
        in.refill();
        uint32_t entry = d->literals.entryFor(in.bits);
        if (codeLengthOf(entry) + extraOf(entry) > in.count) return Step::failed;
        const SymbolKind kind = kindOf(entry);
        if (kind == kindLiteral) {
            in.drop(codeLengthOf(entry));
            out[o->made++] = static_cast<Value>(entry >> 16);
            continue;
        }
        if (kind == kindEndOfBlock) {
            in.drop(codeLengthOf(entry));
            return Step::blockEnded;
        }
        if (kind == kindRefused) return Step::failed;
        const uint32_t length = takeValue(&in, entry);
        if (in.count < kMaxCodeBits + 13) in.refill();
        entry = d->distances.entryFor(in.bits);
        if (kindOf(entry) == kindRefused || codeLengthOf(entry) + extraOf(entry) > in.count) return Step::failed;
        const uint32_t distance = takeValue(&in, entry);
        if (!copyMatch(o, distance, length)) return Step::failed;
    }
}

// The bytes of a stored block after its header, as room allows.
template <typename Value>
Step copyStored(Decoder* d, Output<Value>* o, uint32_t* left) {
    BitReader& in = d->in;
    Value* const out = o->at + o->history;
    const size_t room = o->capacity - o->history;
    while (*left > 0 && in.count >= 8) {
        if (o->made == room) return Step::needRoom;
        out[o->made++] = static_cast<uint8_t>(in.bits);
        in.drop(8);
        --*left;
    }
    if (*left == 0) return Step::blockEnded;
    in.bits = 0;  // `count` is 0: its bits above were the bytes at `next`
    const size_t now = std::min<size_t>(*left, room - o->made);
    if (static_cast<size_t>(in.end - in.next) < now) return Step::failed;
    for (size_t i = 0; i < now; ++i) out[o->made + i] = in.next[i];
    in.next += now;
    o->made += now;
    *left -= static_cast<uint32_t>(now);
    return *left == 0 ? Step::blockEnded : Step::needRoom;
}

// Twice the room (at most `limit` values after the history), false when
// that is no more or the allocator has none.
template <typename Value>
bool grow(Output<Value>* o, size_t limit, const Allocator& allocator) {
    const size_t room = o->capacity - o->history;
    if (room >= limit) return false;
    const size_t wanted = room > limit / 2 ? limit : room * 2;
    Value* const grown = static_cast<Value*>(allocateBytes(allocator, (o->history + wanted) * sizeof(Value)));
    if (grown == nullptr) return false;
    std::memcpy(grown, o->at, (o->history + o->made) * sizeof(Value));
    releaseMemory(allocator, o->at);
    o->at = grown;
    o->capacity = o->history + wanted;
    return true;
}

// Goes on in bytes: the last 32 KiB of the marked values, all bytes now,
// become the byte output's history.
bool switchToBytes(Piece* p, size_t estimate, const Allocator& allocator) {
    ByteOutput& b = p->bytes;
    b.history = kWindowBytes;
    b.capacity = b.history + std::max<size_t>(estimate, kFastRoom);
    b.at = static_cast<uint8_t*>(allocateBytes(allocator, b.capacity));
    if (b.at == nullptr) return false;
    p->ownsBytes = true;
    const uint16_t* const from = p->marked.at + p->marked.made - kWindowBytes;
    for (uint32_t i = 0; i < kWindowBytes; ++i) b.at[i] = static_cast<uint8_t>(from[i]);
    p->inBytes = true;
    return true;
}

// Decodes a piece from its start to the first block end at or after its
// stop bit, or to the stream's last block.
void decodePiece(const uint8_t* input, size_t inputBytes, Piece* p, size_t outLimit, const Allocator& allocator) {
    Decoder* const d = static_cast<Decoder*>(allocateBytes(allocator, sizeof(Decoder)));
    if (d == nullptr) return;
    d->in.begin = input;
    d->in.end = input + inputBytes;
    d->in.seek(p->startBit);
    for (;;) {
        const uint64_t at = d->in.bitPosition();
        if (at >= p->stopBit) {
            p->endBit = at;
            p->ok = true;
            break;
        }
        uint32_t last = 0, type = 0;
        if (!d->in.take(1, &last) || !d->in.take(2, &type)) break;
        Step step = Step::failed;
        uint32_t storedLeft = 0;
        const bool stored = type == 0;
        if (stored) {
            uint32_t unused = 0, complement = 0;
            if (!d->in.take(d->in.count % 8, &unused) || !d->in.take(16, &storedLeft) || !d->in.take(16, &complement) ||
                (storedLeft ^ 0xFFFFu) != complement)
                break;
        } else if (!((type == 1 && readFixedCodes(d)) || (type == 2 && readDynamicCodes(d)))) {
            break;
        }
        for (;;) {
            if (p->inBytes)
                step = stored ? copyStored(d, &p->bytes, &storedLeft) : decodeSymbols(d, &p->bytes);
            else
                step = stored ? copyStored(d, &p->marked, &storedLeft) : decodeSymbols(d, &p->marked);
            if (step == Step::switchToBytes) {
                if (!switchToBytes(p, p->marked.capacity - p->marked.made, allocator)) break;
                continue;
            }
            if (step != Step::needRoom) break;
            const size_t limit = outLimit - std::min(outLimit, p->inBytes ? p->marked.made : 0);
            if (p->inBytes ? !(p->ownsBytes && grow(&p->bytes, limit, allocator)) : !grow(&p->marked, limit, allocator))
                break;
        }
        if (step != Step::blockEnded) break;
        if (last != 0) {
            p->endBit = d->in.bitPosition();
            p->endedStream = true;
            p->ok = true;
            break;
        }
    }
    releaseMemory(allocator, d);
}

// True when a dynamic block header (the last or not) reads at `bit`,
// with complete codes, and its symbols decode to an end of block inside the
// input.
bool dynamicBlockAt(Decoder* d, uint64_t bit) {
    d->in.seek(bit);
    uint32_t head = 0;
    if (!d->in.take(3, &head) || (head & 6u) != 4u) return false;  // dynamic
    if (!readDynamicCodes(d)) return false;
    BitReader& in = d->in;
    for (;;) {
        in.refill();
        uint32_t entry = d->literals.entryFor(in.bits);
        if (codeLengthOf(entry) + extraOf(entry) > in.count) return false;
        const SymbolKind kind = kindOf(entry);
        if (kind == kindEndOfBlock) return true;
        if (kind == kindRefused) return false;
        in.drop(codeLengthOf(entry) + extraOf(entry));
        if (kind == kindLiteral) continue;
        if (in.count < kMaxCodeBits + 13) in.refill();
        entry = d->distances.entryFor(in.bits);
        if (kindOf(entry) == kindRefused || codeLengthOf(entry) + extraOf(entry) > in.count) return false;
        in.drop(codeLengthOf(entry) + extraOf(entry));
    }
}

// The first bit in [from, to) where a whole dynamic block reads, or kNoBit.
uint64_t findBlockStart(const uint8_t* input, size_t inputBytes, uint64_t from, uint64_t to,
                        const Allocator& allocator) {
    Decoder* const d = static_cast<Decoder*>(allocateBytes(allocator, sizeof(Decoder)));
    if (d == nullptr) return kNoBit;
    d->in.begin = input;
    d->in.end = input + inputBytes;
    uint64_t found = kNoBit;
    const uint64_t inputBits = static_cast<uint64_t>(inputBytes) * 8;
    for (uint64_t bit = from; bit < to && bit + 17 <= inputBits; ++bit) {
        // The first 17 bits: dynamic, at most 286 and 30 symbols.
        const size_t byte = static_cast<size_t>(bit / 8);
        uint32_t head = 0;
        for (size_t i = 0; i < 4 && byte + i < inputBytes; ++i)
            head |= static_cast<uint32_t>(input[byte + i]) << (8 * i);
        head >>= bit % 8;
        if ((head & 6u) != 4u || ((head >> 3) & 31u) > kMaxLengthSymbols - 257 ||
            ((head >> 8) & 31u) > kMaxDistanceCodes - 1)
            continue;
        if (dynamicBlockAt(d, bit)) {
            found = bit;
            break;
        }
    }
    releaseMemory(allocator, d);
    return found;
}

// Runs work(0) ... work(count - 1) on up to `threads` threads, this one among
// them; false when not every item could run.
template <typename Work>
bool runOnThreads(size_t count, unsigned threads, const Work& work) {
    std::atomic<size_t> nextItem{0};
    const auto worker = [&] {
        for (size_t item; (item = nextItem.fetch_add(1)) < count;) work(item);
    };
    std::vector<std::thread> started;
    try {
        started.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned t = 1; t < threads && t < count; ++t) started.emplace_back(worker);
    } catch (...) {
        // Fewer threads: the ones started and this one do all the work.
    }
    worker();
    for (std::thread& thread : started) thread.join();
    return true;
}

// The Adler-32 of `bytes`, summed in slices on up to `threads` threads.
uint32_t adlerOf(const uint8_t* bytes, size_t size, unsigned threads) {
    const size_t slices = std::max<size_t>(1, std::min<size_t>(threads, size / kParallelAdlerSliceBytes));
    std::vector<uLong> sums(slices);
    const size_t step = size / slices;
    runOnThreads(slices, threads, [&](size_t s) {
        const size_t from = s * step, to = s + 1 == slices ? size : from + step;
        sums[s] = adler32_z(0, nullptr, 0);
        sums[s] = adler32_z(sums[s], bytes + from, to - from);
    });
    uLong sum = sums[0];
    for (size_t s = 1; s < slices; ++s) {
        const size_t from = s * step, to = s + 1 == slices ? size : from + step;
        sum = adler32_combine(sum, sums[s], static_cast<z_off_t>(to - from));
    }
    return static_cast<uint32_t>(sum);
}

// The bytes of marked values [from, to) of a piece placed at `offset`, each
// marker from the output before it: false for a marker before the output's
// start.
bool resolveMarked(const MarkedOutput& m, size_t from, size_t to, uint8_t* out, size_t offset) {
    if (offset < kWindowBytes) {
        for (size_t i = from; i < to; ++i) {
            const uint16_t value = m.at[i];
            if (value < kFirstMarker) {
                out[offset + i] = static_cast<uint8_t>(value);
                continue;
            }
            const size_t back = kWindowBytes - (value - kFirstMarker);  // 1 to 32768
            if (offset < back) return false;
            out[offset + i] = out[offset - back];
        }
        return true;
    }
    // Markers are as frequent as bytes in some data: no branch on which.
    const uint8_t* const window = out + offset - kWindowBytes;
    for (size_t i = from; i < to; ++i) {
        const uint16_t value = m.at[i];
        const uint8_t fromWindow = window[(value - kFirstMarker) & (kWindowBytes - 1)];
        out[offset + i] = value < kFirstMarker ? static_cast<uint8_t>(value) : fromWindow;
    }
    return true;
}

bool inflatePieces(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, const uint64_t* cuts,
                   size_t cutCount, unsigned threads, const Allocator& allocator, std::vector<Piece>& pieces) {
    if (inputBytes < 2 || !zlibHeaderTaken(input)) return false;
    const uint64_t inputBits = static_cast<uint64_t>(inputBytes) * 8;

    // Where each piece after the first starts.
    std::vector<uint64_t> starts(cutCount, kNoBit);
    runOnThreads(cutCount, threads, [&](size_t k) {
        const uint64_t from = std::max<uint64_t>(cuts[k], 16), to = k + 1 < cutCount ? cuts[k + 1] : inputBits;
        if (from < to) starts[k] = findBlockStart(input, inputBytes, from, to, allocator);
    });
    pieces.resize(1);
    pieces[0].startBit = 16;
    for (size_t k = 0; k < cutCount; ++k) {
        if (starts[k] == kNoBit || starts[k] <= pieces.back().startBit) continue;
        pieces.back().stopBit = starts[k];
        Piece next;
        next.startBit = starts[k];
        pieces.push_back(next);
    }
    if (pieces.size() < 2) return false;

    // The first piece writes the output itself; the others start with room
    // for their share of the input, and grow.
    pieces[0].bytes = ByteOutput{out, 0, outBytes, 0, 0};
    pieces[0].inBytes = true;
    for (size_t i = 1; i < pieces.size(); ++i) {
        Piece& p = pieces[i];
        const uint64_t bits = (p.stopBit == kNoBit ? inputBits : p.stopBit) - p.startBit;
        const double share = static_cast<double>(bits) / static_cast<double>(inputBits);
        const size_t estimate = static_cast<size_t>(share * 1.25 * static_cast<double>(outBytes));
        p.marked.capacity = std::min(outBytes, std::max<size_t>(estimate, 2 * kWindowBytes));
        if (p.marked.capacity < kFastRoom) p.marked.capacity = kFastRoom;
        p.marked.at = static_cast<uint16_t*>(allocateBytes(allocator, p.marked.capacity * sizeof(uint16_t)));
        if (p.marked.at == nullptr) return false;
    }
    runOnThreads(pieces.size(), threads,
                 [&](size_t i) { decodePiece(input, inputBytes, &pieces[i], outBytes, allocator); });

#ifdef QVT_PI_DEBUG
    for (auto& p : pieces)
        fprintf(stderr, "piece %llu..%llu ok %d end %llu marked %zu bytes %zu ended %d\n",
                (unsigned long long)p.startBit, (unsigned long long)p.stopBit, p.ok, (unsigned long long)p.endBit,
                p.marked.made, p.bytes.made, p.endedStream);
#endif
    // The chain: each piece ends where the next starts, until one ends the
    // stream.
    size_t used = 0, made = 0;
    for (; used < pieces.size(); ++used) {
        const Piece& p = pieces[used];
        if (!p.ok || p.size() > outBytes - made) return false;
        made += p.size();
        if (p.endedStream) break;
        if (used + 1 == pieces.size() || p.endBit != pieces[used + 1].startBit) return false;
    }
    if (used == pieces.size()) return false;
    const size_t trailer = static_cast<size_t>((pieces[used].endBit + 7) / 8);
    if (inputBytes - trailer < kAdlerBytes) return false;

    // In place: the byte parts at once; then, in order, the marked values of
    // each piece's last 32 KiB (the next piece's window, which may reach
    // into the piece before); then the rest of the marked values at once.
    std::vector<size_t> offsets(used + 1, 0);
    for (size_t i = 1; i <= used; ++i) offsets[i] = offsets[i - 1] + pieces[i - 1].size();
    runOnThreads(used, threads, [&](size_t k) {
        const Piece& p = pieces[k + 1];
        const size_t count = p.bytes.made;
        if (p.inBytes && count > 0)
            std::memcpy(out + offsets[k + 1] + p.marked.made, p.bytes.at + p.bytes.history, count);
    });
    std::vector<size_t> tailFrom(used + 1, 0);
    for (size_t i = 1; i <= used; ++i) {
        const Piece& p = pieces[i];
        const size_t tailStart = p.size() > kWindowBytes ? p.size() - kWindowBytes : 0;
        tailFrom[i] = std::min(tailStart, p.marked.made);
        if (!resolveMarked(p.marked, tailFrom[i], p.marked.made, out, offsets[i])) return false;
    }
    std::atomic<bool> resolved{true};
    runOnThreads(used, threads, [&](size_t k) {
        const size_t i = k + 1;
        if (!resolveMarked(pieces[i].marked, 0, tailFrom[i], out, offsets[i])) resolved = false;
    });
    if (!resolved) return false;

    const uint32_t expected = static_cast<uint32_t>(input[trailer]) << 24 |
                              static_cast<uint32_t>(input[trailer + 1]) << 16 |
                              static_cast<uint32_t>(input[trailer + 2]) << 8 | input[trailer + 3];
    if (adlerOf(out, made, threads) != expected) return false;
    if (made < outBytes) std::memset(out + made, 0, outBytes - made);
    return true;
}

}  // namespace

bool inflateInPieces(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, const uint64_t* cuts,
                     size_t cutCount, unsigned threads, const Allocator& allocator) {
    std::vector<Piece> pieces;
    bool taken = false;
    try {
        taken =
            inflatePieces(input, inputBytes, out, outBytes, cuts, cutCount, std::max(threads, 1u), allocator, pieces);
    } catch (...) {  // a vector that would not grow
        taken = false;
    }
    for (Piece& p : pieces) {
        releaseMemory(allocator, p.marked.at);
        if (p.ownsBytes) releaseMemory(allocator, p.bytes.at);
    }
    return taken;
}
bool inflateInParallel(const uint8_t* input, size_t inputBytes, uint8_t* out, size_t outBytes, unsigned threads,
                       const Allocator& allocator) {
    if (threads < 2 || inputBytes < 2) return false;
    const uint64_t inputBits = static_cast<uint64_t>(inputBytes) * 8;
    uint64_t cuts[kMaxParallelInflatePieces];
    const size_t pieceCount = std::min<size_t>(threads, kMaxParallelInflatePieces);
    for (size_t k = 1; k < pieceCount; ++k) cuts[k - 1] = inputBits / pieceCount * k;
    return inflateInPieces(input, inputBytes, out, outBytes, cuts, pieceCount - 1, threads, allocator);
}

}  // namespace qvt
