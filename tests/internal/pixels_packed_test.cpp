// The packed delta code: exact byte sequences, codes across window
// boundaries, the file position it leaves, truncation, and round trips
// against the raw and zlib encodings of the same pixels.  The decoding tests
// run once for each kernel of plain differences; the sweeps at the end hold
// every kernel to the scalar one, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#define QVT_TEST_CPUID 1
#endif

#include "codec/pixels_packed.h"
#include "counting_host.h"
#include "format/attributes.h"
#include "format/image_record.h"
#include "qvt_encoders.h"
#include "read_helpers.h"
#include "tunables.h"

using namespace qvt;

namespace qvt {
// How a failing kernel test names its kernel.
void PrintTo(PackedKernel kernel, std::ostream* out) {
    *out << (kernel == PackedKernel::scalar ? "scalar" : kernel == PackedKernel::sse2 ? "sse2" : "avx2");
}
}  // namespace qvt

namespace {

constexpr long kPackedStart = 256;  // the size bytes follow the header

HeaderFields packedHeader(int32_t nx, int32_t lines) {
    HeaderFields fields;
    fields.packMode = 1;    // packed
    fields.imageType = -4;  // uint16 pixels
    fields.nx = nx;         // pixels per line
    fields.ny = lines;      // lines
    return fields;
}

// A packed file: header, size bytes a and b, a * b skipped bytes, `code`, then
// `after` (attribute blocks, or junk that only the position check looks at).
Bytes packedFile(int32_t nx, int32_t lines, const Bytes& code, const Bytes& after = {}, uint8_t a = 0, uint8_t b = 0) {
    Bytes file = makeHeader(packedHeader(nx, lines));
    file.push_back(a);                                    // first size byte
    file.push_back(b);                                    // second size byte
    file.insert(file.end(), size_t{a} * b, 0x7F);         // skipped block, made of escapes on purpose
    file.insert(file.end(), code.begin(), code.end());    // packed code
    file.insert(file.end(), after.begin(), after.end());  // whatever follows
    return file;
}

// readPackedPixels on its own, with the stream at the size bytes as the
// reading sequence leaves it.  The file is not pre-checked, so every fault
// reaches the decoder.
struct Decoded {
    ReadResult result = readOk;
    std::vector<uint16_t> pixels;
    long position = -1;  // the stream's position when the decoder returned
};

// A reader over the file's bytes, at the size bytes.
struct ReaderAtCode {
    explicit ReaderAtCode(const Bytes& file) {
        setUpMemorySource(file.data(), file.size(), &source);
        reader.source = &source;
        seekTo(&reader, kPackedStart);
    }
    ByteSource source;
    SourceReader reader;
};

Decoded decodePacked(const Bytes& file, int32_t nx, int32_t lines, PackedKernel kernel = bestPackedKernel()) {
    ReaderAtCode at(file);
    ImageRecord record{};
    if (initImageRecord(&record, nx, lines, 1, 1, 0, 0, -4) != readOk) std::abort();
    Decoded decoded;
    decoded.result = readPackedPixels(&at.reader, &record, kernel);
    decoded.position = static_cast<long>(positionOf(at.reader));
    decoded.pixels.assign(record.wordPixels, record.wordPixels + size_t(nx) * size_t(lines));
    releaseImagePixels(&record);
    return decoded;
}

const char* kernelName(PackedKernel kernel) {
    switch (kernel) {
        case PackedKernel::scalar:
            return "scalar";
        case PackedKernel::sse2:
            return "sse2";
        case PackedKernel::avx2:
            return "avx2";
    }
    return "?";
}

// The decoding tests, once for each kernel; a kernel this build or processor
// lacks is skipped.
class PackedKernelTest : public testing::TestWithParam<PackedKernel> {
  protected:
    void SetUp() override {
        if (!packedKernelAvailable(GetParam())) GTEST_SKIP() << kernelName(GetParam()) << " is not available here";
    }
    Decoded decode(const Bytes& file, int32_t nx, int32_t lines) const {
        return decodePacked(file, nx, lines, GetParam());
    }
};

std::string kernelTestName(const testing::TestParamInfo<PackedKernel>& info) { return kernelName(info.param); }

#if defined(QVT_TEST_CPUID)
// The processor's and the system's own word, asked without the compiler's
// runtime that the reader's dispatch uses: AVX2 in CPUID leaf 7, and the
// system saving the YMM registers on a switch (XCR0 bits 1 and 2), which a
// system or emulator that does not (Wine on an old kernel) would leave out.
bool processorAndSystemRunAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6u) != 6u) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

