// The gateway against the project's own test host: the structure it builds,
// the lines it prints, and that every block and array it makes is released or
// handed over, on every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "fake_host_test.h"
#include "format/attributes.h"
#include "gateway_limits.h"
#include "qvt/vocabulary.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "readqvk_entry.h"
#include "scratch_cache.h"
#include "texts.h"

using namespace qvt;
using namespace qvt::mex;

namespace {

using fakehost::FailureMode;
using fakehost::field;
using fakehost::journal;

const std::vector<std::string> kFieldOrder = {"Korvo",  "Source",   "Data",     "IsFloat", "IType",  "Grid",
                                              "Nx",     "Ny",       "Nz",       "Nf",      "ScaleX", "ScaleY",
                                              "ScaleI", "UnitX",    "UnitY",    "UnitI",   "LabelX", "LabelY",
                                              "LabelI", "Comment1", "Comment2", "Date",    "Time",   "Attributes"};

// The fields the gateway sets, in the order it sets them.
const std::vector<std::string> kSetOrder = {"Source", "Data",   "IsFloat", "IType",  "Grid",   "Nx",    "Ny",
                                            "Nz",     "Nf",     "ScaleX",  "ScaleY", "ScaleI", "UnitX", "UnitY",
                                            "UnitI",  "LabelX", "LabelY",  "LabelI", "Date",   "Time",  "Attributes"};

const std::vector<uint16_t> kWords = {1, 2, 3, 65535, 0, 40000};  // 3 pixels by 2 lines

// A 16-bit image of kWords with blocks, in file order, for the date, the time,
// an X scale with unit and label, and a comment holding CR LF.
Bytes richWordFile(int16_t packMode) {
    HeaderFields fields = imageHeader(packMode, -4, 3, 2);
    fields.grid = 7;
    Bytes file = makeHeader(fields);
    if (packMode == 0) appendWordPixels(file, kWords);
    if (packMode == 1) appendPackedPixels(file, kWords);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(kWords), 6);
    appendTextBlock(file, kTagDate, "01.02.03");
    appendTextBlock(file, kTagTime, "12:00:00");
    appendBlock(file, kTagScaleX, Bytes{'0', '.', '5', ' ', '-', '2', 0, 'm', 'm', 0, 'a', 'c', 'r', 'o', 's', 's'});
    appendTextBlock(file, kTagComment, "a\r\nb");
    return file;
}

std::vector<double> numbersOf(const mxArray* array, size_t rows, size_t columns) {
    if (array == nullptr) {
        ADD_FAILURE() << "empty field";
        return {};
    }
    EXPECT_EQ(array->kind, mxArray::Kind::Double);
    EXPECT_TRUE(array->real);
    EXPECT_EQ(array->rows, rows);
    EXPECT_EQ(array->columns, columns);
    return array->values;
}

double numberOf(const mxArray* array) {
    const std::vector<double> values = numbersOf(array, 1, 1);
    return values.empty() ? -12345.0 : values[0];
}

std::string textOf(const mxArray* array) {
    if (array == nullptr) {
        ADD_FAILURE() << "empty field";
        return "<empty>";
    }
    EXPECT_EQ(array->kind, mxArray::Kind::Char);
    EXPECT_EQ(array->rows, 1u);
    return array->text;
}

class Gateway : public FakeHostTest {
  protected:
    // Calls readqvk with `arguments`, which it then destroys, and keeps the
    // output for the test.
    mxArray* call(std::vector<mxArray*> arguments, int nlhs = 1) {
        mxArray* outputs[1] = {nullptr};
        std::vector<const mxArray*> inputs(arguments.begin(), arguments.end());
        mexFunction(nlhs, outputs, static_cast<int>(inputs.size()), inputs.data());
        for (mxArray* argument : arguments) mxDestroyArray(argument);
        return outputs[0];
    }

    mxArray* readFile(const std::string& path) { return call({fakehost::makeText(path)}); }

