#include "read_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "format/attributes.h"
#include "format/file_header.h"
#include "format/image_record.h"
#include "fuzz_host.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using namespace qvt;

namespace {

bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

bool isAllZero(const void* bytes, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The bytes of the pixel buffer a set-up record names: one element for an
// empty image, so that a set-up record always has a buffer.
size_t pixelBufferBytesOf(const ImageRecord& record) {
    PixelLayout layout;
    if (!computePixelLayout(record.nx, record.lineCount, record.isFloat, &layout)) return 0;
    return (layout.pixelCount > 0 ? layout.pixelCount : 1) * layout.bytesPerPixel;
}

// The largest pixel buffer that a file of `size` bytes with this header can
// fill, by its pack mode: raw data its own bytes, the packed code two 16-bit
// pixels per byte, a zlib stream kMaxDeflateExpansion bytes per byte.
size_t mostPixelBytes(const uint8_t* data, size_t size) {
    if (size < static_cast<size_t>(kHeaderBytes)) return 0;
    uint8_t headerBytes[kHeaderBytes];
    std::memcpy(headerBytes, data, kHeaderBytes);
    const int16_t packMode = parseFileHeader(headerBytes).packMode;
    const uint64_t perByte = packMode == encodingCompressed ? kMaxDeflateExpansion
                             : packMode == encodingPacked   ? kMaxPackedPixelsPerByte * 2
                                                            : 1;
    uint64_t bytes = 0;
    if (!checkedMultiply<uint64_t>(size, perByte, &bytes)) return SIZE_MAX;
    return static_cast<size_t>(bytes) + sizeof(float);  // an empty image still gets one element
}

void checkRecordAgainstHeader(const uint8_t* data, size_t size, const ImageRecord& record) {
    READ_CHECK(size >= static_cast<size_t>(kHeaderBytes));
    uint8_t headerBytes[kHeaderBytes];
    std::memcpy(headerBytes, data, kHeaderBytes);
    const FileHeader header = parseFileHeader(headerBytes);
    READ_CHECK(header.reserved == 0);
    READ_CHECK(header.packMode == encodingRaw || header.packMode == encodingPacked ||
               header.packMode == encodingCompressed);
    READ_CHECK(header.imageType <= kMaxImageType);
    READ_CHECK(record.isFloat == (header.imageType != kWordImageType ? 1 : 0));
    READ_CHECK(header.packMode != encodingPacked || record.isFloat == 0);
    READ_CHECK(record.imageType == header.imageType);
    READ_CHECK(record.grid == header.grid);
    READ_CHECK(record.nx == header.nx);
    READ_CHECK(static_cast<int64_t>(record.ny) == static_cast<int64_t>(header.ny) * planeFactor(header.imageType));
    READ_CHECK(record.nz == header.nz && record.nf == header.nf);
    READ_CHECK(record.nx >= 0 && record.ny >= 0 && record.nz >= 0 && record.nf >= 0);
    READ_CHECK(static_cast<int64_t>(record.lineCount) == static_cast<int64_t>(record.ny) * record.nz * record.nf);
}

void checkTextFields(const ImageRecord& record) {
    READ_CHECK(terminatedWithin(record.date, sizeof record.date));
    READ_CHECK(terminatedWithin(record.time, sizeof record.time));
    for (const AxisScale* scale : {&record.scaleX, &record.scaleY, &record.scaleI}) {
        READ_CHECK(terminatedWithin(scale->label, sizeof scale->label));
        READ_CHECK(terminatedWithin(scale->unit, sizeof scale->unit));
    }
}

}  // namespace

void readCheckFailed(const char* what) {
    std::fprintf(stderr, "read check failed: %s\n", what);
    std::abort();
}

void checkAttributeList(const AttributeList& list) {
    const uint64_t allocatedBytes = fuzzHostCounts().liveBytes;
    uint64_t nodes = 0;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next) {
        // Each node takes its own bytes of storage: a longer list would have
        // to run in a circle.
        READ_CHECK(++nodes * sizeof(AttributeNode) <= allocatedBytes);
        READ_CHECK(node->name != nullptr && node->value != nullptr);
        // Node, name and value lie in one storage block, each text ending
        // inside it.
        const char* start = nullptr;
        const char* end = nullptr;
        READ_CHECK(attributeStorageSpan(&list, node, &start, &end));
        READ_CHECK(reinterpret_cast<const char*>(node + 1) <= end);
        READ_CHECK(node->name >= start && node->name < end && terminatedWithin(node->name, size_t(end - node->name)));
        READ_CHECK(node->value >= start && node->value < end &&
                   terminatedWithin(node->value, size_t(end - node->value)));
    }
}

void checkMemoryBound(size_t pixelBufferBytes, size_t size) {
    const size_t bound = readMemoryBound(pixelBufferBytes, size);
    READ_CHECK(fuzzHostCounts().peakBytes <= bound);
    READ_CHECK(fuzzHostCounts().largestRequest <= bound);
}

namespace {

// The reads of this run of an input past their bound of touched memory.
int readsPastTouchedBound = 0;

}  // namespace