// On x86-64 SSE2 is always there, and AVX2 is chosen at run time exactly
// when the processor and the system run it: the reader decodes with it.
TEST(PackedKernelChoice, TheFastestKernelThisProcessorRuns) {
    const bool avx2 = processorAndSystemRunAvx2();
    EXPECT_TRUE(packedKernelAvailable(PackedKernel::sse2));
    EXPECT_EQ(packedKernelAvailable(PackedKernel::avx2), avx2);
    EXPECT_EQ(bestPackedKernel(), avx2 ? PackedKernel::avx2 : PackedKernel::sse2);
}
#endif

INSTANTIATE_TEST_SUITE_P(Kernels, PackedKernelTest,
                         testing::Values(PackedKernel::scalar, PackedKernel::sse2, PackedKernel::avx2), kernelTestName);

std::vector<uint16_t> wordPixelsOf(const ReadOutcome& outcome) {
    const size_t count = size_t(outcome.record.nx) * size_t(outcome.record.lineCount);
    if (outcome.record.wordPixels == nullptr) return {};
    return std::vector<uint16_t>(outcome.record.wordPixels, outcome.record.wordPixels + count);
}

std::vector<uint16_t> sequence(size_t count, uint16_t first, uint16_t step) {
    std::vector<uint16_t> values;
    for (size_t i = 0; i < count; ++i) values.push_back(static_cast<uint16_t>(first + i * step));
    return values;
}

std::vector<uint16_t> concat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Exact byte sequences that decode.  `used` is how many code bytes the image
// takes; two junk bytes follow the code, so a position past them would show.
struct SequenceCase {
    const char* what;
    int32_t nx;
    int32_t lines;
    Bytes code;
    size_t used;
    std::vector<uint16_t> pixels;
};

TEST_P(PackedKernelTest, DecodesEachConstruct) {
    const Bytes run256 = PackedCode().run(sequence(256, 1000, 3)).difference(-2).bytes;
    const SequenceCase cases[] = {
        {"signed byte differences", 2, 1, {0x05, 0xFB}, 2, {5, 0}},
        {"byte differences -1, +126, -126 wrap below 0", 3, 1, {0xFF, 0x7E, 0x82}, 3, {65535, 125, 65535}},
        {"0x81 enters nibble mode at the high nibble", 2, 1, {0x81, 0x12}, 2, {1, 3}},
        {"low nibble 8 leaves; the next byte is this pixel", 2, 1, {0x81, 0x18, 0x00}, 3, {1, 1}},
        {"nibble pairs, the last byte unused", 4, 1, {0x81, 0x12, 0x34, 0x00}, 3, {1, 3, 6, 10}},
        {"nibble extremes -8 and 7 wrap both ways", 4, 1, {0x81, 0x87, 0x79}, 3, {65528, 65535, 6, 65535}},
        {"leave into a literal", 3, 1, {0x81, 0x18, 0x80, 0x34, 0x12, 0x05}, 6, {1, 0x1234, 0x1239}},
        {"leave into nibble mode again", 3, 1, {0x81, 0x18, 0x81, 0x20}, 4, {1, 3, 3}},
        {"0x80 literal, then byte mode", 2, 1, {0x80, 0x07, 0x01, 0x05}, 4, {263, 268}},
        {"0x7F run of three; 65535 + 1 wraps to 0",
         4,
         1,
         {0x7F, 0x03, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0x01},
         9,
         {1, 2, 65535, 0}},
        {"0x7F run of one", 2, 1, {0x7F, 0x01, 0xCD, 0xAB, 0x01}, 5, {0xABCD, 0xABCE}},
        {"0x7F count 0 is a run of 256", 257, 1, run256, run256.size(),
         concat(sequence(256, 1000, 3), {1000 + 255 * 3 - 2})},
        {"run and nibbles carry across line ends",
         2,
         3,
         {0x7F, 0x03, 10, 0, 20, 0, 30, 0, 0x81, 0x12, 0x34},
         11,
         {10, 20, 30, 31, 33, 36}},
        {"a leave carries across a line end", 1, 3, {0x81, 0x18, 0x80, 0x00, 0x01, 0x03}, 6, {1, 256, 259}},
    };
    for (const SequenceCase& c : cases) {
        const Decoded decoded = decode(packedFile(c.nx, c.lines, c.code, {0xEE, 0xEE}, 2, 3), c.nx, c.lines);
        EXPECT_EQ(decoded.result, readOk) << c.what;
        EXPECT_EQ(decoded.pixels, c.pixels) << c.what;
        EXPECT_EQ(decoded.position, kPackedStart + 2 + 6 + long(c.used)) << c.what;
    }
}

// Sequences that end before the image does: code 4, the pixels decoded so
// far kept and the rest 0.
struct FaultCase {
    const char* what;
    int32_t nx;
    Bytes code;
    std::vector<uint16_t> pixels;
};

