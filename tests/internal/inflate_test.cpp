// The inflation of a whole image from memory (inflatePixelBytes): the exact
// inflater and zlib alone give the same code, cause and bytes for every kind
// of stream, including the ones that other inflaters (libdeflate) read
// differently from zlib; the exact inflater takes exactly what zlib and the
// tests' scan take; its block starts and the inflations resumed from them;
// and zlib's memory, served from the caller's block.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/inflate_exact.h"
#include "codec/pixels_compressed.h"
#include "deflate_scan.h"
#include "qvt_deflate_bits.h"
#include "qvt_encoders.h"
#include "tunables.h"

using namespace qvt;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes someBytes(size_t count, uint32_t seed) {
    Bytes bytes(count);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 27);
    return bytes;
}

// The deflate data inside a zlib stream made by compress2.
Bytes deflateOf(const Bytes& stream) { return Bytes(stream.begin() + 2, stream.end() - 4); }

// Lengths of a complete literal/length code of `symbols` (257 to 288): the
// 256 literals at 9 bits share half the code space, the rest of the
// symbols the other half.
std::vector<uint8_t> completeLengthCode(size_t symbols) {
    std::vector<uint8_t> lengths(symbols, 0);
    for (size_t s = 0; s < 256; ++s) lengths[s] = 9;
    // n symbols in half the space: lengths 6 and 5 (32 at 6 bits is exactly half).
    const size_t rest = symbols - 256;
    const size_t atFive = 32 - rest;  // 2 * atFive + (rest - atFive) == 32
    for (size_t i = 0; i < rest; ++i) lengths[256 + i] = i < atFive ? 5 : 6;
    return lengths;
}

// Five-bit lengths for 32 distance codes, or fewer with some at 4 bits.
std::vector<uint8_t> completeDistanceCode(size_t codes) {
    std::vector<uint8_t> lengths(codes, 5);
    for (size_t i = 0; i < 32 - codes; ++i) lengths[i] = 4;
    return lengths;
}

// A dynamic block of one literal 'A' and the end of block, with the given
// code sizes: more than 286 or 30 is what libdeflate takes and zlib refuses.
Bytes dynamicBlockOfSizes(size_t lengthSymbols, size_t distanceCodes) {
    const std::vector<uint8_t> lengths = completeLengthCode(lengthSymbols);
    const std::vector<uint32_t> codes = canonicalCodes(lengths);
    DeflateBits bits;
    bits.blockHeader(true, 2).dynamicHeader(lengths, completeDistanceCode(distanceCodes));
    bits.code(codes['A'], lengths['A']).code(codes[256], lengths[256]);
    return zlibWrapped(bits.finish(), {'A'});
}

// A fixed block: 'A', then length symbol `symbol` at distance 1, then the end.
Bytes fixedLengthSymbol(unsigned symbol, size_t inflatedBytes) {
    DeflateBits bits;
    bits.blockHeader(true, 1).fixedSymbol('A').fixedSymbol(symbol).fixedDistance(0).fixedSymbol(256);
    return zlibWrapped(bits.finish(), Bytes(inflatedBytes, 'A'));
}

// 40000 (or 50000) stored bytes, then a match of 3 at distance code 30 or
// 31 (from 32769 or 49153 back), which only libdeflate decodes.
Bytes farDistanceCode(unsigned distanceCode) {
    const Bytes stored = someBytes(distanceCode == 30 ? 40000 : 50000, 5);
    DeflateBits bits;
    bits.storedBlock(false, stored);
    bits.blockHeader(true, 1).fixedSymbol(257).fixedDistance(distanceCode).bits(0, 14).fixedSymbol(256);
    Bytes inflated = stored;
    const size_t from = inflated.size() - (distanceCode == 30 ? 32769 : 49153);
    for (size_t i = 0; i < 3; ++i) inflated.push_back(inflated[from + i]);
    return zlibWrapped(bits.finish(), inflated);
}

