// Streamed reads and reads from memory, each checked against the whole read
// of the same file: the planes and their order, a host that stops the read
// (through the sink or through keepGoing), and the memory a stream holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "planes_files.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// Runs streamed, file and in-memory reads of small multi-plane files and compares their results,
// planes and leftover allocations. A Streamed is the context shared by both sink callbacks: the
// test sets its stop fields first, `stream` passes it to the read, `begin` works out the plane
// size, and `takePlane` uses that size to copy each plane out. The begin callback therefore has to
// run before the first plane. The copies are then held against `planeOf`, which cuts the same
// plane out of a whole read. Stops that come from outside the sink use a Budget that `keepGoing`
// counts down.
struct Streamed {
    ReadResult result = readOk;
    ReadReport report{};
    std::vector<uint32_t> planes;
    std::vector<Bytes> pixels;  // one per plane handed on
    std::string timeAtBegin;    // the record's time when begin was called
    size_t pairsAtBegin = 0;
    // Stays 0 until `begin` sets it; `takePlane` copies this many bytes from the pointer it is
    // given.
    size_t planeBytes = 0;
    // The default is a count no read here reaches, so a fresh Streamed takes every plane.
    size_t stopAfter = SIZE_MAX;  // planes to take before takePlane says stop
    bool stopAtBegin = false;
    size_t peakBytes = 0;
};

// Adds to `pairsAtBegin` rather than setting it, so each read needs a fresh Streamed. The pairs
// are counted here to show that the attribute list is complete before the first plane arrives.
bool begin(void* context, const ImageRecord& record, const AttributeList& list, const ReadReport&) {
    auto* streamed = static_cast<Streamed*>(context);
    streamed->timeAtBegin = record.time;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next) ++streamed->pairsAtBegin;
    // The factors are widened before multiplying, so the product is not formed in 32-bit int on a
    // 64-bit host. A plane of 128 by 128 words gives 128 * 128 * 2 = 32768 bytes.
    streamed->planeBytes = size_t(record.nx) * size_t(record.ny) * (record.isFloat ? 4 : 2);
    return !streamed->stopAtBegin;
}

bool takePlane(void* context, uint32_t plane, const void* pixels) {
    auto* streamed = static_cast<Streamed*>(context);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    streamed->planes.push_back(plane);
    streamed->pixels.emplace_back(bytes, bytes + streamed->planeBytes);
    // The plane just stored is already counted: with `stopAfter` 1 the first call compares 1 < 1
    // and says stop, so exactly one plane is kept.
    return streamed->planes.size() < streamed->stopAfter;
}

// Runs one streamed read from memory and checks what must hold however it ends, so the stopped and
// refused reads go through the same checks as the complete ones. The caller sets the stop fields
// before the call and reads the results after it.
void stream(const Bytes& bytes, const ReadOptions& options, Streamed* streamed) {
    resetAllocationCounts();
    ImageRecord record{};
    AttributeList list{};
    const PlaneSink sink{begin, takePlane, streamed};
    streamed->result = streamImageMemory(bytes.data(), bytes.size(), options, sink, &record, &list, &streamed->report);
    // The pixels go to the sink alone, so the record must come back without a buffer of either
    // type, also after a stop or a refusal.
    EXPECT_EQ(record.floatPixels, nullptr);
    EXPECT_EQ(record.wordPixels, nullptr);
    freeAttributeList(&list);
    streamed->peakBytes = allocationCounts().peakBytes;
    // Has to follow the freeing of the list, whose nodes would otherwise still count as live.
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
}

// The whole read's plane `plane`.
Bytes planeOf(const ReadOutcome& whole, uint32_t plane) {
    const ImageRecord& record = whole.record;
    const size_t planeBytes = size_t(record.nx) * size_t(record.ny) * (record.isFloat ? 4 : 2);
    const auto* start = record.isFloat ? reinterpret_cast<const uint8_t*>(record.floatPixels)
                                       : reinterpret_cast<const uint8_t*>(record.wordPixels);
    // Plane k fills bytes k * planeBytes up to (k + 1) * planeBytes. This holds for a read without
    // a choice of planes, where a plane's number is also its place in the buffer.
    return Bytes(start + plane * planeBytes, start + (plane + 1) * planeBytes);
}

