// The record's set-up and the buffer layout.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "counting_host.h"
#include "format/image_record.h"

using namespace qvt;

namespace {

TEST(LineCount, RefusesNegativeSizesAndProductsPastInt32) {
    // Starting at -1 means that neither 600 nor the later 0 can pass unless the call stores its
    // result.
    int32_t lines = -1;
    EXPECT_TRUE(computeLineCount(100, 3, 2, &lines));
    EXPECT_EQ(lines, 600);
    EXPECT_TRUE(computeLineCount(INT32_MAX, 1, 1, &lines));
    EXPECT_EQ(lines, INT32_MAX);
    // A size of zero is valid and gives zero lines; only negative sizes are refused.
    EXPECT_TRUE(computeLineCount(7, 0, 5, &lines));
    EXPECT_EQ(lines, 0);
    EXPECT_FALSE(computeLineCount(-1, 1, 1, &lines));
    EXPECT_FALSE(computeLineCount(1, 1, -1, &lines));
    EXPECT_FALSE(computeLineCount(65536, 32768, 1, &lines));                  // 2^31
    // The product is near 2^93, so multiplying all three in 64 bits would overflow before the
    // result could be compared with the int32 limit.
    EXPECT_FALSE(computeLineCount(INT32_MAX, INT32_MAX, INT32_MAX, &lines));  // past 64 bits
}

// The limit is 8 bytes per pixel whatever the pixel type, although the buffer itself takes 4 bytes
// for floats and 2 for words.
TEST(PixelLayout, RefusesCountsWhoseDoublesDoNotFit) {
    PixelLayout layout;
    ASSERT_TRUE(computePixelLayout(5, 3, 1, &layout));
    EXPECT_EQ(layout.pixelCount, 15u);
    EXPECT_EQ(layout.bytesPerPixel, 4u);
    EXPECT_EQ(layout.bufferBytes, 60u);
    ASSERT_TRUE(computePixelLayout(5, 3, 0, &layout));
    EXPECT_EQ(layout.bufferBytes, 30u);
    ASSERT_TRUE(computePixelLayout(1 << 30, 1 << 30, 1, &layout));  // 2^60 pixels, 2^63 bytes as doubles
    EXPECT_EQ(layout.bufferBytes, size_t{1} << 62);
    // As floats these pixels need just under 2^64 bytes, which a 64-bit size_t still holds; the
    // refusal comes from the stricter limit for doubles.
    EXPECT_FALSE(computePixelLayout(INT32_MAX, INT32_MAX, 1, &layout));  // 2^65 bytes as doubles
    EXPECT_FALSE(computePixelLayout(-1, 3, 1, &layout));
    EXPECT_FALSE(computePixelLayout(3, -1, 0, &layout));
}

TEST(InitImageRecord, SetsSizesDefaultsAndOneZeroedBuffer) {
    for (int32_t isFloat : {0, 1}) {
        resetAllocationCounts();
        ImageRecord record{};
        record.allocator = countingAllocator();
        // Stale text from an earlier use of the record has to be cleared by the set-up.
        std::strcpy(record.date, "old");
        ASSERT_EQ(initImageRecord(&record, 4, 100, 2, 3, isFloat, -5, 3), readOk);
        EXPECT_EQ(record.isFloat, isFloat);
        EXPECT_EQ(record.nx, 4);
        EXPECT_EQ(record.ny, 100);
        EXPECT_EQ(record.nz, 2);
        EXPECT_EQ(record.nf, 3);
        EXPECT_EQ(record.lineCount, 600);
        EXPECT_EQ(record.grid, -5);
        EXPECT_EQ(record.imageType, 3);
        EXPECT_STREQ(record.date, "");
        EXPECT_STREQ(record.time, "");
        for (const AxisScale* scale : {&record.scaleX, &record.scaleY, &record.scaleI}) {
            EXPECT_EQ(scale->factor, 1.0f);
            EXPECT_EQ(scale->offset, 0.0f);
            EXPECT_STREQ(scale->label, "");
        }
        EXPECT_STREQ(record.scaleX.unit, "pixel");
        EXPECT_STREQ(record.scaleY.unit, "pixel");
        EXPECT_STREQ(record.scaleI.unit, "counts");

        EXPECT_EQ(record.floatPixels != nullptr, isFloat == 1);
        EXPECT_EQ(record.wordPixels != nullptr, isFloat == 0);
        // The 2400 pixels are 4 per line times 600 lines (100 * 2 * 3), so 9600 bytes live as
        // floats or 4800 as words. An exact match rules out a second buffer left allocated.
        EXPECT_EQ(allocationCounts().liveBytes, 2400u * (isFloat ? 4 : 2));
        size_t lineBytes = 0;
        const uint8_t* pixels = linePointer(&record, 0, &lineBytes);
        for (size_t i = 0; i < 2400u * (isFloat ? 4 : 2); ++i) ASSERT_EQ(pixels[i], 0) << "byte " << i;
        releaseImagePixels(&record);
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
    }
}

TEST(InitImageRecord, EmptyImageStillNamesABuffer) {
    ImageRecord record{};
    record.allocator = countingAllocator();
    // With nz at 0 there are no pixels, yet the pointer must not be null, and the record still has
    // to be released.
    ASSERT_EQ(initImageRecord(&record, 7, 3, 0, 1, 0, 0, -4), readOk);
    EXPECT_EQ(record.lineCount, 0);
    EXPECT_NE(record.wordPixels, nullptr);
    releaseImagePixels(&record);
}

TEST(InitImageRecord, FailsWithoutBufferOnBadSizesNoMemoryOrNullRecord) {
    // A null record is reported with the code for missing memory, not the one for a bad header.
    EXPECT_EQ(initImageRecord(nullptr, 1, 1, 1, 1, 0, 0, -4), readNoMemory);

    ImageRecord record{};
    record.allocator = countingAllocator();
    resetAllocationCounts();
    EXPECT_EQ(initImageRecord(&record, -1, 1, 1, 1, 0, 0, -4), readInvalidHeader);
    EXPECT_EQ(initImageRecord(&record, 1, INT32_MAX, 2, 1, 0, 0, -4), readInvalidHeader);
    // Adding the refused requests shows that the allocator was not even asked: sizes are checked
    // before any memory is requested.
    EXPECT_EQ(allocationCounts().allocations + allocationCounts().refused, 0u);

    // The argument 1 makes the next allocation fail, so valid sizes reach the allocator and come
    // back without a buffer.
    resetAllocationCounts(1);
    EXPECT_EQ(initImageRecord(&record, 2, 2, 1, 1, 1, 0, 0), readNoMemory);
    EXPECT_EQ(record.floatPixels, nullptr);
    EXPECT_EQ(record.wordPixels, nullptr);
}

// Set-up writes only the pointer that matches isFloat, so a caller cannot rely on it to clear the
// other one.
TEST(InitImageRecord, LeavesThePointerOfTheOtherTypeAsItWas) {
    uint16_t callerWords[1];
    ImageRecord record{};
    record.allocator = countingAllocator();
    record.wordPixels = callerWords;
    ASSERT_EQ(initImageRecord(&record, 1, 1, 1, 1, 1, 0, 0), readOk);
    EXPECT_EQ(record.wordPixels, callerWords);
    // Only floatPixels came from the allocator; wordPixels names an array on the stack, which must
    // never be passed to release.
    record.allocator.release(nullptr, record.floatPixels);
}

TEST(LinePointer, AddressesLineAfterLine) {
    ImageRecord record{};
    record.allocator = countingAllocator();
    ASSERT_EQ(initImageRecord(&record, 5, 3, 1, 1, 1, 0, 0), readOk);
    size_t bytes = 0;
    EXPECT_EQ(linePointer(&record, 0, &bytes), reinterpret_cast<uint8_t*>(record.floatPixels));
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(linePointer(&record, 2, &bytes), reinterpret_cast<uint8_t*>(record.floatPixels + 10));
    releaseImagePixels(&record);

    ASSERT_EQ(initImageRecord(&record, 5, 3, 1, 1, 0, 0, -4), readOk);
    EXPECT_EQ(linePointer(&record, 1, &bytes), reinterpret_cast<uint8_t*>(record.wordPixels + 5));
    EXPECT_EQ(bytes, 10u);
    releaseImagePixels(&record);
}

TEST(InitAxisScale, CopiesAtMostFifteenCharacters) {
    AxisScale scale;
    // Filling the struct with 'x' leaves no zero byte behind, so the strings end correctly only if
    // the call writes their terminators itself.
    std::memset(&scale, 'x', sizeof scale);
    initAxisScale(&scale, 2.5f, -1.0f, "a label that is far too long", "mm");
    EXPECT_EQ(scale.factor, 2.5f);
    EXPECT_EQ(scale.offset, -1.0f);
    // The kept text is exactly 15 characters, followed by its NUL; the rest is cut without an
    // error.
    EXPECT_STREQ(scale.label, "a label that is");
    EXPECT_STREQ(scale.unit, "mm");
}

}  // namespace
