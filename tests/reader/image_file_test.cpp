// The reading sequence: every result code, raw pixel data, and where the
// attribute blocks are found.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "counting_host.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// Builds small files in memory from header fields, pixels and text blocks, reads them, and checks
// the result code, the record, the attribute list and what was allocated. Cases start from the
// unpacked header made here and change single fields; fields not set keep the defaults of
// HeaderFields. Tests about opening call readImageFile with a path, the others go through
// readBytes and look at a ReadOutcome. The allocation counts are shared between tests, so a test
// that checks them resets them first.
HeaderFields rawHeader(int16_t imageType, int32_t nx, int32_t ny) {
    HeaderFields fields;
    fields.packMode = 0;           // raw pixel data
    fields.imageType = imageType;  // -4: uint16, otherwise float32
    fields.nx = nx;
    fields.ny = ny;
    return fields;
}

TEST(ReadImageFile, MissingFileGivesCannotOpenAndTouchesNothing) {
    ImageRecord record{};
    // A marker: if the reader cleared or filled the record before the open succeeded, 77 would be
    // gone.
    record.nx = 77;
    AttributeList list{};
    EXPECT_EQ(readImageFile("/nonexistent/folder/image.qvt", countingOptions(), &record, &list, nullptr),
              readCannotOpen);
    EXPECT_EQ(record.nx, 77);
    EXPECT_EQ(record.wordPixels, nullptr);
    EXPECT_EQ(record.floatPixels, nullptr);
}

// What the system said when the open failed stays in errno, for a host to
// show: a missing file, and on Windows one another program holds open
// without sharing it.
TEST(ReadImageFile, WhyAFileCannotBeOpenedIsLeftInErrno) {
    TempFile held(makeHeader(rawHeader(-4, 0, 0)));
#if defined(_WIN32)
    // A share mode of 0 refuses every other open until the handle is closed, which is the state
    // the second case needs.
    const HANDLE holder =
        CreateFileA(held.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
#endif
    const struct {
        const char* what;
        std::string path;
        int reason;
    } cases[] = {
        {"a missing file", testing::TempDir() + "no_such_file.qvt", ENOENT},
#if defined(_WIN32)
        {"a file held open without sharing", held.path, EACCES},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImageRecord record{};
        AttributeList list{};
        // Successful calls need not clear errno, so a value left by an earlier call could
        // otherwise pass for this one's reason.
        errno = 0;
        EXPECT_EQ(readImageFile(c.path.c_str(), countingOptions(), &record, &list, nullptr), readCannotOpen);
        EXPECT_EQ(errno, c.reason) << std::strerror(errno);
    }
#if defined(_WIN32)
    // Closed before held goes out of scope, since a share mode of 0 also stands in the way of
    // deleting the file.
    CloseHandle(holder);
#endif
}

TEST(ReadImageFile, ReadsANamedFileAndClosesIt) {
    Bytes file = makeHeader(rawHeader(-4, 2, 1));
    // 65535 shows that pixels are unsigned: as a signed 16-bit value it would come back as -1.
    appendWordPixels(file, {7, 65535});
    appendTextBlock(file, kTagComment, "hello");
    TempFile temp(file);
    resetAllocationCounts();  // no failure or size limit left by an earlier test
    ImageRecord record{};
    AttributeList list{};
    ASSERT_EQ(readImageFile(temp.path.c_str(), countingOptions(), &record, &list, nullptr), readOk);
    EXPECT_EQ(record.wordPixels[0], 7);
    EXPECT_EQ(record.wordPixels[1], 65535);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->value, "hello");
    releaseImagePixels(&record);
    freeAttributeList(&list);
}

// Header faults, each with the code it must give.  Sizes are valid unless the
// case is about them.
struct HeaderCase {
    const char* what;
    HeaderFields fields;
    ReadResult expected;
};

// Changes its own copy, so the valid header can be the base of each case.
HeaderFields with(HeaderFields fields, void (*change)(HeaderFields&)) {
    change(fields);
    return fields;
}