TEST_P(PackedKernelTest, DataEndingEarlyGivesInvalidDataAndKeepsDecodedPixels) {
    const FaultCase cases[] = {
        {"no code byte after the skipped block", 1, {}, {0}},
        {"fewer byte differences than pixels", 3, {0x05, 0x01}, {5, 6, 0}},
        {"literal without its high byte", 2, {0x05, 0x80, 0x07}, {5, 0}},
        {"literal without a word", 1, {0x80}, {0}},
        {"run without its count", 1, {0x7F}, {0}},
        {"run shorter than its count", 3, {0x7F, 0x03, 0x01, 0x00, 0x02, 0x00}, {1, 2, 0}},
        {"nibble escape without its byte", 1, {0x81}, {0}},
        {"leave with no byte after it", 2, {0x81, 0x18}, {1, 0}},
        {"high nibble with no byte for it", 3, {0x81, 0x12}, {1, 3, 0}},
    };
    for (const FaultCase& c : cases) {
        const Decoded decoded = decode(packedFile(c.nx, 1, c.code), c.nx, 1);
        EXPECT_EQ(decoded.result, readInvalidData) << c.what;
        EXPECT_EQ(decoded.pixels, c.pixels) << c.what;
    }
}

TEST(PackedCode, SizeBytesAndSkippedBlockMustBeThere) {
    const Bytes header = makeHeader(packedHeader(1, 1));
    struct {
        const char* what;
        Bytes after;  // the bytes after the header
        ReadResult expected;
    } cases[] = {
        {"no size byte", {}, readInvalidData},
        {"one size byte", {0x00}, readInvalidData},
        {"skipped block runs past the end", {0x02, 0x03, 1, 2, 3, 4, 5}, readInvalidData},
        {"nothing after the skipped block", {0x02, 0x03, 1, 2, 3, 4, 5, 6}, readInvalidData},
        {"one pixel after the skipped block", {0x02, 0x03, 1, 2, 3, 4, 5, 6, 0x09}, readOk},
    };
    for (const auto& c : cases) {
        Bytes file = header;
        file.insert(file.end(), c.after.begin(), c.after.end());
        const Decoded decoded = decodePacked(file, 1, 1);
        EXPECT_EQ(decoded.result, c.expected) << c.what;
        ReadOutcome outcome;
        readBytes(file, &outcome);
        EXPECT_EQ(outcome.result, c.expected) << c.what;
    }
}

TEST(PackedCode, EmptyImageStillReadsSizesSkipAndOneWindow) {
    for (const HeaderFields fields : {packedHeader(0, 4), packedHeader(5, 0)}) {
        const Bytes bare = packedFile(fields.nx, fields.ny, {}, {}, 4, 5);
        EXPECT_EQ(decodePacked(bare, fields.nx, fields.ny).result, readInvalidData);

        Bytes file = bare;
        appendTextBlock(file, kTagComment, "after nothing");
        const Decoded decoded = decodePacked(file, fields.nx, fields.ny);
        EXPECT_EQ(decoded.result, readOk);
        EXPECT_EQ(decoded.position, kPackedStart + 2 + 20);  // right after the skipped block

        ReadOutcome outcome;
        readBytes(file, &outcome);
        ASSERT_EQ(outcome.result, readOk);
        ASSERT_EQ(outcome.pairs().size(), 1u);
        EXPECT_EQ(outcome.pairs()[0].second, "after nothing");
    }
}

// The last pixel is the low nibble of the file's last byte: it needs no new
// byte, so the image is complete wherever that byte falls in a window.
TEST_P(PackedKernelTest, LastPixelInTheLowNibbleOfTheLastByteDecodes) {
    std::vector<size_t> lengths;
    for (size_t length = 2; length <= kPackedWindowBytes + 2; ++length) lengths.push_back(length);
    for (size_t length : {size_t{2} * kPackedWindowBytes, size_t{3} * kPackedWindowBytes + 1})
        lengths.push_back(length);
    for (size_t length : lengths) {
        // length - 2 differences of +1, then 0x81 and one byte with two nibbles.
        PackedCode code;
        for (size_t i = 0; i + 2 < length; ++i) code.difference(1);
        code.nibbles({2, 3}, false);
        std::vector<uint16_t> expected = sequence(length - 2, 1, 1);
        expected.push_back(static_cast<uint16_t>(length - 2 + 2));
        expected.push_back(static_cast<uint16_t>(length - 2 + 5));

        const int32_t nx = static_cast<int32_t>(length);
        const Bytes file = packedFile(nx, 1, code.bytes);
        const Decoded decoded = decode(file, nx, 1);
        ASSERT_EQ(decoded.result, readOk) << "stream of " << length << " bytes";
        ASSERT_EQ(decoded.pixels, expected) << "stream of " << length << " bytes";
        ASSERT_EQ(decoded.position, long(file.size()));
    }
    ReadOutcome outcome;
    readBytes(packedFile(2, 1, {0x81, 0x12}), &outcome);
    EXPECT_EQ(outcome.result, readOk);
    EXPECT_EQ(wordPixelsOf(outcome), (std::vector<uint16_t>{1, 3}));
}

