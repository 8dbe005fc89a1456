// The open and a read in one call (openImage*AndRead of qvt/image.h), held
// to the open followed by readPlanes of the same request: the same failure,
// pixels, details and attribute pairs for every encoding, every kind of
// request (every plane, every plane then repeats, a choice, planes the file
// lacks, memory limits, doubles, the host's memory), damaged files, every
// source, and failing allocations; on failure no image and nothing left.
#include <gtest/gtest.h>

#include <qvt/image.h>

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

// What a read gave, by either way.
struct Outcome {
    ReadFailure failure = failureNone;
    Bytes pixels;
    ImagePixels named;  // what *pixels named after a read, its memory gone
    // Both counts are copied from ReadDetails after a success as well as a failure, so the two
    // ways must agree on them even when no limit was hit.
    uint64_t bytesNeeded = 0;
    uint64_t bytesAvailable = 0;
    int32_t bufferLines = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool attributesComplete = false;

    // Compares what the caller can see of a read. The pointer named.pixels is left out: each way
    // gets its own memory, and it is released before outcomes are compared.
    bool operator==(const Outcome& other) const {
        return failure == other.failure && pixels == other.pixels && named.bytes == other.named.bytes &&
               named.fromHost == other.named.fromHost && bytesNeeded == other.bytesNeeded &&
               bytesAvailable == other.bytesAvailable && bufferLines == other.bufferLines && pairs == other.pairs &&
               attributesComplete == other.attributesComplete;
    }
};

// GoogleTest finds this by argument-dependent lookup and calls it when an EXPECT_EQ of two
// outcomes fails. It prints sizes instead of contents, since whole pixel buffers would bury the
// message.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "failure " << outcome.failure << ", " << outcome.pixels.size() << " bytes, needed " << outcome.bytesNeeded
         << " of " << outcome.bytesAvailable << ", " << outcome.bufferLines << " lines, " << outcome.pairs.size()
         << " pairs";
}

// A request, and the host memory it may ask for.
struct Request {
    std::string name;
    std::vector<uint32_t> planes;  // empty: null, every plane
    bool asDoubles = false;
    // 0 sets no limit.
    uint64_t memoryLimit = 0;
    bool fromHost = false;
};

// The host's memory of a request with providePixels: asked for once.
struct HostMemory {
    // Owns the memory the read writes to, so it must outlive the read. outcomeOf takes the pixels
    // from here when the read reports fromHost.
    Bytes bytes;
    int calls = 0;
};

// Sizes the vector to exactly what is asked, so that bytes.size() later tells how much the read
// wanted. A second call could move the vector and leave the first pointer dangling, which is why
// the calls are counted.
void* provideHost(void* context, size_t bytes) {
    HostMemory& memory = *static_cast<HostMemory*>(context);
    ++memory.calls;
    memory.bytes.assign(bytes, 0);
    return memory.bytes.data();
}

// The result borrows from both arguments: planes points into request.planes and provideContext at
// host, so both must stay alive until the read returns. An empty list leaves planes at its
// default, which asks for every plane.
PlaneRequest planeRequestOf(const Request& request, HostMemory* host) {
    PlaneRequest taken;
    if (!request.planes.empty()) {
        taken.planes = request.planes.data();
        taken.planeCount = request.planes.size();
    }
    taken.asDoubles = request.asDoubles;
    taken.memoryLimit = request.memoryLimit;
    if (request.fromHost) {
        taken.providePixels = provideHost;
        taken.provideContext = host;
    }
    return taken;
}

