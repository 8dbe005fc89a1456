// What the scale, date and time pairs do to the record.
#include <gtest/gtest.h>

#include <cstring>

#include "format/attribute_apply.h"
#include "format/attributes.h"
#include "format/image_record.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// Numbers may have tabs and newlines before them, but words end only at a space or newline. So in
// "1 0\tmm" the tab becomes part of the unit, and in "1 0\r\nmm" the carriage return is itself the
// unit.
TEST(ParseScaleText, ReadsNumbersUnitAndLabel) {
    // Unit and label hold 15 characters plus the NUL, so this unit is cut after "o". The other
    // five characters must be dropped, not run over into the label that follows.
    const std::string twentyCharacterUnit = "abcdefghijklmnopqrst";
    const struct {
        std::string text;
        float factor;
        float offset;
        const char* unit;
        const char* label;
    } cases[] = {
        {"2 1 mm", 2, 1, "mm", ""},
        {"2 1", 2, 1, "", ""},
        {"2 1  \n ", 2, 1, "", ""},
        {"abc", 7, 8, "", ""},  // nothing read: the old numbers stay
        {"3", 3, 8, "", ""},    // one number: the offset stays
        {"3 x mm", 3, 8, "", ""},
        {"1 0\nmm\nposition", 1, 0, "mm", "position"},
        {"0.05 -12.5 mm horizontal axis", 0.05f, -12.5f, "mm", "horizontal axis"},
        {"  \t1e2\t\n-3 nm\n\nline\nbreak", 100, -3, "nm", "line\nbreak"},
        {"1 0 " + twentyCharacterUnit + " label", 1, 0, "abcdefghijklmno", "label"},
        {"1 0 mm a label much longer than fifteen", 1, 0, "mm", "a label much lo"},
        {"1 0\r\nmm\r\nx", 1, 0, "\r", "mm\r\nx"},  // only spaces and newlines separate words
        {"1 0\tmm", 1, 0, "\tmm", ""},
    };
    for (const auto& c : cases) {
        AxisScale scale;
        // 7 and 8 differ from the numbers in the table's texts, so finding them afterwards proves
        // that the parser left that number alone. The old label and unit must vanish in each case,
        // even for "abc", where no number is read.
        initAxisScale(&scale, 7, 8, "old label", "old unit");
        parseScaleText(c.text.c_str(), &scale);
        // The comparison is exact: "0.05" must give the same float as the literal 0.05f. The
        // streamed text tells which row failed.
        EXPECT_EQ(scale.factor, c.factor) << c.text;
        EXPECT_EQ(scale.offset, c.offset) << c.text;
        EXPECT_STREQ(scale.unit, c.unit) << c.text;
        EXPECT_STREQ(scale.label, c.label) << c.text;
    }
}

// A raw one-pixel image followed by the given text blocks, in file order.
struct Block {
    uint32_t tag;
    std::string text;
};

// The order of the list is the order in the file, which the tests on precedence depend on. The
// header announces one pixel, so its two bytes must come before the blocks; otherwise the reader
// would take block bytes for pixel data.
Bytes imageWithTextBlocks(std::initializer_list<Block> blocks) {
    HeaderFields fields;
    fields.nx = 1;  // one uint16 pixel
    fields.ny = 1;
    Bytes file = makeHeader(fields);
    appendWordPixels(file, {0});
    for (const Block& block : blocks) appendTextBlock(file, block.tag, block.text);
    return file;
}

// Each axis gets its own numbers, so a scale stored on the wrong axis shows up. Z and F come last
// in the file with 9 and 8, values that must not appear in X, Y or I.
TEST(ApplyAttributes, EachScaleGoesToItsAxis) {
    ReadOutcome outcome;
    readBytes(imageWithTextBlocks({{kTagScaleX, "2 1 mm x axis"},
                                   {kTagScaleY, "3 -1 um"},
                                   {kTagScaleI, "0.5 100 e- electrons"},
                                   {kTagScaleZ, "9 9 zz"},
                                   {kTagScaleF, "8 8 ff"}}),
              &outcome);
    ASSERT_EQ(outcome.result, readOk);
    const ImageRecord& r = outcome.record;
    EXPECT_EQ(r.scaleX.factor, 2.0f);
    EXPECT_EQ(r.scaleX.offset, 1.0f);
    EXPECT_STREQ(r.scaleX.unit, "mm");
    EXPECT_STREQ(r.scaleX.label, "x axis");
    EXPECT_EQ(r.scaleY.factor, 3.0f);
    EXPECT_STREQ(r.scaleY.unit, "um");
    // A text without a label empties the field; no earlier label shows through.
    EXPECT_STREQ(r.scaleY.label, "");
    EXPECT_EQ(r.scaleI.offset, 100.0f);
    EXPECT_STREQ(r.scaleI.unit, "e-");
    EXPECT_STREQ(r.scaleI.label, "electrons");
    // All five are counted, including the Z and F pairs, which have no axis in the record.
    EXPECT_EQ(outcome.pairs().size(), 5u);  // the pairs stay in the list
}