// Each multi-byte construct placed so that it starts at every byte from a
// few before a window's end to a few after, including a literal word whose
// low byte is the window's last byte.
TEST_P(PackedKernelTest, ConstructsSplitAcrossWindowsDecode) {
    struct Construct {
        const char* what;
        Bytes code;
        std::vector<uint16_t> pixels;
    };
    const std::vector<uint16_t> words256 = sequence(256, 60000, 7);
    const Construct constructs[] = {
        {"literal", PackedCode().literal(0xBEEF).bytes, {0xBEEF}},
        {"run of three", PackedCode().run({0x1111, 0x2222, 0x3333}).bytes, {0x1111, 0x2222, 0x3333}},
        {"run of 256", PackedCode().run(words256).bytes, words256},
        {"nibbles left by a leave", PackedCode().nibbles({1, -2, 3}, true).difference(9).bytes, {1, 65535, 2, 11}},
    };
    for (const Construct& construct : constructs) {
        for (size_t padding = kPackedWindowBytes - 6; padding <= kPackedWindowBytes + 1; ++padding) {
            Bytes code(padding, 0x00);  // zero differences up to the construct
            code.insert(code.end(), construct.code.begin(), construct.code.end());
            code.push_back(0x01);  // one more pixel in byte mode
            std::vector<uint16_t> expected(padding, 0);
            expected.insert(expected.end(), construct.pixels.begin(), construct.pixels.end());
            expected.push_back(static_cast<uint16_t>(expected.back() + 1));

            const int32_t nx = static_cast<int32_t>(expected.size());
            const Decoded decoded = decode(packedFile(nx, 1, code, {0xEE}, 1, 9), nx, 1);
            ASSERT_EQ(decoded.result, readOk) << construct.what << " after " << padding;
            ASSERT_EQ(decoded.pixels, expected) << construct.what << " after " << padding;
            ASSERT_EQ(decoded.position, kPackedStart + 2 + 9 + long(code.size())) << construct.what;
        }
    }
}

TEST(PackedWindow, RefillRecordsTheOffsetAndKeepsItsStateAtTheEnd) {
    const Bytes content(kPackedWindowBytes + 100, 0x42);
    ByteSource source;
    setUpMemorySource(content.data(), content.size(), &source);
    SourceReader stream;
    stream.source = &source;
    seekTo(&stream, 10);
    PackedWindow window{};
    EXPECT_EQ(refillWindow(&stream, &window), kPackedWindowBytes);
    EXPECT_EQ(window.fileOffset, 10);
    EXPECT_EQ(window.consumed, 0);
    EXPECT_EQ(window.cursor, window.bytes);
    window.cursor += 5;
    window.consumed = 5;
    EXPECT_EQ(refillWindow(&stream, &window), 90);
    EXPECT_EQ(window.fileOffset, 10 + kPackedWindowBytes);
    EXPECT_EQ(window.held, 90);
    EXPECT_EQ(window.consumed, 0);
    window.consumed = 90;
    EXPECT_EQ(refillWindow(&stream, &window), 0);
    EXPECT_EQ(window.held, 90);
    EXPECT_EQ(window.consumed, 90);
}

// Random images: each kind stresses other codes of the encoder.
enum class ImageKind { flat, nibbleSteps, byteSteps, anyValue, mixed, aroundTheWrap };

std::vector<uint16_t> randomImage(ImageKind kind, size_t count, std::mt19937& random) {
    std::vector<uint16_t> pixels(count);
    uint16_t value = static_cast<uint16_t>(random());
    for (uint16_t& pixel : pixels) {
        switch (kind) {
            case ImageKind::flat:
                break;
            case ImageKind::nibbleSteps:
                value = static_cast<uint16_t>(value + int(random() % 15) - 7);
                break;
            case ImageKind::byteSteps:
                value = static_cast<uint16_t>(value + int(random() % 253) - 126);
                break;
            case ImageKind::anyValue:
                value = static_cast<uint16_t>(random());
                break;
            case ImageKind::mixed: {
                const unsigned pick = random() % 10;
                if (pick < 5)
                    value = static_cast<uint16_t>(value + int(random() % 17) - 8);
                else if (pick < 8)
                    value = static_cast<uint16_t>(value + int(random() % 301) - 150);
                else
                    value = static_cast<uint16_t>(random());
                break;
            }
            case ImageKind::aroundTheWrap:
                value = static_cast<uint16_t>(int(random() % 9) - 4);
                break;
        }
        pixel = value;
    }
    return pixels;
}

// After the pixel data, blocks that are found only if the decoder left the
// file on the exact byte.
void appendProbeBlocks(Bytes& file, const std::string& label) {
    appendTextBlock(file, kTagComment, label);    // comment
    appendTextBlock(file, kTagNameValue, "k=v");  // name=value pair
}

