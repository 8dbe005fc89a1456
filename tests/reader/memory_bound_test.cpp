// The peak of live bytes of a read, as the counting allocator records it.
// Without attribute blocks a raw or packed read holds its pixel buffer and
// nothing else.  With blocks, and for every hostile file of 1 MiB, the peak
// stays within readMemoryBound (qvt/limits.h).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "counting_host.h"
#include "read_helpers.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

// Each test builds whole files in memory, reads them through peakOf and compares the recorded peak
// of live bytes with a limit. The robustness files must read successfully, first cut off where
// their pixels end and then with their blocks. The hostile files are built here to about 1 MiB
// from a header, a block and filler, and are held to the bound whatever result the read gives.
constexpr size_t kMiB = size_t{1} << 20;

// The leak check sits here so that refused reads are held to it too. It is non-fatal, so the
// caller still gets its peak to compare.
ReadPeak peakOf(const Bytes& bytes) {
    const ReadPeak peak = readPeak(bytes);
    EXPECT_EQ(peak.liveBytesAfter, 0u);
    return peak;
}

// A compressed read holds the compressed bytes and the inflater beside the
// buffer (tests/internal/memory_peak_test.cpp holds it to their sizes).
TEST(MemoryBound, RawAndPackedPixelDataAloneHoldTheBufferOnly) {
    for (const RobustnessFile& file : robustnessFiles()) {
        if (file.name == "Compressed") continue;
        SCOPED_TRACE(file.name);
        // Cutting at pixelEnd drops the attribute blocks, which is what allows an exact comparison
        // instead of a bound.
        const ReadPeak peak = peakOf(Bytes(file.bytes.begin(), file.bytes.begin() + file.pixelEnd));
        ASSERT_EQ(peak.result, readOk);
        EXPECT_EQ(peak.peakBytes, peak.pixelBufferBytes);
    }
}

TEST(MemoryBound, BlocksCostAtMostTheFactorPerByteOfBlock) {
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const ReadPeak peak = peakOf(file.bytes);
        ASSERT_EQ(peak.result, readOk);
        EXPECT_LE(peak.peakBytes, readMemoryBound(peak.pixelBufferBytes, file.bytes.size()));
    }
}

// Bytes that look like nothing in particular.
Bytes junk(size_t count) {
    // The fixed seed gives the same bytes on every run. The state wraps modulo 2^32, and bits 23
    // to 30 are kept.
    Bytes out(count);
    uint32_t state = 12345;
    for (uint8_t& byte : out) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 23);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The declared length is independent of the payload's size, so a block can claim more than it
// carries.
Bytes block(uint32_t tag, int32_t declaredLength, const Bytes& payload) {
    Bytes out;
    appendBlock(out, tag, declaredLength, payload);
    return out;
}

Bytes emptyImage() { return makeHeader(imageHeader(0, -4, 0, 0)); }

struct HostileFile {
    const char* name;
    Bytes bytes;
    size_t declaredPixelBytes;  // the pixel buffer its header declares
};

std::vector<HostileFile> hostileFiles() {
    std::vector<HostileFile> files;
    const size_t body = kMiB - 256 - 8;  // a block header and its payload fill the rest of 1 MiB
    Bytes length;
    putLittle32(length, INT32_MAX);
    files.push_back({"zlib length INT32_MAX over junk",
                     makeHeader(imageHeader(2, -4, 4096, 4096)) + length + junk(kMiB - 260), size_t{4096} * 4096 * 2});
    // 65536 x 32768 pixels of 4 bytes make 8 GiB. The expected buffer is 0, so allocating one for
    // this claim fails the test.
    files.push_back({"raw claims 8 GiB", makeHeader(imageHeader(0, 0, 65536, 32768)) + junk(kMiB - 256), 0});
    files.push_back({"packed claims 4 GiB", makeHeader(imageHeader(1, -4, 65536, 32768)) + junk(kMiB - 256), 0});
    {
        PackedCode code;
        // Two nibbles to a byte give kMiB - 300 bytes; with the 258 before them the file ends 42
        // bytes short of 1 MiB, inside the slack of 64.
        code.nibbles(std::vector<int>(2 * (kMiB - 300), 1), false);
        files.push_back({"packed nibbles into 2 MiB",
                         makeHeader(imageHeader(1, -4, 1024, 1024)) + Bytes{0, 0} + code.bytes,
                         size_t{1024} * 1024 * 2});
    }
    files.push_back({"block length INT32_MAX", emptyImage() + block(kTagComment, INT32_MAX, junk(body)), 2});
    files.push_back({"block 64 KiB longer than the file",
                     emptyImage() + block(kTagScaleX, int32_t(body + kMaxPayloadShortfall), junk(body)), 2});
    {
        const size_t values = (body - 4) / 4;
        // "%f" writes this value as a sign, 39 digits, a point and 6 decimals; with the ";" that
        // is 48 characters for 4 bytes, the worst case behind the factor.
        Bytes payload = floatArrayPayload("f", std::vector<float>(values, -3.4e38f));
        files.push_back(
            {"float array of long texts", emptyImage() + block(kTagFloatArray, int32_t(payload.size()), payload), 2});
        // The 16384 padded zeros cost 9 characters each, 147456 bytes, which the margin has to
        // absorb.
        files.push_back({"float array 64 KiB longer than the file",
                         emptyImage() + block(kTagFloatArray, int32_t(payload.size() + kMaxPayloadShortfall), payload),
                         2});
        Bytes ints = intArrayPayload("i", std::vector<int32_t>(values, INT32_MIN));
        files.push_back({"int array of long texts", emptyImage() + block(kTagIntArray, int32_t(ints.size()), ints), 2});
    }
    {
        Bytes tiny = emptyImage();
        // Blocks of 9 bytes make the cost of a pair's node outweigh its text: 116480 of them
        // follow the header.
        for (uint32_t i = 0; tiny.size() + 9 <= kMiB; ++i) appendBlock(tiny, i % 12 + 1, 1, {'='});
        files.push_back({"tiny blocks of every tag", tiny, 2});
        Bytes pairs = emptyImage();
        while (pairs.size() + 9 <= kMiB) appendBlock(pairs, kTagNameValue, 1, {'='});
        files.push_back({"tiny name=value pairs", pairs, 2});
    }
    return files;
}

