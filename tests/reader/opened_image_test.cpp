// The opened image of qvt/image.h, held to the one-shot reads of the same
// file: its open from each source, every way of reading a choice of planes
// (order, repeats, planes the file lacks) in every encoding, the failures of
// damaged files, the records that carry their size, and a sweep of failing
// allocations.
#include <gtest/gtest.h>

#include <qvt/image.h>
#include <qvt/vocabulary.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "counting_host.h"
#include "planes_files.h"
#include "read_helpers.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

// What the one-shot read of `bytes` with `planes` (all of them when empty)
// gives: its failure and its buffer.
struct WholeRead {
    ReadFailure failure = failureNone;
    Bytes pixels;
    std::vector<std::pair<std::string, std::string>> pairs;
    // Its pixels are released before wholeRead returns, so only the other fields may be used by a
    // caller.
    ImageRecord record{};
};

// The reference that the opened image is held to. It copies pixels and pairs into its own
// containers and frees what the reader allocated, so the result can be kept while the counts go
// back to zero.
WholeRead wholeRead(const Bytes& bytes, const std::vector<uint32_t>& planes, bool asDoubles = false) {
    WholeRead read;
    ReadOptions options = countingOptions();
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    std::vector<double> doubles;
    if (asDoubles) {
        options.pixelsAsDoubles = true;
        // Doubles go to memory that the host provides. A vector of double gives it the right
        // alignment, and the size asked for in bytes is turned into elements: 96 bytes become 12
        // doubles.
        options.providePixels = [](void* context, size_t bytes) -> void* {
            auto& memory = *static_cast<std::vector<double>*>(context);
            memory.assign(bytes / sizeof(double), 0.0);
            return memory.data();
        };
        options.provideContext = &doubles;
    }
    ReadReport report{};
    AttributeList list{};
    // The returned result is not used. The finer failure in the report is what the functions of
    // the opened image return, so that is the one to compare.
    readImageMemory(bytes.data(), bytes.size(), options, &read.record, &list, &report);
    read.failure = report.failure;
    if (read.failure == failureNone) {
        // The size follows from the line length, the lines in the buffer and the element size.
        // Lines of 6 pixels and 8 of them take 96 bytes as 16-bit words, 192 as floats and 384 as
        // doubles.
        const size_t bytesOfBuffer = size_t(read.record.nx) * size_t(report.bufferLines) *
                                     (asDoubles             ? 8
                                      : read.record.isFloat ? 4
                                                            : 2);
        // The record has one pointer for each pixel type, and isFloat tells which one was filled.
        // Doubles are in the vector above instead.
        const uint8_t* pixels = asDoubles             ? reinterpret_cast<const uint8_t*>(doubles.data())
                                : read.record.isFloat ? reinterpret_cast<const uint8_t*>(read.record.floatPixels)
                                                      : reinterpret_cast<const uint8_t*>(read.record.wordPixels);
        read.pixels.assign(pixels, pixels + bytesOfBuffer);
    }
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next)
        read.pairs.emplace_back(node->name, node->value);
    // Both releases run after a failed read as well, because pairs or memory may be held by then
    // and the tests count what stays alive.
    releaseImagePixels(&read.record);
    freeAttributeList(&list);
    return read;
}

// Sends the memory of the opened image and its reads through the counting allocator. Tests that
// check live bytes must open with these options, not with null ones.
OpenOptions counting() {
    OpenOptions options;
    options.allocator = countingAllocator();
    return options;
}

// Copies the list in its order, so comparing two results also checks the order of the pairs and
// any repeated names. The copy stays valid after the image is closed.
std::vector<std::pair<std::string, std::string>> pairsOf(const OpenedImage* image) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const AttributeNode* node = openedAttributes(image).head; node != nullptr; node = node->next)
        pairs.emplace_back(node->name, node->value);
    return pairs;
}