TEST(PackedRoundTrip, SamePixelsAndAttributesAsRawAndCompressed) {
    std::mt19937 random(20261221);
    const struct {
        int32_t nx;
        int32_t lines;
    } sizes[] = {{1, 1}, {2, 1}, {1, 3}, {3, 5}, {31, 17}, {257, 9}, {1024, 7}, {300, 300}};
    const ImageKind kinds[] = {ImageKind::flat,     ImageKind::nibbleSteps, ImageKind::byteSteps,
                               ImageKind::anyValue, ImageKind::mixed,       ImageKind::aroundTheWrap};
    const int levels[] = {0, 1, 6, 9};
    int variant = 0;
    for (const auto& size : sizes) {
        for (ImageKind kind : kinds) {
            ++variant;
            const std::vector<uint16_t> pixels = randomImage(kind, size_t(size.nx) * size_t(size.lines), random);
            const std::string label = "image " + std::to_string(variant);

            HeaderFields raw = packedHeader(size.nx, size.lines);
            raw.packMode = 0;
            Bytes rawFile = makeHeader(raw);
            appendWordPixels(rawFile, pixels);
            appendProbeBlocks(rawFile, label);

            Bytes packedFile = makeHeader(packedHeader(size.nx, size.lines));
            appendPackedPixels(packedFile, pixels, static_cast<uint8_t>(variant % 4),
                               static_cast<uint8_t>(variant % 7));
            appendProbeBlocks(packedFile, label);

            HeaderFields compressed = raw;
            compressed.packMode = 2;
            Bytes compressedFile = makeHeader(compressed);
            appendCompressedPixels(compressedFile, pixelBytesOf(pixels), levels[variant % 4]);
            appendProbeBlocks(compressedFile, label);

            for (const Bytes* file : {&rawFile, &packedFile, &compressedFile}) {
                const char* encoding = file == &rawFile ? "raw" : file == &packedFile ? "packed" : "compressed";
                ReadOutcome outcome;
                readBytes(*file, &outcome);
                ASSERT_EQ(outcome.result, readOk) << label << " " << encoding;
                ASSERT_EQ(wordPixelsOf(outcome), pixels) << label << " " << encoding;
                const std::vector<std::pair<std::string, std::string>> expected = {{"k", "v"}, {"_COMMENT", label}};
                ASSERT_EQ(outcome.pairs(), expected) << label << " " << encoding;
            }
        }
    }
}

// Cut inside the pixel data, at every byte: never a success.
TEST(PackedTruncation, EveryCutInsideThePixelDataFails) {
    std::mt19937 random(7);
    const int32_t nx = 97;
    const int32_t lines = 31;
    const std::vector<uint16_t> pixels = randomImage(ImageKind::mixed, size_t(nx) * lines, random);
    Bytes file = makeHeader(packedHeader(nx, lines));
    appendPackedPixels(file, pixels, 3, 2);
    ASSERT_GT(file.size(), size_t(kPackedStart) + 2 * kPackedWindowBytes);  // the cuts cross windows
    ASSERT_EQ(decodePacked(file, nx, lines).result, readOk);
    for (size_t length = kPackedStart; length < file.size(); ++length) {
        const Bytes cut(file.begin(), file.begin() + long(length));
        ASSERT_EQ(decodePacked(cut, nx, lines).result, readInvalidData) << "cut at " << length;
        ReadOutcome outcome;
        readBytes(cut, &outcome);
        ASSERT_EQ(outcome.result, readInvalidData) << "cut at " << length;
    }
}

TEST(PackedFile, FloatImageIsRefused) {
    HeaderFields fields = packedHeader(2, 1);
    fields.imageType = 0;  // float32 pixels, which the packed code cannot carry
    Bytes file = makeHeader(fields);
    appendPackedPixels(file, {1, 2});
    ReadOutcome outcome;
    readBytes(file, &outcome);
    EXPECT_EQ(outcome.result, readNotSupported);
}

TEST(PackedFile, CountTheFileCannotHoldIsRefusedBeforeAllocating) {
    resetAllocationCounts();
    ReadOutcome outcome;
    readBytes(packedFile(1 << 20, 1 << 10, {0x01, 0x02, 0x03}), &outcome);  // 2^30 pixels in 3 bytes
    EXPECT_EQ(outcome.result, readInvalidData);
    EXPECT_EQ(allocationCounts().peakBytes, 0u);
}

// ---------------------------------------------------------------------------
// The kernels against each other: runs of plain differences of every length
// around each escape, blocks cut by window ends and by the image's end, and
// the same decodings of files cut short or with a byte flipped.

