// The reads that keep less than the whole image: the header and attribute
// blocks alone, a choice of planes, and pixels decoded into memory the host
// provides.  Each is checked against the whole read of the same file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "counting_host.h"
#include "planes_files.h"
#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

struct Read {
    ReadResult result = readOk;
    ReadReport report{};
    Bytes pixels;  // the buffer's bytes, as many as bufferLines holds
    std::vector<std::pair<std::string, std::string>> pairs;
    ImageRecord record{};
    size_t peakBytes = 0;
};

Read readWith(const Bytes& bytes, const ReadOptions& options) {
    FILE* file = unnamedTemporaryFile();
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::rewind(file);
    resetAllocationCounts();
    Read read;
    AttributeList list{};
    read.result = readImageStream(file, options, &read.record, &list, &read.report);
    std::fclose(file);
    const uint8_t* pixels = read.record.isFloat ? reinterpret_cast<const uint8_t*>(read.record.floatPixels)
                                                : reinterpret_cast<const uint8_t*>(read.record.wordPixels);
    const size_t bytesOfBuffer =
        size_t(read.record.nx) * size_t(read.report.bufferLines) * (read.record.isFloat ? 4 : 2);
    if (pixels != nullptr) read.pixels.assign(pixels, pixels + bytesOfBuffer);
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
        read.pairs.emplace_back(node->name, node->value);
    read.peakBytes = allocationCounts().peakBytes;
    releaseImagePixels(&read.record);
    freeAttributeList(&list);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    return read;
}

// The record's fields that describe the file, whatever the read keeps.
void expectSameDescription(const ImageRecord& a, const ImageRecord& b) {
    EXPECT_EQ(std::make_tuple(a.isFloat, a.nx, a.ny, a.nz, a.nf, a.lineCount, a.grid, a.imageType),
              std::make_tuple(b.isFloat, b.nx, b.ny, b.nz, b.nf, b.lineCount, b.grid, b.imageType));
    EXPECT_STREQ(a.time, b.time);
    EXPECT_EQ(a.scaleX.factor, b.scaleX.factor);
    EXPECT_STREQ(a.scaleI.unit, b.scaleI.unit);
}

TEST(PartialReads, HeaderAndBlocksAloneAllocateNoPixelBuffer) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        const Read whole = readWith(file.bytes, countingOptions());
        ASSERT_EQ(whole.result, readOk);
        ReadOptions options = countingOptions();
        options.skipPixels = true;
        const Read header = readWith(file.bytes, options);
        ASSERT_EQ(header.result, readOk);
        EXPECT_EQ(header.record.floatPixels, nullptr);
        EXPECT_EQ(header.record.wordPixels, nullptr);
        EXPECT_EQ(header.report.bufferLines, 0);
        EXPECT_EQ(header.report.encoding, file.encoding);
        EXPECT_EQ(header.report.planeCount, 4);
        EXPECT_TRUE(header.report.attributesComplete);
        EXPECT_EQ(header.pairs, whole.pairs);
        expectSameDescription(header.record, whole.record);
        // Packed data go through one line; nothing else holds pixels
        // (tests/internal/memory_peak_test.cpp holds the read to one storage
        // block and the line).
        EXPECT_LT(header.peakBytes, whole.peakBytes);
    }
}

