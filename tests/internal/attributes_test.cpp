// Attribute blocks: the pair each tag makes, array offsets and formatting,
// list order, partial and oversized payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "counting_host.h"
#include "format/attributes.h"
#include "read_helpers.h"
#include "tunables.h"

using namespace qvt;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A raw image of one pixel, then the given blocks.
Bytes imageWithBlocks(const Bytes& blocks) {
    HeaderFields fields;
    fields.nx = 1;  // one uint16 pixel
    fields.ny = 1;
    Bytes file = makeHeader(fields);
    appendWordPixels(file, {42});
    file.insert(file.end(), blocks.begin(), blocks.end());
    return file;
}

Pairs pairsOf(const Bytes& blocks) {
    ReadOutcome outcome;
    readBytes(imageWithBlocks(blocks), &outcome);
    EXPECT_EQ(outcome.result, readOk);
    return outcome.pairs();
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(AttributeBlocks, EachTagMakesItsPair) {
    const struct {
        uint32_t tag;
        std::string payload;
        Pairs expected;
    } cases[] = {
        {1, std::string("1 0\0mm\0", 7), {{"_SCALE_X", "1 0\nmm"}}},
        {2, "2 3", {{"_SCALE_Y", "2 3"}}},
        {3, std::string("a\0\0b", 4), {{"_SCALE_Z", "a\n\nb"}}},
        {4, "1 0 counts", {{"_SCALE_I", "1 0 counts"}}},
        {5, std::string("a\0b", 3), {{"_COMMENT", "a"}}},
        {6, "exposure=10=ms", {{"exposure", "10=ms"}}},
        {6, "exposure", {}},
        {6, "=value", {{"", "value"}}},
        {6, std::string("gain=2\0junk=3", 13), {{"gain", "2"}}},
        {7, std::string("f\0g", 3), {{"_SCALE_F", "f\ng"}}},
        {11, "12:00:00", {{"_TIME", "12:00:00"}}},
        {12, std::string("01.02.03\0\0", 10), {{"_DATE", "01.02.03"}}},
        {0, "dropped", {}},
        {13, "dropped", {}},
        {99, "dropped", {}},
    };
    for (const auto& c : cases) {
        Bytes blocks;
        appendBlock(blocks, c.tag, bytesOf(c.payload));
        EXPECT_EQ(pairsOf(blocks), c.expected) << "tag " << c.tag << " payload " << c.payload;
    }
}

TEST(AttributeBlocks, ListRunsFromTheLastBlockToTheFirst) {
    Bytes blocks;
    appendTextBlock(blocks, kTagDate, "01.02.03");
    appendBlock(blocks, 99, bytesOf("skipped"));
    appendTextBlock(blocks, kTagTime, "12:00:00");
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"_TIME", "12:00:00"}, {"_DATE", "01.02.03"}}));
}

TEST(AttributeBlocks, EmptyAndNegativeLengthsCarryNoPayload) {
    Bytes blocks;
    appendBlock(blocks, kTagComment, 0, {});
    appendBlock(blocks, kTagComment, -5, {});
    appendBlock(blocks, kTagComment, INT32_MIN, {});
    appendTextBlock(blocks, kTagComment, "next");
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"_COMMENT", "next"}}));
}

TEST(AttributeBlocks, NothingAfterThePixelsGivesAnEmptyList) {
    EXPECT_TRUE(pairsOf({}).empty());
    // A block header cut short is the end of the file too.
    EXPECT_TRUE(pairsOf({1, 0, 0, 0, 4, 0, 0}).empty());
}

TEST(AttributeBlocks, PartialPayloadIsPaddedWithZeros) {
    Bytes blocks;
    appendBlock(blocks, kTagScaleX, 10, bytesOf(std::string("1 0\0", 4)));  // 4 of 10 bytes, then the file ends
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"_SCALE_X", "1 0\n\n\n\n\n\n"}}));
}

TEST(AttributeBlocks, ShortfallUpTo64KiBIsPaddedBeyondItEndsThePass) {
    for (int64_t missing : {kMaxPayloadShortfall, kMaxPayloadShortfall + 1}) {
        Bytes blocks;
        appendTextBlock(blocks, kTagTime, "first");
        appendBlock(blocks, kTagComment, static_cast<int32_t>(5 + missing), bytesOf("hello"));
        const Pairs pairs = pairsOf(blocks);
        if (missing <= kMaxPayloadShortfall)
            EXPECT_EQ(pairs, (Pairs{{"_COMMENT", "hello"}, {"_TIME", "first"}}));
        else
            EXPECT_EQ(pairs, (Pairs{{"_TIME", "first"}}));
    }
}