// A dynamic block whose literal/length code is the end of block alone, one
// codeword of one bit, written as `bit`: zlib takes only the bit 0, the
// unused half of the code; libdeflate takes both.
Bytes oneCodewordEnd(unsigned bit) {
    std::vector<uint8_t> lengths(257, 0);
    lengths[256] = 1;
    DeflateBits bits;
    bits.blockHeader(true, 2).dynamicHeader(lengths, {0}).bits(bit, 1);
    return zlibWrapped(bits.finish(), {});
}

// Literals 'A', then a length of 3 through a distance code that is empty
// (no lengths) or of one codeword of one bit used as 1.
Bytes matchThroughDistanceCode(const std::vector<uint8_t>& distanceLengths, unsigned distanceBits,
                               unsigned distanceBitCount) {
    const std::vector<uint8_t> lengths = completeLengthCode(286);
    const std::vector<uint32_t> codes = canonicalCodes(lengths);
    DeflateBits bits;
    bits.blockHeader(true, 2).dynamicHeader(lengths, distanceLengths);
    bits.code(codes['A'], lengths['A']).code(codes[257], lengths[257]).bits(distanceBits, distanceBitCount);
    bits.code(codes[256], lengths[256]);
    return zlibWrapped(bits.finish(), Bytes(4, 'A'));
}

// A zlib stream of `inflated` with another header: window size and FDICT.
Bytes rewrapped(const Bytes& inflated, unsigned cinfo, bool presetDictionary = false) {
    return zlibWrapped(deflateOf(compressStream(inflated, 6)), inflated, cinfo, presetDictionary);
}

struct InflateCase {
    std::string what;
    Bytes stream;
    size_t outBytes;
    ReadResult expected;
    ReadCause cause;
    Bytes inflated;  // the bytes expected in `out` on success, zeros after
    bool scanTakes;  // zlibTakesStream: every code complete, as the exact inflater needs
};