TEST(ApplyAttributes, ZAndFScalesChangeNothing) {
    ReadOutcome outcome;
    readBytes(imageWithTextBlocks({{kTagScaleZ, "9 9 zz"}, {kTagScaleF, "8 8 ff"}}), &outcome);
    ASSERT_EQ(outcome.result, readOk);
    for (const AxisScale* scale : {&outcome.record.scaleX, &outcome.record.scaleY, &outcome.record.scaleI}) {
        EXPECT_EQ(scale->factor, 1.0f);
        EXPECT_EQ(scale->offset, 0.0f);
    }
    EXPECT_STREQ(outcome.record.scaleX.unit, "pixel");
    EXPECT_STREQ(outcome.record.scaleI.unit, "counts");
}

// The attribute list is newest first and is applied from its head, so the first block in the file
// comes last and overwrites the others. Here "2 1 mm second" is applied, then "5 6 cm first"
// replaces it.
TEST(ApplyAttributes, TheFirstPairInTheFileIsAppliedLast) {
    ReadOutcome twoScales;
    readBytes(imageWithTextBlocks({{kTagScaleX, "5 6 cm first"}, {kTagScaleX, "2 1 mm second"}}), &twoScales);
    EXPECT_EQ(twoScales.record.scaleX.factor, 5.0f);
    EXPECT_EQ(twoScales.record.scaleX.offset, 6.0f);
    EXPECT_STREQ(twoScales.record.scaleX.unit, "cm");
    EXPECT_STREQ(twoScales.record.scaleX.label, "first");

    // The text without numbers, applied last, keeps the numbers but empties the words.
    ReadOutcome mixed;
    readBytes(imageWithTextBlocks({{kTagScaleX, "abc"}, {kTagScaleX, "2 1 mm"}}), &mixed);
    EXPECT_EQ(mixed.record.scaleX.factor, 2.0f);
    EXPECT_EQ(mixed.record.scaleX.offset, 1.0f);
    EXPECT_STREQ(mixed.record.scaleX.unit, "");
    EXPECT_STREQ(mixed.record.scaleX.label, "");

    // Date and time blocks alternate, yet each field ends up with its own first block: the order
    // counts per field, not per neighbouring pair.
    ReadOutcome dates;
    readBytes(imageWithTextBlocks(
                  {{kTagDate, "01.01.01"}, {kTagTime, "01:00:00"}, {kTagDate, "02.02.02"}, {kTagTime, "02:00:00"}}),
              &dates);
    EXPECT_STREQ(dates.record.date, "01.01.01");
    EXPECT_STREQ(dates.record.time, "01:00:00");
}

// A longer name still matches by its beginning: _TIMESTAMP sets the time, _DATEX the date and
// _SCALE_YY the Y scale.
TEST(ApplyAttributes, NamesMatchOnTheirLeadingCharacters) {
    ReadOutcome outcome;
    readBytes(imageWithTextBlocks({{kTagNameValue, "_TIMESTAMP=12:00:00"},
                                   {kTagNameValue, "_DATEX=24.12.26"},
                                   {kTagNameValue, "_SCALE_YY=4 2 px rows"},
                                   {kTagNameValue, "_SCALE=9 9"},
                                   {kTagNameValue, "_TIM=no"}}),
              &outcome);
    ASSERT_EQ(outcome.result, readOk);
    EXPECT_STREQ(outcome.record.time, "12:00:00");
    EXPECT_STREQ(outcome.record.date, "24.12.26");
    EXPECT_EQ(outcome.record.scaleY.factor, 4.0f);
    EXPECT_STREQ(outcome.record.scaleY.label, "rows");
    // _SCALE is too short to name an axis, so its 9 must not get here and X keeps the starting
    // factor 1.
    EXPECT_EQ(outcome.record.scaleX.factor, 1.0f);
}

// The record's date and time have room for nine bytes, eight characters and the NUL, so
// "2026-12-21" loses its last two digits.
TEST(ApplyAttributes, DateAndTimeAreCutToEightCharacters) {
    ReadOutcome outcome;
    readBytes(imageWithTextBlocks({{kTagDate, "2026-12-21"}, {kTagTime, "08:48:00.125"}}), &outcome);
    EXPECT_STREQ(outcome.record.date, "2026-12-");
    EXPECT_STREQ(outcome.record.time, "08:48:00");
    // Index 0 is the time, although its block is second in the file, because the pairs are listed
    // newest first.
    EXPECT_EQ(outcome.pairs()[0].second, "08:48:00.125");  // the pair keeps the whole text
}

}  // namespace
