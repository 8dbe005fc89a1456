// Fuzz target: the opened image of qvt/image.h, from the input's bytes.  The
// open, then a few reads chosen by the input's bytes (every plane, a choice
// in any order with repeats, doubles, streamed, the same choice twice, so
// that a zlib stream is read through the inflate points the first left), each
// held to the whole one-shot read of the same planes: the same failure, the
// same pixels.  The open's memory stays within openedImageMemoryBound, each
// read's within readMemoryBound on top; the open and a read of every plane
// in one call (openImageMemoryAndRead) gives what the open and then the read
// give.  Each input is also run once with one of its allocations failing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <qvt/image.h>
#include "fuzz_host.h"
#include "read_checks.h"

using namespace qvt;

namespace {

// The one-shot read of `planes` (all when empty): its failure and buffer.
ReadFailure wholeRead(const uint8_t* data, size_t size, const std::vector<uint32_t>& planes,
                      std::vector<uint8_t>* pixels) {
    ReadOptions options{};
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    readImageMemory(data, size, options, &record, &list, &report);
    const uint8_t* bytes = record.isFloat ? reinterpret_cast<const uint8_t*>(record.floatPixels)
                                          : reinterpret_cast<const uint8_t*>(record.wordPixels);
    pixels->clear();
    if (report.failure == failureNone && bytes != nullptr)
        pixels->assign(bytes, bytes + size_t(record.nx) * size_t(report.bufferLines) * (record.isFloat ? 4 : 2));
    releaseImagePixels(&record);
    freeAttributeList(&list);
    return report.failure;
}

bool takeNothing(void*, uint32_t, const void*) { return true; }

// One read of `planes` into the caller's memory, checked against `expected`
// (with `failAt` 0); the peak within the bounds.
void readAndCompare(OpenedImage* image, size_t size, const std::vector<uint32_t>& planes, bool asDoubles,
                    ReadFailure expected, const std::vector<uint8_t>& expectedPixels, bool failing) {
    PlaneRequest request;
    if (!planes.empty()) {
        request.planes = planes.data();
        request.planeCount = planes.size();
    }
    request.asDoubles = asDoubles;
    uint64_t bytes = 0;
    ReadFailure failure = planeReadBytes(image, &request, &bytes);
    if (!failing && failure != failureNone) READ_CHECK(failure == expected);
    if (failure != failureNone) return;
    // The caller's memory, within what the fuzzer's own may hold.
    if (bytes > (uint64_t{64} << 20)) return;
    std::vector<uint8_t> pixels(bytes);
    failure = readPlanesInto(image, &request, pixels.data(), pixels.size(), nullptr);
    checkMemoryBound(openedImageMemoryBound(size) + bytes, size);
    if (failing) {
        READ_CHECK(failure == failureNone || failure == failureNoMemory || failure == expected);
        return;
    }
    READ_CHECK(failure == expected);
    // An image without pixels still gets one pixel's memory.
    if (failure == failureNone && !asDoubles)
        READ_CHECK(expectedPixels.empty() ? bytes <= 4 : pixels == expectedPixels);
    if (failure == failureNone && asDoubles) {
        const size_t count = bytes / 8;
        const size_t elementBytes = count > 0 ? expectedPixels.size() / count : 0;
        for (size_t i = 0; i < count && elementBytes > 0; ++i) {
            double value = 0;
            std::memcpy(&value, &pixels[i * 8], 8);
            double wanted = 0;
            if (elementBytes == 4) {
                float f;
                std::memcpy(&f, &expectedPixels[i * 4], 4);
                wanted = f;
            } else {
                uint16_t w;
                std::memcpy(&w, &expectedPixels[i * 2], 2);
                wanted = w;
            }
            READ_CHECK(std::memcmp(&value, &wanted, 8) == 0);
        }
    }
    // The same planes streamed: the same failure.
    const ReadFailure streamed = streamPlanes(image, &request, PlaneTaker{takeNothing, nullptr}, nullptr);
    READ_CHECK(streamed == expected);
}

// The open and a read of every plane in one call, held to the open's
// failure (`opened`), else the whole read's; the pixels within the
// fuzzer's memory, a larger read refused by its limit.
void openAndReadAndCompare(const uint8_t* data, size_t size, ReadFailure opened, uint64_t wholeBytes, ReadFailure whole,
                           const std::vector<uint8_t>& wholePixels, bool failing) {
    OpenOptions options;
    options.allocator = countingAllocator();
    PlaneRequest request;
    request.memoryLimit = uint64_t{64} << 20;
    OpenedImage* image = nullptr;
    ImagePixels pixels;
    // Held to this call's bound, not to the larger reads before it (doubles).
    restartAllocationPeak();
    const ReadFailure failure = openImageMemoryAndRead(data, size, &options, &request, &image, &pixels, nullptr);
    // The pixels it took, or those a read of them was allowed before it.
    checkMemoryBound(openedImageMemoryBound(size) + std::max<uint64_t>(wholeBytes, pixels.bytes), size);
    if (failure != failureNone) READ_CHECK(image == nullptr && pixels.pixels == nullptr);
    const ReadFailure expected = opened != failureNone              ? opened
                                 : wholeBytes > request.memoryLimit ? failureNoMemory
                                                                    : whole;
    if (failing) {
        // The allocation made to fail may be one of this call's or one
        // before it: an open refused for it leaves this call the verdict of
        // a read with no failure made, the whole read's.
        READ_CHECK(failure == failureNone || failure == failureNoMemory || failure == expected || failure == whole);
    } else {
        READ_CHECK(failure == expected);
        if (failure == failureNone)
            READ_CHECK(wholePixels.empty() ? pixels.bytes <= 4
                                           : pixels.bytes == wholePixels.size() &&
                                                 std::memcmp(pixels.pixels, wholePixels.data(), pixels.bytes) == 0);
    }
    releasePixels(&pixels);
    closeImage(image);
}

uint64_t openAndCheck(const uint8_t* data, size_t size, uint64_t failAt) {
    const uint64_t hash = inputHash(data, size);
    std::vector<uint8_t> wholePixels;
    const ReadFailure whole = wholeRead(data, size, {}, &wholePixels);
    resetFuzzHost(failAt);
    OpenOptions options;
    options.allocator = countingAllocator();
    OpenedImage* image = nullptr;
    const ReadFailure opened = openImageMemory(data, size, &options, &image);
    checkMemoryBound(openedImageMemoryBound(size), size);
    const bool failing = failAt > 0;
    if (opened != failureNone) {
        READ_CHECK(image == nullptr);
        // Refused at the open only for what a whole read refuses too.
        if (!failing) READ_CHECK(opened == whole);
        openAndReadAndCompare(data, size, opened, 0, whole, wholePixels, failing);
        const FuzzHostCounts counts = fuzzHostCounts();
        checkEverythingReleased();
        return counts.allocations + counts.refused;
    }
    checkAttributeList(openedAttributes(image));
    readAndCompare(image, size, {}, false, whole, wholePixels, failing);
    const PlaneRequest every;
    uint64_t wholeBytes = 0;
    planeReadBytes(image, &every, &wholeBytes);

    const int64_t planeCount = openedRecord(image).nz * int64_t{openedRecord(image).nf};
    if (planeCount > 0) {
        const uint32_t drawn = static_cast<uint32_t>(planeCount < 64 ? planeCount : 64);
        std::vector<uint32_t> planes;
        for (uint64_t h = hash, n = 1 + hash % 5; n > 0; --n, h /= 7)
            planes.push_back(static_cast<uint32_t>(h % (drawn + 1)));
        std::vector<uint8_t> somePixels;
        const ReadFailure some = wholeRead(data, size, planes, &somePixels);
        for (int round = 0; round < 2; ++round) readAndCompare(image, size, planes, false, some, somePixels, failing);
        if (hash % 3 == 0) readAndCompare(image, size, planes, true, some, somePixels, failing);
    }
    READ_CHECK(checkUnchanged(image) == failureNone);
    closeImage(image);
    openAndReadAndCompare(data, size, failureNone, wholeBytes, whole, wholePixels, failing);
    const FuzzHostCounts counts = fuzzHostCounts();
    checkEverythingReleased();
    return counts.allocations + counts.refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAsItIsAndWithOneAllocationFailing(data, size, openAndCheck);
    return 0;
}