std::vector<InflateCase> inflateCases() {
    const Bytes pixels = someBytes(70000, 1);
    const Bytes stream6 = compressStream(pixels, 6);
    const Bytes small = someBytes(300, 2);
    const Bytes smallStream = compressStream(small, 9);
    std::vector<InflateCase> cases = {
        {"level 0, stored blocks", compressStream(pixels, 0), pixels.size(), readOk, causeNone, pixels, true},
        {"level 1", compressStream(pixels, 1), pixels.size(), readOk, causeNone, pixels, true},
        {"level 6", stream6, pixels.size(), readOk, causeNone, pixels, true},
        {"level 9", compressStream(pixels, 9), pixels.size(), readOk, causeNone, pixels, true},
        {"fixed code only",
         compressStream(Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3}, 9),
         9,
         readOk,
         causeNone,
         {1, 2, 3, 1, 2, 3, 1, 2, 3},
         true},
        {"empty stream, no room", compressStream({}, 6), 0, readOk, causeNone, {}, true},
        {"fewer bytes than the room: zeros after", smallStream, 1000, readOk, causeNone, small, true},
        {"trailing bytes after the Adler-32", smallStream + Bytes(9, 0xAB), small.size(), readOk, causeNone, small,
         true},
        {"room exactly full, then an empty last block",
         zlibWrapped(DeflateBits().storedBlock(false, small).storedBlock(true, {}).finish(), small), small.size(),
         readOk, causeNone, small, true},
        {"one byte too many", smallStream, small.size() - 1, readNoMemory, causeTooMuchData, {}, true},
        {"full, then a stored block of one byte more",
         zlibWrapped(DeflateBits().storedBlock(false, small).storedBlock(true, {7}).finish(), small + Bytes{7}),
         small.size(),
         readNoMemory,
         causeTooMuchData,
         {},
         true},
        {"wrong Adler-32",
         Bytes(stream6.begin(), stream6.end() - 1) + Bytes{uint8_t(stream6.back() ^ 1)},
         pixels.size(),
         readInvalidData,
         causeNone,
         {},
         true},
        {"no Adler-32",
         Bytes(stream6.begin(), stream6.end() - 4),
         pixels.size(),
         readNoMemory,
         causeTruncatedData,
         {},
         false},
        {"cut inside the deflate data",
         Bytes(stream6.begin(), stream6.begin() + 1000),
         pixels.size(),
         readNoMemory,
         causeTruncatedData,
         {},
         false},
        {"header only",
         Bytes(stream6.begin(), stream6.begin() + 2),
         pixels.size(),
         readNoMemory,
         causeTruncatedData,
         {},
         false},
        {"one byte", Bytes{0x78}, pixels.size(), readNoMemory, causeTruncatedData, {}, false},
        {"preset dictionary", rewrapped(small, 7, true), small.size(), readInvalidData, causeNone, {}, false},
        {"window size 32 KiB", rewrapped(small, 7), small.size(), readOk, causeNone, small, true},
        {"window size 256 bytes", rewrapped(small, 0), small.size(), readOk, causeNone, small, true},
        {"window size 4 KiB", rewrapped(small, 4), small.size(), readOk, causeNone, small, true},
        {"window size 64 KiB", rewrapped(small, 8), small.size(), readInvalidData, causeNone, {}, false},
        {"not deflate (method 7)", Bytes{0x77, 0x85, 0x01, 0x00}, 1, readInvalidData, causeNone, {}, false},
        {"reserved block type",
         zlibWrapped(DeflateBits().blockHeader(true, 3).finish(), {}),
         1,
         readInvalidData,
         causeNone,
         {},
         false},
        {"stored length without its complement",
         zlibWrapped(DeflateBits().blockHeader(true, 0).align().bits(3, 16).bits(3, 16).finish() + Bytes{1, 2, 3},
                     {1, 2, 3}),
         3,
         readInvalidData,
         causeNone,
         {},
         false},
        {"distance before the start of the output",
         zlibWrapped(DeflateBits()
                         .blockHeader(true, 1)
                         .fixedSymbol('A')
                         .fixedSymbol(257)
                         .fixedDistance(1)
                         .fixedSymbol(256)
                         .finish(),
                     Bytes(4, 'A')),
         10,
         readInvalidData,
         causeNone,
         {},
         true},
        // What libdeflate inflates and zlib refuses.
        {"dynamic block of 288 length symbols",
         dynamicBlockOfSizes(288, 30),
         10,
         readInvalidData,
         causeNone,
         {},
         false},
        {"dynamic block of 32 distance codes", dynamicBlockOfSizes(286, 32), 10, readInvalidData, causeNone, {}, false},
        {"dynamic block of 286 and 30: the most zlib takes",
         dynamicBlockOfSizes(286, 30),
         10,
         readOk,
         causeNone,
         {'A'},
         true},
        {"fixed length symbol 286", fixedLengthSymbol(286, 259), 300, readInvalidData, causeNone, {}, false},
        {"fixed length symbol 287", fixedLengthSymbol(287, 259), 300, readInvalidData, causeNone, {}, false},
        {"fixed length symbol 285 (258)", fixedLengthSymbol(285, 259), 300, readOk, causeNone, Bytes(259, 'A'), true},
        {"fixed distance code 30", farDistanceCode(30), 50000, readInvalidData, causeNone, {}, false},
        {"fixed distance code 31", farDistanceCode(31), 60000, readInvalidData, causeNone, {}, false},
        {"one-codeword code used as 1", oneCodewordEnd(1), 10, readInvalidData, causeNone, {}, false},
        // zlib takes a one-codeword code used as 0; the exact inflater,
        // wanting every code complete, leaves it to zlib.
        {"one-codeword code used as 0", oneCodewordEnd(0), 10, readOk, causeNone, {}, false},
        {"empty distance code used", matchThroughDistanceCode({0}, 0, 1), 10, readInvalidData, causeNone, {}, false},
        {"one-codeword distance code used as 1",
         matchThroughDistanceCode({1}, 1, 1),
         10,
         readInvalidData,
         causeNone,
         {},
         false},
        {"one-codeword distance code used as 0", matchThroughDistanceCode({1}, 0, 1), 10, readOk, causeNone,
         Bytes(4, 'A'), false},
        {"incomplete literal/length code",
         zlibWrapped(DeflateBits().blockHeader(true, 2).dynamicHeader(std::vector<uint8_t>(257, 9), {1, 1}).finish(),
                     {}),
         10,
         readInvalidData,
         causeNone,
         {},
         false},
    };
    return cases;
}