// Packed code and the pixels it decodes to, built side by side, with the
// number of code bytes used once each pixel is complete.
struct ExpectedCode {
    PackedCode code;
    std::vector<uint16_t> pixels;
    std::vector<size_t> usedAfter;  // code bytes the first k + 1 pixels take
    uint16_t value = 0;
    unsigned step = 0;
    size_t wraps = 0;  // plain differences that carried past 65535 or below 0

    void push(uint16_t pixel) {
        value = pixel;
        pixels.push_back(pixel);
        usedAfter.push_back(code.bytes.size());
    }
    // The plain differences step through every value -126 .. 126.
    int nextDelta(unsigned ahead = 0) const { return int(((step + ahead) * 97u) % 253u) - 126; }
    // The value that the next nonzero plain difference carries past 65535
    // or below 0.
    uint16_t edgeWord() const {
        unsigned ahead = 0;
        while (nextDelta(ahead) == 0) ++ahead;
        return nextDelta(ahead) > 0 ? 65535 : 0;
    }
    ExpectedCode& plain(size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const int delta = nextDelta();
            ++step;
            code.difference(delta);
            if (value + delta < 0 || value + delta > 65535) ++wraps;
            push(static_cast<uint16_t>(value + delta));
        }
        return *this;
    }
    // Literal words at the wrap, so that the plain run after them crosses
    // 65535 / 0 one way or the other.
    ExpectedCode& literal() {
        const uint16_t word = edgeWord();
        code.literal(word);
        push(word);
        return *this;
    }
    ExpectedCode& run() {
        const std::vector<uint16_t> words = {0x1234, edgeWord()};
        code.raw(0x7F).raw(2);
        for (uint16_t word : words) {
            putLittle16(code.bytes, word);
            push(word);
        }
        return *this;
    }
    // Three nibbles and a leave: 0x81 and two bytes.
    ExpectedCode& nibbles() {
        const int deltas[] = {-8, 7, -7};
        code.nibbles({deltas[0], deltas[1], deltas[2]}, true);
        for (size_t k = 0; k < 3; ++k) {
            push(static_cast<uint16_t>(value + deltas[k]));
            if (k < 2) usedAfter.back() -= 1;  // the first byte holds the first two
        }
        return *this;
    }
    // 0x81, `bytes` bytes of two nibbles each, and a byte whose high nibble
    // is one more pixel and whose low nibble leaves: 2 * bytes + 1 pixels.
    // The nibbles step through every value they can hold.
    ExpectedCode& nibbleRun(size_t bytes) {
        std::vector<int> deltas;
        for (size_t k = 0; k < 2 * bytes + 1; ++k)
            deltas.push_back(k % 2 == 0 ? int((k * 5 + step) % 16) - 8 : int((k * 3 + step) % 15) - 7);
        code.nibbles(deltas, true);
        const size_t first = code.bytes.size() - (bytes + 1);  // the first byte of nibbles
        for (size_t k = 0; k < deltas.size(); ++k) {
            if (value + deltas[k] < 0 || value + deltas[k] > 65535) ++wraps;
            push(static_cast<uint16_t>(value + deltas[k]));
            usedAfter.back() = first + k / 2 + 1;
        }
        ++step;
        return *this;
    }
};

enum class EscapeKind { literal, run, nibbles };

void appendEscape(ExpectedCode& expected, EscapeKind kind) {
    switch (kind) {
        case EscapeKind::literal:
            expected.literal();
            break;
        case EscapeKind::run:
            expected.run();
            break;
        case EscapeKind::nibbles:
            expected.nibbles();
            break;
    }
}

// `count` of the expected pixels decoded with `kernel`: those pixels, code 0
// and the stream right after the code bytes they take.
testing::AssertionResult decodesAsExpected(const ExpectedCode& expected, size_t count, PackedKernel kernel) {
    Bytes after = {0x01, 0x02, 0x80, 0x01, 0x00};  // more code that the image does not reach
    after.insert(after.end(), 40, 0x03);
    const int32_t nx = static_cast<int32_t>(count);
    const Decoded decoded = decodePacked(packedFile(nx, 1, expected.code.bytes, after, 1, 3), nx, 1, kernel);
    const std::vector<uint16_t> pixels(expected.pixels.begin(), expected.pixels.begin() + long(count));
    if (decoded.result != readOk) return testing::AssertionFailure() << "result " << decoded.result;
    if (decoded.pixels != pixels) {
        size_t first = 0;
        while (decoded.pixels[first] == pixels[first]) ++first;
        return testing::AssertionFailure()
               << "pixel " << first << " is " << decoded.pixels[first] << ", not " << pixels[first];
    }
    const long position = kPackedStart + 2 + 3 + long(expected.usedAfter[count - 1]);
    if (decoded.position != position)
        return testing::AssertionFailure() << "stream at " << decoded.position << ", not " << position;
    return testing::AssertionSuccess();
}