// The request points into `planes` and does not copy it, so a list that is not empty must outlive
// the request. An empty list stores no pointer, which is why requestOf({}) can be kept.
PlaneRequest requestOf(const std::vector<uint32_t>& planes, bool asDoubles = false) {
    PlaneRequest request;
    if (!planes.empty()) {
        request.planes = planes.data();
        request.planeCount = planes.size();
    }
    request.asDoubles = asDoubles;
    return request;
}

// The planes of `request` into the caller's memory of planeReadBytes.
std::pair<ReadFailure, Bytes> readInto(OpenedImage* image, const PlaneRequest& request) {
    // Asks for the size first, as a caller with its own memory has to. A request refused at this
    // step returns that failure, and the read is not tried.
    uint64_t bytes = 0;
    const ReadFailure sized = planeReadBytes(image, &request, &bytes);
    if (sized != failureNone) return {sized, {}};
    Bytes pixels(bytes, 0xA5);  // not zero: the read writes every byte
    const ReadFailure failure = readPlanesInto(image, &request, pixels.data(), pixels.size(), nullptr);
    // A failed read gives an empty buffer in place of the partly written one, so that the result
    // equals that of a failed wholeRead.
    return {failure, failure == failureNone ? pixels : Bytes{}};
}

// A caller's object read by offset: the bytes of a file, and what was asked.
struct ObjectStore {
    // Borrowed: the file's bytes must outlive the store.
    const Bytes* bytes;
    // Offset and length of each request as it was asked, in order.
    std::vector<std::pair<uint64_t, size_t>> reads;
};

int64_t readObject(void* context, uint64_t offset, void* into, size_t bytes) {
    ObjectStore& store = *static_cast<ObjectStore*>(context);
    // Logged before the checks on the end, so the log shows what the reader asked for even when it
    // gets less or nothing.
    store.reads.emplace_back(offset, bytes);
    if (offset >= store.bytes->size()) return 0;
    // A request across the end is cut to what is there: 64 bytes asked at offset 280 of 300 give
    // 20.
    const size_t count = std::min<size_t>(bytes, store.bytes->size() - offset);
    std::memcpy(into, store.bytes->data() + offset, count);
    return static_cast<int64_t>(count);
}

TEST(OpenedImage, OpensFromEachSourceAsTheWholeReadReadsIt) {
    for (const PlanesFile& file : planesFiles()) {
        const WholeRead whole = wholeRead(file.bytes, {});
        ASSERT_EQ(whole.failure, failureNone);
        const TempFile temp(file.bytes);
        // Opened once for the file and handed to the reader in the "stream" round only.
        FILE* stream = temporaryFileOf(file.bytes);
        ObjectStore store{&file.bytes, {}};
        ImageSource source;
        source.readAt = readObject;
        source.bytes = file.bytes.size();
        source.context = &store;
        const OpenOptions options = counting();
        for (const char* from : {"path", "stream", "memory", "callback"}) {
            SCOPED_TRACE(std::string(file.name) + " from " + from);
            resetAllocationCounts();
            OpenedImage* image = nullptr;
            const std::string kind = from;
            // One branch for each source. All of them get the same options and set the same image,
            // so the checks below do not depend on where the bytes came from.
            const ReadFailure opened = kind == "path"     ? openImageFile(temp.path.c_str(), &options, &image)
                                       : kind == "stream" ? openImageStream(stream, &options, &image)
                                       : kind == "memory"
                                           ? openImageMemory(file.bytes.data(), file.bytes.size(), &options, &image)
                                           : openImageSource(&source, &options, &image);
            ASSERT_EQ(opened, failureNone);
            const ImageRecord& record = openedRecord(image);
            // An open reads no pixels into the record. Both pointers stay null, and the pixels
            // come only from the plane reads.
            EXPECT_EQ(record.floatPixels, nullptr);
            EXPECT_EQ(record.wordPixels, nullptr);
            EXPECT_EQ(std::make_tuple(record.nx, record.ny, record.nz, record.nf, record.isFloat),
                      std::make_tuple(whole.record.nx, whole.record.ny, whole.record.nz, whole.record.nf,
                                      whole.record.isFloat));
            EXPECT_STREQ(record.time, "10:11:12");
            EXPECT_EQ(pairsOf(image), whole.pairs);
            ImageFacts facts;
            ASSERT_EQ(openedFacts(image, &facts), failureNone);
            EXPECT_EQ(facts.encoding, file.encoding);
            EXPECT_EQ(facts.planeCount, 4);
            EXPECT_TRUE(facts.attributesComplete);
            EXPECT_EQ(facts.sourceBytes, file.bytes.size());
            // The whole buffer holds the file's four planes in the file's own type, so a quarter
            // of it is one plane.
            EXPECT_EQ(facts.planeBytes, whole.pixels.size() / 4);
            // Only a path or a stream has a file behind it whose times can be told. Memory and a
            // callback give bytes alone.
            EXPECT_EQ(facts.hasFileTimes, kind == "path" || kind == "stream");
            EXPECT_STREQ(openedAxes(image).y.unit, record.scaleY.unit);
            EXPECT_EQ(readInto(image, requestOf({})), std::make_pair(failureNone, whole.pixels));
            // Asked after the pixels were read, and for the sources without file times too, where
            // it must also find nothing wrong.
            EXPECT_EQ(checkUnchanged(image), failureNone);
            closeImage(image);
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
            EXPECT_EQ(allocationCounts().offThread, 0u);
        }
        // The image opened from the stream was closed in its round, and the stream itself is still
        // the caller's to close.
        std::fclose(stream);
    }
}