// The outcome of an open (or null), the read's failure, pixels and details;
// closes the image and releases the pixels.
Outcome outcomeOf(OpenedImage* image, ReadFailure failure, ImagePixels* pixels, const ReadDetails& details,
                  const HostMemory& host) {
    Outcome outcome;
    outcome.failure = failure;
    outcome.bytesNeeded = details.bytesNeeded;
    outcome.bytesAvailable = details.bytesAvailable;
    outcome.bufferLines = details.bufferLines;
    // The pixels are looked at only after a success. After a failure the outcome keeps its empty
    // buffer, so two failed reads compare by failure, details and pairs.
    if (failure == failureNone) {
        outcome.named.bytes = pixels->bytes;
        outcome.named.fromHost = pixels->fromHost;
        const uint8_t* bytes = pixels->fromHost ? host.bytes.data() : static_cast<const uint8_t*>(pixels->pixels);
        // For host memory the count is what the callback was asked for, not what the read
        // reported. The reported size is kept in named.bytes, so a difference between the two ways
        // in either number shows.
        const size_t count = pixels->fromHost ? host.bytes.size() : pixels->bytes;
        outcome.pixels.assign(bytes, bytes + count);
    }
    // The names and values are copied into strings here because the list belongs to the image,
    // which is closed below.
    if (image != nullptr) {
        for (const AttributeNode* node = openedAttributes(image).head; node != nullptr; node = node->next)
            outcome.pairs.emplace_back(node->name, node->value);
        ImageFacts facts;
        openedFacts(image, &facts);
        outcome.attributesComplete = facts.attributesComplete;
    }
    // Runs on the failure path too, so that a caller can hold the live bytes to zero afterwards
    // whatever the outcome was. The pixels have been copied by now.
    releasePixels(pixels);
    closeImage(image);
    return outcome;
}

// Sends the memory of the image and its reads through the counting allocator, whose live bytes the
// tests hold to zero.
OpenOptions counting() {
    OpenOptions options;
    options.allocator = countingAllocator();
    return options;
}

// The open, then readPlanes.
Outcome separately(const Bytes& file, const Request& request) {
    HostMemory host;
    const PlaneRequest taken = planeRequestOf(request, &host);
    const OpenOptions options = counting();
    OpenedImage* image = nullptr;
    ImagePixels pixels;
    ReadDetails details;
    ReadFailure failure = openImageMemory(file.data(), file.size(), &options, &image);
    // When the open fails, readPlanes is not called and details keeps its initial values. The
    // combined call must then report those same values.
    if (failure == failureNone) failure = readPlanes(image, &taken, &pixels, &details);
    // After a failed read the image is still open here, but it is withheld from outcomeOf so that
    // no pairs are gathered: the combined call has no image to take them from. The line below then
    // closes it. After a success outcomeOf has closed it, so each path closes the image once.
    Outcome outcome = outcomeOf(failure == failureNone ? image : nullptr, failure, &pixels, details, host);
    if (failure != failureNone) closeImage(image);
    return outcome;
}

// Both in one call, which leaves no image on failure.
Outcome together(const Bytes& file, const Request& request) {
    HostMemory host;
    const PlaneRequest taken = planeRequestOf(request, &host);
    const OpenOptions options = counting();
    // Starts from a pointer that is neither null nor an image, so the null check after a failure
    // proves that the call itself cleared it.
    OpenedImage* image = reinterpret_cast<OpenedImage*>(&host);  // not left as it was
    ImagePixels pixels;
    ReadDetails details;
    const ReadFailure failure =
        openImageMemoryAndRead(file.data(), file.size(), &options, &taken, &image, &pixels, &details);
    if (failure != failureNone) {
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(pixels.pixels, nullptr);
    }
    if (request.fromHost) {
        // No call at all is allowed, because a request may fail before any pixel memory is needed.
        // Two calls would mean that the first buffer was given up.
        EXPECT_LE(host.calls, 1);
    }
    return outcomeOf(image, failure, &pixels, details, host);
}

