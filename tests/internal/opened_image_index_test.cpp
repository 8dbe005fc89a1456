// What an opened image keeps of its pixel data (format/pixel_index.h): the
// packed code's plane starts, against which the bytes each read decodes are
// counted (a streamed read of every plane decodes each byte of code once,
// the scan of the open having kept none), and the inflate points of a zlib
// stream, within their bound.
#include <gtest/gtest.h>

#include <qvt/image.h>

#include <random>
#include <string>
#include <vector>

#include "format/opened_image.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"

using namespace qvt;

namespace {

// `planes` planes of nx by ny words whose code mixes every construct, so
// that planes start inside nibble runs and literal runs.
Bytes stack(int16_t packMode, int32_t nx, int32_t ny, int32_t planes, std::vector<uint16_t>* words) {
    words->resize(size_t(nx) * size_t(ny) * size_t(planes));
    std::mt19937 random(5);
    for (size_t i = 0; i < words->size(); ++i) {
        const unsigned kind = (i / 37) % 4;
        (*words)[i] = static_cast<uint16_t>(kind == 0   ? 1000 + random() % 3    // nibbles
                                            : kind == 1 ? 1000 + random() % 100  // bytes
                                            : kind == 2 ? random()               // literals
                                                        : 1000);
    }
    HeaderFields fields = imageHeader(packMode, -4, nx, ny);
    fields.nz = planes;
    Bytes file = makeHeader(fields);
    if (packMode == 1) appendPackedPixels(file, *words, 2, 2);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(*words), 6);
    appendTextBlock(file, kTagComment, "after");
    return file;
}

bool takeAndCheck(void* context, uint32_t plane, const void* pixels) {
    auto& expected = *static_cast<std::vector<std::vector<uint16_t>>*>(context);
    const auto* words = static_cast<const uint16_t*>(pixels);
    return std::equal(expected[plane].begin(), expected[plane].end(), words);
}

TEST(PackedPlaneStarts, AStreamedReadDecodesEachByteOfCodeOnce) {
    // 7 by 3 words a plane: odd, so that a plane may end on a high nibble.
    std::vector<uint16_t> words;
    const Bytes bytes = stack(1, 7, 3, 200, &words);
    std::vector<std::vector<uint16_t>> planes;
    for (size_t k = 0; k < 200; ++k)
        planes.emplace_back(words.begin() + long(k * 21), words.begin() + long((k + 1) * 21));
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageMemory(bytes.data(), bytes.size(), nullptr, &image), failureNone);
    const PixelIndex& index = image->index;
    ASSERT_EQ(index.startCount, 200u);
    ASSERT_GT(index.bytesScanned, 0u);
    EXPECT_EQ(index.bytesDecoded.load(), 0u);  // the open decodes nothing

    PlaneRequest every;
    ASSERT_EQ(streamPlanes(image, &every, PlaneTaker{takeAndCheck, &planes}, nullptr), failureNone);
    EXPECT_EQ(index.bytesDecoded.load(), index.bytesScanned);

    // A choice decodes its planes' code only, each once however often asked.
    const std::vector<uint32_t> chosen = {150, 3, 150, 4};
    PlaneRequest request;
    request.planes = chosen.data();
    request.planeCount = chosen.size();
    const uint64_t before = index.bytesDecoded.load();
    ASSERT_EQ(streamPlanes(image, &request, PlaneTaker{takeAndCheck, &planes}, nullptr), failureNone);
    const uint64_t planesCode = uint64_t(index.planeStarts[151].at.offset - index.planeStarts[150].at.offset) +
                                uint64_t(index.planeStarts[5].at.offset - index.planeStarts[3].at.offset);
    EXPECT_EQ(index.bytesDecoded.load() - before, planesCode);
    closeImage(image);
}