TEST(OpenedImage, TheOpenOfAnObjectFetchesNoPixelOfRawOrZlibData) {
    for (const PlanesFile& file : planesFiles()) {
        if (file.encoding == encodingPacked) continue;  // its end only its code tells
        SCOPED_TRACE(file.name);
        ObjectStore store{&file.bytes, {}};
        ImageSource source;
        source.readAt = readObject;
        source.bytes = file.bytes.size();
        source.context = &store;
        OpenedImage* image = nullptr;
        ASSERT_EQ(openImageSource(&source, nullptr, &image), failureNone);
        // The pixels follow the header of 256 bytes. Compressed data has its 4-byte length first,
        // which the open may read, so the limit is then 260.
        const uint64_t pixelStart = 256 + (file.encoding == encodingCompressed ? 4 : 0);
        // Counted back from the end: the file closes with two blocks, each a header of 8 bytes and
        // its text. That is 16 + 8 + 6 = 30 bytes, so in a file of 1000 bytes the pixels end at
        // 970.
        const uint64_t pixelEnd = file.bytes.size() - 2 * 8 - std::strlen("10:11:12") - std::strlen("gain=3");
        for (const auto& read : store.reads) {
            SCOPED_TRACE("read of " + std::to_string(read.second) + " at " + std::to_string(read.first));
            // Each request must lie wholly before the pixels or wholly after them. Ending exactly
            // at pixelStart or starting exactly at pixelEnd touches none, hence the comparisons
            // that allow equality.
            EXPECT_TRUE(read.first + read.second <= pixelStart || read.first >= pixelEnd);
        }
        closeImage(image);
    }
}

