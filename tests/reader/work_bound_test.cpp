// The inputs that cost the decoders the most per byte of file are read in
// work proportional to the file: the bytes the reader pulls from the file and
// the reads and seeks it makes grow with the file's size, not faster, at two
// sizes of each input.  Time itself is left to libFuzzer's -timeout over the
// same kinds of input (tools/fuzz-ci).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "read_helpers.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

#if defined(_WIN32)
const char kNoCustomStreams[] = "Windows' C library has no stream of the program's own (fopencookie) to count through";
#else

// A stream over bytes in memory that counts what the reader asks of it.
struct CountingDevice {
    const Bytes* bytes;
    off64_t position = 0;
    uint64_t bytesDelivered = 0;
    uint64_t reads = 0;
    uint64_t seeks = 0;
};

ssize_t deviceRead(void* cookie, char* buffer, size_t size) {
    CountingDevice* device = static_cast<CountingDevice*>(cookie);
    ++device->reads;
    const off64_t total = static_cast<off64_t>(device->bytes->size());
    const size_t count = device->position >= total ? 0 : std::min(size, size_t(total - device->position));
    if (count > 0) std::memcpy(buffer, device->bytes->data() + device->position, count);
    device->position += static_cast<off64_t>(count);
    device->bytesDelivered += count;
    return static_cast<ssize_t>(count);
}

int deviceSeek(void* cookie, off64_t* offset, int whence) {
    CountingDevice* device = static_cast<CountingDevice*>(cookie);
    ++device->seeks;
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? device->position
                                              : off64_t(device->bytes->size());
    if (base + *offset < 0) return -1;
    device->position = base + *offset;
    *offset = device->position;
    return 0;
}

struct Work {
    ReadResult result;
    uint64_t bytesDelivered, reads, seeks;
};

Work readCounting(const Bytes& bytes) {
    CountingDevice device{&bytes};
    cookie_io_functions_t functions{deviceRead, nullptr, deviceSeek, nullptr};
    FILE* file = fopencookie(&device, "rb", functions);
    if (file == nullptr) std::abort();
    ImageRecord record{};
    AttributeList list{};
    resetAllocationCounts();
    const ReadResult result = readImageStream(file, countingOptions(), &record, &list, nullptr);
    std::fclose(file);
    releaseImagePixels(&record);
    freeAttributeList(&list);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    return {result, device.bytesDelivered, device.reads, device.seeks};
}

// Each costly input at a scale: `scale` 1 and 4 are compared.
struct CostlyInput {
    const char* name;
    Bytes (*make)(int scale);
};

Bytes packedFile(int32_t nx, int32_t ny, const PackedCode& code) {
    Bytes out = makeHeader(imageHeader(1, -4, nx, ny));
    out.push_back(0);  // size bytes: nothing skipped
    out.push_back(0);
    out.insert(out.end(), code.bytes.begin(), code.bytes.end());
    out.push_back(0);  // a byte after the stream
    return out;
}

const CostlyInput kInputs[] = {
    {"densest zlib stream",
     [](int scale) {
         Bytes out = makeHeader(imageHeader(2, 0, 1024, 256 * scale));
         appendCompressedPixels(out, Bytes(size_t{1024} * 256 * scale * 4), 9);
         return out;
     }},
    {"runs of 256 literal words",
     [](int scale) {
         PackedCode code;
         for (int i = 0; i < 64 * scale; ++i) code.run(std::vector<uint16_t>(256, 0xBEEF));
         return packedFile(256, 64 * scale, code);
     }},
    {"one long nibble run",
     [](int scale) {
         PackedCode code;
         code.nibbles(std::vector<int>(size_t{65536} * scale, -3), false);
         return packedFile(1024, 64 * scale, code);
     }},
    {"thousands of tiny blocks",
     [](int scale) {
         Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
         for (int i = 0; i < 8000 * scale; ++i) appendBlock(out, uint32_t(i % 13 + 1), 1, {'1'});
         return out;
     }},
    {"thousands of empty blocks",
     [](int scale) {
         Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
         for (int i = 0; i < 8000 * scale; ++i) appendBlock(out, kTagComment, i % 2 == 0 ? 0 : -1, {});
         return out;
     }},
    {"one large float array",
     [](int scale) {
         Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
         appendBlock(out, kTagFloatArray, floatArrayPayload("f", std::vector<float>(16384 * scale, -3.4e38f)));
         return out;
     }},
};

// Every byte is pulled from the file about once: each of the reader's few
// seeks makes stdio read its buffer again, which adds a bounded amount.  The
// packed decoder asks for the stream's offset at each 2048-byte window, which
// stdio answers with a seek call that reads nothing.
constexpr uint64_t kSlackBytes = 64 * 1024;
constexpr uint64_t kSlackCalls = 64;

void expectProportional(const Bytes& bytes, const Work& work) {
    EXPECT_GE(work.bytesDelivered, bytes.size());
    EXPECT_LE(work.bytesDelivered, bytes.size() + kSlackBytes);
    EXPECT_LE(work.reads, bytes.size() / 1024 + kSlackCalls);
    EXPECT_LE(work.seeks, bytes.size() / 1024 + kSlackCalls);
}

#endif  // _WIN32

TEST(WorkBound, CostlyInputsAreReadInWorkProportionalToTheFile) {
#if defined(_WIN32)
    GTEST_SKIP() << kNoCustomStreams;
#else
    for (const CostlyInput& input : kInputs) {
        SCOPED_TRACE(input.name);
        const Bytes small = input.make(1);
        const Bytes large = input.make(4);
        const Work smallWork = readCounting(small);
        const Work largeWork = readCounting(large);
        ASSERT_EQ(smallWork.result, readOk);
        ASSERT_EQ(largeWork.result, readOk);
        expectProportional(small, smallWork);
        expectProportional(large, largeWork);
        // Four times the file, at most four times the work and the slack.
        EXPECT_LE(largeWork.bytesDelivered, 4 * smallWork.bytesDelivered + kSlackBytes);
        EXPECT_LE(largeWork.reads, 4 * smallWork.reads + kSlackCalls);
        EXPECT_LE(largeWork.seeks, 4 * smallWork.seeks + kSlackCalls);
    }
#endif
}

// The valid files of each encoding with blocks, too.
TEST(WorkBound, EveryEncodingPullsEachByteAboutOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << kNoCustomStreams;
#else
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const Work work = readCounting(file.bytes);
        ASSERT_EQ(work.result, readOk);
        expectProportional(file.bytes, work);
    }
#endif
}

}  // namespace