TEST(ReadImageFile, RefusesBadHeadersBeforeAllocating) {
    const HeaderFields valid = rawHeader(-4, 4, 4);
    const HeaderCase cases[] = {
        {"reserved word 1", with(valid, [](HeaderFields& f) { f.reserved = 1; }), readNotSupported},
        {"reserved word set, sizes garbage",
         with(valid,
              [](HeaderFields& f) {
                  // A negative nx alone gives readInvalidHeader, as a later case shows;
                  // readNotSupported here proves that the reserved word is judged before the
                  // sizes.
                  f.reserved = -1;
                  f.nx = -5;
                  f.packMode = 9;
              }),
         readNotSupported},
        {"pack mode 3", with(valid, [](HeaderFields& f) { f.packMode = 3; }), readNotSupported},
        {"pack mode -1", with(valid, [](HeaderFields& f) { f.packMode = -1; }), readNotSupported},
        {"image type 6", with(valid, [](HeaderFields& f) { f.imageType = 6; }), readNotSupported},
        {"packed float image",
         with(valid,
              [](HeaderFields& f) {
                  // Type 0 is float32 and is accepted as raw data, so it is the combination with
                  // packing that is refused.
                  f.packMode = 1;
                  f.imageType = 0;
              }),
         readNotSupported},
        {"negative nx", with(valid, [](HeaderFields& f) { f.nx = -1; }), readInvalidHeader},
        {"negative ny", with(valid, [](HeaderFields& f) { f.ny = INT32_MIN; }), readInvalidHeader},
        {"negative nz", with(valid, [](HeaderFields& f) { f.nz = -1; }), readInvalidHeader},
        {"negative nf", with(valid, [](HeaderFields& f) { f.nf = -1; }), readInvalidHeader},
        {"plane factor past int32",
         with(valid,
              [](HeaderFields& f) {
                  // ny itself fits an int32. The case relies on a factor of at least 11 for type
                  // 5, since 10 x 200,000,000 is still below 2,147,483,647.
                  f.imageType = 5;
                  f.ny = 200000000;
              }),
         readInvalidHeader},
        {"line count past int32",
         with(valid,
              [](HeaderFields& f) {
                  // 65536 x 32768 is 2,147,483,648, one more than an int32 holds, though each size
                  // fits by itself.
                  f.ny = 65536;
                  f.nz = 32768;
              }),
         readInvalidHeader},
        {"pixel doubles past 64 bits",
         with(valid,
              [](HeaderFields& f) {
                  // The pixel count, about 4.6e18, still fits 64 bits; at 8 bytes for each double
                  // it becomes about 3.7e19, beyond the 1.8e19 of an unsigned 64-bit number.
                  f.nx = INT32_MAX;
                  f.ny = INT32_MAX;
              }),
         readInvalidHeader},
    };
    for (const HeaderCase& c : cases) {
        // Inside the loop, so that the count checked below belongs to this header alone.
        resetAllocationCounts();
        ReadOutcome outcome;
        // No pixel data follows the header, so these codes also show that the header is judged
        // before the data is missed.
        readBytes(makeHeader(c.fields), &outcome);
        EXPECT_EQ(outcome.result, c.expected) << c.what;
        EXPECT_EQ(allocationCounts().allocations, 0u) << c.what;
    }
}

TEST(ReadImageFile, ShortHeaderGivesInvalidHeader) {
    // An empty file, a single byte, and one byte less than the 256 of a header.
    for (size_t size : {size_t{0}, size_t{1}, size_t{255}}) {
        // With no lines declared, the missing header bytes are the only fault.
        Bytes file = makeHeader(rawHeader(-4, 0, 0));
        file.resize(size);
        ReadOutcome outcome;
        readBytes(file, &outcome);
        EXPECT_EQ(outcome.result, readInvalidHeader) << size << " bytes";
    }
}

TEST(ReadImageFile, NoPixelBufferGivesNoMemory) {
    Bytes file = makeHeader(rawHeader(-4, 2, 2));
    // Four words are all that 2 x 2 pixels need, so the failure has to come from the allocation
    // and not from short data.
    appendWordPixels(file, {1, 2, 3, 4});
    resetAllocationCounts(1);
    ReadOutcome outcome;
    readBytes(file, &outcome);
    EXPECT_EQ(outcome.result, readNoMemory);
    EXPECT_EQ(outcome.cause, causeNoMemory);
    EXPECT_EQ(outcome.record.wordPixels, nullptr);
}

TEST(RawPixels, WordAndFloatPixelsLandInBufferOrder) {
    Bytes words = makeHeader(rawHeader(-4, 3, 2));
    // 256 and 4660 have unequal bytes, so a swapped byte order would show: 4660 would turn into
    // 13330.
    appendWordPixels(words, {0, 1, 65535, 256, 4660, 9});
    ReadOutcome wordOutcome;
    readBytes(words, &wordOutcome);
    ASSERT_EQ(wordOutcome.result, readOk);
    EXPECT_EQ(wordOutcome.record.isFloat, 0);
    EXPECT_EQ(wordOutcome.record.floatPixels, nullptr);
    const uint16_t expectedWords[] = {0, 1, 65535, 256, 4660, 9};
    EXPECT_EQ(std::memcmp(wordOutcome.record.wordPixels, expectedWords, sizeof expectedWords), 0);

    for (int16_t floatType : {int16_t{0}, int16_t{-3}}) {
        Bytes floats = makeHeader(rawHeader(floatType, 2, 2));
        // The comparison below is by bytes, so a lost sign of -0.0f fails the test, where == would
        // call the two zeros equal.
        appendFloatPixels(floats, {1.5f, -2.0f, 3.25e30f, -0.0f});
        ReadOutcome floatOutcome;
        readBytes(floats, &floatOutcome);
        ASSERT_EQ(floatOutcome.result, readOk);
        EXPECT_EQ(floatOutcome.record.isFloat, 1);
        EXPECT_EQ(floatOutcome.record.wordPixels, nullptr);
        const float expectedFloats[] = {1.5f, -2.0f, 3.25e30f, -0.0f};
        EXPECT_EQ(std::memcmp(floatOutcome.record.floatPixels, expectedFloats, sizeof expectedFloats), 0);
    }
}