TEST_P(PackedKernelTest, PlainRunsOfEveryLengthAroundEscapes) {
    // Lead: plain differences before the first escape, which put the runs
    // after it at every offset of a window's last blocks and across its end.
    std::vector<std::pair<size_t, std::vector<size_t>>> layouts;
    std::vector<size_t> everyLength;
    for (size_t length = 0; length <= 70; ++length) everyLength.push_back(length);
    for (size_t lead : {0, 1, 5, 16, 31}) layouts.push_back({lead, everyLength});
    const std::vector<size_t> someLengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70};
    for (size_t lead = kPackedWindowBytes - 72; lead <= kPackedWindowBytes + 1; ++lead)
        layouts.push_back({lead, someLengths});
    for (const EscapeKind kind : {EscapeKind::literal, EscapeKind::run, EscapeKind::nibbles}) {
        for (const auto& layout : layouts) {
            for (const size_t length : layout.second) {
                // lead, escape, run, escape, run, escape, run
                ExpectedCode expected;
                expected.plain(layout.first);
                size_t midSecondRun = 0;
                for (int k = 0; k < 3; ++k) {
                    appendEscape(expected, kind);
                    if (k == 1) midSecondRun = expected.pixels.size() + length / 2;
                    expected.plain(length);
                }
                const size_t all = expected.pixels.size();
                if (kind != EscapeKind::nibbles && length > 0) {
                    ASSERT_GT(expected.wraps, 0u) << "runs of " << length << " that never wrap";
                }
                for (const size_t count : {all, all - length / 3, midSecondRun}) {
                    ASSERT_TRUE(decodesAsExpected(expected, count, GetParam()))
                        << "escape " << int(kind) << ", lead " << layout.first << ", runs of " << length << ", "
                        << count << " of " << all << " pixels";
                }
            }
        }
    }
}

TEST_P(PackedKernelTest, NibbleRunsOfEveryLength) {
    // Lead: plain differences before the nibbles, which put them at every
    // offset of a window's last blocks and across its end.
    std::vector<std::pair<size_t, std::vector<size_t>>> layouts;
    std::vector<size_t> everyLength;
    for (size_t bytes = 0; bytes <= 70; ++bytes) everyLength.push_back(bytes);
    for (size_t lead : {0, 1, 7}) layouts.push_back({lead, everyLength});
    const std::vector<size_t> someLengths = {0, 1, 8, 9, 15, 16, 17, 24, 25, 31, 32, 33, 40, 41, 70};
    for (size_t lead = kPackedWindowBytes - 90; lead <= kPackedWindowBytes + 1; ++lead)
        layouts.push_back({lead, someLengths});
    for (const auto& layout : layouts) {
        for (const size_t bytes : layout.second) {
            // lead, literal, nibbles, plain, nibbles, plain
            ExpectedCode expected;
            expected.plain(layout.first).literal();
            const size_t inFirstRun = expected.pixels.size() + bytes;
            expected.nibbleRun(bytes).plain(5);
            const size_t inSecondRun = expected.pixels.size() + bytes + 1;
            expected.nibbleRun(bytes).plain(3);
            if (bytes >= 8) {
                ASSERT_GT(expected.wraps, 0u) << "nibble runs of " << bytes << " bytes that never wrap";
            }
            const size_t all = expected.pixels.size();
            for (const size_t count : {all, inFirstRun, inSecondRun}) {
                ASSERT_TRUE(decodesAsExpected(expected, count, GetParam()))
                    << "lead " << layout.first << ", nibble runs of " << bytes << " bytes, " << count << " of " << all
                    << " pixels";
            }
        }
    }
}

// The result, pixels and stream position of `kernel` and of the scalar
// kernel for one file.
testing::AssertionResult sameAsScalar(const Bytes& file, int32_t nx, int32_t lines, PackedKernel kernel) {
    const Decoded scalar = decodePacked(file, nx, lines, PackedKernel::scalar);
    const Decoded decoded = decodePacked(file, nx, lines, kernel);
    if (decoded.result != scalar.result)
        return testing::AssertionFailure() << "result " << decoded.result << ", scalar " << scalar.result;
    if (decoded.pixels != scalar.pixels) return testing::AssertionFailure() << "other pixels";
    if (decoded.position != scalar.position)
        return testing::AssertionFailure() << "stream at " << decoded.position << ", scalar at " << scalar.position;
    return testing::AssertionSuccess();
}

