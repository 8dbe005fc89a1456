// Compressed pixel data: the code of every kind of stream, where the attribute
// blocks are found after it, truncation, memory, and agreement with the raw
// encoding.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "counting_host.h"
#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

HeaderFields compressedHeader(int32_t nx, int32_t lines, int16_t imageType = -4) {
    HeaderFields fields;
    fields.packMode = 2;           // compressed
    fields.imageType = imageType;  // -4: uint16 pixels, otherwise float32
    fields.nx = nx;                // pixels per line
    fields.ny = lines;             // lines
    return fields;
}

std::vector<uint16_t> wordPixelsOf(const ReadOutcome& outcome) {
    if (outcome.record.wordPixels == nullptr) return {};
    const size_t count = size_t(outcome.record.nx) * size_t(outcome.record.lineCount);
    return std::vector<uint16_t>(outcome.record.wordPixels, outcome.record.wordPixels + count);
}

// The image most cases use: 4 by 4 words.
const std::vector<uint16_t>& smallImage() {
    static const std::vector<uint16_t> pixels = [] {
        std::vector<uint16_t> values;
        for (uint16_t i = 0; i < 16; ++i) values.push_back(static_cast<uint16_t>(i * 4099 + 7));
        return values;
    }();
    return pixels;
}

Bytes lengthField(int32_t length) {
    Bytes field;
    putLittle32(field, static_cast<uint32_t>(length));
    return field;
}