// Every kind of request of a file of `planes` planes of `planeBytes` bytes
// (in the file's type), with limits on either side of the whole read's.
std::vector<Request> requestsFor(uint32_t planes, uint64_t planeBytes, uint64_t planePixels) {
    std::vector<Request> requests;
    std::vector<uint32_t> every;
    for (uint32_t k = 0; k < planes; ++k) every.push_back(k);
    // For four planes this is 0 1 2 3 3 0: the whole file in order, then two repeats, six planes
    // of output in all.
    std::vector<uint32_t> repeated = every;
    repeated.push_back(planes - 1);
    repeated.push_back(0);
    for (const bool asDoubles : {false, true}) {
        const std::string form = asDoubles ? " as doubles" : "";
        // The bytes of every plane once. Four planes of 6 pixels at 2 bytes each take 4 * 12 = 48
        // bytes in the file's type and 4 * 6 * 8 = 192 as doubles.
        const uint64_t wholeBytes = asDoubles ? planes * planePixels * 8 : planes * planeBytes;
        requests.push_back({"every plane (null)" + form, {}, asDoubles});
        requests.push_back({"every plane, listed" + form, every, asDoubles});
        requests.push_back({"every plane, then repeats" + form, repeated, asDoubles});
        requests.push_back({"the last plane" + form, {planes - 1}, asDoubles});
        // Names only the last and the first plane, in descending order. In a file of one plane
        // this is plane 0 twice.
        requests.push_back({"the planes backwards" + form, {planes - 1, 0}, asDoubles});
        // Planes count from 0, so the number `planes` is the first one past the end. Plane 0
        // before it is valid, so the request fails for its second entry alone.
        requests.push_back({"a plane the file lacks" + form, {0, planes}, asDoubles});
        requests.push_back({"every plane, host memory" + form, {}, asDoubles, 0, true});
        requests.push_back({"repeats, host memory" + form, repeated, asDoubles, 0, true});
        requests.push_back({"every plane, just within the limit" + form, {}, asDoubles, wholeBytes});
        // One byte less than the request above, so the pair of them pins the exact point at which
        // the limit starts to refuse.
        requests.push_back({"every plane, past the limit" + form, {}, asDoubles, wholeBytes - 1});
        // The limit has room for each plane once, but the list asks for two more. With four planes
        // of 12 bytes the output takes 72 bytes against a limit of 48.
        requests.push_back({"repeats, past the limit" + form, repeated, asDoubles, wholeBytes});
    }
    return requests;
}