TEST(StreamedReads, EachPlaneKeptComesOnceInFileOrderAfterTheBlocks) {
    // The empty choice leaves the options without planes, which asks for all four. The others
    // cover file order, reversed order, repeats and a single plane.
    const std::vector<std::vector<uint32_t>> choices = {{}, {0, 1, 2, 3}, {3, 1, 1}, {2}, {3, 3, 0}};
    for (const PlanesFile& file : planesFiles()) {
        ReadOutcome whole;
        readBytes(file.bytes, &whole);
        ASSERT_EQ(whole.result, readOk);
        for (size_t c = 0; c < choices.size(); ++c) {
            SCOPED_TRACE(std::string(file.name) + ", choice " + std::to_string(c));
            ReadOptions options = countingOptions();
            std::vector<uint32_t> expected = {0, 1, 2, 3};
            if (c > 0) {
                options.planes = choices[c].data();
                options.planeCount = choices[c].size();
                expected.clear();
                for (uint32_t plane = 0; plane < 4; ++plane)
                    for (const uint32_t asked : choices[c])
                        if (asked == plane) {
                            // The outer loop runs in file order and the break leaves after the
                            // first match, so order and repeats in the choice drop out: {3, 1, 1}
                            // gives {1, 3}.
                            expected.push_back(plane);
                            break;
                        }
            }
            Streamed streamed;
            stream(file.bytes, options, &streamed);
            ASSERT_EQ(streamed.result, readOk);
            EXPECT_EQ(streamed.report.failure, failureNone);
            // The buffer is one plane high, whatever the number of planes kept.
            EXPECT_EQ(streamed.report.bufferLines, whole.record.ny);
            EXPECT_EQ(streamed.timeAtBegin, "10:11:12");  // from a block after the pixel data
            EXPECT_EQ(streamed.pairsAtBegin, whole.pairs().size());
            ASSERT_EQ(streamed.planes, expected);
            for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(streamed.pixels[k], planeOf(whole, expected[k]));
        }
    }
}

TEST(StreamedReads, ASinkThatStopsEndsTheReadWithNothingLeft) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        // These files have four planes, so 4 stops at the very last one: the read must still
        // report a stop although every plane has been handed on.
        for (const size_t stopAfter : {size_t{1}, size_t{2}, size_t{4}}) {
            Streamed streamed;
            streamed.stopAfter = stopAfter;
            stream(file.bytes, countingOptions(), &streamed);
            EXPECT_EQ(streamed.result, readStopped);
            EXPECT_EQ(streamed.report.failure, failureStopped);
            EXPECT_EQ(streamed.planes.size(), stopAfter);
        }
        // Refusing at begin must end the read before any plane is handed on.
        Streamed atBegin;
        atBegin.stopAtBegin = true;
        stream(file.bytes, countingOptions(), &atBegin);
        EXPECT_EQ(atBegin.result, readStopped);
        EXPECT_TRUE(atBegin.planes.empty());
    }
}

TEST(StreamedReads, HoldOnePlaneAndAreRefusedPlanesTheFileLacks) {
    // 64 planes of 128 x 128 words: the whole image is 2 MiB, a plane 32 KiB.
    HeaderFields fields = imageHeader(2, -4, 128, 128);
    // The planes are counted over both fields: 8 * 8 = 64, numbered 0 to 63.
    fields.nz = 8;
    fields.nf = 8;
    std::vector<uint16_t> words(128 * 128 * 64);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 31);
    for (const int16_t packMode : {0, 1, 2}) {
        SCOPED_TRACE("pack mode " + std::to_string(packMode));
        fields.packMode = packMode;
        Bytes file = makeHeader(fields);
        if (packMode == 0) appendWordPixels(file, words);
        if (packMode == 1) appendPackedPixels(file, words, 2, 3);
        if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(words), 6);
        Streamed streamed;
        ReadOptions options = countingOptions();
        options.memoryLimit = 256 * 1024;  // far less than the image, more than a plane
        stream(file, options, &streamed);
        ASSERT_EQ(streamed.result, readOk);
        EXPECT_EQ(streamed.planes.size(), 64u);
        // The bound is 512 KiB, a quarter of the image or 16 planes, so a read that held the whole
        // image would fail here.
        EXPECT_LT(streamed.peakBytes, size_t{2} * 1024 * 1024 / 4);

        // Plane 2 exists and 64 is one past the last. A single missing plane must refuse the whole
        // choice up front, so not even plane 2 reaches the sink.
        const uint32_t missing[] = {2, 64};
        options.planes = missing;
        options.planeCount = 2;
        Streamed refused;
        stream(file, options, &refused);
        EXPECT_EQ(refused.result, readBadPlanes);
        EXPECT_TRUE(refused.planes.empty());
    }
}

// A host's keepGoing that says go on `calls` times, then stop.
struct Budget {
    int calls;
};

// The count is compared before it is lowered: a budget of 0 says stop at the first call, and a
// budget of 1 says go on once and then stop.
bool keepGoing(void* context) { return static_cast<Budget*>(context)->calls-- > 0; }