TEST(OpenedImage, EveryChoiceOfPlanesIsTheWholeReadsOfTheSamePlanes) {
    // Every plane, then choices out of order, with repeats and with gaps. The files have planes 0
    // to 3, so {1, 4} mixes a valid plane with a missing one and {7} has only a missing one.
    const std::vector<std::vector<uint32_t>> choices = {{},        {3, 1, 1}, {2},    {0, 1, 2, 3}, {0, 1, 2, 3, 2},
                                                        {3, 3, 0}, {1, 2},    {1, 4}, {7}};
    for (const PlanesFile& file : planesFiles()) {
        OpenedImage* image = nullptr;
        ASSERT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), nullptr, &image), failureNone);
        for (const auto& planes : choices) {
            for (const bool asDoubles : {false, true}) {
                std::string name = std::string(file.name) + (asDoubles ? ", doubles," : "") + " planes";
                for (const uint32_t plane : planes) name += " " + std::to_string(plane);
                SCOPED_TRACE(name);
                const WholeRead whole = wholeRead(file.bytes, planes, asDoubles);
                const PlaneRequest request = requestOf(planes, asDoubles);
                // Into the caller's memory, twice: a read leaves nothing
                // behind that changes the next.
                for (int round = 0; round < 2; ++round)
                    EXPECT_EQ(readInto(image, request), std::make_pair(whole.failure, whole.pixels));
                // Into memory of the allocator.
                ImagePixels pixels;
                // Must fail in the same way as the whole read. An ASSERT, because the comparison
                // below relies on the pixels being there.
                ASSERT_EQ(readPlanes(image, &request, &pixels, nullptr), whole.failure);
                if (whole.failure == failureNone) {
                    ASSERT_EQ(pixels.bytes, whole.pixels.size());
                    EXPECT_EQ(std::memcmp(pixels.pixels, whole.pixels.data(), pixels.bytes), 0);
                }
                releasePixels(&pixels);
                // Streamed: each plane once, in file order.
                struct Taken {
                    // The size of one plane in the form asked for, found by dividing the whole
                    // buffer by the planes in it: a third of it for {3, 1, 1}, a quarter for the
                    // empty list. The callback is not told the size, so it has to be known
                    // beforehand.
                    size_t planeBytes;
                    std::vector<std::pair<uint32_t, Bytes>> planes;
                } taken{whole.pixels.size() / std::max<size_t>(planes.empty() ? 4 : planes.size(), 1), {}};
                // A lambda without captures, as the taker holds a plain function pointer. What it
                // collects into comes through the context instead.
                const PlaneTaker taker{[](void* context, uint32_t plane, const void* bytes) {
                                           auto& t = *static_cast<Taken*>(context);
                                           const auto* b = static_cast<const uint8_t*>(bytes);
                                           t.planes.emplace_back(plane, Bytes(b, b + t.planeBytes));
                                           return true;
                                       },
                                       &taken};
                ASSERT_EQ(streamPlanes(image, &request, taker, nullptr), whole.failure);
                if (whole.failure != failureNone) continue;
                // What a stream should deliver: walking the planes of the file upward and keeping
                // the chosen ones drops both repeats and request order. {3, 1, 1} becomes 1, 3.
                std::vector<uint32_t> expected;
                for (uint32_t plane = 0; plane < 4; ++plane)
                    if (planes.empty() || std::find(planes.begin(), planes.end(), plane) != planes.end())
                        expected.push_back(plane);
                ASSERT_EQ(taken.planes.size(), expected.size());
                for (size_t k = 0; k < expected.size(); ++k) {
                    EXPECT_EQ(taken.planes[k].first, expected[k]);
                    // Finds where the plane sits in the whole read's buffer, which follows the
                    // order of the request. For {3, 1, 1}, plane 3 is at 0 and plane 1 at 1, its
                    // first appearance; for the empty list the number is the position.
                    const size_t at =
                        planes.empty() ? expected[k]
                                       : size_t(std::find(planes.begin(), planes.end(), expected[k]) - planes.begin());
                    EXPECT_EQ(taken.planes[k].second, Bytes(whole.pixels.begin() + long(at * taken.planeBytes),
                                                            whole.pixels.begin() + long((at + 1) * taken.planeBytes)));
                }
            }
        }
        closeImage(image);
    }
}