// A named file read without its pixels (a small stdio buffer, the size from
// the system) against the whole read of it and against a read without pixels
// of the same bytes through a stream of the caller's: pixel data longer than
// every stdio buffer, blocks that cross a buffer's end, a block larger than
// a buffer, a last block cut short, and bytes after the blocks too few for
// a block header.
TEST(PartialReads, NamedFileWithoutPixelsReadsTheBlocksTheWholeReadReads) {
    const std::vector<uint16_t> words = [] {
        std::vector<uint16_t> w(300 * 200);
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(i * 31 + (i % 13) * 7);
        return w;
    }();
    std::vector<float> floats(300 * 200);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 1000) * 0.25f;
    const Bytes wordBytes(reinterpret_cast<const uint8_t*>(words.data()),
                          reinterpret_cast<const uint8_t*>(words.data() + words.size()));
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases;
    for (int16_t packMode : {int16_t{0}, int16_t{1}, int16_t{2}}) {
        for (int ending = 0; ending < 3; ++ending) {
            Bytes file = makeHeader(imageHeader(packMode, -4, 300, 200));
            if (packMode == 0) appendWordPixels(file, words);
            if (packMode == 1) appendPackedPixels(file, words);
            if (packMode == 2) appendCompressedPixels(file, wordBytes, 6);
            appendTextBlock(file, kTagTime, "10:11:12");
            // Pads the blocks so far to just short of a 16 KiB boundary, so
            // that the next block's header lies across it.
            const size_t toBoundary = (16384 - (file.size() + 8) % 16384) % 16384;
            appendTextBlock(file, kTagComment, std::string(toBoundary > 4 ? toBoundary - 4 : 40, 'c'));
            appendTextBlock(file, kTagNameValue, "gain=3");
            appendTextBlock(file, kTagComment, std::string(70000, 'x'));  // larger than any buffer
            appendTextBlock(file, kTagNameValue, "exposure=10 ms");
            if (ending == 1) file.insert(file.end(), {1, 2, 3});  // fewer than a block header
            if (ending == 2) file.resize(file.size() - 3);        // the last block cut short
            cases.push_back({packMode == 0 ? "raw" : packMode == 1 ? "packed" : "zlib", std::move(file)});
        }
    }
    Bytes floatFile = makeHeader(imageHeader(0, 2, 300, 100));
    appendFloatPixels(floatFile, floats);
    appendTextBlock(floatFile, kTagNameValue, "gain=3");
    cases.push_back({"raw float", std::move(floatFile)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.file.size());
        TempFile temp(c.file);
        const auto readPath = [&](bool skipPixels) {
            resetAllocationCounts();
            ReadOptions options = countingOptions();
            options.skipPixels = skipPixels;
            Read read;
            AttributeList list{};
            read.result = readImageFile(temp.path.c_str(), options, &read.record, &list, &read.report);
            for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
                read.pairs.emplace_back(node->name, node->value);
            releaseImagePixels(&read.record);
            freeAttributeList(&list);
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
            return read;
        };
        // A stream over memory is measured by seeking: the reference.
        const auto readMemory = [&](bool skipPixels) {
            resetAllocationCounts();
            ReadOptions options = countingOptions();
            options.skipPixels = skipPixels;
            Read read;
            AttributeList list{};
            read.result = readImageMemory(c.file.data(), c.file.size(), options, &read.record, &list, &read.report);
            for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
                read.pairs.emplace_back(node->name, node->value);
            releaseImagePixels(&read.record);
            freeAttributeList(&list);
            return read;
        };
        const Read memory = readMemory(false);
        const Read memoryHeader = readMemory(true);
        ASSERT_EQ(memory.result, readOk);
        ASSERT_EQ(memoryHeader.result, readOk);
        EXPECT_EQ(memoryHeader.pairs, memory.pairs);
        const Read whole = readPath(false);
        const Read header = readPath(true);
        ReadOptions streamOptions = countingOptions();
        streamOptions.skipPixels = true;
        const Read stream = readWith(c.file, streamOptions);
        ASSERT_EQ(whole.result, readOk);
        ASSERT_EQ(header.result, readOk);
        ASSERT_EQ(stream.result, readOk);
        EXPECT_EQ(whole.pairs, memory.pairs);
        EXPECT_EQ(whole.report.attributesComplete, memory.report.attributesComplete);
        EXPECT_FALSE(whole.pairs.empty());
        EXPECT_EQ(header.pairs, whole.pairs);
        EXPECT_EQ(stream.pairs, whole.pairs);
        EXPECT_EQ(header.report.attributesComplete, whole.report.attributesComplete);
        EXPECT_EQ(stream.report.attributesComplete, whole.report.attributesComplete);
        EXPECT_EQ(header.report.encoding, whole.report.encoding);
        EXPECT_EQ(header.report.planeCount, whole.report.planeCount);
        expectSameDescription(header.record, whole.record);
        expectSameDescription(stream.record, whole.record);
    }
}

TEST(PartialReads, PlanesComeInTheOrderAskedForRepeatsAllowed) {
    const std::vector<std::vector<uint32_t>> choices = {{0, 1, 2, 3}, {3}, {2, 0, 2}, {1, 1, 1, 1, 1}, {}};
    for (const PlanesFile& file : planesFiles()) {
        const Read whole = readWith(file.bytes, countingOptions());
        const size_t planeBytes = whole.pixels.size() / 4;
        for (const auto& planes : choices) {
            SCOPED_TRACE(std::string(file.name) + ", " + std::to_string(planes.size()) + " planes");
            ReadOptions options = countingOptions();
            options.planes = planes.data();
            options.planeCount = planes.size();
            static const uint32_t kNone = 0;
            if (planes.empty()) options.planes = &kNone;
            const Read some = readWith(file.bytes, options);
            ASSERT_EQ(some.result, readOk);
            EXPECT_EQ(some.report.bufferLines, whole.record.ny * static_cast<int32_t>(planes.size()));
            Bytes expected;
            for (const uint32_t plane : planes)
                expected.insert(expected.end(), whole.pixels.begin() + plane * planeBytes,
                                whole.pixels.begin() + (plane + 1) * planeBytes);
            EXPECT_EQ(some.pixels, expected);
            EXPECT_EQ(some.pairs, whole.pairs);
            expectSameDescription(some.record, whole.record);
        }
    }
}

