// The allocator is a value of each read: a program may read with several at
// once, and the record and the list give their memory back to the one they
// came from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// An allocator of its own, whose books are its context.
struct Books {
    long zeroed = 0;
    long uninitialised = 0;
    long released = 0;
    long live = 0;
};

void* zeroedFrom(void* context, std::size_t count, std::size_t size) {
    Books& books = *static_cast<Books*>(context);
    void* memory = std::calloc(count, size);
    if (memory != nullptr) ++books.zeroed, ++books.live;
    return memory;
}
void* uninitialisedFrom(void* context, std::size_t bytes) {
    Books& books = *static_cast<Books*>(context);
    void* memory = std::malloc(bytes);
    if (memory != nullptr) ++books.uninitialised, ++books.live;
    return memory;
}
void releaseTo(void* context, void* pointer) {
    Books& books = *static_cast<Books*>(context);
    ++books.released, --books.live;
    std::free(pointer);
}

ReadOptions optionsWith(Books* books, bool withAllocate) {
    ReadOptions options{};
    options.allocator = Allocator{zeroedFrom, withAllocate ? uninitialisedFrom : nullptr, releaseTo, books};
    return options;
}

Bytes sampleFile() {
    Bytes file = makeHeader(imageHeader(2, -4, 3, 2));
    appendCompressedPixels(file, pixelBytesOf(std::vector<uint16_t>{1, 2, 3, 4, 5, 65535}), 6);
    appendTextBlock(file, kTagComment, "a comment");
    return file;
}

TEST(Allocator, TwoReadsWithTwoAllocatorsKeepTheirOwnBooks) {
    const TempFile temp(sampleFile());
    Books first, second;
    ImageRecord records[3] = {};
    AttributeList lists[3] = {};
    ASSERT_EQ(readImageFile(temp.path.c_str(), optionsWith(&first, true), &records[0], &lists[0], nullptr), readOk);
    ASSERT_EQ(readImageFile(temp.path.c_str(), optionsWith(&second, false), &records[1], &lists[1], nullptr), readOk);
    // The C library's, with no options at all.
    ASSERT_EQ(readImageFile(temp.path.c_str(), &records[2], &lists[2]), readOk);

    EXPECT_GT(first.uninitialised, 0);   // the file buffer and the zlib input
    EXPECT_EQ(second.uninitialised, 0);  // zero-filled memory stands in
    for (const ImageRecord& record : records) {
        EXPECT_EQ(std::memcmp(record.wordPixels, records[2].wordPixels, 6 * sizeof(uint16_t)), 0);
        EXPECT_EQ(record.wordPixels[5], 65535);
    }
    for (const AttributeList& list : lists) EXPECT_STREQ(list.head->value, "a comment");
    // Each holds its pixels and its list until they are given back, in any
    // order, each to its own allocator.
    EXPECT_EQ(first.live, 2);
    EXPECT_EQ(second.live, 2);
    for (int k : {1, 2, 0}) {
        releaseImagePixels(&records[k]);
        freeAttributeList(&lists[k]);
    }
    EXPECT_EQ(first.live, 0);
    EXPECT_EQ(second.live, 0);
    EXPECT_EQ(first.released, first.zeroed + first.uninitialised);
    EXPECT_EQ(second.released, second.zeroed);
}

TEST(Allocator, AFileRefusedOnItsHeaderLeavesTheRecordAndTheListAsGiven) {
    Books books;
    ImageRecord record{};
    AttributeList list{};
    FILE* file = temporaryFileOf(Bytes(100, 0));
    EXPECT_EQ(readImageStream(file, optionsWith(&books, true), &record, &list, nullptr), readInvalidHeader);
    std::fclose(file);
    EXPECT_EQ(record.allocator.allocateZeroed, nullptr);
    EXPECT_EQ(list.allocator.allocateZeroed, nullptr);
    EXPECT_EQ(books.live, 0);
}

}  // namespace