// The failure of a damaged file: the open's, or else the read's of every
// plane; the whole read's either way.
ReadFailure openedFailure(const Bytes& bytes, Bytes* pixels) {
    OpenedImage* image = nullptr;
    const OpenOptions options = counting();
    const ReadFailure opened = openImageMemory(bytes.data(), bytes.size(), &options, &image);
    // Leaves *pixels as it was, since nothing was read. There is no image to close either.
    if (opened != failureNone) return opened;
    auto read = readInto(image, requestOf({}));
    // Closed before the return on success and failure alike, because the caller checks the live
    // bytes next.
    closeImage(image);
    *pixels = read.second;
    return read.first;
}

TEST(OpenedImage, DamagedFilesFailAsTheirWholeReadsDo) {
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const std::vector<Bytes> damaged = damagedSample(file.bytes);
        for (size_t k = 0; k < damaged.size(); ++k) {
            SCOPED_TRACE("damaged file " + std::to_string(k) + " of " + std::to_string(damaged[k].size()) + " bytes");
            resetAllocationCounts();
            const WholeRead whole = wholeRead(damaged[k], {});
            Bytes pixels;
            // Which step finds the damage is not compared, only the failure that comes out: the
            // whole read has a single step, the opened image has two.
            EXPECT_EQ(openedFailure(damaged[k], &pixels), whole.failure);
            if (whole.failure == failureNone) {
                EXPECT_EQ(pixels, whole.pixels);
            }
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

TEST(OpenedImage, RawPlanesAreWhereTheFileHoldsThem) {
    const PlanesFile file = planesFiles()[1];  // raw float, plane factor 2
    ASSERT_EQ(file.encoding, encodingRaw);
    const WholeRead whole = wholeRead(file.bytes, {});
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), nullptr, &image), failureNone);
    for (uint32_t plane = 0; plane < 4; ++plane) {
        uint64_t offset = 0, bytes = 0;
        ASSERT_EQ(rawPlaneSpan(image, plane, &offset, &bytes), failureNone);
        EXPECT_EQ(bytes, whole.pixels.size() / 4);
        // Planes lie one after another behind the 256 byte header. With 48 bytes to a plane, plane
        // 3 starts at 256 + 144 = 400.
        EXPECT_EQ(offset, 256 + plane * bytes);
        // The bytes of the file are compared with the buffer as they are, so a caller can use the
        // span directly and gets what a read would give.
        EXPECT_EQ(std::memcmp(file.bytes.data() + offset, whole.pixels.data() + plane * bytes, bytes), 0);
    }
    uint64_t offset = 0, bytes = 0;
    // Plane 4 is the first one past the end. The failure is the one for bad planes, unlike that
    // for an encoding without spans further down.
    EXPECT_EQ(rawPlaneSpan(image, 4, &offset, &bytes), failureBadPlanes);
    closeImage(image);
    // A stream's offsets count from the file's start, not the header's.
    Bytes shifted(100, 0xEE);
    shifted.insert(shifted.end(), file.bytes.begin(), file.bytes.end());
    FILE* stream = temporaryFileOf(shifted);
    // The stream stands at the header when it is opened, and the image is taken to begin there,
    // not at the start of the file.
    ASSERT_EQ(std::fseek(stream, 100, SEEK_SET), 0);
    ASSERT_EQ(openImageStream(stream, nullptr, &image), failureNone);
    ASSERT_EQ(rawPlaneSpan(image, 3, &offset, &bytes), failureNone);
    // The 100 bytes in front are part of the offset. With planes of 48 bytes this is 100 + 256 +
    // 144 = 500, a position the caller can seek to without knowing where the image began.
    EXPECT_EQ(offset, 100 + 256 + 3 * bytes);
    EXPECT_EQ(readInto(image, requestOf({})).second, whole.pixels);
    closeImage(image);
    std::fclose(stream);
    // Other encodings have no such span.
    const PlanesFile packed = planesFiles()[2];
    ASSERT_EQ(openImageMemory(packed.bytes.data(), packed.bytes.size(), nullptr, &image), failureNone);
    EXPECT_EQ(rawPlaneSpan(image, 0, &offset, &bytes), failureBadRequest);
    closeImage(image);
}