TEST(AttributeBlocks, AGigabytePayloadInASmallFileAllocatesLittle) {
    Bytes blocks;
    appendTextBlock(blocks, kTagDate, "kept");
    appendBlock(blocks, kTagComment, INT32_MAX, bytesOf("only these bytes"));
    resetAllocationCounts();
    ReadOutcome outcome;
    readBytes(imageWithBlocks(blocks), &outcome);
    EXPECT_EQ(outcome.result, readOk);
    EXPECT_EQ(outcome.pairs(), (Pairs{{"_DATE", "kept"}}));
    EXPECT_LT(allocationCounts().peakBytes, kAttributeStorageBlockBytes + 1024);
}

TEST(AttributeBlocks, ThePayloadThatArrivesIsReadEvenWhenTheHeaderIsTheLastWhole) {
    Bytes blocks;
    appendBlock(blocks, kTagComment, 3, {});  // header only: no byte of the payload arrives
    EXPECT_TRUE(pairsOf(blocks).empty());
}

// The values of an array start after the name and its NUL rounded down to a
// multiple of 4, plus 4.  The payloads here are laid out by hand, so a wrong
// offset shows as a wrong value.
TEST(ArrayPayloads, ValuesStartAtTheRoundedOffset) {
    const struct {
        std::string name;
        size_t offset;
    } cases[] = {{"", 4}, {"ab", 4}, {"abc", 8}, {"abcdef", 8}, {"abcdefg", 12}, {"abcdefghijk", 16}};
    for (const auto& c : cases) {
        Bytes payload = bytesOf(c.name);
        payload.push_back(0);                                  // end of the name
        payload.resize(c.offset, 0x7E);                        // filler up to the values
        putLittle32(payload, static_cast<uint32_t>(-123456));  // the one int32 value
        Bytes blocks;
        appendBlock(blocks, kTagIntArray, payload);
        EXPECT_EQ(pairsOf(blocks), (Pairs{{c.name, "-123456"}})) << c.name;
    }
}

TEST(ArrayPayloads, FormatsEachTypeJoinedBySemicolons) {
    Bytes blocks;
    Bytes ints = bytesOf("abc");
    ints.push_back(0);              // end of the name
    putLittle32(ints, 0xDEADBEEF);  // four bytes of anything
    putLittle32(ints, 1);
    putLittle32(ints, static_cast<uint32_t>(-2));
    appendBlock(blocks, kTagIntArray, ints);  // length 16
    appendBlock(blocks, kTagFloatArray, floatArrayPayload("f", {1.5f, -2.0f, 0.0f}));
    appendBlock(blocks, kTagWordArray, wordArrayPayload("w", {0, 65535, 7}));
    appendBlock(blocks, kTagIntArray, intArrayPayload("extremes", {INT32_MIN, INT32_MAX}));
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"extremes", "-2147483648;2147483647"},
                                      {"w", "0;65535;7"},
                                      {"f", "1.500000;-2.000000;0.000000"},
                                      {"abc", "1;-2"}}));
}

// Float values are written as "%f" writes them, halfway cases, extremes and
// non-finite values included.
TEST(ArrayPayloads, FloatTextsMatchPrintf) {
    const std::vector<float> values = {
        0.0078125f,     -0.0078125f, 2.5e-7f,    0.5f,     -0.0f,     1e-45f, 3.4028235e38f,
        -3.4028235e38f, 123456.789f, 9.9999995f, INFINITY, -INFINITY, NAN};
    std::string expected;
    for (float value : values) {
        char one[64];
        std::snprintf(one, sizeof one, "%f", static_cast<double>(value));
        expected += (expected.empty() ? "" : ";") + std::string(one);
    }
    Bytes blocks;
    appendBlock(blocks, kTagFloatArray, floatArrayPayload("f", values));
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"f", expected}}));
}