// compressedLength, then the stream.
Bytes lengthPrefixed(const Bytes& stream) {
    Bytes field = lengthField(static_cast<int32_t>(stream.size()));
    field.insert(field.end(), stream.begin(), stream.end());
    return field;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes withByteFlipped(Bytes bytes, size_t index, uint8_t mask) {
    bytes[index] ^= mask;
    return bytes;
}

Bytes cutBy(const Bytes& bytes, size_t missing) { return Bytes(bytes.begin(), bytes.end() - long(missing)); }

Bytes commentBlock(const std::string& text) {
    Bytes block;
    appendTextBlock(block, kTagComment, text);
    return block;
}

// One file per case: the 4 by 4 header, then `afterHeader`.
struct StreamCase {
    const char* what;
    Bytes afterHeader;
    ReadResult expected;
    std::vector<uint16_t> pixels;       // checked on success
    std::vector<std::string> comments;  // checked on success, newest first
    ReadCause cause = causeNone;        // the cause reported beside readNoMemory
};

TEST(CompressedPixels, EachKindOfStreamGivesItsCode) {
    const std::vector<uint16_t>& image = smallImage();
    const Bytes pixelBytes = pixelBytesOf(image);
    const Bytes stream = compressStream(pixelBytes, 6);
    const int32_t length = static_cast<int32_t>(stream.size());
    const Bytes shortPixels(pixelBytes.begin(), pixelBytes.begin() + 10);
    std::vector<uint16_t> shortImage(image.begin(), image.begin() + 5);
    shortImage.resize(image.size(), 0);
    const Bytes overfull = compressStream(pixelBytes + Bytes{1, 2}, 6);
    const Bytes dictionaryStream = compressStreamWithDictionary(pixelBytes, pixelBytes);

    const StreamCase cases[] = {
        {"the pixel bytes exactly", lengthField(length) + stream + commentBlock("a"), readOk, image, {"a"}},
        {"at level 0 (stored)",
         [&] {
             Bytes b;
             appendCompressedPixels(b, pixelBytes, 0);
             return b;
         }(),
         readOk,
         image,
         {}},
        {"surplus bytes after the stream are passed over",
         lengthField(length + 7) + stream + Bytes(7, 0xEE) + commentBlock("after surplus"),
         readOk,
         image,
         {"after surplus"}},
        {"fewer bytes than the buffer leave zeros",
         [&] {
             Bytes b;
             appendCompressedPixels(b, shortPixels, 9);
             return b;
         }(),
         readOk,
         shortImage,
         {}},
        {"an empty stream leaves every pixel 0",
         lengthPrefixed(compressStream({}, 6)),
         readOk,
         std::vector<uint16_t>(16, 0),
         {}},
        {"length past the end, stream complete", lengthField(INT32_MAX) + stream, readOk, image, {}},
        {"wrong Adler-32",
         lengthField(length) + withByteFlipped(stream, stream.size() - 1, 0x01),
         readInvalidData,
         {},
         {}},
        {"reserved deflate block type",
         lengthField(length) + withByteFlipped(stream, 2, 0x06),
         readInvalidData,
         {},
         {}},
        {"bad zlib header check", lengthField(length) + withByteFlipped(stream, 1, 0x01), readInvalidData, {}, {}},
        {"stream asks for a preset dictionary", lengthPrefixed(dictionaryStream), readInvalidData, {}, {}},
        {"length stops the stream early, blocks after it",
         lengthField(length - 6) + cutBy(stream, 6) + commentBlock("x"),
         readNoMemory,
         {},
         {},
         causeTruncatedData},
        {"file ends inside the stream",
         lengthField(length) + cutBy(stream, 3),
         readNoMemory,
         {},
         {},
         causeTruncatedData},
        {"length past the end, stream cut",
         lengthField(INT32_MAX) + cutBy(stream, 1),
         readNoMemory,
         {},
         {},
         causeTruncatedData},
        {"stream fills more than the buffer", lengthPrefixed(overfull), readNoMemory, {}, {}, causeTooMuchData},
        {"length 0", lengthField(0) + stream, readNoMemory, {}, {}, causeTruncatedData},
        {"negative length", lengthField(-5) + stream, readNoMemory, {}, {}, causeTruncatedData},
        {"no length field", {}, readNoMemory, {}, {}, causeTruncatedData},
        {"half a length field", {0x10, 0x00}, readNoMemory, {}, {}, causeTruncatedData},
    };
    for (const StreamCase& c : cases) {
        ReadOutcome outcome;
        readBytes(makeHeader(compressedHeader(4, 4)) + c.afterHeader, &outcome);
        EXPECT_EQ(outcome.result, c.expected) << c.what;
        EXPECT_EQ(outcome.cause, c.cause) << c.what;
        if (c.expected != readOk) continue;
        EXPECT_EQ(wordPixelsOf(outcome), c.pixels) << c.what;
        std::vector<std::string> comments;
        for (const auto& pair : outcome.pairs()) comments.push_back(pair.second);
        EXPECT_EQ(comments, c.comments) << c.what;
    }
}

TEST(CompressedPixels, EmptyImageTakesOnlyAnEmptyStream) {
    const Bytes header = makeHeader(compressedHeader(0, 3));
    ReadOutcome empty;
    readBytes(header + lengthPrefixed(compressStream({}, 6)) + commentBlock("empty"), &empty);
    EXPECT_EQ(empty.result, readOk);
    ASSERT_EQ(empty.pairs().size(), 1u);
    EXPECT_EQ(empty.pairs()[0].second, "empty");

    const Bytes oneByte = compressStream({0x01}, 6);
    ReadOutcome overfull;
    readBytes(header + lengthPrefixed(oneByte), &overfull);
    EXPECT_EQ(overfull.result, readNoMemory);
}

TEST(CompressedPixels, FloatImagesMatchTheRawEncoding) {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> values(-1e6f, 1e6f);
    std::vector<float> pixels(37 * 11);
    for (float& pixel : pixels) pixel = values(random);
    pixels[3] = 0.0f;
    pixels[4] = -0.0f;
    pixels[5] = 1e-40f;  // subnormal

    HeaderFields rawFields = compressedHeader(37, 11, -3);
    rawFields.packMode = 0;
    Bytes rawFile = makeHeader(rawFields);
    appendFloatPixels(rawFile, pixels);
    ReadOutcome raw;
    readBytes(rawFile, &raw);
    ASSERT_EQ(raw.result, readOk);

    for (int level : {0, 1, 9}) {
        Bytes file = makeHeader(compressedHeader(37, 11, -3));
        appendCompressedPixels(file, pixelBytesOf(pixels), level);
        ReadOutcome compressed;
        readBytes(file, &compressed);
        ASSERT_EQ(compressed.result, readOk) << "level " << level;
        EXPECT_EQ(std::memcmp(compressed.record.floatPixels, raw.record.floatPixels, pixels.size() * 4), 0);
        EXPECT_EQ(std::memcmp(compressed.record.floatPixels, pixels.data(), pixels.size() * 4), 0);
    }
}

// Cut inside the pixel data, at every byte: never a success.  The raw
// encoding of the same image is cut the same way.
TEST(CompressedTruncation, EveryCutInsideThePixelDataFails) {
    std::mt19937 random(3);
    std::vector<uint16_t> pixels(40 * 25);
    for (uint16_t& pixel : pixels) pixel = static_cast<uint16_t>(random() % 5000);

    Bytes compressed = makeHeader(compressedHeader(40, 25));
    appendCompressedPixels(compressed, pixelBytesOf(pixels), 6);
    HeaderFields rawFields = compressedHeader(40, 25);
    rawFields.packMode = 0;
    Bytes raw = makeHeader(rawFields);
    appendWordPixels(raw, pixels);

    // A zlib stream of n bytes inflates to at most 1032 n: one cut so short
    // that it cannot fill the image is refused with 4 before the buffer is
    // allocated; every other cut runs out of input with 5.
    const size_t pixelBytes = pixels.size() * 2;
    const auto compressedCode = [&](size_t length) {
        const size_t streamBytes = length > 260 ? length - 260 : 0;
        return streamBytes > 0 && pixelBytes > kMaxDeflateExpansion * streamBytes ? readInvalidData : readNoMemory;
    };
    const auto rawCode = [](size_t) { return readInvalidData; };
    const struct {
        const Bytes* file;
        std::function<ReadResult(size_t)> code;
    } encodings[] = {{&compressed, compressedCode}, {&raw, rawCode}};
    for (const auto& encoding : encodings) {
        for (size_t length = 256; length < encoding.file->size(); ++length) {
            ReadOutcome outcome;
            readBytes(cutBy(*encoding.file, encoding.file->size() - length), &outcome);
            ASSERT_EQ(outcome.result, encoding.code(length)) << "cut at " << length;
        }
        ReadOutcome whole;
        readBytes(*encoding.file, &whole);
        EXPECT_EQ(whole.result, readOk);
    }
}

// The compressed bytes come only from the file: a length far past its end
// claims no more memory than the file holds.
TEST(CompressedMemory, LengthPastTheEndClaimsOnlyWhatTheFileHas) {
    const Bytes stream = compressStream(pixelBytesOf(smallImage()), 6);
    resetAllocationCounts();
    ReadOutcome outcome;
    readBytes(makeHeader(compressedHeader(4, 4)) + lengthField(INT32_MAX) + stream, &outcome);
    EXPECT_EQ(outcome.result, readOk);
    EXPECT_LT(allocationCounts().peakBytes, size_t{64} * 1024);  // pixels, input, and zlib's state
}

// Every allocation of a compressed read made to fail in turn: the pixel
// buffer, the compressed input and zlib's own state and window all report no
// memory, and nothing stays allocated.  A cut stream is 5 whichever fails.
TEST(CompressedMemory, EachFailingAllocationGivesNoMemoryAndLeaksNothing) {
    std::vector<uint16_t> pixels(300 * 20);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * i);
    Bytes whole = makeHeader(compressedHeader(300, 20));
    appendCompressedPixels(whole, pixelBytesOf(pixels), 6);
    const Bytes cut = cutBy(whole, 100);

    const struct {
        const char* what;
        const Bytes* file;
        ReadResult withoutFailure;
    } files[] = {{"whole stream", &whole, readOk}, {"cut stream", &cut, readNoMemory}};
    for (const auto& f : files) {
        resetAllocationCounts();
        {
            ReadOutcome clean;
            readBytes(*f.file, &clean);
            ASSERT_EQ(clean.result, f.withoutFailure) << f.what;
        }
        const uint64_t allocations = allocationCounts().allocations;
        EXPECT_GE(allocations, 3u) << f.what;  // pixel buffer, compressed input, inflater
        EXPECT_EQ(allocationCounts().liveBytes, 0u) << f.what;

        for (uint64_t failAt = 1; failAt <= allocations + 1; ++failAt) {
            resetAllocationCounts(failAt);
            {
                ReadOutcome outcome;
                readBytes(*f.file, &outcome);
                EXPECT_EQ(outcome.result, failAt <= allocations ? readNoMemory : f.withoutFailure)
                    << f.what << ", failing allocation " << failAt;
                if (failAt <= allocations) {
                    EXPECT_EQ(outcome.cause, causeNoMemory) << f.what << ", failing allocation " << failAt;
                }
                EXPECT_EQ(allocationCounts().refused, failAt <= allocations ? 1u : 0u) << f.what;
            }
            EXPECT_EQ(allocationCounts().liveBytes, 0u) << f.what << ", failing allocation " << failAt;
        }
    }
    resetAllocationCounts();  // no failure armed for the tests that follow
}