TEST(RawPixels, PlaneFactorMultipliesTheLinesRead) {
    // With factor 2, the 2 lines of ny become 4 in each plane, and nz = 2 makes 8 in all.
    HeaderFields fields = rawHeader(2, 3, 2);  // type 2: factor 2, float pixels
    fields.nz = 2;
    fields.nf = 1;
    fields.grid = -2;
    Bytes file = makeHeader(fields);
    std::vector<float> pixels(3 * 4 * 2);
    // Each pixel holds its own index, so finding 23 in the last of the 24 shows that nothing was
    // shifted or left out.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i);
    appendFloatPixels(file, pixels);
    // The block starts at 256 + 24 x 4 = 352. A reader that ignored the factor would look for it
    // at 304, in the middle of the pixels.
    appendTextBlock(file, kTagDate, "01.02.03");

    ReadOutcome outcome;
    readBytes(file, &outcome);
    ASSERT_EQ(outcome.result, readOk);
    EXPECT_EQ(outcome.record.ny, 4);
    EXPECT_EQ(outcome.record.nz, 2);
    EXPECT_EQ(outcome.record.lineCount, 8);
    EXPECT_EQ(outcome.record.grid, -2);
    EXPECT_EQ(outcome.record.imageType, 2);
    EXPECT_EQ(outcome.record.floatPixels[23], 23.0f);
    EXPECT_STREQ(outcome.record.date, "01.02.03");  // the block right after the last line
}

// Short raw data is found before the buffer is allocated, so a small file
// cannot claim a large buffer.
TEST(RawPixels, ShortPixelDataGivesInvalidDataWithoutAllocating) {
    Bytes oneByteShort = makeHeader(rawHeader(-4, 3, 2));
    appendWordPixels(oneByteShort, {1, 2, 3, 4, 5, 6});
    // 3 x 2 words take 12 bytes; 11 remain.
    oneByteShort.pop_back();
    Bytes hugeDeclared = makeHeader(rawHeader(0, 1 << 20, 1 << 20));  // 4 TiB of float pixels
    hugeDeclared.resize(hugeDeclared.size() + 1000, 0x11);

    for (const Bytes* file : {&oneByteShort, &hugeDeclared}) {
        resetAllocationCounts();
        ReadOutcome outcome;
        readBytes(*file, &outcome);
        EXPECT_EQ(outcome.result, readInvalidData);
        EXPECT_EQ(allocationCounts().peakBytes, 0u);
    }
}

// The file ends where a first block could begin; that end is no error, just an empty list.
TEST(RawPixels, ExactPixelBytesAndNothingElseGiveAnEmptyList) {
    Bytes file = makeHeader(rawHeader(-4, 2, 2));
    appendWordPixels(file, {1, 2, 3, 4});
    ReadOutcome outcome;
    readBytes(file, &outcome);
    EXPECT_EQ(outcome.result, readOk);
    EXPECT_EQ(outcome.list.head, nullptr);
}

TEST(RawPixels, NoLinesGoesStraightToTheAttributesAtOffset256) {
    // Each of nx, ny and nz is zero once while the other two are not, so any one of them must be
    // enough to mean no pixels.
    for (auto sizes : {std::vector<int32_t>{5, 0, 1}, std::vector<int32_t>{0, 5, 1}, std::vector<int32_t>{5, 5, 0}}) {
        HeaderFields fields = rawHeader(-4, sizes[0], sizes[1]);
        fields.nz = sizes[2];
        Bytes file = makeHeader(fields);
        appendTextBlock(file, kTagTime, "10:11:12");
        ReadOutcome outcome;
        readBytes(file, &outcome);
        ASSERT_EQ(outcome.result, readOk);
        // Even without pixels the record gets a buffer pointer, so a null pointer cannot be taken
        // as the sign of an empty image.
        EXPECT_NE(outcome.record.wordPixels, nullptr);
        EXPECT_STREQ(outcome.record.time, "10:11:12");
    }
}

}  // namespace
