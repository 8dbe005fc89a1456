// Every cut and every flipped byte of a valid file of each encoding: the read
// ends with a clean code and releases everything; a cut inside the pixel data
// never succeeds; a cut inside the attribute blocks keeps the pixels and the
// pairs of the blocks before it.  Read as doubles, on one thread or two,
// every one of them gives the same code and the same pixels; so do the read
// from memory, the streamed read and the reads of a choice of planes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "counting_host.h"
#include "read_helpers.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kComparedPixelBytes = 1 << 20;

struct Snapshot {
    ReadResult result = readOk;
    Bytes pixels;  // the pixel buffer's bytes, on success
    Pairs pairs;
};

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// The same bytes read as doubles, on one thread and on two, give the same
// code and cause as the read of the file's own pixels, and on success the
// same pixels widened.
struct NativeRead {
    ReadResult result;
    ReadCause cause;
    size_t pixelCount;  // on success
    std::vector<double> widened;
};

void expectTheSameAsDoubles(const Bytes& bytes, const NativeRead& outcome) {
    for (const bool singleThread : {false, true}) {
        SCOPED_TRACE(singleThread ? "doubles, one thread" : "doubles, two threads");
        resetAllocationCounts();
        ReadOptions options = countingOptions();
        options.singleThread = singleThread;
        options.memoryLimit = uint64_t{1} << 30;  // a net: the sweeps' files are small
        DoublesOutcome doubles;
        readBytesAsDoubles(bytes, options, &doubles);
        EXPECT_EQ(doubles.result, outcome.result);
        EXPECT_EQ(doubles.cause, outcome.cause);
        if (outcome.result == readOk) {
            EXPECT_EQ(doubles.pixels.size(), outcome.pixelCount > 0 ? outcome.pixelCount : 1);
            // Bit for bit: a flipped float may be a NaN.
            if (outcome.pixelCount > 0 && doubles.pixels.size() == outcome.widened.size()) {
                EXPECT_EQ(std::memcmp(doubles.pixels.data(), outcome.widened.data(), doubles.pixels.size() * 8), 0);
            }
        }
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
        EXPECT_EQ(allocationCounts().offThread, 0u);
    }
}

// The planes a streamed read hands on, one after the other.
struct StreamedPlanes {
    size_t planeBytes = 0;
    Bytes pixels;
    std::vector<uint32_t> planes;
    bool begun = false;
};

bool beginStream(void* context, const ImageRecord& record, const AttributeList&, const ReadReport&) {
    auto* streamed = static_cast<StreamedPlanes*>(context);
    streamed->planeBytes = size_t(record.nx) * size_t(record.ny) * (record.isFloat ? 4 : 2);
    streamed->begun = true;
    return true;
}

bool takeStreamedPlane(void* context, uint32_t plane, const void* pixels) {
    auto* streamed = static_cast<StreamedPlanes*>(context);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    if (streamed->pixels.size() + streamed->planeBytes <= kComparedPixelBytes)
        streamed->pixels.insert(streamed->pixels.end(), bytes, bytes + streamed->planeBytes);
    streamed->planes.push_back(plane);
    return true;
}

// The same bytes read from memory, and streamed from memory, give the same
// code and cause as the read of the file, and on success the same pixels.
void expectTheSameFromMemoryAndStreamed(const Bytes& bytes, const NativeRead& outcome, const Bytes& pixels) {
    {
        SCOPED_TRACE("from memory");
        resetAllocationCounts();
        ReadOutcome fromMemory;
        ReadReport report{};
        fromMemory.result = readImageMemory(bytes.data(), bytes.size(), countingOptions(), &fromMemory.record,
                                            &fromMemory.list, &report);
        EXPECT_EQ(fromMemory.result, outcome.result);
        EXPECT_EQ(report.cause, outcome.cause);
        if (outcome.result == readOk && !pixels.empty()) {
            const auto* start = fromMemory.record.isFloat
                                    ? reinterpret_cast<const uint8_t*>(fromMemory.record.floatPixels)
                                    : reinterpret_cast<const uint8_t*>(fromMemory.record.wordPixels);
            EXPECT_EQ(std::memcmp(start, pixels.data(), pixels.size()), 0);
        }
    }
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    SCOPED_TRACE("streamed");
    resetAllocationCounts();
    {
        StreamedPlanes streamed;
        ReadOutcome stream;
        ReadReport report{};
        const PlaneSink sink{beginStream, takeStreamedPlane, &streamed};
        stream.result = streamImageMemory(bytes.data(), bytes.size(), countingOptions(), sink, &stream.record,
                                          &stream.list, &report);
        EXPECT_EQ(stream.result, outcome.result);
        EXPECT_EQ(report.cause, outcome.cause);
        if (outcome.result == readOk) {
            EXPECT_TRUE(streamed.begun);
            if (!pixels.empty()) {
                EXPECT_EQ(streamed.pixels, pixels);
            }
            for (size_t k = 0; k < streamed.planes.size(); ++k) EXPECT_EQ(streamed.planes[k], k);
        }
    }
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    EXPECT_EQ(allocationCounts().offThread, 0u);
}