struct Inflated {
    ReadResult result;
    ReadCause cause;
    Bytes out;
};

Inflated inflateWith(bool zlibAlone, const InflateCase& c) {
    std::vector<uint8_t> block(kInflaterBytes);
    InflaterMemory memory{block.data(), block.size(), 0, {}};
    Inflated got{readOk, causeNone, Bytes(c.outBytes, 0)};
    const auto inflate = zlibAlone ? inflatePixelBytesWithZlib : inflatePixelBytes;
    got.result = inflate(c.stream.data(), c.stream.size(), got.out.empty() ? nullptr : got.out.data(), c.outBytes,
                         &memory, &got.cause);
    return got;
}

TEST(InflatePixelBytes, FastPathAndZlibGiveTheSameCodeCauseAndBytes) {
    for (const InflateCase& c : inflateCases()) {
        SCOPED_TRACE(c.what);
        const Inflated zlibAlone = inflateWith(true, c);
        const Inflated fast = inflateWith(false, c);
        EXPECT_EQ(zlibAlone.result, c.expected);
        EXPECT_EQ(zlibAlone.cause, c.cause);
        EXPECT_EQ(fast.result, zlibAlone.result);
        EXPECT_EQ(fast.cause, zlibAlone.cause);
        EXPECT_TRUE(fast.out == zlibAlone.out) << "the bytes differ";
        if (c.expected == readOk) {
            Bytes expected = c.inflated;
            expected.resize(c.outBytes, 0);
            EXPECT_TRUE(zlibAlone.out == expected) << "not the stream's bytes";
        }
        EXPECT_EQ(zlibTakesStream(c.stream.data(), c.stream.size()), c.scanTakes);
    }
}

// Partial pixels after a failure are zlib's, whatever the exact inflater wrote.
TEST(InflatePixelBytes, AFailureKeepsZlibsPartialPixels) {
    const Bytes pixels = someBytes(50000, 3);
    const Bytes stream = compressStream(pixels, 6);
    const InflateCase cases[] = {
        {"cut",
         Bytes(stream.begin(), stream.begin() + long(stream.size() / 2)),
         pixels.size(),
         readNoMemory,
         causeTruncatedData,
         {},
         false},
        {"overfilled", stream, pixels.size() / 2, readNoMemory, causeTooMuchData, {}, true},
    };
    for (const InflateCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Inflated zlibAlone = inflateWith(true, c);
        const Inflated fast = inflateWith(false, c);
        ASSERT_EQ(fast.result, c.expected);
        EXPECT_EQ(fast.cause, c.cause);
        EXPECT_TRUE(fast.out == zlibAlone.out);
        // Something was inflated before the failure, and it is the image's.
        EXPECT_TRUE(Bytes(fast.out.begin(), fast.out.begin() + 1000) == Bytes(pixels.begin(), pixels.begin() + 1000));
    }
}

Bytes withLastByteFlipped(Bytes bytes) {
    bytes.back() ^= 1;
    return bytes;
}

// After a refusal, only what an inflater wrote is touched: zlib's partial
// pixels, zeros as far as the first inflater got, and past that the room as
// it came, which for a large buffer from calloc is pages never faulted in.
TEST(InflatePixelBytes, ARefusalTouchesNoMoreThanTheInflatersWrote) {
    const Bytes pixels = someBytes(50000, 5);
    const Bytes stream = compressStream(pixels, 6);
    const Bytes cut(stream.begin(), stream.begin() + long(stream.size() / 2));
    const Bytes badCheck = withLastByteFlipped(stream);
    for (const Bytes* refused : {&cut, &badCheck}) {
        std::vector<uint8_t> block(kInflaterBytes);
        InflaterMemory memory{block.data(), block.size(), 0, {}};
        Bytes out(size_t{1} << 20, 0xA5);
        ReadCause cause = causeNone;
        EXPECT_NE(inflatePixelBytes(refused->data(), refused->size(), out.data(), out.size(), &memory, &cause), readOk);
        size_t kept = 0;
        while (kept < pixels.size() && out[kept] == pixels[kept]) ++kept;
        EXPECT_GE(kept, 1000u);
        const size_t untouchedFrom = pixels.size() + kInflateOverrunBytes;
        EXPECT_EQ(std::count(out.begin() + long(untouchedFrom), out.end(), 0xA5), long(out.size() - untouchedFrom));
    }
}

