#include "read_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_host.h"
#include "image_record.h"

using namespace qvt;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "read check failed: %s\n", what);
    std::abort();
}

#define READ_CHECK(condition)                       \
    do {                                            \
        if (!(condition)) broken(#condition);       \
    } while (0)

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

void checkRecordAgainstHeader(const uint8_t* data, size_t size, const ImageRecord& record) {
    READ_CHECK(size >= static_cast<size_t>(kHeaderBytes));
    uint8_t headerBytes[kHeaderBytes];
    std::memcpy(headerBytes, data, kHeaderBytes);
    const FileHeader header = parseFileHeader(headerBytes);
    READ_CHECK(header.reserved == 0);
    READ_CHECK(header.packMode == packRaw || header.packMode == packPacked || header.packMode == packCompressed);
    READ_CHECK(header.imageType <= kMaxImageType);
    READ_CHECK(record.isFloat == (header.imageType != kWordImageType ? 1 : 0));
    READ_CHECK(header.packMode != packPacked || record.isFloat == 0);
    READ_CHECK(record.imageType == header.imageType);
    READ_CHECK(record.grid == header.grid);
    READ_CHECK(record.nx == header.nx);
    READ_CHECK(static_cast<int64_t>(record.ny) == static_cast<int64_t>(header.ny) * planeFactor(header.imageType));
    READ_CHECK(record.nz == header.nz && record.nf == header.nf);
    READ_CHECK(record.nx >= 0 && record.ny >= 0 && record.nz >= 0 && record.nf >= 0);
    READ_CHECK(static_cast<int64_t>(record.lineCount) ==
               static_cast<int64_t>(record.ny) * record.nz * record.nf);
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

void checkAttributeList(const AttributeList& list) {
    const uint64_t allocations = fuzzHostCounts().allocations;
    uint64_t nodes = 0;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next) {
        // Three blocks per node: a longer list would have to run in a circle.
        READ_CHECK(++nodes * 3 <= allocations);
        READ_CHECK(fuzzBlockBytes(node) == sizeof(AttributeNode));
        READ_CHECK(node->name != nullptr && node->value != nullptr);
        READ_CHECK(terminatedWithin(node->name, fuzzBlockBytes(node->name)));
        READ_CHECK(terminatedWithin(node->value, fuzzBlockBytes(node->value)));
    }
}

void checkMemoryBound(size_t pixelBufferBytes, size_t size) {
    READ_CHECK(fuzzHostCounts().peakBytes <= readMemoryBound(pixelBufferBytes, size));
}

void checkReadOutcome(const uint8_t* data, size_t size, int result, const ImageRecord& record,
                      const AttributeList& list) {
    READ_CHECK(result >= readOk && result <= readNoMemory);
    READ_CHECK(result != readCannotOpen);  // the stream is open already
    checkAttributeList(list);

    const FuzzHostCounts counts = fuzzHostCounts();
    if (result == readInvalidHeader || result == readNotSupported) {
        // Refused on the header alone: nothing allocated, the record as given.
        READ_CHECK(counts.allocations == 0 && counts.refused == 0);
        READ_CHECK(isAllZero(&record, sizeof record));
        return;
    }
    if (counts.allocations == 0 && counts.refused == 0) {
        // Refused before the pixel buffer was asked for: pixel data the rest
        // of the file cannot hold.
        READ_CHECK(result == readInvalidData);
        READ_CHECK(isAllZero(&record, sizeof record));
        return;
    }

    checkRecordAgainstHeader(data, size, record);
    checkTextFields(record);
    READ_CHECK(record.isFloat ? record.wordPixels == nullptr : record.floatPixels == nullptr);
    const void* pixels = record.isFloat ? static_cast<const void*>(record.floatPixels)
                                        : static_cast<const void*>(record.wordPixels);
    const size_t pixelBytes = pixelBufferBytesOf(record);
    if (pixels != nullptr) READ_CHECK(fuzzBlockBytes(pixels) == pixelBytes);
    checkMemoryBound(pixelBytes, size);

    if (result == readOk) {
        READ_CHECK(pixels != nullptr);
    } else {
        // No attribute is read after the pixel data failed.
        READ_CHECK(list.head == nullptr);
        if (pixels == nullptr) READ_CHECK(result == readNoMemory);
    }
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