void checkTouchedMemory(size_t heldBytes, size_t size) {
    // The pages of the allocator's and the sanitizer's own books, which a
    // read may be the first to need.
    constexpr size_t kBookkeepingBytes = size_t{8} << 20;
    size_t unchecked = 0;
    if (!checkedMultiply(size, static_cast<size_t>(kMaxUncheckedPixelMemoryPerStreamByte), &unchecked) ||
        !checkedAdd(unchecked, heldBytes, &unchecked))
        return;
    const size_t bound = readMemoryBound(unchecked, size);
    if (bound <= SIZE_MAX - kBookkeepingBytes && residentGrowth() > bound + kBookkeepingBytes) ++readsPastTouchedBound;
}

int takeReadsPastTouchedBound() {
    const int reads = readsPastTouchedBound;
    readsPastTouchedBound = 0;
    return reads;
}

void checkReadOutcome(const uint8_t* data, size_t size, const ReadOptions& options, int result,
                      const ReadReport& report, const ImageRecord& record, const AttributeList& list) {
    READ_CHECK(result >= readOk && result <= readNoMemory);
    READ_CHECK(result != readCannotOpen);  // the stream is open and can be measured
    READ_CHECK(result == readNoMemory ? report.cause != causeNone : report.cause == causeNone);
    checkAttributeList(list);
    // Nothing is ever asked of the host that the file's bytes cannot fill,
    // whatever the header declares: no cap of the host's has to refuse it.
    checkMemoryBound(mostPixelBytes(data, size), size);

    const FuzzHostCounts counts = fuzzHostCounts();
    if (result == readInvalidHeader || result == readNotSupported) {
        // Refused on the header alone: nothing allocated, the record as given.
        READ_CHECK(counts.allocations == 0 && counts.refused == 0);
        READ_CHECK(isAllZero(&record, sizeof record));
        return;
    }
    if (report.bytesNeeded > 0) {
        // Refused by the host's limit, before anything was allocated.
        READ_CHECK(result == readNoMemory && report.cause == causeNoMemory);
        READ_CHECK(options.memoryLimit > 0 && report.bytesNeeded > options.memoryLimit);
        READ_CHECK(report.bytesAvailable == options.memoryLimit);
    }
    if (counts.allocations == 0 && counts.refused == 0) {
        // Refused before the pixel buffer was asked for: pixel data the rest
        // of the file cannot hold, a zlib stream without a length, or a read
        // past the host's limit.
        READ_CHECK(result == readInvalidData || result == readNoMemory);
        READ_CHECK(isAllZero(&record, sizeof record));
        return;
    }

    checkRecordAgainstHeader(data, size, record);
    checkTextFields(record);
    READ_CHECK(record.isFloat ? record.wordPixels == nullptr : record.floatPixels == nullptr);
    const void* pixels =
        record.isFloat ? static_cast<const void*>(record.floatPixels) : static_cast<const void*>(record.wordPixels);
    const size_t pixelBytes = pixelBufferBytesOf(record);
    if (pixels != nullptr) READ_CHECK(fuzzBlockBytes(pixels) == pixelBytes);
    checkMemoryBound(pixelBytes, size);

    if (result == readOk) {
        READ_CHECK(pixels != nullptr);
        if (options.memoryLimit > 0) {
            const uint64_t pixelCount = pixelBytes / (record.isFloat ? 4 : 2);
            READ_CHECK(pixelBytes + pixelCount * options.hostBytesPerPixel <= options.memoryLimit);
        }
    } else {
        // No attribute is read after the pixel data failed.
        READ_CHECK(list.head == nullptr);
        // A buffer is missing for want of memory, or because a zlib stream
        // was refused before any was asked for its pixels.
        if (pixels == nullptr) READ_CHECK(result == readNoMemory || report.encoding == encodingCompressed);
        checkTouchedMemory(0, size);
    }
}

void readAsItIsAndWithOneAllocationFailing(const uint8_t* data, size_t size,
                                           uint64_t (*readAndCheck)(const uint8_t*, size_t, uint64_t)) {
    confirmTouchedMemory([&] {
        const uint64_t asked = readAndCheck(data, size, 0);
        if (asked > 0) readAndCheck(data, size, 1 + inputHash(data, size) % asked);
    });
}

FILE* openInputStream(const uint8_t* data, size_t size) {
#if defined(_WIN32)
    // No stream over memory there: a temporary file ("D": deleted when
    // closed, "T": kept in memory where the system can).
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    FILE* file = length > 0 && length <= MAX_PATH && GetTempFileNameA(folder, "qvt", 0, name) != 0
                     ? std::fopen(name, "w+bTD")
                     : nullptr;
    if (file != nullptr && (std::fwrite(data, 1, size, file) != size || std::fseek(file, 0, SEEK_SET) != 0)) {
        std::fclose(file);
        file = nullptr;
    }
#else
    // fmemopen only reads through the pointer in mode "rb".
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
#endif
    if (file == nullptr) std::abort();
    return file;
}

uint64_t inputHash(const uint8_t* data, size_t size) {
    uint64_t hash = 14695981039346656037u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
    return hash;
}

void checkEverythingReleased() {
    const FuzzHostCounts counts = fuzzHostCounts();
    READ_CHECK(counts.liveBytes == 0);
    READ_CHECK(counts.allocations == counts.releases);
}