// The exact inflater alone on `stream` into `outBytes` of room that holds
// junk: it must succeed exactly when zlib succeeds and the scan passes the
// stream (it refuses what the scan refuses, and nothing else), and then give
// zlib's bytes with zeros after them.
void expectExactAsZlib(const Bytes& stream, size_t outBytes) {
    std::vector<uint8_t> block(kInflaterBytes);
    InflaterMemory memory{block.data(), block.size(), 0, {}};
    Bytes reference(outBytes, 0);
    ReadCause cause = causeNone;
    const ReadResult zlib = inflatePixelBytesWithZlib(
        stream.data(), stream.size(), reference.empty() ? nullptr : reference.data(), outBytes, &memory, &cause);
    Bytes out(outBytes, 0xA5);
    const bool exact = inflateExactly(stream.data(), stream.size(), out.empty() ? nullptr : out.data(), outBytes);
    const bool expected = zlib == readOk && zlibTakesStream(stream.data(), stream.size());
    ASSERT_EQ(exact, expected) << "zlib gives " << zlib;
    if (exact) {
        EXPECT_TRUE(out == reference) << "not zlib's bytes";
    }
}

TEST(InflateExactly, TakesWhatZlibAndTheScanTakeOnEveryCase) {
    for (const InflateCase& c : inflateCases()) {
        SCOPED_TRACE(c.what);
        expectExactAsZlib(c.stream, c.outBytes);
        // With less room, and with more.
        if (c.outBytes > 0) expectExactAsZlib(c.stream, c.outBytes - 1);
        expectExactAsZlib(c.stream, c.outBytes + 9);
    }
}

// A dynamic block whose codes reach 15 bits (past the first tables' 11 and
// 8 bits), then a fixed and a stored block: literals and matches decoded
// through the second-level tables, at every distance copy's kind.
Bytes longCodesStream(Bytes* inflated) {
    std::vector<uint8_t> lengths(258, 0);
    for (unsigned i = 0; i < 14; ++i) lengths['a' + i] = static_cast<uint8_t>(i + 1);
    lengths[256] = 15;
    lengths[257] = 15;  // a match of 3
    std::vector<uint8_t> distanceLengths(11, 0);
    for (unsigned i = 0; i < 9; ++i) distanceLengths[i] = static_cast<uint8_t>(i + 1);
    distanceLengths[9] = 10;
    distanceLengths[10] = 10;  // 33 to 48 back, 4 extra bits
    const std::vector<uint32_t> codes = canonicalCodes(lengths);
    const std::vector<uint32_t> distanceCodes = canonicalCodes(distanceLengths);
    DeflateBits bits;
    bits.blockHeader(false, 2).dynamicHeader(lengths, distanceLengths);
    for (unsigned round = 0; round < 4; ++round)
        for (unsigned i = 0; i < 14; ++i) {
            bits.code(codes['a' + i], lengths['a' + i]);
            inflated->push_back(static_cast<uint8_t>('a' + i));
        }
    // Matches at distances 1, 2 and 5 (codes 0, 1, 3 + 1 extra bit), 40.
    const struct {
        unsigned code, extra, extraBits, distance;
    } matches[] = {{0, 0, 0, 1}, {1, 0, 0, 2}, {4, 0, 1, 5}, {10, 7, 4, 40}, {7, 3, 2, 16}};
    for (const auto& m : matches) {
        bits.code(codes[257], 15).code(distanceCodes[m.code], distanceLengths[m.code]).bits(m.extra, m.extraBits);
        for (int i = 0; i < 3; ++i) inflated->push_back((*inflated)[inflated->size() - m.distance]);
    }
    bits.code(codes[256], 15);
    bits.blockHeader(false, 1).fixedSymbol('Z').fixedSymbol(265).bits(1, 1).fixedDistance(0).fixedSymbol(256);
    for (int i = 0; i < 13; ++i) inflated->push_back('Z');
    const Bytes stored = someBytes(300, 9);
    bits.storedBlock(true, stored);
    inflated->insert(inflated->end(), stored.begin(), stored.end());
    return zlibWrapped(bits.finish(), *inflated);
}

