// Every allocation of a read may fail: the read must still end with a clean
// code, keep the pairs it had, and leak nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "counting_host.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

Bytes imageWithEveryTag() {
    HeaderFields fields;
    fields.imageType = 0;  // float32 pixels
    fields.nx = 3;
    fields.ny = 2;
    Bytes file = makeHeader(fields);
    appendFloatPixels(file, {1, 2, 3, 4, 5, 6});
    appendTextBlock(file, kTagScaleX, "2 1 mm x");
    appendTextBlock(file, kTagScaleY, "3 4");
    appendTextBlock(file, kTagScaleZ, "5 6");
    appendTextBlock(file, kTagScaleI, "7 8 e-");
    appendTextBlock(file, kTagComment, "comment");
    appendTextBlock(file, kTagNameValue, "gain=2");
    appendTextBlock(file, kTagScaleF, "9 9");
    appendBlock(file, kTagFloatArray, floatArrayPayload("floats", {0.5f, 1.5f}));
    appendBlock(file, kTagIntArray, intArrayPayload("ints", {-1, 1}));
    appendBlock(file, kTagWordArray, wordArrayPayload("words", {}));
    appendTextBlock(file, kTagTime, "12:00:00");
    appendTextBlock(file, kTagDate, "01.02.03");
    return file;
}

TEST(AllocationFailure, EveryFailingAllocationEndsCleanly) {
    const Bytes file = imageWithEveryTag();
    uint64_t allocations = 0;
    std::vector<std::pair<std::string, std::string>> allPairs;
    {
        resetAllocationCounts();
        ReadOutcome outcome;
        readBytes(file, &outcome);
        ASSERT_EQ(outcome.result, readOk);
        allPairs = outcome.pairs();
        allocations = allocationCounts().allocations;
    }
    ASSERT_EQ(allPairs.size(), 12u);
    ASSERT_EQ(allocationCounts().liveBytes, 0u);
    ASSERT_EQ(allocations, 1u + 12 + 1);  // the pixel buffer, each payload, the list's storage

    for (uint64_t failing = 1; failing <= allocations; ++failing) {
        resetAllocationCounts(failing);
        {
            ReadOutcome outcome;
            readBytes(file, &outcome);
            if (failing == 1) {
                EXPECT_EQ(outcome.result, readNoMemory);  // the pixel buffer
            } else {
                // The attribute pass stops at the block that could not be stored;
                // the pairs of the blocks before it stay, the pixels are all there.
                EXPECT_EQ(outcome.result, readOk) << "allocation " << failing;
                EXPECT_EQ(outcome.record.floatPixels[5], 6.0f);
                const auto pairs = outcome.pairs();
                ASSERT_LT(pairs.size(), allPairs.size()) << "allocation " << failing;
                EXPECT_TRUE(std::equal(pairs.begin(), pairs.end(), allPairs.end() - pairs.size()))
                    << "allocation " << failing;
            }
        }
        EXPECT_EQ(allocationCounts().refused, 1u);
        EXPECT_EQ(allocationCounts().liveBytes, 0u) << "allocation " << failing;
        EXPECT_EQ(allocationCounts().allocations, allocationCounts().releases) << "allocation " << failing;
    }
}

}  // namespace
