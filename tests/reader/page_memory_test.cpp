// Buffers in large pages: mapped from a large-page boundary on where the
// system maps and takes the advice, the C library's otherwise, with the same
// content either way, and given back to where they came from.
#include <gtest/gtest.h>

#include <qvt/page_memory.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace qvt;

namespace {

bool allZero(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Every byte can be written and read back.
void fillAndCheck(void* data, std::size_t bytes) {
    std::memset(data, 0xA5, bytes);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[bytes - 1], 0xA5);
}

TEST(PageMemory, SystemBuffersAreZeroedAlignedAndGivenBack) {
    const std::size_t sizes[] = {1, 4096, kLargePageBytes - 1, kLargePageBytes, 3 * kLargePageBytes + 5};
    for (const std::size_t bytes : sizes)
        for (const bool zeroed : {true, false}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, zeroed " << zeroed);
            PageBuffer buffer{};
            ASSERT_TRUE(takePages(bytes, zeroed, &buffer));
            ASSERT_NE(buffer.data, nullptr);
            if (zeroed) {
                EXPECT_TRUE(allZero(buffer.data, bytes));
            }
            if (bytes < kLargePageBytes) {
                EXPECT_EQ(buffer.mapped, 0u);
            }
            if (buffer.mapped > 0) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data) % kLargePageBytes, 0u);
                EXPECT_GE(buffer.mapped, bytes);
                // Not zeroed on request, but fresh from the system all the same.
                EXPECT_TRUE(allZero(buffer.data, bytes));
            }
            fillAndCheck(buffer.data, bytes);
            releasePages(&buffer);
            EXPECT_EQ(buffer.data, nullptr);
            EXPECT_EQ(buffer.mapped, 0u);
            releasePages(&buffer);  // an empty buffer is left as it is
        }
}

// A system of the test's own over memory of the C library, which books
// every call: the mapping it gave and each range given back.
struct Range {
    char* start;
    std::size_t bytes;
};
struct SystemBooks {
    bool mapFails = false;
    bool adviceRefused = false;
    std::size_t offset = 0;  // how far past a large-page boundary the mapping starts
    char* block = nullptr;   // the C library's memory under the mapping
    char* start = nullptr;
    std::size_t length = 0;
    std::vector<Range> advised;
    std::vector<Range> unmapped;
};
SystemBooks books;

void* fakeMap(std::size_t bytes) {
    if (books.mapFails) return nullptr;
    // Room to start the mapping at the offset asked for past a boundary.
    books.block = static_cast<char*>(std::calloc(bytes + 2 * kLargePageBytes, 1));
    if (books.block == nullptr) return nullptr;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(books.block);
    char* const boundary = books.block + (kLargePageBytes - address % kLargePageBytes) % kLargePageBytes;
    books.start = boundary + books.offset;
    books.length = bytes;
    return books.start;
}
void fakeUnmap(void* start, std::size_t bytes) { books.unmapped.push_back({static_cast<char*>(start), bytes}); }
bool fakeAdvise(void* start, std::size_t bytes) {
    books.advised.push_back({static_cast<char*>(start), bytes});
    return !books.adviceRefused;
}
constexpr PageSystem kFakeSystem{fakeMap, fakeUnmap, fakeAdvise};

// The ranges given back cover the whole mapping, once, and nothing else.
void expectAllGivenBack() {
    std::size_t total = 0;
    for (const Range& range : books.unmapped) {
        EXPECT_GE(range.start, books.start);
        EXPECT_LE(range.start + range.bytes, books.start + books.length);
        total += range.bytes;
    }
    EXPECT_EQ(total, books.length);
    for (std::size_t i = 0; i < books.unmapped.size(); ++i)
        for (std::size_t j = i + 1; j < books.unmapped.size(); ++j) {
            const Range& a = books.unmapped[i];
            const Range& b = books.unmapped[j];
            EXPECT_TRUE(a.start + a.bytes <= b.start || b.start + b.bytes <= a.start);
        }
}

class PageMemoryFallback : public testing::Test {
  protected:
    void SetUp() override { books = SystemBooks{}; }
    void TearDown() override {
        std::free(books.block);
        books = SystemBooks{};
    }
};

TEST_F(PageMemoryFallback, MappedBuffersStartOnABoundaryAndGiveBackTheirLead) {
    const std::size_t bytes = 2 * kLargePageBytes + 12345;
    for (const std::size_t offset : {std::size_t{0}, std::size_t{4096}, kLargePageBytes - 4096}) {
        SCOPED_TRACE(testing::Message() << "mapping " << offset << " bytes past a boundary");
        std::free(books.block);
        books = SystemBooks{};
        books.offset = offset;
        PageBuffer buffer{};
        ASSERT_TRUE(takePages(bytes, true, kFakeSystem, &buffer));
        ASSERT_NE(buffer.mapped, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data) % kLargePageBytes, 0u);
        EXPECT_GE(buffer.mapped, bytes);
        EXPECT_EQ(static_cast<char*>(buffer.data) + buffer.mapped, books.start + books.length);
        // The advice covers what is kept.
        ASSERT_EQ(books.advised.size(), 1u);
        EXPECT_EQ(books.advised[0].start, buffer.data);
        EXPECT_EQ(books.advised[0].bytes, buffer.mapped);
        releasePages(&buffer);
        expectAllGivenBack();
    }
}

// Where the system maps nothing, or maps but refuses large pages, the buffer
// is the C library's, zero-filled as asked, and no mapping is left behind.
TEST_F(PageMemoryFallback, FailedMapOrAdviceFallsBackToTheLibrary) {
    struct Case {
        const char* name;
        bool mapFails;
        bool adviceRefused;
    };
    const Case cases[] = {{"no mapping", true, false}, {"advice refused", false, true}};
    for (const Case& c : cases)
        for (const bool zeroed : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << ", zeroed " << zeroed);
            std::free(books.block);
            books = SystemBooks{};
            books.mapFails = c.mapFails;
            books.adviceRefused = c.adviceRefused;
            books.offset = 8192;
            const std::size_t bytes = kLargePageBytes + 1;
            PageBuffer buffer{};
            ASSERT_TRUE(takePages(bytes, zeroed, kFakeSystem, &buffer));
            ASSERT_NE(buffer.data, nullptr);
            EXPECT_EQ(buffer.mapped, 0u);
            if (zeroed) {
                EXPECT_TRUE(allZero(buffer.data, bytes));
            }
            if (c.mapFails) {
                EXPECT_TRUE(books.unmapped.empty());
            } else {
                // Given back whole, before the library's buffer was taken.
                expectAllGivenBack();
                const char* data = static_cast<const char*>(buffer.data);
                EXPECT_TRUE(data + bytes <= books.block || data >= books.block + books.length + 2 * kLargePageBytes);
            }
            const std::size_t callsBefore = books.unmapped.size();
            fillAndCheck(buffer.data, bytes);
            releasePages(&buffer);  // free(), which the sanitizers check
            EXPECT_EQ(books.unmapped.size(), callsBefore);
        }
}

// A small buffer never asks the system.
TEST_F(PageMemoryFallback, SmallBuffersNeverMap) {
    PageBuffer buffer{};
    ASSERT_TRUE(takePages(kLargePageBytes - 1, true, kFakeSystem, &buffer));
    EXPECT_EQ(buffer.mapped, 0u);
    EXPECT_EQ(books.block, nullptr);
    EXPECT_TRUE(books.advised.empty());
    releasePages(&buffer);
}

}  // namespace