TEST(OpenedImage, FactsTellTheFilesSizeAndTimeAsTheSystemDoes) {
    const PlanesFile file = planesFiles()[3];
    const TempFile temp(file.bytes);
#if defined(_WIN32)
    // The Windows C runtime has its own call and structure for 64-bit sizes and times. The checks
    // below use the same two fields of either structure.
    struct __stat64 status {};
    ASSERT_EQ(_stat64(temp.path.c_str(), &status), 0);
#else
    struct stat status {};
    ASSERT_EQ(stat(temp.path.c_str(), &status), 0);
#endif
    OpenedImage* image = nullptr;
    ASSERT_EQ(openImageFile(temp.path.c_str(), nullptr, &image), failureNone);
    ImageFacts facts;
    ASSERT_EQ(openedFacts(image, &facts), failureNone);
    EXPECT_TRUE(facts.hasFileTimes);
    EXPECT_EQ(facts.sourceBytes, uint64_t(status.st_size));
    EXPECT_EQ(facts.modifiedSeconds, int64_t(status.st_mtime));
    // st_mtime holds whole seconds only, so the fraction cannot be compared. It can still be held
    // to its range, 0 to 999999999.
    EXPECT_GE(facts.modifiedNanoseconds, 0);
    EXPECT_LT(facts.modifiedNanoseconds, 1000000000);
    // A record smaller than the first version of ImageFacts is no record.
    ImageFacts older;
    // One byte short of the full record is enough to be refused. openedFacts must look at
    // structSize before it fills anything in.
    older.structSize = sizeof(ImageFacts) - 1;
    EXPECT_EQ(openedFacts(image, &older), failureBadRequest);
    closeImage(image);
}

TEST(OpenedImage, RefusesWhatItCannotTakeByName) {
    const PlanesFile file = planesFiles()[0];
    OpenedImage* image = nullptr;
    // A record larger than this reader knows: a newer caller's.
    OpenOptions newer;
    // The caller states the size of its record in structSize. A larger one may carry fields this
    // reader would ignore, so it is refused instead of half obeyed.
    newer.structSize = sizeof(OpenOptions) + 8;
    EXPECT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), &newer, &image), failureBadRequest);
    EXPECT_EQ(image, nullptr);
    OpenOptions none;
    none.structSize = 0;
    EXPECT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), &none, &image), failureBadRequest);
    EXPECT_EQ(openImageFile(nullptr, nullptr, &image), failureCannotOpen);
    // An empty piece of memory is a valid request for a file that is too short, so it fails on the
    // header and not as a bad request.
    EXPECT_EQ(openImageMemory(file.bytes.data(), 0, nullptr, &image), failureInvalidHeader);
    EXPECT_EQ(openImageSource(nullptr, nullptr, &image), failureBadRequest);
    // This image serves the requests below. Each refusal must leave it usable for the next one.
    ASSERT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), nullptr, &image), failureNone);

    PlaneRequest request;
    request.structSize = sizeof(PlaneRequest) + 1;
    uint64_t bytes = 0;
    EXPECT_EQ(planeReadBytes(image, &request, &bytes), failureBadRequest);
    // The caller's memory must hold the read, and comes with none of the host's.
    request = PlaneRequest{};
    // A fresh PlaneRequest has its right structSize again and asks for every plane. The size found
    // here is the measure for the limits below.
    ASSERT_EQ(planeReadBytes(image, &request, &bytes), failureNone);
    Bytes memory(bytes);
    ReadDetails details;
    // One byte too few. The details must then name both sizes, so that a caller can tell how much
    // to bring.
    EXPECT_EQ(readPlanesInto(image, &request, memory.data(), memory.size() - 1, &details), failureNoMemory);
    EXPECT_EQ(details.bytesNeeded, bytes);
    EXPECT_EQ(details.bytesAvailable, bytes - 1);
    // The memory is large enough this time, so what is refused is the request for both kinds of
    // memory at once.
    request.providePixels = [](void*, size_t) -> void* { return nullptr; };
    EXPECT_EQ(readPlanesInto(image, &request, memory.data(), memory.size(), nullptr), failureBadRequest);
    // The memory limit, before anything is read.
    request = PlaneRequest{};
    // The caller's memory holds the whole read here, so only the limit can cause the failure. It
    // counts even though the reader would not allocate the buffer.
    request.memoryLimit = bytes - 1;
    EXPECT_EQ(readPlanesInto(image, &request, memory.data(), memory.size(), &details), failureNoMemory);
    EXPECT_EQ(details.bytesNeeded, bytes);
    EXPECT_EQ(details.bytesAvailable, bytes - 1);
    // A stop asked for before the pixels.
    request = PlaneRequest{};
    // The callback says no the first time it is asked, so the read has to end with failureStopped
    // although nothing else is wrong.
    request.keepGoing = [](void*) { return false; };
    EXPECT_EQ(readPlanesInto(image, &request, memory.data(), memory.size(), nullptr), failureStopped);
    closeImage(image);
    EXPECT_STREQ(failureText(failureBadRequest)->mnemonic, "badRequest");
    EXPECT_EQ(failureText(failureBadRequest)->code, readBadRequest);
}