// The most planes of a damaged header whose choices are read: a flipped
// size may declare millions.
constexpr int64_t kMostPlanesCompared = 16;

// A choice of planes gives the code and cause of the whole read, and on
// success the whole read's planes in the order asked: every plane in file
// order (read as the whole image is), the same with repeats after it, and
// every plane backwards (line by line, as any other choice; the same as the
// first for one plane).
void expectTheSameWithPlanes(const Bytes& bytes, const NativeRead& outcome, const Bytes& pixels) {
    int64_t planeCount = 0;
    {
        ReadOutcome header;
        ReadOptions options = countingOptions();
        options.skipPixels = true;
        ReadReport report{};
        readImageMemory(bytes.data(), bytes.size(), options, &header.record, &header.list, &report);
        planeCount = report.planeCount;
    }
    if (planeCount <= 0 || planeCount > kMostPlanesCompared) return;
    std::vector<uint32_t> inOrder;
    for (int64_t k = 0; k < planeCount; ++k) inOrder.push_back(static_cast<uint32_t>(k));
    std::vector<uint32_t> withRepeats = inOrder;
    withRepeats.push_back(inOrder.back());
    withRepeats.push_back(0);
    const std::vector<uint32_t> backwards(inOrder.rbegin(), inOrder.rend());
    const std::pair<const char*, const std::vector<uint32_t>*> choices[] = {
        {"every plane", &inOrder}, {"every plane, then repeats", &withRepeats}, {"every plane backwards", &backwards}};
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.first);
        const std::vector<uint32_t>& planes = *choice.second;
        resetAllocationCounts();
        {
            ReadOutcome some;
            ReadOptions options = countingOptions();
            options.planes = planes.data();
            options.planeCount = planes.size();
            options.memoryLimit = uint64_t{1} << 30;  // a net, as for the doubles
            ReadReport report{};
            some.result = readImageMemory(bytes.data(), bytes.size(), options, &some.record, &some.list, &report);
            EXPECT_EQ(some.result, outcome.result);
            EXPECT_EQ(report.cause, outcome.cause);
            if (outcome.result == readOk && some.result == readOk && !pixels.empty()) {
                const size_t planeBytes = pixels.size() / static_cast<size_t>(planeCount);
                Bytes expected;
                for (const uint32_t plane : planes)
                    expected.insert(expected.end(), pixels.begin() + plane * planeBytes,
                                    pixels.begin() + (plane + 1) * planeBytes);
                const auto* start = some.record.isFloat ? reinterpret_cast<const uint8_t*>(some.record.floatPixels)
                                                        : reinterpret_cast<const uint8_t*>(some.record.wordPixels);
                ASSERT_NE(start, nullptr);
                EXPECT_EQ(Bytes(start, start + expected.size()), expected);
            }
        }
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
        EXPECT_EQ(allocationCounts().offThread, 0u);
    }
}

// Reads `bytes`, checks what every read must give whatever the input, and
// keeps what the sweeps compare.
Snapshot readChecked(const Bytes& bytes) {
    Snapshot snapshot;
    NativeRead native{};
    resetAllocationCounts();
    {
        ReadOutcome outcome;
        readBytes(bytes, &outcome);
        native = {outcome.result, outcome.cause, 0, {}};
        snapshot.result = outcome.result;
        EXPECT_TRUE(outcome.result == readOk || outcome.result == readInvalidHeader ||
                    outcome.result == readNotSupported || outcome.result == readInvalidData ||
                    outcome.result == readNoMemory)
            << "code " << outcome.result;
        const ImageRecord& record = outcome.record;
        if (outcome.result == readOk) {
            const bool isFloat = record.isFloat == 1;
            EXPECT_TRUE(isFloat ? record.floatPixels != nullptr && record.wordPixels == nullptr
                                : record.wordPixels != nullptr && record.floatPixels == nullptr);
            EXPECT_TRUE(terminated(record.date, sizeof record.date) && terminated(record.time, sizeof record.time));
            for (const AxisScale* scale : {&record.scaleX, &record.scaleY, &record.scaleI})
                EXPECT_TRUE(terminated(scale->label, sizeof scale->label) &&
                            terminated(scale->unit, sizeof scale->unit));
            const size_t bytesPerPixel = isFloat ? 4 : 2;
            const auto* start = isFloat ? reinterpret_cast<const uint8_t*>(record.floatPixels)
                                        : reinterpret_cast<const uint8_t*>(record.wordPixels);
            // A damaged header may declare a huge image that a short stream
            // leaves all zeros; only the pixels of the intact header are compared.
            const size_t pixelBytes = size_t(record.nx) * size_t(record.lineCount) * bytesPerPixel;
            if (pixelBytes <= kComparedPixelBytes) snapshot.pixels.assign(start, start + pixelBytes);
            snapshot.pairs = outcome.pairs();
            native.pixelCount = size_t(record.nx) * size_t(record.lineCount);
            native.widened = widenedPixels(record, native.pixelCount);
        } else {
            EXPECT_EQ(outcome.list.head, nullptr);  // no attribute pass after a failure
        }
    }
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    EXPECT_EQ(allocationCounts().allocations, allocationCounts().releases);
    EXPECT_EQ(allocationCounts().offThread, 0u);
    expectTheSameAsDoubles(bytes, native);
    expectTheSameFromMemoryAndStreamed(bytes, native, snapshot.pixels);
    expectTheSameWithPlanes(bytes, native, snapshot.pixels);
    return snapshot;
}