TEST(PartialReads, APlaneTheFileDoesNotHaveIsRefusedBeforeAllocating) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        const uint32_t planes[] = {0, 4};
        ReadOptions options = countingOptions();
        options.planes = planes;
        options.planeCount = 2;
        const Read read = readWith(file.bytes, options);
        EXPECT_EQ(read.result, readBadPlanes);
        EXPECT_EQ(read.peakBytes, 0u);
    }
}

// An image 0 pixels wide may have 1.6e9 lines: a plane asked for five times
// would count more lines than a record can, which is refused, not wrapped.
TEST(PartialReads, AChoiceOfMoreLinesThanARecordCountsIsRefused) {
    Bytes file = makeHeader(imageHeader(1, -4, 0, 0x6000c607));
    file.push_back(0);
    file.push_back(0);
    appendTextBlock(file, kTagComment, "after an image without pixels");
    const uint32_t once[] = {0};
    const uint32_t fiveTimes[] = {0, 0, 0, 0, 0};
    ReadOptions options = countingOptions();
    options.planes = once;
    options.planeCount = 1;
    EXPECT_EQ(readWith(file, options).result, readOk);
    options.planes = fiveTimes;
    options.planeCount = 5;
    EXPECT_EQ(readWith(file, options).result, readInvalidHeader);
}

// The host's memory, zero-filled, of the size asked for; the reader writes
// the pixels into it and leaves it to the host.
struct HostMemory {
    std::vector<uint8_t> bytes;
    int calls = 0;
};

void* provide(void* context, size_t bytes) {
    auto* memory = static_cast<HostMemory*>(context);
    ++memory->calls;
    memory->bytes.assign(bytes, 0);
    return memory->bytes.data();
}

TEST(PartialReads, PixelsGoStraightIntoTheHostsMemory) {
    for (const PlanesFile& file : planesFiles()) {
        const Read whole = readWith(file.bytes, countingOptions());
        const uint32_t planes[] = {2, 1};
        for (const bool somePlanes : {false, true}) {
            SCOPED_TRACE(std::string(file.name) + (somePlanes ? ", planes 2 and 1" : ", every plane"));
            HostMemory memory;
            ReadOptions options = countingOptions();
            options.providePixels = provide;
            options.provideContext = &memory;
            if (somePlanes) {
                options.planes = planes;
                options.planeCount = 2;
            }
            const Read read = readWith(file.bytes, options);
            ASSERT_EQ(read.result, readOk);
            EXPECT_EQ(memory.calls, 1);
            EXPECT_EQ(read.record.wordPixels, nullptr);  // the memory is the host's
            EXPECT_EQ(read.record.floatPixels, nullptr);
            const size_t planeBytes = whole.pixels.size() / 4;
            Bytes expected = whole.pixels;
            if (somePlanes) {
                expected.assign(whole.pixels.begin() + 2 * planeBytes, whole.pixels.begin() + 3 * planeBytes);
                expected.insert(expected.end(), whole.pixels.begin() + planeBytes,
                                whole.pixels.begin() + 2 * planeBytes);
            }
            EXPECT_EQ(memory.bytes, expected);
        }
    }
}

TEST(PartialReads, AnAttributePassCutShortIsReported) {
    Bytes file = makeHeader(imageHeader(0, -4, 1, 1));
    appendWordPixels(file, {7});
    appendTextBlock(file, kTagTime, "10:11:12");
    appendBlock(file, kTagComment, int32_t(kMaxPayloadShortfall * 4), Bytes{'x'});  // cannot be read
    const Read read = readWith(file, countingOptions());
    ASSERT_EQ(read.result, readOk);
    EXPECT_FALSE(read.report.attributesComplete);
    EXPECT_EQ(read.pairs.size(), 1u);
    const Read complete = readWith(Bytes(file.begin(), file.end() - 9), countingOptions());
    EXPECT_TRUE(complete.report.attributesComplete);
}

}  // namespace
