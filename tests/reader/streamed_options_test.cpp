// The options a streamed read takes beside the planes, each honoured and
// none ignored: the host's buffer for the plane (providePixels), the planes
// as doubles (pixelsAsDoubles, with the host's buffer), the header and the
// blocks alone (skipPixels), one thread (singleThread, which a streamed
// read always is).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "planes_files.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

struct Taken {
    bool begun = false;
    size_t planeBytes = 0;  // of what is handed on
    std::vector<std::vector<uint8_t>> planes;
    std::vector<const void*> addresses;
    std::vector<uint8_t> host;  // the host's buffer
    size_t asked = 0;           // bytes providePixels was asked for
};

bool begin(void* context, const ImageRecord&, const AttributeList&, const ReadReport&) {
    static_cast<Taken*>(context)->begun = true;
    return true;
}

bool take(void* context, uint32_t, const void* pixels) {
    Taken& taken = *static_cast<Taken*>(context);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    taken.planes.emplace_back(bytes, bytes + taken.planeBytes);
    taken.addresses.push_back(pixels);
    return true;
}

void* provide(void* context, size_t bytes) {
    Taken& taken = *static_cast<Taken*>(context);
    taken.asked = bytes;
    taken.host.assign(bytes, 0);
    return taken.host.data();
}

ReadResult streamWith(const Bytes& bytes, ReadOptions options, size_t pixelBytes, Taken* taken) {
    const PlaneSink sink{begin, take, taken};
    options.provideContext = taken;
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    // 5 pixels by 3 lines (6 with a plane factor of 2) a plane.
    taken->planeBytes = 5 * 3 * pixelBytes;
    const ReadResult result = streamImageMemory(bytes.data(), bytes.size(), options, sink, &record, &list, &report);
    freeAttributeList(&list);
    return result;
}

TEST(StreamedOptions, EachOptionIsHonoured) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        ReadOutcome whole;
        readBytes(file.bytes, &whole);
        ASSERT_EQ(whole.result, readOk);
        const ImageRecord& record = whole.record;
        const size_t planePixels = size_t(record.nx) * size_t(record.ny);
        const size_t pixelBytes = record.isFloat ? 4 : 2;
        const uint8_t* pixels = record.isFloat ? reinterpret_cast<const uint8_t*>(record.floatPixels)
                                               : reinterpret_cast<const uint8_t*>(record.wordPixels);
        const std::vector<double> widened = widenedPixels(record, planePixels * 4);

        // The plane's buffer from the host, asked for once.
        ReadOptions options = countingOptions();
        options.providePixels = provide;
        Taken intoHost;
        ASSERT_EQ(streamWith(file.bytes, options, pixelBytes * (record.ny / 3), &intoHost), readOk);
        EXPECT_EQ(intoHost.asked, planePixels * pixelBytes);
        ASSERT_EQ(intoHost.planes.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(intoHost.addresses[k], intoHost.host.data());
            EXPECT_EQ(
                std::memcmp(intoHost.planes[k].data(), pixels + k * planePixels * pixelBytes, planePixels * pixelBytes),
                0);
        }

        // As doubles, in the host's buffer.
        options.pixelsAsDoubles = true;
        Taken doubles;
        ASSERT_EQ(streamWith(file.bytes, options, 8 * (record.ny / 3), &doubles), readOk);
        EXPECT_EQ(doubles.asked, planePixels * sizeof(double));
        ASSERT_EQ(doubles.planes.size(), 4u);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(std::memcmp(doubles.planes[k].data(), &widened[k * planePixels], planePixels * 8), 0);

        // Doubles need the host's buffer, as a whole read of them does.
        options.providePixels = nullptr;
        Taken none;
        EXPECT_EQ(streamWith(file.bytes, options, 8, &none), readNoMemory);
        EXPECT_TRUE(none.planes.empty());

        // The header and the blocks alone: begin, and no plane.
        options = countingOptions();
        options.skipPixels = true;
        options.singleThread = true;
        Taken header;
        EXPECT_EQ(streamWith(file.bytes, options, pixelBytes, &header), readOk);
        EXPECT_TRUE(header.begun);
        EXPECT_TRUE(header.planes.empty());
    }
}

}  // namespace