    mxArray* readBytes(const Bytes& content) {
        TempFile file(content);
        path_ = file.path;
        return readFile(file.path);
    }

    // Every block from mxCalloc went back through mxFree, and once the output
    // (if any) is destroyed, no array is left.
    void expectAllReleased(mxArray* output) {
        EXPECT_EQ(journal().liveBlocks, 0u);
        EXPECT_EQ(journal().callocs, journal().frees);
        EXPECT_EQ(journal().unknownFrees, 0u);
        mxDestroyArray(output);
        EXPECT_EQ(fakehost::liveArrays(), 0u);
    }

    // No output, exactly `line` printed as data, and nothing kept.
    void expectOnlyLine(mxArray* output, const std::string& line) {
        EXPECT_EQ(output, nullptr);
        EXPECT_EQ(journal().printed, std::vector<std::string>{line});
        EXPECT_EQ(journal().formats, std::vector<std::string>{"%s"});
        expectAllReleased(output);
    }

    std::string path_;
};

// ---- the helpers ----------------------------------------------------------

TEST(ErrorLine, EachCodeWithItsMessage) {
    const struct {
        int code;
        const char* line;
    } cases[] = {
        {0, ""},
        {1, "ReadQVT (lib) error #1: Can't open file!"},
        {2, "ReadQVT (lib) error #2: Invalid header!"},
        {3, "ReadQVT (lib) error #3: File format not supported!"},
        {4, "ReadQVT (lib) error #4: Invalid data!"},
        {5, "ReadQVT (lib) error #5: "},
        {-1, "ReadQVT (lib) error #-1: "},
        {2147483647, "ReadQVT (lib) error #2147483647: "},
    };
    for (const auto& c : cases) {
        char line[kErrorLineBytes];
        std::memset(line, 'x', sizeof line);
        formatReadError(c.code, line);
        EXPECT_STREQ(line, c.line) << "code " << c.code;
    }
}

TEST_F(Gateway, ReportReadErrorPrintsTheLineAsDataAndNothingForSuccess) {
    reportReadError(readOk);
    EXPECT_TRUE(journal().printed.empty());
    reportReadError(readInvalidData);
    EXPECT_EQ(journal().printed, std::vector<std::string>{"ReadQVT (lib) error #4: Invalid data!"});
    EXPECT_EQ(journal().formats, std::vector<std::string>{"%s"});
}

// What the reads' checks of the reading thread rest on.
TEST(FakeHost, CountsCallsOffTheReadingThread) {
    fakehost::reset();
    std::thread([] { mxFree(mxCalloc(1, 1)); }).join();
    EXPECT_EQ(fakehost::offThreadCalls(), 2u);
    fakehost::reset();
    EXPECT_EQ(fakehost::offThreadCalls(), 0u);
}