TEST(StoppedReads, KeepGoingStopsEveryKindOfReadAndLeavesNothing) {
    for (const PlanesFile& file : planesFiles()) {
        for (const bool asDoubles : {false, true}) {
            for (const bool somePlanes : {false, true}) {
                SCOPED_TRACE(std::string(file.name) + (asDoubles ? ", doubles" : "") + (somePlanes ? ", planes" : ""));
                // Room for four planes of 5 by 6 pixels. The provider below ignores the size it is
                // asked for and returns this buffer, so it must be large enough for the biggest
                // read and outlive both reads.
                std::vector<double> doubles(5 * 6 * 4);
                const uint32_t planes[] = {3, 0};
                ReadOptions options = countingOptions();
                if (somePlanes) {
                    options.planes = planes;
                    options.planeCount = 2;
                }
                if (asDoubles) {
                    options.pixelsAsDoubles = true;
                    options.provideContext = doubles.data();
                    options.providePixels = [](void* context, size_t) { return context; };
                }
                // Stops at the first question, before any result may be kept.
                Budget never{0};
                options.keepGoing = keepGoing;
                options.keepGoingContext = &never;
                resetAllocationCounts();
                {
                    // The inner scope ends `stopped` before the live bytes are checked, so nothing
                    // its ReadOutcome holds is counted.
                    ReadOutcome stopped;
                    FILE* stream = temporaryFileOf(file.bytes);
                    EXPECT_EQ(readImageStream(stream, options, &stopped.record, &stopped.list, nullptr), readStopped);
                    std::fclose(stream);
                    EXPECT_EQ(stopped.list.head, nullptr);
                }
                EXPECT_EQ(allocationCounts().liveBytes, 0u);
                // A host that always says go on changes nothing.
                Budget always{1 << 30};
                // Only the context changes, so this read shows that the same options succeed and
                // that the stop above came from the budget alone.
                options.keepGoingContext = &always;
                ReadOutcome read;
                FILE* stream = temporaryFileOf(file.bytes);
                EXPECT_EQ(readImageStream(stream, options, &read.record, &read.list, nullptr), readOk);
                std::fclose(stream);
            }
        }
        // The streamed read takes another path to the pixels, so it is checked separately; its
        // sink would accept everything, which leaves `keepGoing` as the sole reason to stop.
        Budget never{0};
        ReadOptions options = countingOptions();
        options.keepGoing = keepGoing;
        options.keepGoingContext = &never;
        Streamed streamed;
        stream(file.bytes, options, &streamed);
        EXPECT_EQ(streamed.result, readStopped);
        EXPECT_TRUE(streamed.planes.empty());
    }
}

TEST(StoppedReads, KeepGoingIsAskedBetweenPiecesOfOneRead) {
    // Large enough for several pieces of a whole read; the host says go on
    // once (before the pixel data) and then stop.
    const size_t pixels = size_t{24} * 1024 * 1024;
    std::vector<uint16_t> words(pixels);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i % 61);
    for (const int16_t packMode : {0, 1}) {
        SCOPED_TRACE("pack mode " + std::to_string(packMode));
        // 4096 * 6144 is 25165824, exactly the 24 * 1024 * 1024 words made above; the two must
        // change together.
        Bytes file = makeHeader(imageHeader(packMode, -4, 4096, 6144));
        if (packMode == 0) appendWordPixels(file, words);
        if (packMode == 1) appendPackedPixels(file, words, 2, 3);
        for (const bool somePlanes : {false, true}) {
            // A new budget for every read, since the one permission is spent by the first
            // question.
            Budget once{1};
            ReadOptions options = countingOptions();
            options.keepGoing = keepGoing;
            options.keepGoingContext = &once;
            // Declared outside the branch because the options keep its address until the read is
            // over.
            const uint32_t plane = 0;
            if (somePlanes) {
                options.planes = &plane;
                options.planeCount = 1;
            }
            resetAllocationCounts();
            {
                ReadOutcome stopped;
                FILE* stream = temporaryFileOf(file);
                EXPECT_EQ(readImageStream(stream, options, &stopped.record, &stopped.list, nullptr), readStopped);
                // Stopped after the first piece, not at the end.
                EXPECT_LT(std::ftell(stream), static_cast<long>(file.size() / 2));
                std::fclose(stream);
            }
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

TEST(MemoryReads, GiveWhatTheFileGives) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        ReadOutcome whole;
        readBytes(file.bytes, &whole);
        ReadOutcome fromMemory;
        ReadReport report{};
        // Asserted rather than expected, because `planeOf` goes on to read through the record's
        // pixel pointer.
        ASSERT_EQ(readImageMemory(file.bytes.data(), file.bytes.size(), countingOptions(), &fromMemory.record,
                                  &fromMemory.list, &report),
                  readOk);
        for (uint32_t plane = 0; plane < 4; ++plane) EXPECT_EQ(planeOf(fromMemory, plane), planeOf(whole, plane));
        EXPECT_EQ(fromMemory.pairs(), whole.pairs());
    }
    // No bytes, and fewer than a header, hold no header.
    const uint8_t few[3] = {1, 2, 3};
    // Size 0 comes with a null pointer, so the empty read has to be refused on its size alone;
    // size 3 has real bytes behind it.
    for (const size_t size : {size_t{0}, sizeof few}) {
        ReadOutcome none;
        ReadReport report{};
        EXPECT_EQ(readImageMemory(size > 0 ? few : nullptr, size, ReadOptions{}, &none.record, &none.list, &report),
                  readInvalidHeader);
        EXPECT_EQ(report.failure, failureInvalidHeader);
    }
}

}  // namespace