class Sweep : public testing::TestWithParam<RobustnessFile> {};

TEST_P(Sweep, EveryCutEndsCleanlyAndKeepsWhatCameBeforeIt) {
    const RobustnessFile& file = GetParam();
    const Snapshot whole = readChecked(file.bytes);
    ASSERT_EQ(whole.result, readOk);
    ASSERT_EQ(whole.pairs.size(), 7u);

    size_t block = 0;      // the block the cut falls in or after
    size_t pairsKept = 0;  // pairs of the blocks wholly before the cut
    for (size_t cut = 0; cut < file.bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        while (block < file.blockEnds.size() && file.blockEnds[block] <= cut)
            pairsKept += file.blockMakesPair[block++] ? 1 : 0;
        const Snapshot part = readChecked(Bytes(file.bytes.begin(), file.bytes.begin() + cut));
        if (cut < file.pixelStart) {
            EXPECT_EQ(part.result, readInvalidHeader);
        } else if (cut < file.pixelEnd) {
            EXPECT_EQ(part.result, file.cutCodeAt(cut));
        } else {
            ASSERT_EQ(part.result, readOk);
            EXPECT_EQ(part.pixels, whole.pixels);
            // The pairs of whole blocks are the last ones of the list; a block
            // cut inside its payload may add one more, padded.
            ASSERT_GE(part.pairs.size(), pairsKept);
            EXPECT_LE(part.pairs.size(), pairsKept + 1);
            EXPECT_TRUE(std::equal(part.pairs.end() - pairsKept, part.pairs.end(), whole.pairs.end() - pairsKept));
        }
        if (testing::Test::HasFailure()) return;  // one broken cut says enough
    }
}

TEST_P(Sweep, EveryFlippedByteAndASampleOfBitsEndCleanly) {
    const RobustnessFile& file = GetParam();
    const Snapshot whole = readChecked(file.bytes);
    ASSERT_EQ(whole.result, readOk);
    for (size_t at = 0; at < file.bytes.size(); ++at) {
        // Every byte inverted, and one bit of each byte, the bit moving along.
        for (const uint8_t mask : {uint8_t{0xFF}, static_cast<uint8_t>(1u << (at * 5 % 8))}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(mask));
            Bytes changed = file.bytes;
            changed[at] ^= mask;
            const Snapshot read = readChecked(changed);
            if (at >= file.pixelEnd) {
                // Damaged blocks are read as whatever they now say; the pixels
                // are not touched.
                ASSERT_EQ(read.result, readOk);
                EXPECT_EQ(read.pixels, whole.pixels);
            } else if (at >= file.pixelStart && file.name.rfind("Raw", 0) == 0) {
                EXPECT_EQ(read.result, readOk);  // a raw pixel is any value
            }
            if (testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachEncoding, Sweep, testing::ValuesIn(robustnessFiles()),
                         [](const testing::TestParamInfo<RobustnessFile>& info) { return info.param.name; });

// Files of several planes, whose choices of planes read through both paths.
std::vector<RobustnessFile> severalPlaneFiles() {
    auto fields = [](int16_t packMode, int16_t imageType, int32_t nx, int32_t ny) {
        HeaderFields header;
        header.packMode = packMode;
        header.imageType = imageType;
        header.nx = nx;
        header.ny = ny;
        header.nz = 3;
        header.nf = 2;
        return header;
    };
    std::vector<RobustnessFile> files;
    files.push_back(robustnessFile("RawWordPlanes", fields(0, -4, 4, 3), 4 * 3 * 6,
                                   pixelBytesOf(robustnessWords(4 * 3 * 6)), readInvalidData));
    Bytes packed;
    appendPackedPixels(packed, robustnessWords(9 * 4 * 6), 2, 1);
    files.push_back(robustnessFile("PackedPlanes", fields(1, -4, 9, 4), 9 * 4 * 6, packed, readInvalidData));
    // Image type 2 doubles the lines: 5 pixels by 4 lines a plane.
    Bytes compressed;
    appendCompressedPixels(compressed, pixelBytesOf(robustnessFloats(5 * 4 * 6)), 6);
    files.push_back(robustnessFile("CompressedFloatPlanes", fields(2, 2, 5, 2), 5 * 4 * 6, compressed, readNoMemory));
    return files;
}

INSTANTIATE_TEST_SUITE_P(SeveralPlanes, Sweep, testing::ValuesIn(severalPlaneFiles()),
                         [](const testing::TestParamInfo<RobustnessFile>& info) { return info.param.name; });

}  // namespace