#if !defined(_WIN32)
// dir's form of a time, in the local zone (here one two hours east of UTC):
// the day and time in two digits, the month in English; nothing for a time
// no calendar of the system holds.
TEST(FileDate, IsTheLocalTimeAsDirShowsIt) {
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    setenv("TZ", "EET-2", 1);
    tzset();
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "01-Jan-1970 02:00:00"},         {-7201, "31-Dec-1969 23:59:59"},      {946782245, "02-Jan-2000 05:04:05"},
        {951782400, "29-Feb-2000 02:00:00"}, {1700000000, "15-Nov-2023 00:13:20"}, {INT64_MAX, ""},
    };
    for (const auto& c : cases) {
        char text[kFileDateBytes];
        std::memset(text, 'x', sizeof text);
        formatFileDate(c.seconds, text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
    if (zone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
#endif

class AttributesText : public Gateway {
  protected:
    void TearDown() override {
        freeAttributeList(&list_);
        Gateway::TearDown();
    }
    // Pairs are given in file order; the list holds the last one first.
    void add(const char* name, const std::string& value) {
        ASSERT_EQ(addAttribute(&list_, name, value.c_str()), readOk);
    }
    AttributeList list_{};
};

TEST_F(AttributesText, SizeCountsNameValueAndThreePerPair) {
    EXPECT_EQ(attributesTextSize(&list_), 0u);
    add("ab", "c");
    add("_X", "");
    EXPECT_EQ(attributesTextSize(&list_), (2u + 1 + 3) + (2u + 0 + 3));
}

TEST_F(AttributesText, OneLinePerPairNewestFirstWithLineBreaksMadeSemicolons) {
    add("_DATE", "01.02.03");
    add("_TIME", "12:00:00");
    add("_COMMENT", "a\r\nb\rc\n");
    const size_t size = attributesTextSize(&list_);
    std::vector<char> text(size + 1, 'x');
    const std::string expected = "_COMMENT=a;;b;c;\n_TIME=12:00:00\n_DATE=01.02.03\n";
    EXPECT_EQ(formatAttributesText(&list_, text.data(), text.size()), expected.size());
    EXPECT_EQ(std::string(text.data()), expected);
    EXPECT_STREQ(list_.head->value, "a\r\nb\rc\n");  // the list is left as it was
}

TEST_F(AttributesText, EmptyListGivesEmptyText) {
    char text[4] = "xyz";
    EXPECT_EQ(formatAttributesText(&list_, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

TEST_F(AttributesText, LongLinesAreAppendedWhole) {
    const std::string longValue(450, 'v');
    add("first", "1");
    add("_COMMENT", longValue);
    add("last", "2");
    std::vector<char> text(attributesTextSize(&list_) + 1);
    formatAttributesText(&list_, text.data(), text.size());
    EXPECT_EQ(std::string(text.data()), "last=2\n_COMMENT=" + longValue + "\nfirst=1\n");
}

TEST_F(AttributesText, ALineThatDoesNotFitIsLeftOutWithTheRest) {
    add("b", "2");
    add("a", "1");
    // "a=1\n" needs 5 bytes with the terminator; "b=2\n" 4 more.
    for (size_t capacity : {5u, 6u, 8u}) {
        std::vector<char> text(capacity, 'x');
        EXPECT_EQ(formatAttributesText(&list_, text.data(), capacity), 4u) << capacity;
        EXPECT_STREQ(text.data(), "a=1\n");
    }
    std::vector<char> text(9, 'x');
    EXPECT_EQ(formatAttributesText(&list_, text.data(), text.size()), 8u);
    EXPECT_STREQ(text.data(), "a=1\nb=2\n");
    char tiny[4] = "xyz";
    EXPECT_EQ(formatAttributesText(&list_, tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");
}

// ---- arguments ------------------------------------------------------------

TEST_F(Gateway, NoArgumentShowsTheHelpOfReadqvt) {
    mxArray* output = call({});
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(journal().evaluated, std::vector<std::string>{"help readqvt"});
    EXPECT_TRUE(journal().printed.empty());
    EXPECT_EQ(journal().callocCalls, 0u);
}

// Anything but a character row is refused before a name is copied: a matrix
// of several rows, or of more dimensions, would be read column by column into
// a name of interleaved characters ('ab.qvt';'cd.qvt' gives "acbd.xqx...").
TEST_F(Gateway, AnArgumentThatIsNotACharacterRowPrintsTheUsageLine) {
    const struct {
        const char* what;
        mxArray* (*make)();
    } cases[] = {
        {"a number", [] { return fakehost::makeNumber(5); }},
        {"two rows", [] { return fakehost::makeCharArray("acbd..qqvvtt", 2); }},
        {"three dimensions", [] { return fakehost::makeCharArray("ab.qvt", 1, 3); }},
        // The part before the NUL would be opened.
        {"a NUL inside the name", [] { return fakehost::makeText(std::string("a.qvt\0b", 7)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakehost::reset();
        mxArray* output = call({c.make()});
        expectOnlyLine(output, "Argument has to be a file name!\n");
        EXPECT_EQ(journal().callocCalls, 0u);
        EXPECT_TRUE(journal().evaluated.empty());
    }
}

// A name the host cannot copy out is no file name either; its copy is
// released.
TEST_F(Gateway, ANameThatCannotBeCopiedPrintsTheUsageLine) {
    fakehost::failGetString();
    mxArray* output = call({fakehost::makeText("image.qvt")});
    expectOnlyLine(output, "Argument has to be a file name!\n");
    EXPECT_EQ(journal().callocCalls, 1u);
    EXPECT_EQ(journal().liveBlocks, 0u);
}

// ---- files the reader refuses ---------------------------------------------

TEST_F(Gateway, EachReadFailurePrintsItsLineAndReturnsNothing) {
    Bytes shortRaw = makeHeader(imageHeader(0, -4, 3, 2));
    appendWordPixels(shortRaw, kWords);
    shortRaw.pop_back();
    Bytes reserved = makeHeader(imageHeader(0, -4, 1, 1));
    reserved[6] = 1;
    appendWordPixels(reserved, {9});
    Bytes packMode3 = makeHeader(imageHeader(3, -4, 1, 1));
    appendWordPixels(packMode3, {9});
    Bytes badChecksum = makeHeader(imageHeader(2, -4, 3, 2));
    Bytes stream = compressStream(pixelBytesOf(kWords), 6);
    stream.back() ^= 0xFF;  // the Adler-32
    putLittle32(badChecksum, static_cast<uint32_t>(stream.size()));
    badChecksum.insert(badChecksum.end(), stream.begin(), stream.end());
    Bytes header255 = makeHeader(HeaderFields{});
    header255.pop_back();
    Bytes overfilling = makeHeader(imageHeader(2, -4, 3, 2));
    std::vector<uint16_t> morePixels = kWords;
    morePixels.push_back(5);
    appendCompressedPixels(overfilling, pixelBytesOf(morePixels), 6);

    const struct {
        const char* what;
        Bytes content;
        const char* line;
    } cases[] = {
        {"empty file", {}, "ReadQVT (lib) error #2: Invalid header!"},
        {"255 header bytes", header255, "ReadQVT (lib) error #2: Invalid header!"},
        {"reserved word 1", reserved, "ReadQVT (lib) error #3: File format not supported!"},
        {"pack mode 3", packMode3, "ReadQVT (lib) error #3: File format not supported!"},
        {"raw data one byte short", shortRaw, "ReadQVT (lib) error #4: Invalid data!"},
        {"zlib check value wrong", badChecksum, "ReadQVT (lib) error #4: Invalid data!"},
        {"zlib stream overfills the pixels", overfilling, "ReadQVT (lib) error #5: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakehost::reset();
        mxArray* output = readBytes(c.content);
        expectOnlyLine(output, c.line);
        EXPECT_TRUE(journal().fieldsSet.empty());
    }
}

TEST_F(Gateway, AMissingFilePrintsCodeOneWhateverItsNameHolds) {
    mxArray* output = readFile("/nonexistent/folder/%s%n%d.qvt");
    expectOnlyLine(output, "ReadQVT (lib) error #1: Can't open file!");
}

// The host hands the name over as UTF-8 (Octave's own characters, MATLAB's
// through mxArrayToUTF8String): a file named with "µ", "ü" and "日本" is
// read, on Windows too, and Source gives the name back as it came.
TEST_F(Gateway, AFileNamedInUtf8IsReadAndNamedBack) {
    const std::string name = testing::TempDir() + u8"qvt_\u00b5m_M\u00fcller_\u65e5\u672c.qvt";
    const Bytes content = richWordFile(0);
    {
        std::ofstream out(std::filesystem::u8path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good());
    }
    mxArray* output = readFile(name);
    std::filesystem::remove(std::filesystem::u8path(name));
    ASSERT_NE(output, nullptr) << (journal().printed.empty() ? "" : journal().printed[0]);
    EXPECT_EQ(textOf(field(output, "Source")), name);
    EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2), (std::vector<double>{1, 2, 3, 65535, 0, 40000}));
    expectAllReleased(output);
}

// ---- the structure --------------------------------------------------------

TEST_F(Gateway, SixteenBitImageGivesEveryFieldInOrder) {
    mxArray* output = readBytes(richWordFile(0));
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(journal().printed.empty());
    EXPECT_EQ(output->kind, mxArray::Kind::Struct);
    EXPECT_EQ(output->rows, 1u);
    EXPECT_EQ(output->columns, 1u);
    EXPECT_EQ(output->fieldNames, kFieldOrder);
    EXPECT_EQ(journal().fieldsSet, kSetOrder);

    EXPECT_EQ(field(output, "Korvo"), nullptr);
    EXPECT_EQ(field(output, "Comment1"), nullptr);
    EXPECT_EQ(field(output, "Comment2"), nullptr);
    EXPECT_EQ(textOf(field(output, "Source")), path_);
    // Column k + 1 is line k of the file; 65535 stays unsigned.
    EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2), (std::vector<double>{1, 2, 3, 65535, 0, 40000}));
    EXPECT_EQ(numberOf(field(output, "IsFloat")), 0);
    EXPECT_EQ(numberOf(field(output, "IType")), -4);
    EXPECT_EQ(numberOf(field(output, "Grid")), 7);
    EXPECT_EQ(numberOf(field(output, "Nx")), 3);
    EXPECT_EQ(numberOf(field(output, "Ny")), 2);
    EXPECT_EQ(numberOf(field(output, "Nz")), 1);
    EXPECT_EQ(numberOf(field(output, "Nf")), 1);
    EXPECT_EQ(numbersOf(field(output, "ScaleX"), 2, 1), (std::vector<double>{0.5, -2}));
    EXPECT_EQ(numbersOf(field(output, "ScaleY"), 2, 1), (std::vector<double>{1, 0}));
    EXPECT_EQ(numbersOf(field(output, "ScaleI"), 2, 1), (std::vector<double>{1, 0}));
    EXPECT_EQ(textOf(field(output, "UnitX")), "mm");
    EXPECT_EQ(textOf(field(output, "UnitY")), "pixel");
    EXPECT_EQ(textOf(field(output, "UnitI")), "counts");
    EXPECT_EQ(textOf(field(output, "LabelX")), "across");
    EXPECT_EQ(textOf(field(output, "LabelY")), "");
    EXPECT_EQ(textOf(field(output, "LabelI")), "");
    EXPECT_EQ(textOf(field(output, "Date")), "01.02.03");
    EXPECT_EQ(textOf(field(output, "Time")), "12:00:00");
    EXPECT_EQ(textOf(field(output, "Attributes")),
              "_COMMENT=a;;b\n_SCALE_X=0.5 -2;mm;across\n_TIME=12:00:00\n_DATE=01.02.03\n");
    expectAllReleased(output);
}

// The structure is made from the vocabulary's field table, in a buffer of
// kStructureFieldCount names: a field added to the table for the structure
// needs the room.
TEST(StructureFields, TheTableHoldsExactlyTheStructuresFields) {
    size_t count = 0;
    const ImageField* fields = imageFields(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i)
        if ((fields[i].uses & useStructure) != 0) names.emplace_back(fields[i].name);
    EXPECT_EQ(names.size(), kStructureFieldCount);
    EXPECT_EQ(names, kFieldOrder);
}

TEST_F(Gateway, EveryEncodingGivesTheSamePixelsAndFindsTheBlocksAfterThem) {
    for (int16_t packMode : {0, 1, 2}) {
        SCOPED_TRACE(packMode);
        fakehost::reset();
        mxArray* output = readBytes(richWordFile(packMode));
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2), (std::vector<double>{1, 2, 3, 65535, 0, 40000}));
        EXPECT_EQ(textOf(field(output, "Time")), "12:00:00");
        EXPECT_EQ(textOf(field(output, "Attributes")).substr(0, 14), "_COMMENT=a;;b\n");
        expectAllReleased(output);
    }
}

TEST_F(Gateway, FloatImageWithoutBlocksGivesTheDefaults) {
    // Image type 2 doubles the lines of each plane: 2 pixels by 2 * 1 * 2 lines.
    HeaderFields fields = imageHeader(2, 2, 2, 1);
    fields.nz = 2;
    fields.grid = -3;
    const std::vector<float> pixels = {-1.5f, 0.25f, 1e6f, 0, 3, 4, 5, -6};
    Bytes file = makeHeader(fields);
    appendCompressedPixels(file, pixelBytesOf(pixels), 9);
    mxArray* output = readBytes(file);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(numbersOf(field(output, "Data"), 2, 4), (std::vector<double>{-1.5, 0.25, 1e6, 0, 3, 4, 5, -6}));
    EXPECT_EQ(numberOf(field(output, "IsFloat")), 1);
    EXPECT_EQ(numberOf(field(output, "IType")), 2);
    EXPECT_EQ(numberOf(field(output, "Grid")), -3);
    EXPECT_EQ(numberOf(field(output, "Ny")), 2);
    EXPECT_EQ(numberOf(field(output, "Nz")), 2);
    for (const char* scale : {"ScaleX", "ScaleY", "ScaleI"})
        EXPECT_EQ(numbersOf(field(output, scale), 2, 1), (std::vector<double>{1, 0})) << scale;
    EXPECT_EQ(textOf(field(output, "UnitX")), "pixel");
    EXPECT_EQ(textOf(field(output, "UnitY")), "pixel");
    EXPECT_EQ(textOf(field(output, "UnitI")), "counts");
    for (const char* text : {"LabelX", "LabelY", "LabelI", "Date", "Time", "Attributes"})
        EXPECT_EQ(textOf(field(output, text)), "") << text;
    expectAllReleased(output);
}

TEST_F(Gateway, AnImageWithoutLinesGivesADataMatrixWithoutColumns) {
    HeaderFields fields = imageHeader(0, -4, 4, 3);
    fields.nf = 0;
    mxArray* output = readBytes(makeHeader(fields));
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(numbersOf(field(output, "Data"), 4, 0).empty());
    expectAllReleased(output);
}

TEST_F(Gateway, TheResultIsStoredEvenWithoutAnOutputAndASecondArgumentIsIgnored) {
    TempFile file(richWordFile(0));
    mxArray* output = call({fakehost::makeText(file.path), fakehost::makeNumber(1)}, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(textOf(field(output, "Source")), file.path);
    expectAllReleased(output);
}

// ---- the host runs out of memory ------------------------------------------

// The pixel buffer and "Data" together (2 + 8 bytes per 16-bit pixel) are
// counted against the module's limit, the machine's physical memory, before
// anything of the image is allocated.
TEST_F(Gateway, AReadThatWouldTakeMoreThanTheMemoryLimitGivesCodeFive) {
    const uint64_t needed = 6 * (2 + 8);  // 3 by 2 pixels
    for (const uint64_t limit : {needed - 1, needed}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        fakehost::reset();
        fakehost::setMemoryLimit(limit);
        mxArray* output = readBytes(richWordFile(0));
        if (limit < needed) {
            expectOnlyLine(output, "ReadQVT (lib) error #5: ");
            EXPECT_EQ(journal().callocs, 2u);  // the name and the file's stdio buffer alone
        } else {
            ASSERT_NE(output, nullptr);
            expectAllReleased(output);
        }
    }
    // Refused before the pixel data, as a read in the file's order refuses it:
    // packed code that ends before the image does is not looked at then.
    Bytes cut = makeHeader(imageHeader(1, -4, 3, 2));
    appendPackedPixels(cut, kWords);
    cut.pop_back();
    for (const uint64_t limit : {needed - 1, needed}) {
        SCOPED_TRACE("packed code cut, limit " + std::to_string(limit));
        fakehost::reset();
        fakehost::setMemoryLimit(limit);
        expectOnlyLine(readBytes(cut),
                       limit < needed ? "ReadQVT (lib) error #5: " : "ReadQVT (lib) error #4: Invalid data!");
    }
}

TEST_F(Gateway, WithoutTheNameCopyNothingIsRead) {
    for (FailureMode mode : {FailureMode::nullResult, FailureMode::throws}) {
        fakehost::reset();
        fakehost::failCalloc(1, mode);
        mxArray* output = readBytes(richWordFile(0));
        expectOnlyLine(output, "ReadQVT (lib) error #5: ");
        EXPECT_EQ(journal().callocCalls, 1u);  // no other allocation: the file was not read
    }
}

TEST_F(Gateway, AFailingAllocationAnywhereLeavesNothingBehind) {
    const Bytes content = richWordFile(2);  // zlib allocates too
    TempFile file(content);
    mxArray* complete = readFile(file.path);
    ASSERT_NE(complete, nullptr);
    const uint64_t allocations = journal().callocCalls;
    ASSERT_GE(allocations, 8u);  // name, pixels, zlib, 4 pairs, attribute text
    expectAllReleased(complete);

    for (FailureMode mode : {FailureMode::nullResult, FailureMode::throws}) {
        for (uint64_t k = 1; k <= allocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + (mode == FailureMode::throws ? " throws" : " null"));
            fakehost::reset();
            fakehost::failCalloc(k, mode);
            mxArray* output = readFile(file.path);
            if (output == nullptr) {
                ASSERT_EQ(journal().printed.size(), 1u);
                EXPECT_EQ(journal().printed[0].rfind("ReadQVT (lib) error #", 0), 0u) << journal().printed[0];
            } else {
                EXPECT_TRUE(journal().printed.empty());
                EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2).size(), 6u);
            }
            if (k == allocations) {
                // The attribute text comes last: without it the field stays empty.
                ASSERT_NE(output, nullptr);
                EXPECT_EQ(field(output, "Attributes"), nullptr);
                EXPECT_EQ(textOf(field(output, "Time")), "12:00:00");
            }
            expectAllReleased(output);
        }
    }
}

TEST_F(Gateway, AFailingArrayCreationAnywhereLeavesNothingBehind) {
    TempFile file(richWordFile(0));
    mxArray* complete = readFile(file.path);
    ASSERT_NE(complete, nullptr);
    const uint64_t creations = journal().arrayCalls;
    // The calls exist("builtin") (its argument and result) and
    // builtin("zeros", 3, 2) (three arguments and the "Data" matrix), then
    // the structure and its 20 other values.
    EXPECT_EQ(creations, 27u);
    expectAllReleased(complete);
    const uint64_t firstOfHostCalls = 1, lastOfHostCalls = 6;

    const struct {
        FailureMode mode;
        const char* line;
    } modes[] = {{FailureMode::nullResult, "ReadQVT (lib) error: out of memory!"},
                 {FailureMode::throws, "ReadQVT (lib) error: out of memory"}};
    for (const auto& m : modes) {
        for (uint64_t k = 1; k <= creations; ++k) {
            SCOPED_TRACE("creation " + std::to_string(k) + " " + m.line);
            fakehost::reset();
            fakehost::failArrayCreation(k, m.mode);
            mxArray* output = readFile(file.path);
            if (k >= firstOfHostCalls && k <= lastOfHostCalls) {
                // A host call that fails only means "Data" comes from
                // mxCreateDoubleMatrix instead.
                ASSERT_NE(output, nullptr);
                EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2), (std::vector<double>{1, 2, 3, 65535, 0, 40000}));
                EXPECT_TRUE(journal().printed.empty());
                expectAllReleased(output);
            } else {
                expectOnlyLine(output, m.line);
            }
        }
    }
}

// "Data" is taken from the host's zeros only when builtin is the host's own
// and gives a full, real double matrix of the right size; otherwise it comes
// from mxCreateDoubleMatrix, and a matrix a user's builtin.m keeps is never
// written into.
// A 1024 by 1024 16-bit zlib image: its inflated pixels (2 MiB) and its
// stream, which the noise keeps large, are scratch blocks of the cache.
std::vector<uint16_t> largeWords(uint32_t seed) {
    std::vector<uint16_t> words(std::size_t{1024} * 1024);
    uint32_t state = seed;
    for (uint16_t& word : words) {
        state = state * 1664525u + 1013904223u;
        word = static_cast<uint16_t>(state >> 16);
    }
    return words;
}

Bytes largeZlibFile(const std::vector<uint16_t>& words) {
    Bytes content = makeHeader(imageHeader(2, -4, 1024, 1024));
    appendCompressedPixels(content, pixelBytesOf(words), 6);
    return content;
}

TEST_F(Gateway, ZlibScratchIsKeptForTheNextReadAndUnmappedWhenTheModuleUnloads) {
    dropIdleScratch();
#if !defined(__linux__)
    GTEST_SKIP() << "the cache is Linux's alone";
#endif
    if (availableMemoryBytes() < kScratchKeepAvailableBytes) GTEST_SKIP() << "too little memory to keep blocks";
    const std::vector<uint16_t> first = largeWords(1);
    const std::vector<uint16_t> second = largeWords(2);
    Bytes corrupt = largeZlibFile(second);
    corrupt.back() ^= 0xFF;  // the Adler-32
    const struct {
        const char* what;
        Bytes content;
        const std::vector<uint16_t>* words;  // null: the read fails
    } reads[] = {
        {"first image, new blocks", largeZlibFile(first), &first},
        {"second image, the first's blocks", largeZlibFile(second), &second},
        {"check value wrong", corrupt, nullptr},
        {"first image again", largeZlibFile(first), &first},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        fakehost::reset();
        mxArray* output = readBytes(r.content);
        if (r.words == nullptr) {
            expectOnlyLine(output, "ReadQVT (lib) error #4: Invalid data!");
        } else {
            ASSERT_NE(output, nullptr);
            EXPECT_EQ(numbersOf(field(output, "Data"), 1024, 1024),
                      std::vector<double>(r.words->begin(), r.words->end()));
            expectAllReleased(output);
        }
        EXPECT_GE(idleScratchBytes(), 2 * kScratchMinBytes);
    }
    EXPECT_TRUE(fakehost::unloadModule());
    EXPECT_EQ(idleScratchBytes(), 0u);
}

TEST_F(Gateway, DataComesFromTheHostOnlyWhenItsBuiltinIsItsOwn) {
    using fakehost::HostFunctions;
    const struct {
        const char* what;
        HostFunctions behaviour;
        std::vector<std::string> calls;
    } cases[] = {
        {"the host's own", HostFunctions::own, {"exist builtin", "builtin zeros"}},
        {"a shadowing builtin.m", HostFunctions::shadowed, {"exist builtin"}},
        {"zeros gives a sparse matrix", HostFunctions::sparseZeros, {"exist builtin", "builtin zeros"}},
        {"the host raises errors", HostFunctions::raisesError, {"exist builtin"}},
    };
    TempFile file(richWordFile(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakehost::reset();
        fakehost::setHostFunctions(c.behaviour);
        const mxArray* kept = fakehost::userMatrix();
        mxArray* output = readFile(file.path);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(journal().called, c.calls);
        EXPECT_EQ(numbersOf(field(output, "Data"), 3, 2), (std::vector<double>{1, 2, 3, 65535, 0, 40000}));
        EXPECT_NE(field(output, "Data"), kept);
        EXPECT_EQ(kept->values, std::vector<double>(6, 42.0));
        EXPECT_FALSE(field(output, "Data")->sparse);
        EXPECT_TRUE(journal().printed.empty());
        mxDestroyArray(output);
        EXPECT_EQ(fakehost::liveArrays(), 1u);  // the user's matrix alone
        EXPECT_EQ(journal().liveBlocks, 0u);
    }
}

}  // namespace
