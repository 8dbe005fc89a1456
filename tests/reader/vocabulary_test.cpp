// The reader's vocabulary: every failure named, with its code and texts, in
// the report of the read that fails that way; the field table that every host
// builds its structure and listing from.
#include <gtest/gtest.h>

#include <qvt/vocabulary.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// The table is dense: row i holds the failure of value i + 1, and its count equals the last
// enumerator. A failure added after `failureBadRequest`, or a row out of order, breaks the test
// until the enumeration and the table agree again.
TEST(Failures, EachHasOneRowWithItsCodeAndTexts) {
    std::size_t count = 0;
    const FailureText* rows = failureTexts(&count);
    ASSERT_EQ(count, static_cast<std::size_t>(failureBadRequest));
    std::set<std::string> mnemonics;
    for (std::size_t i = 0; i < count; ++i) {
        const FailureText& row = rows[i];
        SCOPED_TRACE(row.mnemonic);
        EXPECT_EQ(row.failure, static_cast<ReadFailure>(i + 1));
        // Compares addresses, so the lookup must return the table's own row, not an equal copy of
        // it.
        EXPECT_EQ(failureText(row.failure), &row);
        EXPECT_NE(row.code, readOk);
        // The code and the cause give the failure back.
        const ReadCause cause = row.failure == failureTruncatedData ? causeTruncatedData
                                : row.failure == failureTooMuchData ? causeTooMuchData
                                : row.failure == failureFileChanged ? causeFileChanged
                                : row.code == readNoMemory          ? causeNoMemory
                                                                    : causeNone;
        EXPECT_EQ(failureOf(row.code, cause), row.failure);
        // A mnemonic is a lower-camel-case word, fit for "readqvt:" and for
        // a class name.
        ASSERT_TRUE(std::islower(static_cast<unsigned char>(row.mnemonic[0])));
        // The cast matters: `isalpha` is undefined for a negative `char`. Capitals pass here,
        // since only the first letter must be lower case.
        for (const char* c = row.mnemonic; *c != '\0'; ++c) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(*c)));
        // `insert` reports false for a word already in the set, which catches two failures sharing
        // a mnemonic.
        EXPECT_TRUE(mnemonics.insert(row.mnemonic).second);
        EXPECT_EQ(row.message[std::strlen(row.message) - 1], '!');
        EXPECT_GT(std::strlen(row.summary), 0u);
        EXPECT_GT(std::strlen(row.detail), 0u);
    }
    // One value on each side of the table: success has no row, and neither has the value just past
    // the last one. Both must give null, so callers check before they dereference.
    EXPECT_EQ(failureText(failureNone), nullptr);
    EXPECT_EQ(failureText(static_cast<ReadFailure>(count + 1)), nullptr);
    EXPECT_EQ(failureOf(readOk, causeNone), failureNone);
}

TEST(Failures, OneCauseHasOneWording) {
    // The zlib stream that ends before the image is full once had three.
    const FailureText* truncated = failureText(failureTruncatedData);
    // The message is a sentence with a capital and an exclamation mark; the summary and the detail
    // carry the same words without either.
    EXPECT_STREQ(truncated->message, "Compressed pixel data end before the image is full!");
    EXPECT_STREQ(truncated->summary, "compressed pixel data end before the image is full");
    EXPECT_STREQ(truncated->detail, "compressed pixel data end before the image is full");
}

// The number of stored words is independent of `nx` and `ny`, so a caller can make a stream that
// does not fit its image: five words for 2 x 2 inflate to 10 bytes where the image holds 8.
Bytes zlibImage(const std::vector<uint16_t>& stored, int32_t nx, int32_t ny) {
    Bytes file = makeHeader(imageHeader(2, -4, nx, ny));
    appendCompressedPixels(file, pixelBytesOf(stored), 6);
    return file;
}

