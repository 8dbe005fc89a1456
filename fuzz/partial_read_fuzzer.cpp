// Fuzz target: the reads that keep less than the whole image or keep it
// otherwise (header and blocks alone, a choice of planes, pixels decoded
// into the host's memory, as doubles on one thread or two, streamed a plane
// at a time), each checked against the whole read of the same input: the
// same code, the same description and pairs, and the same pixels where it
// keeps them; a streamed read within the memory bound of one plane.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <qvt/reader.h>

#include "fuzz_host.h"
#include "read_checks.h"

using namespace qvt;

namespace {

struct Outcome {
    ReadResult result = readOk;
    ReadReport report{};
    ImageRecord record{};
    std::vector<uint8_t> pixels;
    std::vector<std::pair<std::string, std::string>> pairs;
};

std::vector<uint8_t> hostMemory;

void* provide(void*, size_t bytes) {
    hostMemory.assign(bytes, 0);
    return hostMemory.data();
}

Outcome readWith(const uint8_t* data, size_t size, const ReadOptions& options) {
    FILE* file = openInputStream(data, size);
    resetFuzzHost();
    Outcome outcome;
    AttributeList list{};
    outcome.result = readImageStream(file, options, &outcome.record, &list, &outcome.report);
    std::fclose(file);
    checkAttributeList(list);
    const size_t pixelBytes = options.pixelsAsDoubles ? 8 : outcome.record.isFloat ? 4 : 2;
    const size_t bytes = size_t(outcome.record.nx) * size_t(outcome.report.bufferLines) * pixelBytes;
    const uint8_t* pixels = options.providePixels != nullptr ? hostMemory.data()
                            : outcome.record.isFloat ? reinterpret_cast<const uint8_t*>(outcome.record.floatPixels)
                                                     : reinterpret_cast<const uint8_t*>(outcome.record.wordPixels);
    if (outcome.result == readOk && pixels != nullptr) outcome.pixels.assign(pixels, pixels + bytes);
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
        outcome.pairs.emplace_back(node->name, node->value);
    releaseImagePixels(&outcome.record);
    freeAttributeList(&list);
    checkEverythingReleased();
    if (outcome.result != readOk) checkTouchedMemory(0, size);
    return outcome;
}

// What a streamed read handed on.
struct Streamed {
    ReadResult result = readOk;
    ReadReport report{};
    size_t planeBytes = 0;
    std::vector<uint32_t> planes;
    std::vector<uint8_t> pixels;  // of every plane, one after the other
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t peakBytes = 0;
};

bool beginStream(void* context, const ImageRecord& record, const AttributeList& list, const ReadReport&) {
    auto* streamed = static_cast<Streamed*>(context);
    streamed->planeBytes = size_t(record.nx) * size_t(record.ny) * (record.isFloat ? 4 : 2);
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
        streamed->pairs.emplace_back(node->name, node->value);
    return true;
}

bool takeStreamedPlane(void* context, uint32_t plane, const void* pixels) {
    auto* streamed = static_cast<Streamed*>(context);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    streamed->planes.push_back(plane);
    streamed->pixels.insert(streamed->pixels.end(), bytes, bytes + streamed->planeBytes);
    return true;
}

Streamed streamWith(const uint8_t* data, size_t size, const ReadOptions& options) {
    resetFuzzHost();
    Streamed streamed;
    ImageRecord record{};
    AttributeList list{};
    const PlaneSink sink{beginStream, takeStreamedPlane, &streamed};
    streamed.result = streamImageMemory(data, size, options, sink, &record, &list, &streamed.report);
    READ_CHECK(record.floatPixels == nullptr && record.wordPixels == nullptr);
    checkAttributeList(list);
    // The reader's own memory: one plane's buffer, whatever the planes, and
    // for packed and zlib data one line of it to decode through.
    checkMemoryBound(2 * streamed.planeBytes, size);
    freeAttributeList(&list);
    checkEverythingReleased();
    // Touched: that, and the copies of the planes handed on kept here.
    if (streamed.result != readOk) checkTouchedMemory(2 * streamed.planeBytes + streamed.pixels.capacity(), size);
    return streamed;
}

bool sameDescription(const ImageRecord& a, const ImageRecord& b) {
    return a.isFloat == b.isFloat && a.nx == b.nx && a.ny == b.ny && a.nz == b.nz && a.nf == b.nf &&
           a.lineCount == b.lineCount && a.grid == b.grid && a.imageType == b.imageType &&
           std::memcmp(a.date, b.date, sizeof a.date) == 0 && std::memcmp(a.time, b.time, sizeof a.time) == 0 &&
           std::memcmp(&a.scaleX, &b.scaleX, sizeof a.scaleX) == 0 &&
           std::memcmp(&a.scaleY, &b.scaleY, sizeof a.scaleY) == 0 &&
           std::memcmp(&a.scaleI, &b.scaleI, sizeof a.scaleI) == 0;
}

// Every read of the input, each held to the whole read.
void readInEveryWay(const uint8_t* data, size_t size) {
    const Outcome whole = readWith(data, size, countingOptions());
    const uint64_t hash = inputHash(data, size);

    // Header and blocks alone: the same as the whole read wherever the pixel
    // data were read alike (a zlib stream is passed over, not inflated).
    ReadOptions headerOnly = countingOptions();
    headerOnly.skipPixels = true;
    const Outcome header = readWith(data, size, headerOnly);
    READ_CHECK(header.report.bufferLines == 0);
    if (whole.result == readOk) READ_CHECK(header.result == readOk);
    if (whole.result == readInvalidHeader || whole.result == readNotSupported)
        READ_CHECK(header.result == whole.result);
    if (header.result == readOk && (whole.result == readOk || whole.report.encoding != encodingCompressed)) {
        READ_CHECK(whole.result == readOk);
        READ_CHECK(sameDescription(header.record, whole.record));
        READ_CHECK(header.pairs == whole.pairs);
    }

    // Pixels into the host's memory: the very same read.
    ReadOptions provided = countingOptions();
    provided.providePixels = provide;
    const Outcome intoHost = readWith(data, size, provided);
    READ_CHECK(intoHost.result == whole.result);
    READ_CHECK(intoHost.record.floatPixels == nullptr && intoHost.record.wordPixels == nullptr);
    if (whole.result == readOk) {
        READ_CHECK(intoHost.pixels == whole.pixels);
        READ_CHECK(intoHost.pairs == whole.pairs);
    }

    // Doubles, on two threads and on one: the same code and cause, and the
    // whole read's pixels widened, bit for bit.
    for (const bool singleThread : {false, true}) {
        ReadOptions asDoubles = countingOptions();
        asDoubles.providePixels = provide;
        asDoubles.pixelsAsDoubles = true;
        asDoubles.singleThread = singleThread;
        // As readqvk tells it: the doubles count as the host's memory.
        asDoubles.hostBytesPerPixel = sizeof(double);
        const Outcome doubles = readWith(data, size, asDoubles);
        READ_CHECK(doubles.result == whole.result);
        READ_CHECK(doubles.report.cause == whole.report.cause);
        if (whole.result == readOk) {
            const size_t count = whole.pixels.size() / (whole.record.isFloat ? 4 : 2);
            std::vector<double> widened(count);
            for (size_t i = 0; i < count; ++i) {
                if (whole.record.isFloat) {
                    float value;
                    std::memcpy(&value, whole.pixels.data() + 4 * i, 4);
                    widened[i] = value;
                } else {
                    uint16_t value;
                    std::memcpy(&value, whole.pixels.data() + 2 * i, 2);
                    widened[i] = value;
                }
            }
            READ_CHECK(doubles.pixels.size() == count * 8);
            READ_CHECK(count == 0 || std::memcmp(doubles.pixels.data(), widened.data(), count * 8) == 0);
            READ_CHECK(doubles.pairs == whole.pairs);
        }
    }

    // Streamed, every plane: the same code and cause; each plane once, in
    // order, as the whole read has them.
    const Streamed streamed = streamWith(data, size, countingOptions());
    READ_CHECK(streamed.result == whole.result);
    READ_CHECK(streamed.report.cause == whole.report.cause);
    if (whole.result == readOk) {
        READ_CHECK(streamed.pairs == whole.pairs);
        if (streamed.planeBytes > 0) {
            READ_CHECK(streamed.planes.size() == static_cast<size_t>(whole.report.planeCount));
            for (size_t k = 0; k < streamed.planes.size(); ++k) READ_CHECK(streamed.planes[k] == k);
            READ_CHECK(streamed.pixels == whole.pixels);
        }
    }

    // A choice of planes, some of them past the end: the same code as the
    // whole read, or readBadPlanes; the planes as the whole read has them.
    if (whole.result != readOk || whole.report.planeCount <= 0) return;
    const uint32_t planeCount = static_cast<uint32_t>(whole.report.planeCount < 64 ? whole.report.planeCount : 64);
    std::vector<uint32_t> planes;
    for (uint64_t h = hash, n = 1 + hash % 5; n > 0; --n, h /= 7)
        planes.push_back(static_cast<uint32_t>(h % (planeCount + 1)));
    ReadOptions chosen = countingOptions();
    chosen.planes = planes.data();
    chosen.planeCount = planes.size();
    const Outcome some = readWith(data, size, chosen);
    bool outOfRange = false;
    for (uint32_t plane : planes) outOfRange = outOfRange || plane >= whole.report.planeCount;
    if (outOfRange) {
        READ_CHECK(some.result == readBadPlanes);
        return;
    }
    if (int64_t{whole.record.ny} * static_cast<int64_t>(planes.size()) > INT32_MAX) {
        // More lines than a record counts, even of an image without pixels.
        READ_CHECK(some.result == readInvalidHeader);
        return;
    }
    READ_CHECK(some.result == readOk);
    READ_CHECK(some.pairs == whole.pairs);
    const size_t planeBytes = size_t(whole.record.nx) * size_t(whole.record.ny) * (whole.record.isFloat ? 4 : 2);
    std::vector<uint8_t> expected;
    for (uint32_t plane : planes)
        expected.insert(expected.end(), whole.pixels.begin() + plane * planeBytes,
                        whole.pixels.begin() + (plane + 1) * planeBytes);
    READ_CHECK(some.pixels == expected);

    // The same choice streamed: each plane chosen once, in file order.
    const Streamed streamedSome = streamWith(data, size, chosen);
    READ_CHECK(streamedSome.result == readOk);
    if (planeBytes > 0) {
        std::vector<uint32_t> inFileOrder;
        for (uint32_t plane = 0; plane <= planeCount; ++plane)  // the planes drawn
            for (uint32_t asked : planes)
                if (asked == plane) {
                    inFileOrder.push_back(plane);
                    break;
                }
        READ_CHECK(streamedSome.planes == inFileOrder);
        for (size_t k = 0; k < inFileOrder.size(); ++k)
            READ_CHECK(std::memcmp(streamedSome.pixels.data() + k * planeBytes,
                                   whole.pixels.data() + inFileOrder[k] * planeBytes, planeBytes) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    confirmTouchedMemory([&] { readInEveryWay(data, size); });
    return 0;
}
