// Widening a whole image to doubles on several threads against the plain
// widening: the same doubles in every place, for counts that do not divide
// into the parts, an output that starts off a 16-byte boundary, and with
// threads or without.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "output/line_output.h"
#include "tunables.h"

using namespace qvt;

namespace {

TEST(WidenAll, GivesThePlainWideningInEveryPlace) {
    // Just past the size from which the parts go to threads, and one below.
    const size_t large = kStoresPastCachesBytes / sizeof(double) + 13;
    for (const size_t count : {large, large - 14, size_t{5}, size_t{0}}) {
        for (const int32_t isFloat : {0, 1}) {
            const size_t pixelBytes = isFloat ? 4 : 2;
            std::vector<uint8_t> pixels(count * pixelBytes + 1);
            for (size_t i = 0; i < count; ++i) {
                if (isFloat) {
                    const float value = static_cast<float>(i % 4099) * 0.5f - 1000.0f;
                    std::memcpy(&pixels[i * 4], &value, 4);
                } else {
                    const uint16_t value = static_cast<uint16_t>(i * 40503u);
                    std::memcpy(&pixels[i * 2], &value, 2);
                }
            }
            std::vector<double> expected(count + 1);
            widenToDoubles(pixels.data(), count, isFloat, expected.data(), false);
            for (const bool threads : {true, false}) {
                for (const size_t offset : {size_t{0}, size_t{1}}) {
                    SCOPED_TRACE(std::to_string(count) + (isFloat ? " floats" : " words") +
                                 (threads ? ", threads" : ", one thread") + ", offset " + std::to_string(offset));
                    // A sentinel after the last place, which no part may reach.
                    std::vector<double> out(count + 2, -7.0);
                    widenAllToDoubles(pixels.data(), count, isFloat, out.data() + offset, threads);
                    EXPECT_EQ(std::memcmp(out.data() + offset, expected.data(), count * sizeof(double)), 0);
                    EXPECT_EQ(out[offset + count], -7.0);
                    if (offset > 0) {
                        EXPECT_EQ(out[0], -7.0);
                    }
                }
            }
        }
    }
}

}  // namespace