TEST(MemoryBound, NoFileOfOneMebibyteCostsMoreThanItsBufferAndTheBound) {
    for (const HostileFile& file : hostileFiles()) {
        SCOPED_TRACE(file.name);
        ASSERT_LE(file.bytes.size(), kMiB);
        // The bound grows with the file, so a case that came out small would no longer test the
        // size named.
        ASSERT_GE(file.bytes.size(), kMiB - 64);
        const ReadPeak peak = peakOf(file.bytes);
        EXPECT_LE(peak.peakBytes, readMemoryBound(file.declaredPixelBytes, file.bytes.size()));
        if (peak.pixelBufferBytes > 0) {
            EXPECT_EQ(peak.pixelBufferBytes, file.declaredPixelBytes);
        }
    }
}

// The attribute list's storage counts against the memory limit with the
// pixels: a pair that would pass what is left ends the attribute pass, the
// pairs before it kept, in a whole read (with the host's bytes per pixel),
// a read of the header and the blocks alone and a streamed read.  The file:
// 64 by 64 16-bit pixels (8 KiB) and 20 comments of 30 KiB, two to each
// storage block of 64 KiB.
struct LimitedRead {
    ReadResult result = readOk;
    ReadReport report{};
    size_t pairs = 0;
    size_t listBytes = 0;  // live once the pixels are released
};

bool noPlaneWanted(void*, uint32_t, const void*) { return true; }

LimitedRead readLimited(const Bytes& file, ReadOptions options, bool streamed) {
    resetAllocationCounts();
    LimitedRead read;
    ImageRecord record{};
    AttributeList list{};
    if (streamed) {
        const PlaneSink sink{nullptr, noPlaneWanted, nullptr};
        read.result = streamImageMemory(file.data(), file.size(), options, sink, &record, &list, &read.report);
    } else {
        read.result = readImageMemory(file.data(), file.size(), options, &record, &list, &read.report);
    }
    releaseImagePixels(&record);
    read.listBytes = allocationCounts().liveBytes;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next) ++read.pairs;
    freeAttributeList(&list);
    return read;
}

TEST(MemoryBound, TheAttributeListTakesWhatTheMemoryLimitLeavesBesideThePixels) {
    Bytes file = makeHeader(imageHeader(0, -4, 64, 64));
    appendWordPixels(file, std::vector<uint16_t>(64 * 64, 9));
    for (int i = 0; i < 20; ++i) appendTextBlock(file, kTagComment, std::string(30 * 1024, char('a' + i)));
    constexpr size_t kPixelBytes = 64 * 64 * 2;
    constexpr size_t kListRoom = 200 * 1024;  // three storage blocks: six pairs

    const struct {
        const char* what;
        bool skipPixels;
        uint32_t hostBytesPerPixel;
        bool streamed;
        uint64_t pixelMemory;  // what the limit counts for the pixels
    } cases[] = {
        {"whole", false, 0, false, kPixelBytes},
        {"whole, with the host's doubles", false, 8, false, kPixelBytes * 5},
        {"header and blocks alone", true, 0, false, 0},
        {"streamed (one plane)", false, 0, true, kPixelBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadOptions options = countingOptions();
        options.skipPixels = c.skipPixels;
        options.hostBytesPerPixel = c.hostBytesPerPixel;
        const LimitedRead unlimited = readLimited(file, options, c.streamed);
        ASSERT_EQ(unlimited.result, readOk);
        EXPECT_TRUE(unlimited.report.attributesComplete);
        EXPECT_EQ(unlimited.pairs, 20u);

        options.memoryLimit = c.pixelMemory + kListRoom;
        const LimitedRead limited = readLimited(file, options, c.streamed);
        ASSERT_EQ(limited.result, readOk);
        EXPECT_FALSE(limited.report.attributesComplete);
        EXPECT_EQ(limited.pairs, 6u);
        EXPECT_LE(limited.listBytes, kListRoom);
        // Room for the pixels and less than a block: no pair at all, the
        // pixels still read (a limit of 0 is none).
        options.memoryLimit = c.pixelMemory + 1;
        EXPECT_EQ(readLimited(file, options, c.streamed).pairs, 0u);
    }
}

}  // namespace