TEST(InflateExactly, DecodesLongCodesAndEveryBlockType) {
    Bytes inflated;
    const Bytes stream = longCodesStream(&inflated);
    Bytes out(inflated.size() + 20, 0xA5);
    ASSERT_TRUE(inflateExactly(stream.data(), stream.size(), out.data(), out.size()));
    Bytes expected = inflated;
    expected.resize(out.size(), 0);
    EXPECT_TRUE(out == expected);
    expectExactAsZlib(stream, inflated.size());
}

// Every cut, and a flip of each byte (two ways), of real writer streams and
// of the hand-made one: the exact inflater agrees with zlib and the scan.
TEST(InflateExactly, AgreesWithZlibOnCutsAndFlips) {
    Bytes longInflated;
    const Bytes pixels = someBytes(6000, 11);
    Bytes repetitive(5000);
    for (size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<uint8_t>((i * i) >> 7);
    const Bytes streams[] = {compressStream(pixels, 0), compressStream(repetitive, 1), compressStream(repetitive, 9),
                             compressStream(pixels, 6), longCodesStream(&longInflated)};
    const size_t rooms[] = {pixels.size(), repetitive.size(), repetitive.size(), pixels.size(), longInflated.size()};
    for (size_t s = 0; s < 5; ++s) {
        const Bytes& stream = streams[s];
        SCOPED_TRACE("stream " + std::to_string(s));
        for (size_t cut = 0; cut <= stream.size(); cut += 1 + cut / 64) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            expectExactAsZlib(Bytes(stream.begin(), stream.begin() + long(cut)), rooms[s]);
        }
        for (size_t at = 0; at < stream.size(); at += 1 + at / 256) {
            for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x90}}) {
                SCOPED_TRACE("flip at " + std::to_string(at));
                Bytes flipped = stream;
                flipped[at] ^= flip;
                expectExactAsZlib(flipped, rooms[s]);
            }
        }
    }
}

// The block starts of a whole inflation, asked for at every output offset:
// the first is the first block's, each is the last start at or before its
// offset, and together they are every block of the stream.  From each, with
// the 32 KiB before it, an inflation gives the rest of the output, a piece
// of it, or the rest with zeros after it in more room.
void expectEveryBlockStartResumes(const Bytes& stream, const Bytes& inflated, size_t blocks) {
    const size_t size = inflated.size();
    std::vector<uint64_t> wanted(size + 2);
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = i;
    std::vector<BlockStart> starts(wanted.size());
    BlockStartRequest request{wanted.data(), wanted.size(), starts.data()};
    Bytes out(size);
    ASSERT_TRUE(inflateExactly(stream.data(), stream.size(), out.data(), out.size(), nullptr, &request));
    ASSERT_TRUE(out == inflated);
    EXPECT_EQ(starts[0].inputBit, 16u);
    EXPECT_EQ(starts[0].outputOffset, 0u);
    std::vector<BlockStart> distinct{starts[0]};
    for (size_t w = 0; w < wanted.size(); ++w) {
        ASSERT_LE(starts[w].outputOffset, w);
        if (starts[w].inputBit != distinct.back().inputBit) {
            ASSERT_GT(starts[w].inputBit, distinct.back().inputBit);
            ASSERT_EQ(starts[w].outputOffset, w) << "a start is reported first at its own offset";
            distinct.push_back(starts[w]);
        }
    }
    EXPECT_GE(distinct.size(), blocks);

    for (const BlockStart& start : distinct) {
        SCOPED_TRACE("block at bit " + std::to_string(start.inputBit));
        const size_t offset = static_cast<size_t>(start.outputOffset);
        const size_t windowBytes = offset < 32768 ? offset : 32768;
        const uint8_t* const window = inflated.data() + offset - windowBytes;
        const Bytes rest(inflated.begin() + long(offset), inflated.end());
        for (const size_t room : {rest.size(), std::min<size_t>(rest.size(), 1000), rest.size() + 7}) {
            Bytes piece(room, 0xA5);
            size_t produced = 0;
            ASSERT_TRUE(inflateFromBlockStart(stream.data(), stream.size(), start, window, windowBytes,
                                              piece.empty() ? nullptr : piece.data(), room, &produced))
                << room << " bytes of room";
            ASSERT_EQ(produced, std::min(room, rest.size()));
            Bytes expected(rest.begin(), rest.begin() + long(produced));
            expected.resize(room, 0);
            EXPECT_TRUE(piece == expected) << room << " bytes of room";
        }
    }
}

