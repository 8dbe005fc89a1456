// A zlib stack read plane by plane from an opened image: once one read has
// inflated and checked the whole stream, a plane is inflated from the
// inflate point nearest before it (a fraction of the stream fetched), with
// the whole read's pixels; a stream that is not whole never reads through a
// point, however often it is asked.
#include <gtest/gtest.h>

#include <qvt/image.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

constexpr int32_t kSide = 128;
constexpr uint32_t kPlanes = 64;
constexpr size_t kPlaneBytes = size_t{kSide} * kSide * 2;

// 64 planes of 128 x 128 words with noise, so that zlib's blocks are about
// a plane each; the stream's start and end in the file.
struct Stack {
    Bytes bytes;
    std::vector<uint16_t> words;
    size_t streamStart = 0;
    size_t streamEnd = 0;
};

Stack zlibStack() {
    Stack stack;
    stack.words.resize(kPlaneBytes / 2 * kPlanes);
    std::mt19937 random(11);
    for (size_t i = 0; i < stack.words.size(); ++i)
        stack.words[i] = static_cast<uint16_t>(i / (kPlaneBytes / 2) * 97 + random() % 64);
    HeaderFields fields = imageHeader(2, -4, kSide, kSide);
    fields.nz = 8;
    fields.nf = kPlanes / 8;
    stack.bytes = makeHeader(fields);
    stack.streamStart = stack.bytes.size() + 4;
    appendCompressedPixels(stack.bytes, pixelBytesOf(stack.words), 6);
    stack.streamEnd = stack.bytes.size();
    appendTextBlock(stack.bytes, kTagComment, "stack");
    return stack;
}

// The object the image reads, counting the bytes it hands out.
struct CountingObject {
    const Bytes* bytes;
    uint64_t fetched = 0;
};

int64_t readCounting(void* context, uint64_t offset, void* into, size_t bytes) {
    CountingObject& object = *static_cast<CountingObject*>(context);
    if (offset >= object.bytes->size()) return 0;
    const size_t count = std::min<size_t>(bytes, object.bytes->size() - offset);
    std::memcpy(into, object.bytes->data() + offset, count);
    object.fetched += count;
    return static_cast<int64_t>(count);
}

ReadFailure readPlane(OpenedImage* image, uint32_t plane, std::vector<uint16_t>* pixels) {
    PlaneRequest request;
    request.planes = &plane;
    request.planeCount = 1;
    pixels->assign(kPlaneBytes / 2, 0xABCD);
    return readPlanesInto(image, &request, pixels->data(), kPlaneBytes, nullptr);
}

TEST(OpenedImageZlib, EveryPlaneAfterAnotherIsTheWholeReadsFromANearbyPoint) {
    const Stack stack = zlibStack();
    CountingObject object{&stack.bytes};
    ImageSource source;
    source.readAt = readCounting;
    source.bytes = stack.bytes.size();
    source.context = &object;
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageSource(&source, nullptr, &image), failureNone);
    const size_t streamBytes = stack.streamEnd - stack.streamStart;
    std::vector<uint16_t> pixels;
    // The first read inflates and checks the whole stream, whichever plane.
    object.fetched = 0;
    ASSERT_EQ(readPlane(image, 40, &pixels), failureNone);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), stack.words.begin() + 40 * kPlaneBytes / 2));
    EXPECT_GE(object.fetched, streamBytes);
    for (uint32_t plane = 0; plane < kPlanes; ++plane) {
        SCOPED_TRACE("plane " + std::to_string(plane));
        object.fetched = 0;
        ASSERT_EQ(readPlane(image, plane, &pixels), failureNone);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), stack.words.begin() + plane * kPlaneBytes / 2));
        // A plane and the block before it, or two: far less than the stream.
        EXPECT_LT(object.fetched, streamBytes / 8);
    }
    // A choice in any order, repeats too, as the whole read of it.
    const std::vector<uint32_t> planes = {63, 2, 2, 31};
    PlaneRequest request;
    request.planes = planes.data();
    request.planeCount = planes.size();
    std::vector<uint16_t> four(planes.size() * kPlaneBytes / 2);
    ASSERT_EQ(readPlanesInto(image, &request, four.data(), four.size() * 2, nullptr), failureNone);
    for (size_t k = 0; k < planes.size(); ++k)
        EXPECT_TRUE(std::equal(four.begin() + long(k * kPlaneBytes / 2), four.begin() + long((k + 1) * kPlaneBytes / 2),
                               stack.words.begin() + long(planes[k] * kPlaneBytes / 2)));
    closeImage(image);
}