TEST(Failures, TheReportNamesTheFailureOfEachRead) {
    // Declares 16 pixels, 32 bytes, but only 6 bytes follow.
    Bytes rawShort = makeHeader(imageHeader(0, -4, 4, 4));
    appendWordPixels(rawShort, {1, 2, 3});
    // The single pixel is present, so the reserved word is the one thing left to refuse.
    Bytes reserved = makeHeader([] {
        HeaderFields fields = imageHeader(0, -4, 1, 1);
        fields.reserved = 1;
        return fields;
    }());
    appendWordPixels(reserved, {1});
    // Ends right after the header, where the stream's length should stand. That counts as
    // truncated data, whereas raw pixels cut short are invalid data.
    Bytes noLength = makeHeader(imageHeader(2, -4, 2, 2));
    struct Case {
        const char* name;
        Bytes bytes;
        ReadFailure failure;
    } cases[] = {
        {"short header", Bytes(100, 0), failureInvalidHeader},
        {"reserved word", reserved, failureNotSupported},
        {"raw data cut short", rawShort, failureInvalidData},
        {"zlib without a length", noLength, failureTruncatedData},
        {"zlib of more pixels than the image", zlibImage({1, 2, 3, 4, 5}, 2, 2), failureTooMuchData},
        {"a good file", zlibImage({1, 2, 3, 4}, 2, 2), failureNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = temporaryFileOf(c.bytes);
        // Fresh zeroed structures for each case: the release and free below run after refused
        // reads too, and nothing may carry over from the case before.
        ImageRecord record{};
        AttributeList list{};
        ReadReport report{};
        const ReadResult result = readImageStream(file, countingOptions(), &record, &list, &report);
        std::fclose(file);
        releaseImagePixels(&record);
        freeAttributeList(&list);
        EXPECT_EQ(report.failure, c.failure);
        // The result and the cause alone must lead to the reported failure, the good file
        // included, where they give `failureNone`.
        EXPECT_EQ(report.failure, failureOf(result, report.cause));
        // Success has no row, so the lookup would return null here.
        if (c.failure != failureNone) {
            EXPECT_EQ(failureText(report.failure)->code, result);
        }
    }

    // Planes the file does not have, and a file that is not there.
    Bytes twoPlanes = makeHeader([] {
        HeaderFields fields = imageHeader(0, -4, 1, 1);
        fields.nz = 2;
        return fields;
    }());
    appendWordPixels(twoPlanes, {1, 2});
    TempFile temp(twoPlanes);
    // Planes count from zero: a file of two has 0 and 1, so 2 is the first that does not exist.
    const uint32_t planes[] = {2};
    ReadOptions options = countingOptions();
    options.planes = planes;
    options.planeCount = 1;
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    EXPECT_EQ(readImageFile(temp.path.c_str(), options, &record, &list, &report), readBadPlanes);
    EXPECT_EQ(report.failure, failureBadPlanes);
    // Reuses the report of the refused read above, so it must be overwritten: a stale
    // `failureBadPlanes` would fail the next check.
    EXPECT_EQ(readImageFile("/nonexistent/folder/x.qvt", options, &record, &list, &report), readCannotOpen);
    EXPECT_EQ(report.failure, failureCannotOpen);
    releaseImagePixels(&record);
    freeAttributeList(&list);
}

TEST(Fields, TheStructureHasItsTwentyFourFieldsInOrder) {
    // readqvk's structure: callers index it, save it and compare it.
    const std::vector<std::string> expected = {"Korvo",  "Source",   "Data",     "IsFloat", "IType",  "Grid",
                                               "Nx",     "Ny",       "Nz",       "Nf",      "ScaleX", "ScaleY",
                                               "ScaleI", "UnitX",    "UnitY",    "UnitI",   "LabelX", "LabelY",
                                               "LabelI", "Comment1", "Comment2", "Date",    "Time",   "Attributes"};
    std::size_t count = 0;
    const ImageField* fields = imageFields(&count);
    std::vector<std::string> structure;
    std::set<std::string> pythonNames;
    for (std::size_t i = 0; i < count; ++i) {
        // The table may hold fields meant for other uses; only those flagged for the structure
        // count, in table order.
        if (fields[i].uses & useStructure) structure.push_back(fields[i].name);
        if (fields[i].pythonName != nullptr) {
            // Python names must be unique across the whole table, not just among the structure's
            // fields; null means the field has none.
            EXPECT_TRUE(pythonNames.insert(fields[i].pythonName).second);
        }
    }
    EXPECT_EQ(structure, expected);
}

// Gives the members distinct values, so a table row that points at a neighbouring member reads a
// wrong number or text instead of passing by chance.
TEST(Fields, EachReadsItsOwnMemberOfTheRecord) {
    ImageRecord record{};
    record.isFloat = 1;
    record.imageType = 2;
    record.grid = 3;
    record.nx = 4;
    record.ny = 5;
    record.nz = 6;
    record.nf = 7;
    std::strcpy(record.date, "01.02.03");
    std::strcpy(record.time, "12:00:00");
    // Keeps the addresses of the record's own members, both to fill them in the loop and to
    // compare with what the accessor returns.
    const AxisScale* scales[] = {&record.scaleX, &record.scaleY, &record.scaleI};
    for (int k = 0; k < 3; ++k) {
        // Casting the const away is valid because `record` itself is not const.
        AxisScale& scale = const_cast<AxisScale&>(*scales[k]);
        scale.factor = 10.0f + k;
        scale.offset = 20.0f + k;
        std::snprintf(scale.unit, sizeof scale.unit, "unit%d", k);
        std::snprintf(scale.label, sizeof scale.label, "label%d", k);
    }
    struct Number {
        const char* name;
        int32_t value;
    } numbers[] = {{"IsFloat", 1}, {"IType", 2}, {"Grid", 3}, {"Nx", 4}, {"Ny", 5}, {"Nz", 6}, {"Nf", 7}};
    struct Text {
        const char* name;
        const char* value;
    } texts[] = {{"UnitX", "unit0"},   {"UnitY", "unit1"},   {"UnitI", "unit2"},   {"LabelX", "label0"},
                 {"LabelY", "label1"}, {"LabelI", "label2"}, {"Date", "01.02.03"}, {"Time", "12:00:00"}};
    const char* scaleNames[] = {"ScaleX", "ScaleY", "ScaleI"};

    std::size_t count = 0;
    const ImageField* fields = imageFields(&count);
    const auto field = [&](const char* name) -> const ImageField& {
        for (std::size_t i = 0; i < count; ++i)
            if (std::strcmp(fields[i].name, name) == 0) return fields[i];
        // A non-fatal failure, since the fatal assertions need a function returning void. The
        // first field is returned only so that the test can go on.
        ADD_FAILURE() << "no field " << name;
        return fields[0];
    };
    for (const Number& n : numbers) EXPECT_EQ(fieldNumberOf(record, field(n.name)), n.value) << n.name;
    for (const Text& t : texts) EXPECT_STREQ(fieldTextOf(record, field(t.name)), t.value) << t.name;
    for (int k = 0; k < 3; ++k) {
        // Equal addresses prove that the accessor refers to the right axis inside the record, so
        // factor and offset need no comparison of their own.
        EXPECT_EQ(&fieldScaleOf(record, field(scaleNames[k])), scales[k]);
        EXPECT_EQ(field(scaleNames[k]).kind, fieldScale);
    }
    // A flag has its own kind, though its value is read through `fieldNumberOf` like the other
    // numbers.
    EXPECT_EQ(field("IsFloat").kind, fieldFlag);
}

}  // namespace