TEST(InflateExactly, ReportsEveryBlockStartAndResumesFromEach) {
    Bytes pixels = someBytes(200000, 21);
    for (size_t i = 0; i < pixels.size(); ++i)
        if (i % 3 == 0) pixels[i] = static_cast<uint8_t>(i >> 9);  // matches near and far
    const Bytes small = someBytes(5000, 22);
    // Hand-made: stored, fixed, empty stored and dynamic blocks.
    Bytes longInflated;
    const Bytes longCodes = longCodesStream(&longInflated);
    const struct {
        std::string what;
        Bytes stream;
        Bytes inflated;
        size_t blocks;
    } streams[] = {
        {"level 1", compressStream(pixels, 1), pixels, 4},
        {"level 6", compressStream(pixels, 6), pixels, 4},
        {"level 9", compressStream(pixels, 9), pixels, 4},
        {"stored", compressStream(pixels, 0), pixels, 4},
        {"dynamic, fixed and stored", longCodes, longInflated, 3},
        {"empty stored blocks between",
         zlibWrapped(DeflateBits()
                         .storedBlock(false, small)
                         .storedBlock(false, {})
                         .storedBlock(false, {})
                         .storedBlock(true, small)
                         .finish(),
                     small + small),
         small + small, 2},
    };
    for (const auto& s : streams) {
        SCOPED_TRACE(s.what);
        expectEveryBlockStartResumes(s.stream, s.inflated, s.blocks);
    }
}

// The bits and output offsets reported are the blocks' own, as written.
TEST(InflateExactly, ReportsTheBitsWhereBlocksStart) {
    const Bytes first = someBytes(3000, 23);
    DeflateBits bits;
    std::vector<BlockStart> written;
    auto mark = [&](uint64_t offset) { written.push_back({16 + bits.bytes.size() * 8 + bits.pendingBits, offset}); };
    mark(0);
    bits.storedBlock(false, first);
    mark(3000);
    bits.blockHeader(false, 1).fixedSymbol('A').fixedSymbol('B').fixedSymbol(256);
    mark(3002);
    bits.blockHeader(false, 1).fixedSymbol(257).fixedDistance(0).fixedSymbol(256);  // 3 of 'B'
    mark(3005);
    bits.storedBlock(true, first);
    Bytes inflated = first + Bytes{'A', 'B', 'B', 'B', 'B'} + first;
    const Bytes stream = zlibWrapped(bits.finish(), inflated);
    const std::vector<uint64_t> wanted = {0, 2999, 3000, 3001, 3002, 3004, 3005, 7000};
    const size_t expectedIndex[] = {0, 0, 1, 1, 2, 2, 3, 3};
    std::vector<BlockStart> starts(wanted.size());
    BlockStartRequest request{wanted.data(), wanted.size(), starts.data()};
    Bytes out(inflated.size());
    ASSERT_TRUE(inflateExactly(stream.data(), stream.size(), out.data(), out.size(), nullptr, &request));
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE("offset " + std::to_string(wanted[i]));
        EXPECT_EQ(starts[i].inputBit, written[expectedIndex[i]].inputBit);
        EXPECT_EQ(starts[i].outputOffset, written[expectedIndex[i]].outputOffset);
    }
    expectEveryBlockStartResumes(stream, inflated, 4);
}

