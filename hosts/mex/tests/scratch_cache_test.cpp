// The gateway's cache of large scratch blocks: which blocks it serves, keeps
// and unmaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gateway_limits.h"
#include "scratch_cache.h"

using namespace qvt::mex;

namespace {

class ScratchCache : public ::testing::Test {
  protected:
    void SetUp() override {
        dropIdleScratch();
#if !defined(__linux__)
        GTEST_SKIP() << "the cache is Linux's alone";
#endif
        if (availableMemoryBytes() < kScratchKeepAvailableBytes) GTEST_SKIP() << "too little memory to keep blocks";
    }
    void TearDown() override { dropIdleScratch(); }
};

TEST_F(ScratchCache, SmallBlocksAndForeignPointersAreLeftToTheHost) {
    EXPECT_EQ(takeScratch(kScratchMinBytes - 1), nullptr);
    int local = 0;
    EXPECT_FALSE(giveBackScratch(&local));
    EXPECT_FALSE(giveBackScratch(nullptr));
}

TEST_F(ScratchCache, AGivenBackBlockServesTheNextReadOfItsSizeOrLess) {
    void* input = takeScratch(kScratchMinBytes);
    void* pixels = takeScratch(3 * kScratchMinBytes);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(pixels, nullptr);
    std::memset(pixels, 0x5A, 3 * kScratchMinBytes);  // writable to its end
    EXPECT_FALSE(giveBackScratch(static_cast<char*>(pixels) + 1));
    EXPECT_TRUE(giveBackScratch(input));
    EXPECT_TRUE(giveBackScratch(pixels));
    EXPECT_FALSE(giveBackScratch(pixels));  // once only
    EXPECT_EQ(idleScratchBytes(), 4 * kScratchMinBytes);

    // The smallest idle block that holds the request; a block in use is
    // never handed out twice.
    EXPECT_EQ(takeScratch(kScratchMinBytes), input);
    EXPECT_EQ(takeScratch(kScratchMinBytes), pixels);
    EXPECT_EQ(idleScratchBytes(), 0u);
    EXPECT_TRUE(giveBackScratch(input));
    EXPECT_TRUE(giveBackScratch(pixels));

    // A request larger than every idle block unmaps them first.
    void* larger = takeScratch(4 * kScratchMinBytes);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(idleScratchBytes(), 0u);
    EXPECT_TRUE(giveBackScratch(larger));
    dropIdleScratch();
    EXPECT_EQ(idleScratchBytes(), 0u);
}

TEST_F(ScratchCache, IdleBlocksStayWithinTheBoundTheLeastRecentlyUsedGoingFirst) {
    const std::size_t third = kScratchCacheBytes / 3;
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(takeScratch(third));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void* block : blocks) EXPECT_TRUE(giveBackScratch(block));
    EXPECT_LE(idleScratchBytes(), kScratchCacheBytes);
    EXPECT_GE(idleScratchBytes(), 2 * third);
    // The first given back went; the last is still there.
    EXPECT_EQ(takeScratch(third), blocks[1]);
    EXPECT_EQ(takeScratch(third), blocks[2]);
    EXPECT_EQ(takeScratch(third), blocks[3]);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(giveBackScratch(blocks[i]));
}

TEST_F(ScratchCache, EveryTrackedBlockInUseLeavesTheNextToTheHost) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kScratchSlots; ++i) {
        blocks.push_back(takeScratch(kScratchMinBytes));
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(takeScratch(kScratchMinBytes), nullptr);
    for (void* block : blocks) EXPECT_TRUE(giveBackScratch(block));
}

}  // namespace