TEST(ArrayPayloads, LeftoverBytesAndShortPayloadsGiveFewerValues) {
    Bytes blocks;
    Bytes words = wordArrayPayload("w", {5});
    words.push_back(9);  // half a value: dropped
    appendBlock(blocks, kTagWordArray, words);
    appendBlock(blocks, kTagWordArray, bytesOf(std::string("abc\0xyzw", 8)));  // no room after offset 8
    appendBlock(blocks, kTagFloatArray, bytesOf("noterminator"));              // the name is the whole payload
    EXPECT_EQ(pairsOf(blocks), (Pairs{{"noterminator", ""}, {"abc", ""}, {"w", "5"}}));
}

TEST(ArrayPayloads, LongTextsGrowWithoutLimit) {
    const std::vector<float> values(400, -3.0e38f);  // each "%f" is 46 characters
    Bytes blocks;
    appendBlock(blocks, kTagFloatArray, floatArrayPayload("big", values));
    const Pairs pairs = pairsOf(blocks);
    ASSERT_EQ(pairs.size(), 1u);
    char one[64];
    const size_t oneLength = static_cast<size_t>(std::snprintf(one, sizeof one, "%f", static_cast<double>(-3.0e38f)));
    EXPECT_EQ(pairs[0].second.size(), 400 * oneLength + 399);
    EXPECT_GT(pairs[0].second.size(), 9999u);
    EXPECT_EQ(pairs[0].second.substr(0, oneLength + 1), std::string(one) + ";");
}

// Pairs share storage blocks: many small pairs cost few allocations, a pair
// larger than a block gets one of its own size, and every text stays inside
// one block.
TEST(AttributeList, PairsShareStorageBlocksThatFreeingReleases) {
    resetAllocationCounts();
    AttributeList list{};
    list.allocator = countingAllocator();
    const int smallPairs = 5000;
    for (int i = 0; i < smallPairs; ++i) ASSERT_EQ(addAttribute(&list, "name", std::to_string(i).c_str()), readOk);
    const std::string large(kAttributeStorageBlockBytes + 10, 'v');
    ASSERT_EQ(addAttribute(&list, "large", large.c_str()), readOk);
    ASSERT_EQ(addAttribute(&list, "after", "x"), readOk);

    const AllocationCounts counts = allocationCounts();
    // 5000 pieces of 48 bytes fill four blocks; the large pair takes one of
    // its own and the last pair fits the fifth.
    EXPECT_EQ(counts.allocations, 6u);
    EXPECT_LE(counts.liveBytes, smallPairs * 48 + large.size() + 2 * kAttributeStorageBlockBytes);
    int seen = 0;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next, ++seen) {
        const char* start = nullptr;
        const char* end = nullptr;
        ASSERT_TRUE(attributeStorageSpan(&list, node->value, &start, &end));
        EXPECT_GE(node->name, start);
        EXPECT_LE(node->value + std::strlen(node->value) + 1, end);
    }
    EXPECT_EQ(seen, smallPairs + 2);
    EXPECT_EQ(std::string(list.head->next->value), large);
    EXPECT_STREQ(list.head->next->next->value, std::to_string(smallPairs - 1).c_str());

    freeAttributeList(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.storage, nullptr);
    EXPECT_EQ(allocationCounts().releases, counts.allocations);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
}

TEST(AttributeList, APairWithoutMemoryLeavesTheListAsItWas) {
    AttributeList list{};
    list.allocator = countingAllocator();
    resetAllocationCounts(1);
    EXPECT_EQ(addAttribute(&list, "a", "1"), readNoMemory);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.storage, nullptr);
    resetAllocationCounts();
    ASSERT_EQ(addAttribute(&list, "a", "1"), readOk);
    const std::string large(kAttributeStorageBlockBytes, 'v');  // needs a block of its own
    resetAllocationCounts(1);
    EXPECT_EQ(addAttribute(&list, "b", large.c_str()), readNoMemory);
    EXPECT_STREQ(list.head->name, "a");
    EXPECT_EQ(list.head->next, nullptr);
    freeAttributeList(&list);
    resetAllocationCounts();
}

TEST(NulsToNewlines, ChangesAllButTheLastByte) {
    char text[] = {'a', '\0', 'b', '\0', '\0'};
    nulsToNewlines(text, 4);  // looks at bytes 0 to 2 only
    EXPECT_EQ(std::string(text, 5), std::string("a\nb\0\0", 5));
    nulsToNewlines(text, 0);  // nothing to do, nothing touched
    nulsToNewlines(text, 1);
    EXPECT_EQ(std::string(text, 5), std::string("a\nb\0\0", 5));
}

}  // namespace