// A resumed inflation still refuses: a window shorter than its copies
// reach, a stream cut inside the blocks it needs, a start past the input.
TEST(InflateExactly, AResumedInflationRefusesWhatItCannotDecode) {
    Bytes pixels = someBytes(300000, 24);
    for (size_t i = 0; i < pixels.size(); ++i)
        if (i % 2 == 0) pixels[i] = static_cast<uint8_t>(i >> 8);
    const Bytes stream = compressStream(pixels, 6);
    const std::vector<uint64_t> wanted = {150000};
    BlockStart start;
    BlockStartRequest request{wanted.data(), 1, &start};
    Bytes out(pixels.size());
    ASSERT_TRUE(inflateExactly(stream.data(), stream.size(), out.data(), out.size(), nullptr, &request));
    ASSERT_GT(start.outputOffset, 32768u);
    const size_t offset = static_cast<size_t>(start.outputOffset);
    const uint8_t* const window = pixels.data() + offset - 32768;
    Bytes piece(pixels.size() - offset);
    size_t produced = 0;
    ASSERT_TRUE(inflateFromBlockStart(stream.data(), stream.size(), start, window, 32768, piece.data(), piece.size(),
                                      &produced));
    EXPECT_FALSE(inflateFromBlockStart(stream.data(), stream.size(), start, pixels.data() + offset - 16, 16,
                                       piece.data(), piece.size(), &produced))
        << "copies from before a 16-byte window";
    const Bytes cut(stream.begin(), stream.begin() + long(start.inputBit / 8 + 100));
    EXPECT_FALSE(
        inflateFromBlockStart(cut.data(), cut.size(), start, window, 32768, piece.data(), piece.size(), &produced))
        << "cut";
    BlockStart past = start;
    past.inputBit = stream.size() * 8;
    EXPECT_FALSE(inflateFromBlockStart(stream.data(), stream.size(), past, window, 32768, piece.data(), piece.size(),
                                       &produced));
}

// zlib's state and its 32 KiB window fit the block with room to spare, and
// a block too small for them gives no memory, on both paths.
TEST(InflaterMemory, ZlibFitsTheBlockAndAShortBlockIsNoMemory) {
    const Bytes pixels = someBytes(100000, 4);
    const Bytes stream = compressStream(pixels, 9);
    std::vector<uint8_t> block(kInflaterBytes);
    InflaterMemory memory{block.data(), block.size(), 0, {}};
    Bytes out(pixels.size());
    ReadCause cause = causeNone;
    ASSERT_EQ(inflatePixelBytesWithZlib(stream.data(), stream.size(), out.data(), out.size(), &memory, &cause), readOk);
    EXPECT_TRUE(out == pixels);
    EXPECT_GT(memory.used, 0u);  // the state; a stream inflated in one call needs no window
    // A stream that stops before its end keeps a window too.
    const Bytes cut(stream.begin(), stream.end() - 1);
    ASSERT_EQ(inflatePixelBytesWithZlib(cut.data(), cut.size(), out.data(), out.size(), &memory, &cause), readNoMemory);
    const size_t needed = memory.used;
    EXPECT_GT(needed, size_t{32} * 1024);                  // the window is in it
    EXPECT_LE(needed + size_t{4} * 1024, kInflaterBytes);  // and a margin of 4 KiB is left

    for (const bool zlibAlone : {true, false}) {
        for (const size_t bytes : {size_t{0}, size_t{100}, needed - 1}) {
            SCOPED_TRACE(std::to_string(bytes) + (zlibAlone ? " bytes, zlib" : " bytes, fast path"));
            // The cut stream fails on the fast path, so that zlib runs there too.
            InflaterMemory shortBlock{bytes == 0 ? nullptr : block.data(), bytes, 0, {}};
            Bytes room(pixels.size());
            cause = causeNone;
            const auto inflate = zlibAlone ? inflatePixelBytesWithZlib : inflatePixelBytes;
            EXPECT_EQ(inflate(cut.data(), cut.size(), room.data(), room.size(), &shortBlock, &cause), readNoMemory);
            EXPECT_EQ(cause, causeNoMemory);
        }
    }
}

}  // namespace
