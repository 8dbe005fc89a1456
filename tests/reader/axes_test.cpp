// The physical axes of an image: the scales of a file as every host hands
// them on, Z and T from their own pairs, and the units that name a length or
// a time.
#include <gtest/gtest.h>

#include <string>

#include <qvt/axes.h>
#include "read_helpers.h"

using namespace qvt;

namespace {

// The scale blocks travel through a complete read, and imageAxesOf then builds the axes from the
// resulting record and attribute list together, so a fault in either stage shows here.
TEST(Axes, ComeFromTheScalesAndTheirOwnPairs) {
    Bytes file = makeHeader(imageHeader(0, -4, 3, 2));
    // Six zero words fill the 3 by 2 image exactly, so the text blocks begin where the reader
    // looks for them.
    appendWordPixels(file, std::vector<uint16_t>(3 * 2));
    appendTextBlock(file, kTagScaleX, "0.05 -2.88 mm horizontal");
    appendTextBlock(file, kTagScaleI, "0.001 0 V signal");
    appendTextBlock(file, kTagScaleZ, "0.5 10 um depth");
    appendTextBlock(file, kTagScaleF, "0.25 0 s time");
    ReadOutcome read;
    readBytes(file, &read);
    ASSERT_EQ(read.result, readOk);
    const ImageAxes axes = imageAxesOf(read.record, read.list);
    EXPECT_TRUE(axes.x.known);
    EXPECT_EQ(axes.x.factor, 0.05);  // the decimal written, not float32's 0.0500000007
    EXPECT_EQ(axes.x.offset, -2.88);
    EXPECT_STREQ(axes.x.unit, "mm");
    EXPECT_STREQ(axes.x.standardUnit, "mm");
    EXPECT_STREQ(axes.x.label, "horizontal");
    // The coordinate is offset plus index times factor: -2.88 + 2 * 0.05 = -2.78. The sum is
    // rounded in binary, hence the comparison within a few units in the last place.
    EXPECT_DOUBLE_EQ(axisCoordinate(axes.x, 2), -2.78);
    // Y has no pair: the defaults, whose unit names no length.
    EXPECT_EQ(axes.y.factor, 1.0);
    EXPECT_STREQ(axes.y.unit, "pixel");
    EXPECT_EQ(axes.y.standardUnit, nullptr);
    EXPECT_STREQ(axes.z.standardUnit, "\xc2\xb5m");
    EXPECT_EQ(axes.z.offset, 10.0);
    EXPECT_STREQ(axes.t.standardUnit, "s");
    EXPECT_EQ(axes.t.factor, 0.25);
    EXPECT_STREQ(axes.intensity.unit, "V");
    // The unit text is kept as written, but a volt is neither a length nor a time, so there is no
    // standard symbol and the pointer is null.
    EXPECT_EQ(axes.intensity.standardUnit, nullptr);

    // Without the pairs, Z and T claim nothing.
    const ImageAxes bare = imageAxesOf(read.record, AttributeList{});
    // The record is the same one as above and only the list is empty, which shows that Z and T are
    // taken from the list alone.
    EXPECT_FALSE(bare.z.known);
    EXPECT_FALSE(bare.t.known);
    EXPECT_EQ(bare.z.standardUnit, nullptr);
}

TEST(Axes, TheFilesFirstPairWins) {
    Bytes file = makeHeader(imageHeader(0, -4, 1, 1));
    appendWordPixels(file, std::vector<uint16_t>(1));
    appendTextBlock(file, kTagScaleZ, "2 0 nm");
    appendTextBlock(file, kTagScaleZ, "3 1 mm");
    ReadOutcome read;
    readBytes(file, &read);
    const ImageAxes axes = imageAxesOf(read.record, read.list);
    // The two blocks differ in factor, offset and unit, so a later block that overwrote the first,
    // even in part, would show in the factor or the unit.
    EXPECT_EQ(axes.z.factor, 2.0);
    EXPECT_STREQ(axes.z.standardUnit, "nm");
}

TEST(Axes, PlaneKHoldsZModNzAndFrameDivNz) {
    const int32_t nz = 2;
    // Z runs fastest: with nz = 2, plane 3 is at z = 3 % 2 = 1 in frame 3 / 2 = 1.
    const int64_t expected[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
    for (int64_t plane = 0; plane < 6; ++plane) {
        EXPECT_EQ(planeZ(plane, nz), expected[plane][0]);
        EXPECT_EQ(planeFrame(plane, nz), expected[plane][1]);
    }
}

// The match is on the exact text: case counts and a trailing space is not trimmed. Different
// spellings of one unit, such as the three for the micrometre, give the same UTF-8 symbol.
TEST(Units, LengthsAndTimesHaveTheirSymbolsAndNothingElseDoes) {
    const struct {
        const char* text;
        const char* length;
        const char* time;
    } cases[] = {
        {"mm", "mm", nullptr},
        {"um", "\xc2\xb5m", nullptr},
        {"\xb5m", "\xc2\xb5m", nullptr},      // Latin-1
        {"\xc2\xb5m", "\xc2\xb5m", nullptr},  // UTF-8
        {"nm", "nm", nullptr},
        {"A", "\xc3\x85", nullptr},
        {"\xc5", "\xc3\x85", nullptr},
        {"m", "m", nullptr},
        {"s", nullptr, "s"},
        {"ms", nullptr, "ms"},
        {"pixel", nullptr, nullptr},
        {"counts", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"MM", nullptr, nullptr},
        {"mm ", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* length = lengthUnitSymbol(c.text);
        const char* time = timeUnitSymbol(c.text);
        // A null result becomes the text "(none)", because a std::string must not be built from a
        // null pointer and comparing the pointers would not compare the characters.
        EXPECT_EQ(length == nullptr ? std::string("(none)") : std::string(length),
                  c.length == nullptr ? std::string("(none)") : std::string(c.length));
        EXPECT_EQ(time == nullptr ? std::string("(none)") : std::string(time),
                  c.time == nullptr ? std::string("(none)") : std::string(c.time));
    }
    // Plain widening of 0.1f gives about 0.10000000149, so the result has to come from the
    // shortest decimal that names the float. 16777216 is 2^24, which a float holds exactly and
    // which must come back unchanged.
    EXPECT_EQ(shortestDouble(0.1f), 0.1);
    EXPECT_EQ(shortestDouble(16777216.0f), 16777216.0);
}

}  // namespace
