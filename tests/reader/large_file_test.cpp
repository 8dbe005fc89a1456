// Files past 2 and 4 GiB through readImageFile: offsets are 64-bit in every
// seek and in the file's identity (on Windows its size comes in two 32-bit
// halves), and the machine's memory is the host's limit.  The files are
// sparse: only the bytes a test looks at are written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#endif

#include "counting_host.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

constexpr int32_t kSide = 4096;
constexpr int64_t kPlaneBytes = int64_t{kSide} * kSide * 2;

// A file whose bytes are all zero but those written at given offsets, made
// sparse where the file system allows (NTFS needs to be told).
class SparseFile {
  public:
    explicit SparseFile(const std::string& name) : path_(testing::TempDir() + name) {
        file_ = std::fopen(path_.c_str(), "wb");
        if (file_ == nullptr) return;
#if defined(_WIN32)
        DWORD returned = 0;
        DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_))), FSCTL_SET_SPARSE, nullptr, 0, nullptr,
                        0, &returned, nullptr);
#endif
    }
    ~SparseFile() {
        if (file_ != nullptr) std::fclose(file_);
        std::remove(path_.c_str());
    }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    bool put(int64_t offset, const Bytes& bytes) {
        if (file_ == nullptr) return false;
#if defined(_WIN32)
        if (_fseeki64(file_, offset, SEEK_SET) != 0) return false;
#else
        if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
#endif
        return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    }
    bool close() {
        const bool closed = file_ != nullptr && std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    FILE* file_ = nullptr;
};

// One line of 16-bit pixels, each telling its plane, line and column.
std::vector<uint16_t> lineOf(uint32_t plane, int32_t y) {
    std::vector<uint16_t> line(kSide);
    for (int32_t x = 0; x < kSide; ++x)
        line[x] = static_cast<uint16_t>(plane * 7919u + uint32_t(y) * 31u + uint32_t(x));
    return line;
}

Bytes bytesOf(const std::vector<uint16_t>& words) {
    Bytes bytes;
    appendWordPixels(bytes, words);
    return bytes;
}

// 130 raw planes of 32 MiB: plane 64 starts past 2 GiB, plane 128 past
// 4 GiB, and the attribute block follows the last one.  The first and last
// line of the planes read are written, the rest stays zero.
TEST(LargeFileReads, PlanesAndBlocksPastTwoAndFourGibibytesReadRight) {
    HeaderFields fields = imageHeader(0, -4, kSide, kSide);
    fields.nz = 130;
    const uint32_t planes[] = {129, 64, 0, 64};
    SparseFile file("qvt_large_planes.qvt");
    ASSERT_TRUE(file.put(0, makeHeader(fields)));
    for (uint32_t plane : planes) {
        const int64_t start = 256 + plane * kPlaneBytes;
        ASSERT_TRUE(file.put(start, bytesOf(lineOf(plane, 0))));
        ASSERT_TRUE(file.put(start + kPlaneBytes - kSide * 2, bytesOf(lineOf(plane, kSide - 1))));
    }
    Bytes block;
    appendTextBlock(block, kTagComment, "after 4 GiB of pixels");
    ASSERT_TRUE(file.put(256 + 130 * kPlaneBytes, block));
    ASSERT_TRUE(file.close());
    ASSERT_GT(256 + 64 * kPlaneBytes, int64_t{1} << 31);
    ASSERT_GT(256 + 128 * kPlaneBytes, int64_t{1} << 32);

    ReadOptions options = countingOptions();
    options.planes = planes;
    options.planeCount = 4;
    resetAllocationCounts();
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    ASSERT_EQ(readImageFile(file.path().c_str(), options, &record, &list, &report), readOk);
    EXPECT_EQ(report.planeCount, 130);
    ASSERT_EQ(report.bufferLines, 4 * kSide);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("plane " + std::to_string(planes[i]));
        const uint16_t* first = record.wordPixels + i * kSide * kSide;
        const uint16_t* last = first + (kSide - 1) * kSide;
        EXPECT_EQ(std::vector<uint16_t>(first, first + kSide), lineOf(planes[i], 0));
        EXPECT_EQ(std::vector<uint16_t>(last, last + kSide), lineOf(planes[i], kSide - 1));
        EXPECT_EQ(first[kSide * kSide / 2], 0);  // a line never written
    }
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->value, "after 4 GiB of pixels");
    releaseImagePixels(&record);
    freeAttributeList(&list);
}

// The machine's memory, as the system tells it, is what a host passes as its
// limit: a file that the read would need more for is refused with 5 before
// anything is allocated, and the report names the limit.
TEST(LargeFileReads, TheMachinesMemoryIsALimitThatHolds) {
    const uint64_t physical = physicalMemoryBytes();
    ASSERT_GE(physical, uint64_t{256} << 20);
    ASSERT_LT(physical, uint64_t{1} << 50);
    // Each pixel costs 2 bytes of buffer and 8 of the host's doubles.
    const uint64_t pixels = physical / 10 + 1;
    const int32_t nx = 65536;
    const auto ny = static_cast<int32_t>((pixels + nx - 1) / nx);
    SparseFile file("qvt_large_memory.qvt");
    ASSERT_TRUE(file.put(0, makeHeader(imageHeader(0, -4, nx, ny))));
    ASSERT_TRUE(file.put(256 + int64_t{nx} * ny * 2 - 1, Bytes{0}));
    ASSERT_TRUE(file.close());

    ReadOptions options = countingOptions();
    options.memoryLimit = physical;
    options.hostBytesPerPixel = 8;
    resetAllocationCounts();
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    EXPECT_EQ(readImageFile(file.path().c_str(), options, &record, &list, &report), readNoMemory);
    EXPECT_EQ(report.cause, causeNoMemory);
    EXPECT_EQ(report.bytesAvailable, physical);
    EXPECT_EQ(report.bytesNeeded, uint64_t{nx} * uint64_t(ny) * 10);
    // Nothing but the file's read buffer was asked for.
    EXPECT_LT(allocationCounts().largestRequest, size_t{1} << 20);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    releaseImagePixels(&record);
    freeAttributeList(&list);
}

}  // namespace