// The writer's stream made a piece at a time (the benchmarks' large images)
// is the stream of all its pieces: the reader gives back every pixel, across
// pieces that end inside a line, an empty piece included.
TEST(CompressedPixels, AStreamMadeInPiecesReadsAsItsPixels) {
    std::vector<uint16_t> pixels(13 * 11);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 7919 + (i % 5) * 3);
    const Bytes bytes = pixelBytesOf(pixels);
    Bytes stream;
    PieceCompressor compressor(6);
    size_t from = 0;
    for (size_t at : {size_t{0}, size_t{0}, size_t{5}, size_t{100}, bytes.size()}) {
        compressor.add(Bytes(bytes.begin() + long(from), bytes.begin() + long(at)), stream);
        from = at;
    }
    compressor.finish(stream);
    ReadOutcome outcome;
    readBytes(makeHeader(compressedHeader(13, 11)) + lengthPrefixed(stream), &outcome);
    ASSERT_EQ(outcome.result, readOk);
    EXPECT_EQ(wordPixelsOf(outcome), pixels);
}

}  // namespace

// A stream whose image would take far more memory than streams of real
// images fill is inflated to nowhere before the pixel buffer is asked for:
// one refused then gives the code and cause of the streamed read (which
// inflates line by line, and makes no such check) without any request of
// the buffer's size; a good one reads as any other.
bool keepGoingFiveTimes(void* context) { return ++*static_cast<int*>(context) <= 5; }