TEST(OpenedImage, EveryFailingAllocationEndsCleanly) {
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const WholeRead whole = wholeRead(file.bytes, {});
        // Plane 0 twice needs no second plane, so the same request works for each of these files
        // and still takes the path for repeats.
        const std::vector<uint32_t> planes = {0, 0};
        const WholeRead twice = wholeRead(file.bytes, planes);
        // One full use of an image: open, two reads, close. failAt is the number of the allocation
        // to refuse, counted from 1, with 0 for none. When the open fails, both results carry its
        // failure and no read is tried. Returns how many allocations were counted.
        const auto run = [&](uint64_t failAt, std::pair<ReadFailure, Bytes>* all, std::pair<ReadFailure, Bytes>* some) {
            resetAllocationCounts(failAt);
            OpenedImage* image = nullptr;
            const OpenOptions options = counting();
            const ReadFailure opened = openImageMemory(file.bytes.data(), file.bytes.size(), &options, &image);
            *all = *some = {opened, {}};
            if (opened == failureNone) {
                *all = readInto(image, requestOf({}));
                *some = readInto(image, requestOf(planes));
                // The image is closed inside the run, so the live bytes checked after it include
                // nothing that is still in use. The buffers of readInto are plain vectors and are
                // not counted.
                closeImage(image);
            }
            return allocationCounts().allocations;
        };
        std::pair<ReadFailure, Bytes> all, some;
        // The run without a refusal sets the range of the sweep and shows that both reads work
        // before anything is made to fail.
        const uint64_t allocations = run(0, &all, &some);
        // The image, the list's storage and a payload per block, at least.
        ASSERT_GE(allocations, 1 + file.blockEnds.size());
        ASSERT_EQ(all, std::make_pair(failureNone, whole.pixels));
        ASSERT_EQ(some, std::make_pair(failureNone, twice.pixels));
        for (uint64_t failing = 1; failing <= allocations; ++failing) {
            SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(allocations));
            // The second read uses the image even when the first one ran out of memory. With a
            // single refusal in each run, it must then succeed, or fail only for want of memory
            // itself.
            run(failing, &all, &some);
            // No memory, or what the reads give with every allocation.
            EXPECT_TRUE(all.first == failureNoMemory || all == std::make_pair(failureNone, whole.pixels));
            EXPECT_TRUE(some.first == failureNoMemory || some == std::make_pair(failureNone, twice.pixels));
            // Shows that the chosen allocation was really reached and refused, and that just one
            // was. Without this a sweep that never failed anything would pass.
            EXPECT_EQ(allocationCounts().refused, 1u);
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

}  // namespace