TEST_P(PackedKernelTest, CutAndFlippedFilesDecodeAsWithTheScalarKernel) {
    if (GetParam() == PackedKernel::scalar) GTEST_SKIP() << "the reference itself";
    // Plain runs and nibble runs of many lengths between escapes of each
    // kind, past the first window's end.
    ExpectedCode expected;
    const EscapeKind kinds[] = {EscapeKind::literal, EscapeKind::run, EscapeKind::nibbles};
    for (size_t k = 0; expected.code.bytes.size() < kPackedWindowBytes + 300; ++k) {
        appendEscape(expected, kinds[k % 3]);
        expected.plain((k * 13) % 71);
        if (k % 2 == 0) expected.nibbleRun((k * 7) % 41);
    }
    const int32_t nx = 64;
    const int32_t lines = static_cast<int32_t>(expected.pixels.size() / nx);
    Bytes file = packedFile(nx, lines, expected.code.bytes, {}, 2, 1);
    appendTextBlock(file, kTagComment, "after");
    ASSERT_EQ(decodePacked(file, nx, lines, GetParam()).result, readOk);
    for (size_t length = kPackedStart; length < file.size(); ++length) {
        const Bytes cut(file.begin(), file.begin() + long(length));
        ASSERT_TRUE(sameAsScalar(cut, nx, lines, GetParam())) << "cut at " << length;
    }
    for (size_t at = kPackedStart; at < file.size(); ++at) {
        for (const uint8_t flip : {0xFF, 0x01}) {
            Bytes flipped = file;
            flipped[at] ^= flip;
            ASSERT_TRUE(sameAsScalar(flipped, nx, lines, GetParam())) << "byte " << at << " ^ " << int(flip);
        }
    }
}

// Lines of every width take the same code as the whole image: a line ends
// inside a block, and the next one goes on from there.
TEST_P(PackedKernelTest, LinesGoOnWhereTheLastOneEnded) {
    std::mt19937 random(99);
    const std::vector<uint16_t> pixels = randomImage(ImageKind::byteSteps, 2 * kPackedWindowBytes, random);
    Bytes file = makeHeader(packedHeader(1, 1));  // readPackedLines is told the sizes, not the header
    appendPackedPixels(file, pixels, 1, 1);
    appendProbeBlocks(file, "after");
    for (const int32_t nx : {1, 7, 15, 16, 17, 31, 32, 33, 100, 1000}) {
        const int32_t lines = static_cast<int32_t>(pixels.size() / size_t(nx));
        struct Collected {
            int32_t nx;
            std::vector<uint16_t> pixels;
        } collected{nx, {}};
        ReaderAtCode at(file);
        std::vector<uint16_t> line(static_cast<size_t>(nx));
        const ReadResult result = readPackedLines(
            &at.reader, nx, lines, line.data(),
            [](void* context, int32_t, const void* words) {
                auto* c = static_cast<Collected*>(context);
                const auto* w = static_cast<const uint16_t*>(words);
                c->pixels.insert(c->pixels.end(), w, w + c->nx);
                return true;
            },
            &collected, GetParam());
        const long position = static_cast<long>(positionOf(at.reader));
        const Decoded whole = decodePacked(file, nx, lines, PackedKernel::scalar);
        EXPECT_EQ(result, readOk) << nx;
        EXPECT_EQ(collected.pixels, std::vector<uint16_t>(pixels.begin(), pixels.begin() + long(nx) * lines)) << nx;
        EXPECT_EQ(position, whole.position) << nx;
    }
}

}  // namespace

namespace {

// A source whose reads fail from some offset on, as a device's may: the
// decoder fails there, with the pixels before it kept, and never takes the
// bytes it did not get for code.
struct FailingDevice {
    const Bytes* bytes;
    uint64_t failFrom;
};

int64_t readFailingFrom(void* context, uint64_t offset, void* into, size_t bytes) {
    const FailingDevice& device = *static_cast<const FailingDevice*>(context);
    if (offset + bytes > device.failFrom) return -1;
    std::memcpy(into, device.bytes->data() + offset, bytes);
    return static_cast<int64_t>(bytes);
}

TEST(PackedCode, AReadErrorGivesInvalidData) {
    const int32_t nx = 3 * int32_t{kPackedWindowBytes};
    const Bytes file = packedFile(nx, 1, Bytes(size_t(nx), 0x01), {0x01, 0x02}, 1, 9);
    FailingDevice device{&file, kPackedStart + 2 + 9 + 2 * kPackedWindowBytes};
    ByteSource source;
    source.kind = SourceKind::callback;
    source.bytes = static_cast<int64_t>(file.size());
    source.callback.readAt = readFailingFrom;
    source.callback.context = &device;
    SourceReader reader;
    reader.source = &source;
    ASSERT_TRUE(seekTo(&reader, kPackedStart));
    ImageRecord record{};
    ASSERT_EQ(initImageRecord(&record, nx, 1, 1, 1, 0, 0, -4), readOk);
    EXPECT_EQ(readPackedPixels(&reader, &record), readInvalidData);
    EXPECT_TRUE(readFailed(reader));
    EXPECT_EQ(record.wordPixels[0], 1);       // decoded before the error
    EXPECT_EQ(record.wordPixels[nx - 1], 0);  // never reached
    releaseImagePixels(&record);
}

}  // namespace