TEST(CompressedMemory, AStreamFarSmallerThanItsImageIsRefusedBeforeItsBuffer) {
    constexpr int32_t kWidth = 2048;
    constexpr int32_t kLines = 1024;
    constexpr size_t kImageBytes = size_t{kWidth} * kLines * 2;
    // Zeros with a byte of something every KiB: about 170 times smaller
    // deflated, between what real images and what deflate itself can reach.
    std::vector<uint16_t> sparse(kImageBytes / 2, 0);
    for (size_t i = 0; i < sparse.size(); i += 512) sparse[i] = static_cast<uint16_t>(i * 37 % 251 + 1);
    const Bytes pixels = pixelBytesOf(sparse);
    const Bytes full = compressStream(pixels, 9);
    const Bytes header = makeHeader(compressedHeader(kWidth, kLines));
    int calls = 0;

    const struct {
        const char* what;
        Bytes afterHeader;
        ReadResult expected;
        ReadCause cause;
        bool (*keepGoing)(void*);
    } cases[] = {
        {"a wrong Adler-32 after the whole image", lengthPrefixed(withByteFlipped(full, full.size() - 1, 0x01)),
         readInvalidData, causeNone, nullptr},
        {"a line more than the image", lengthPrefixed(compressStream(pixels + Bytes(kWidth * 2, 0), 9)), readNoMemory,
         causeTooMuchData, nullptr},
        {"cut in the middle", lengthPrefixed(Bytes(full.begin(), full.begin() + long(full.size() / 2))), readNoMemory,
         causeTruncatedData, nullptr},
        {"a preset dictionary", lengthPrefixed(compressStreamWithDictionary(pixels, {1, 2, 3})), readInvalidData,
         causeNone, nullptr},
        {"stopped by the host", lengthPrefixed(full), readStopped, causeNone, keepGoingFiveTimes},
        {"the image, good", lengthPrefixed(full), readOk, causeNone, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = header + c.afterHeader;
        ASSERT_GT(kImageBytes, kMaxUncheckedPixelMemoryPerStreamByte * (c.afterHeader.size() - 4));
        ReadOptions options = countingOptions();
        calls = 0;
        options.keepGoing = c.keepGoing;
        options.keepGoingContext = &calls;
        resetAllocationCounts();
        ReadOutcome outcome;
        ReadReport report{};
        FILE* stream = temporaryFileOf(file);
        outcome.result = readImageStream(stream, options, &outcome.record, &outcome.list, &report);
        std::fclose(stream);
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_EQ(report.cause, c.cause);
        if (c.expected == readOk) {
            EXPECT_EQ(wordPixelsOf(outcome), sparse);
            continue;
        }
        EXPECT_LT(allocationCounts().largestRequest, kImageBytes);
        EXPECT_EQ(outcome.record.wordPixels, nullptr);

        ImageRecord record{};
        AttributeList list{};
        ReadReport streamed{};
        calls = 0;
        const PlaneSink sink{nullptr, [](void*, uint32_t, const void*) { return true; }, nullptr};
        EXPECT_EQ(streamImageMemory(file.data(), file.size(), options, sink, &record, &list, &streamed), c.expected);
        EXPECT_EQ(streamed.cause, c.cause);
        freeAttributeList(&list);
    }
}
