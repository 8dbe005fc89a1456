// A read of a file of each encoding with attribute blocks, with its k-th
// allocation failing, for every k: a failure while the pixels are set up or
// decoded gives 5; a failure in the attribute pass keeps the pixels and the
// pairs read before it.  Nothing leaks either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "read_helpers.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

struct Counted {
    uint64_t allocations = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
};

Counted readCounted(const Bytes& bytes) {
    Counted counted;
    resetAllocationCounts();
    {
        ReadOutcome outcome;
        readBytes(bytes, &outcome);
        EXPECT_EQ(outcome.result, readOk);
        counted.pairs = outcome.pairs();
        counted.allocations = allocationCounts().allocations;
    }
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    return counted;
}

class AllocationFailureSweep : public testing::TestWithParam<RobustnessFile> {};

TEST_P(AllocationFailureSweep, EveryFailingAllocationEndsCleanly) {
    const RobustnessFile& file = GetParam();
    const Counted whole = readCounted(file.bytes);
    // The same pixels without the blocks: what the pixel data alone allocates.
    const uint64_t pixelAllocations =
        readCounted(Bytes(file.bytes.begin(), file.bytes.begin() + file.pixelEnd)).allocations;
    ASSERT_GE(pixelAllocations, 1u);
    // A payload per block that has one, and the list's storage.
    ASSERT_GT(whole.allocations, pixelAllocations + whole.pairs.size());

    ReadOutcome reference;
    readBytes(file.bytes, &reference);
    const ImageRecord& expected = reference.record;
    const size_t pixelBytes = size_t(expected.nx) * size_t(expected.lineCount) * (expected.isFloat ? 4 : 2);
    const void* expectedPixels = expected.isFloat ? static_cast<const void*>(expected.floatPixels)
                                                  : static_cast<const void*>(expected.wordPixels);

    for (uint64_t failing = 1; failing <= whole.allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(whole.allocations));
        resetAllocationCounts(failing);
        {
            ReadOutcome outcome;
            readBytes(file.bytes, &outcome);
            if (failing <= pixelAllocations) {
                EXPECT_EQ(outcome.result, readNoMemory);
                EXPECT_EQ(outcome.list.head, nullptr);
            } else {
                ASSERT_EQ(outcome.result, readOk);
                const void* pixels = outcome.record.isFloat ? static_cast<const void*>(outcome.record.floatPixels)
                                                            : static_cast<const void*>(outcome.record.wordPixels);
                EXPECT_EQ(std::memcmp(pixels, expectedPixels, pixelBytes), 0);
                const auto pairs = outcome.pairs();
                ASSERT_LT(pairs.size(), whole.pairs.size());
                EXPECT_TRUE(std::equal(pairs.begin(), pairs.end(), whole.pairs.end() - pairs.size()));
            }
        }
        EXPECT_EQ(allocationCounts().refused, 1u);
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
        EXPECT_EQ(allocationCounts().allocations, allocationCounts().releases);
    }
}

INSTANTIATE_TEST_SUITE_P(EachEncoding, AllocationFailureSweep, testing::ValuesIn(robustnessFiles()),
                         [](const testing::TestParamInfo<RobustnessFile>& info) { return info.param.name; });

}  // namespace