TEST(OpenAndRead, GivesWhatTheOpenAndThenReadPlanesGiveForEveryRequest) {
    for (const PlanesFile& file : planesFiles()) {
        OpenedImage* image = nullptr;
        // This open serves only to learn the shape of the file, from which the requests and their
        // limits are built.
        ASSERT_EQ(openImageMemory(file.bytes.data(), file.bytes.size(), nullptr, &image), failureNone);
        const ImageRecord& record = openedRecord(image);
        ImageFacts facts;
        openedFacts(image, &facts);
        // Taken before closeImage, because record is a reference into the opened image.
        const uint64_t planePixels = uint64_t(record.nx) * uint64_t(record.ny);
        closeImage(image);
        for (const Request& request : requestsFor(uint32_t(facts.planeCount), facts.planeBytes, planePixels)) {
            SCOPED_TRACE(std::string(file.name) + ", " + request.name);
            resetAllocationCounts();
            const Outcome expected = separately(file.bytes, request);
            EXPECT_EQ(together(file.bytes, request), expected);
            // Covers both ways at once, as the counts were last reset before the first of them
            // ran.
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

// Damage may be found by the open or only by the read. The outcome does not tell which, so the
// combined call has to give the same failure in both cases.
TEST(OpenAndRead, DamagedFilesFailAsTheOpenAndThenTheReadDo) {
    const std::vector<Request> requests = {
        {"every plane", {}}, {"plane 0 twice", {0, 0}}, {"as doubles", {}, true}, {"host memory", {}, false, 0, true}};
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const std::vector<Bytes> damaged = damagedSample(file.bytes);
        for (size_t k = 0; k < damaged.size(); ++k) {
            for (const Request& request : requests) {
                SCOPED_TRACE("damaged file " + std::to_string(k) + " of " + std::to_string(damaged[k].size()) +
                             " bytes, " + request.name);
                resetAllocationCounts();
                const Outcome expected = separately(damaged[k], request);
                EXPECT_EQ(together(damaged[k], request), expected);
                EXPECT_EQ(allocationCounts().liveBytes, 0u);
            }
        }
    }
}

int64_t readObject(void* context, uint64_t offset, void* into, size_t bytes) {
    const Bytes& file = *static_cast<const Bytes*>(context);
    // Answers 0 at or past the end, and also keeps the subtraction below from wrapping around.
    if (offset >= file.size()) return 0;
    // A read across the end is cut short: 100 bytes asked at offset 256 of a 300 byte object give
    // 44.
    const size_t count = std::min<size_t>(bytes, file.size() - offset);
    std::memcpy(into, file.data() + offset, count);
    return static_cast<int64_t>(count);
}

TEST(OpenAndRead, ReadsFromEverySource) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        // A default request has no plane list, no limit and no host memory, so this is the plain
        // read of the whole file that each source must reproduce.
        const Outcome expected = separately(file.bytes, Request{});
        ASSERT_EQ(expected.failure, failureNone);
        const TempFile temp(file.bytes);
        const PlaneRequest request;
        // Each call before its check: the image it sets is then the one
        // checked and closed.
        const auto check = [&](const char* source, ReadFailure failure, OpenedImage* image, ImagePixels* pixels) {
            SCOPED_TRACE(source);
            // Only the pixels are compared, so blank details and host memory will do. outcomeOf
            // also releases the pixels and closes the image, which lets the next source use the
            // same two variables.
            EXPECT_EQ(outcomeOf(image, failure, pixels, ReadDetails{}, HostMemory{}).pixels, expected.pixels);
        };
        OpenedImage* image = nullptr;
        ImagePixels pixels;
        ReadFailure failure = openImageFileAndRead(temp.path.c_str(), nullptr, &request, &image, &pixels, nullptr);
        check("path", failure, image, &pixels);
        FILE* stream = std::fopen(temp.path.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        failure = openImageStreamAndRead(stream, nullptr, &request, &image, &pixels, nullptr);
        check("stream", failure, image, &pixels);
        // The stream stays the caller's. It is closed only now, after the check has closed the
        // image that was opened from it.
        std::fclose(stream);
        ImageSource source;
        source.readAt = readObject;
        source.bytes = file.bytes.size();
        // The context is a plain void pointer, so the const has to be cast away. readObject puts
        // it back and only reads.
        source.context = const_cast<Bytes*>(&file.bytes);
        failure = openImageSourceAndRead(&source, nullptr, &request, &image, &pixels, nullptr);
        check("object", failure, image, &pixels);
    }
    // What the open refuses comes first, and no image is left.
    OpenedImage* image = nullptr;
    ImagePixels pixels;
    const PlaneRequest request;
    EXPECT_EQ(openImageFileAndRead("/nonexistent/a.qvt", nullptr, &request, &image, &pixels, nullptr),
              failureCannotOpen);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(openImageSourceAndRead(nullptr, nullptr, &request, &image, &pixels, nullptr), failureBadRequest);
    const Bytes bytes = planesFiles()[2].bytes;
    // The file and the request are valid here, and the missing place for the pixels is the one
    // thing to refuse.
    EXPECT_EQ(openImageMemoryAndRead(bytes.data(), bytes.size(), nullptr, &request, &image, nullptr, nullptr),
              failureBadRequest);
    EXPECT_EQ(image, nullptr);
}

TEST(OpenAndRead, EveryFailingAllocationEndsCleanly) {
    for (const PlanesFile& file : planesFiles()) {
        for (const Request& request :
             {Request{"every plane", {}}, Request{"doubles, repeats", {0, 1, 2, 3, 1}, true}}) {
            SCOPED_TRACE(std::string(file.name) + ", " + request.name);
            resetAllocationCounts();
            const Outcome expected = together(file.bytes, request);
            ASSERT_EQ(expected.failure, failureNone);
            // The undisturbed run tells how many allocations there are to fail. The loop then
            // refuses them one at a time, counting from 1.
            const uint64_t allocations = allocationCounts().allocations;
            for (uint64_t failing = 1; failing <= allocations; ++failing) {
                SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(allocations));
                resetAllocationCounts(failing);
                const Outcome outcome = together(file.bytes, request);
                // No memory, or every pixel: a pair that cannot be stored
                // ends the pass over the blocks, which the open survives.
                EXPECT_TRUE(outcome.failure == failureNoMemory ||
                            (outcome.failure == failureNone && outcome.pixels == expected.pixels));
                // Whatever was allocated before the refused request must have been given back, on
                // the failing path and on the one that carries on.
                EXPECT_EQ(allocationCounts().liveBytes, 0u);
            }
        }
    }
}

}  // namespace