TEST(PackedPlaneStarts, AnOpenThatReadsEveryPlaneDecodesEachByteOfCodeOnce) {
    std::vector<uint16_t> words;
    const Bytes bytes = stack(1, 7, 3, 200, &words);
    std::vector<uint32_t> repeated(200);
    for (uint32_t k = 0; k < 200; ++k) repeated[k] = k;
    repeated.push_back(150);
    const std::vector<uint32_t>* const choices[] = {nullptr, &repeated};
    for (const std::vector<uint32_t>* planes : choices) {
        SCOPED_TRACE(planes == nullptr ? "every plane" : "every plane, then one again");
        PlaneRequest request;
        if (planes != nullptr) {
            request.planes = planes->data();
            request.planeCount = planes->size();
        }
        OpenedImage* image = nullptr;
        ImagePixels pixels;
        ASSERT_EQ(openImageMemoryAndRead(bytes.data(), bytes.size(), nullptr, &request, &image, &pixels, nullptr),
                  failureNone);
        const PixelIndex& index = image->index;
        // The open's pass took the code once, decoding it as it went, kept
        // every plane's start, and no read decoded anything after it.
        ASSERT_EQ(index.startCount, 200u);
        Bytes block;
        appendTextBlock(block, kTagComment, "after");
        EXPECT_EQ(index.bytesScanned, uint64_t(bytes.size() - block.size()) - uint64_t(index.planeStarts[0].at.offset));
        EXPECT_EQ(index.bytesDecodedInPass, index.bytesScanned);
        EXPECT_EQ(index.bytesDecoded.load(), 0u);
        std::vector<uint16_t> expected = words;
        if (planes != nullptr) expected.insert(expected.end(), words.begin() + 150 * 21, words.begin() + 151 * 21);
        ASSERT_EQ(pixels.bytes, expected.size() * 2);
        EXPECT_EQ(std::vector<uint16_t>(static_cast<const uint16_t*>(pixels.pixels),
                                        static_cast<const uint16_t*>(pixels.pixels) + expected.size()),
                  expected);
        releasePixels(&pixels);
        // A later read of a plane decodes that plane's code only, from the
        // start the pass kept.
        const uint32_t plane = 150;
        PlaneRequest one;
        one.planes = &plane;
        one.planeCount = 1;
        std::vector<uint16_t> into(21);
        ASSERT_EQ(readPlanesInto(image, &one, into.data(), into.size() * 2, nullptr), failureNone);
        EXPECT_EQ(into, std::vector<uint16_t>(words.begin() + 150 * 21, words.begin() + 151 * 21));
        EXPECT_EQ(index.bytesDecoded.load(),
                  uint64_t(index.planeStarts[151].at.offset - index.planeStarts[150].at.offset));
        closeImage(image);
    }
}

TEST(PackedPlaneStarts, MorePlanesThanTheBoundKeepEveryNthStart) {
    // One word a plane: more planes than starts are kept.
    std::vector<uint16_t> words;
    const int32_t planes = static_cast<int32_t>(2 * kMaxPackedPlaneStarts + 5);
    const Bytes bytes = stack(1, 1, 1, planes, &words);
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageMemory(bytes.data(), bytes.size(), nullptr, &image), failureNone);
    EXPECT_EQ(image->index.startStride, 3u);
    EXPECT_LE(image->index.startCount, kMaxPackedPlaneStarts);
    for (const uint32_t plane : {0u, 1u, 2u, 3u, uint32_t(planes - 1)}) {
        SCOPED_TRACE("plane " + std::to_string(plane));
        uint16_t pixel = 0;
        PlaneRequest request;
        request.planes = &plane;
        request.planeCount = 1;
        ASSERT_EQ(readPlanesInto(image, &request, &pixel, sizeof pixel, nullptr), failureNone);
        EXPECT_EQ(pixel, words[plane]);
    }
    closeImage(image);
}

TEST(InflatePoints, AVerifiedPassKeepsAtMostTheBoundOfPoints) {
    for (const int32_t planes : {64, int32_t(3 * kMaxInflatePoints)}) {
        SCOPED_TRACE(std::to_string(planes) + " planes");
        std::vector<uint16_t> words;
        const Bytes bytes = stack(2, 64, 64, planes, &words);
        OpenedImage* image = nullptr;
        ASSERT_EQ(openImageMemory(bytes.data(), bytes.size(), nullptr, &image), failureNone);
        EXPECT_FALSE(image->index.inflate.verified);
        const uint32_t plane = 1;
        PlaneRequest request;
        request.planes = &plane;
        request.planeCount = 1;
        std::vector<uint16_t> pixels(64 * 64);
        ASSERT_EQ(readPlanesInto(image, &request, pixels.data(), pixels.size() * 2, nullptr), failureNone);
        const InflateIndex& points = image->index.inflate;
        EXPECT_TRUE(points.verified);
        EXPECT_GT(points.count, 1u);
        EXPECT_LE(points.count, kMaxInflatePoints);
        EXPECT_EQ(points.streamOutput, words.size() * 2);
        for (size_t k = 1; k < points.count; ++k) EXPECT_GT(points.points[k].output, points.points[k - 1].output);
        closeImage(image);
    }
}

}  // namespace
