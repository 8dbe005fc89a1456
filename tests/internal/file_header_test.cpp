// The header's fields at their offsets, and the plane factor of each image type.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "format/file_header.h"
#include "qvt_writer.h"

using namespace qvt;

namespace {

// No two fields share a value, so swapped offsets show up as a mismatch. 0x1234 has two unequal
// bytes and exposes a wrong byte order, 70000 needs more than 16 bits, and the negative values
// show that signs are kept.
TEST(FileHeader, ReadsEachFieldAtItsOffsetAndIgnoresTheRest) {
    HeaderFields fields;
    fields.packMode = 2;
    fields.imageType = -3;
    fields.reserved = 0x1234;
    fields.nx = 70000;
    fields.ny = -2;
    fields.nz = 3;
    fields.nf = INT32_MIN;
    fields.grid = -7;
    const Bytes bytes = makeHeader(fields);
    uint8_t raw[kHeaderBytes];
    std::memcpy(raw, bytes.data(), kHeaderBytes);

    const FileHeader header = parseFileHeader(raw);
    EXPECT_EQ(header.packMode, 2);
    EXPECT_EQ(header.imageType, -3);
    EXPECT_EQ(header.reserved, 0x1234);
    EXPECT_EQ(header.nx, 70000);
    EXPECT_EQ(header.ny, -2);
    EXPECT_EQ(header.nz, 3);
    EXPECT_EQ(header.nf, INT32_MIN);
    EXPECT_EQ(header.grid, -7);
}

// The zero and negative types tried here give 1, which leaves a product unchanged, while types
// past 5 give 0 and do not fall back to 1.
TEST(PlaneFactor, MultipliesLinesForTypesOneToFiveOnly) {
    const struct {
        int32_t imageType;
        int32_t factor;
    } cases[] = {{-4, 1}, {-3, 1}, {0, 1}, {1, 9}, {2, 2}, {3, 10}, {4, 3}, {5, 14}, {6, 0}, {INT16_MAX, 0}};
    for (const auto& c : cases) EXPECT_EQ(planeFactor(c.imageType), c.factor) << "imageType " << c.imageType;
}

}  // namespace