TEST(OpenedImageZlib, AWholeReadLeavesThePointsToo) {
    const Stack stack = zlibStack();
    CountingObject object{&stack.bytes};
    ImageSource source;
    source.readAt = readCounting;
    source.bytes = stack.bytes.size();
    source.context = &object;
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageSource(&source, nullptr, &image), failureNone);
    // The whole stack, as a whole read inflates it.
    PlaneRequest every;
    std::vector<uint16_t> all(stack.words.size());
    ASSERT_EQ(readPlanesInto(image, &every, all.data(), all.size() * 2, nullptr), failureNone);
    EXPECT_EQ(all, stack.words);
    const size_t streamBytes = stack.streamEnd - stack.streamStart;
    for (const uint32_t plane : {63u, 0u, 17u, 40u}) {
        SCOPED_TRACE("plane " + std::to_string(plane));
        object.fetched = 0;
        std::vector<uint16_t> pixels;
        ASSERT_EQ(readPlane(image, plane, &pixels), failureNone);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), stack.words.begin() + plane * kPlaneBytes / 2));
        EXPECT_LT(object.fetched, streamBytes / 8);
    }
    closeImage(image);
}

TEST(OpenedImageZlib, AStreamThatIsNotWholeNeverReadsThroughAPoint) {
    const Stack stack = zlibStack();
    struct Damage {
        const char* name;
        size_t at;
    } damages[] = {
        {"a byte in the middle of the stream", (stack.streamStart + stack.streamEnd) / 2},
        {"a byte of the Adler-32", stack.streamEnd - 2},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes bytes = stack.bytes;
        bytes[damage.at] ^= 0x10;
        OpenedImage* image = nullptr;
        ASSERT_EQ(openImageMemory(bytes.data(), bytes.size(), nullptr, &image), failureNone);
        for (const uint32_t plane : {3u, 3u, 50u, 3u, 63u}) {
            SCOPED_TRACE("plane " + std::to_string(plane));
            ReadOptions options{};
            options.planes = &plane;
            options.planeCount = 1;
            ImageRecord record{};
            AttributeList list{};
            ReadReport report{};
            readImageMemory(bytes.data(), bytes.size(), options, &record, &list, &report);
            releaseImagePixels(&record);
            freeAttributeList(&list);
            ASSERT_NE(report.failure, failureNone);
            std::vector<uint16_t> pixels;
            EXPECT_EQ(readPlane(image, plane, &pixels), report.failure);
        }
        closeImage(image);
    }
}

// The file's times well in the past, so that a rewrite within the clock's
// resolution still changes them.
bool ageTheFile(const std::string& path) {
#if defined(_WIN32)
    struct __utimbuf64 times = {946684800, 946684800};
    return _utime64(path.c_str(), &times) == 0;
#else
    const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

TEST(OpenedImageZlib, AFileRewrittenAfterTheCheckIsAChangeNotAPointRead) {
    const Stack stack = zlibStack();
    const TempFile temp(stack.bytes);
    ASSERT_TRUE(ageTheFile(temp.path));
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageFile(temp.path.c_str(), nullptr, &image), failureNone);
    std::vector<uint16_t> pixels;
    ASSERT_EQ(readPlane(image, 1, &pixels), failureNone);
    Bytes damaged = stack.bytes;
    damaged[(stack.streamStart + stack.streamEnd) / 2] ^= 0x10;
    FILE* file = std::fopen(temp.path.c_str(), "r+b");
    ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), file), damaged.size());
    std::fclose(file);
    EXPECT_EQ(readPlane(image, 40, &pixels), failureFileChanged);
    closeImage(image);
}

}  // namespace
