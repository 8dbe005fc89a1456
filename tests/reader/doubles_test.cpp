// Pixels decoded straight into doubles, as readqvk reads them: images of many
// chunks of the line pipeline (lines that do not divide a chunk, planes of
// several chunks), each encoding, every line or a choice of planes, on one
// thread and on two, against the read of the file's own pixels widened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// 1000 pixels by 97 lines per plane (194 with the plane factor of image type
// 2), 3 by 2 planes: lines of 2000 or 4000 bytes, planes of a few chunks
// each, and chunks that end inside a plane.
constexpr int32_t kNx = 1000;
constexpr int32_t kNy = 97;

struct LargeFile {
    const char* name;
    Bytes bytes;
    size_t pixelEnd;  // where the attribute blocks begin
};

void PrintTo(const LargeFile& file, std::ostream* out) { *out << file.name; }

std::vector<LargeFile> largeFiles() {
    const auto header = [](int16_t packMode, int16_t imageType) {
        HeaderFields fields = imageHeader(packMode, imageType, kNx, kNy);
        fields.nz = 3;
        fields.nf = 2;
        return fields;
    };
    std::vector<uint16_t> words(size_t(kNx) * kNy * 6);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(1000 + (i * 7919) % 41 + i / 5000);
    std::vector<float> floats(size_t(kNx) * kNy * 2 * 6);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 1013) * 0.25f - 7;
    std::vector<LargeFile> files;
    const auto add = [&files](const char* name, Bytes bytes) {
        const size_t pixelEnd = bytes.size();
        appendTextBlock(bytes, kTagTime, "10:11:12");
        files.push_back({name, bytes, pixelEnd});
    };
    Bytes raw = makeHeader(header(0, -4));
    appendWordPixels(raw, words);
    add("raw word", raw);
    Bytes rawFloat = makeHeader(header(0, 2));
    appendFloatPixels(rawFloat, floats);
    add("raw float", rawFloat);
    Bytes packed = makeHeader(header(1, -4));
    appendPackedPixels(packed, words, 2, 3);
    add("packed", packed);
    Bytes compressed = makeHeader(header(2, -4));
    appendCompressedPixels(compressed, pixelBytesOf(words), 6);
    add("zlib word", compressed);
    Bytes compressedFloat = makeHeader(header(2, 2));
    appendCompressedPixels(compressedFloat, pixelBytesOf(floats), 1);
    add("zlib float", compressedFloat);
    return files;
}

// The native read of the same bytes and options, its pixels widened.
struct Expected {
    ReadResult result;
    ReadCause cause;
    std::vector<double> pixels;  // on success
};

Expected readNatively(const Bytes& bytes, const ReadOptions& options) {
    FILE* file = temporaryFileOf(bytes);
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    Expected expected{readImageStream(file, options, &record, &list, &report), report.cause, {}};
    if (expected.result == readOk)
        expected.pixels = widenedPixels(record, size_t(record.nx) * size_t(report.bufferLines));
    releaseImagePixels(&record);
    freeAttributeList(&list);
    std::fclose(file);
    return expected;
}

void expectDoublesAsNative(const Bytes& bytes, const ReadOptions& choice) {
    const Expected expected = readNatively(bytes, choice);
    for (const bool singleThread : {false, true}) {
        SCOPED_TRACE(singleThread ? "one thread" : "two threads");
        ReadOptions options = choice;
        options.singleThread = singleThread;
        resetAllocationCounts();
        DoublesOutcome doubles;
        readBytesAsDoubles(bytes, options, &doubles);
        EXPECT_EQ(doubles.result, expected.result);
        EXPECT_EQ(doubles.cause, expected.cause);
        if (expected.result == readOk) {
            EXPECT_TRUE(doubles.pixels == expected.pixels);
        }
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
        EXPECT_EQ(allocationCounts().offThread, 0u);
    }
}

class Doubles : public testing::TestWithParam<LargeFile> {};

TEST_P(Doubles, EveryLineAndChoicesOfPlanesAreTheNativePixelsWidened) {
    const Bytes& bytes = GetParam().bytes;
    const std::vector<std::vector<uint32_t>> choices = {{}, {0}, {5}, {4, 1, 4}, {2, 3, 0, 5, 1}};
    for (const std::vector<uint32_t>& planes : choices) {
        SCOPED_TRACE("planes " + std::to_string(planes.size()));
        ReadOptions options = countingOptions();
        if (!planes.empty()) {
            options.planes = planes.data();
            options.planeCount = planes.size();
        }
        expectDoublesAsNative(bytes, options);
    }
}

TEST_P(Doubles, ACutAnywhereInThePixelsGivesTheNativeCode) {
    const LargeFile& file = GetParam();
    // Cuts across the pixel data, at chunk and line ends and between them.
    for (size_t cut = 300; cut < file.pixelEnd; cut += file.pixelEnd / 23 + 1) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expectDoublesAsNative(Bytes(file.bytes.begin(), file.bytes.begin() + cut), countingOptions());
    }
}

TEST_P(Doubles, EveryFailingAllocationGivesFiveAndLeavesNothing) {
    const Bytes& bytes = GetParam().bytes;
    ReadOptions options = countingOptions();
    resetAllocationCounts();
    DoublesOutcome whole;
    readBytesAsDoubles(bytes, options, &whole);
    ASSERT_EQ(whole.result, readOk);
    const uint64_t allocations = allocationCounts().allocations;
    for (uint64_t failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        resetAllocationCounts(failing);
        DoublesOutcome doubles;
        readBytesAsDoubles(bytes, options, &doubles);
        // The last allocations belong to the attribute pass, which keeps the
        // pixels when it fails.
        EXPECT_TRUE(doubles.result == readNoMemory || doubles.result == readOk);
        if (doubles.result == readNoMemory) {
            EXPECT_EQ(doubles.cause, causeNoMemory);
        } else {
            EXPECT_TRUE(doubles.pixels == whole.pixels);
        }
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
    }
}

TEST(DoublesWithoutMemory, ProvidePixelsMissingOrGivingNothingIsNoMemory) {
    const Bytes bytes = largeFiles().front().bytes;
    FILE* file = temporaryFileOf(bytes);
    for (const bool provided : {false, true}) {
        std::rewind(file);
        ReadOptions options = countingOptions();
        options.pixelsAsDoubles = true;
        if (provided) options.providePixels = [](void*, std::size_t) -> void* { return nullptr; };
        ImageRecord record{};
        AttributeList list{};
        ReadReport report{};
        EXPECT_EQ(readImageStream(file, options, &record, &list, &report), readNoMemory);
        EXPECT_EQ(report.cause, causeNoMemory);
        EXPECT_EQ(record.wordPixels, nullptr);
        EXPECT_EQ(list.head, nullptr);
    }
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(EachEncoding, Doubles, testing::ValuesIn(largeFiles()),
                         [](const testing::TestParamInfo<LargeFile>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

}  // namespace
