// readqvt's private entry against the project's own test host: the errors it
// raises by cause, with the file named and nothing left behind, the
// structures of its options, and what it tells of the file.  It never
// prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "fake_host.h"
#include "fake_host_test.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "robustness_files.h"

namespace {

using fakehost::field;
using fakehost::journal;

// 65535 and 40000 lie above 32767, so pixels taken as signed 16-bit numbers would show up as
// negative values. wordFile lays the same six words out as two planes of one line: 1 2 3, then
// 65535 0 40000.
const std::vector<uint16_t> kWords = {1, 2, 3, 65535, 0, 40000};  // 3 pixels by 2 lines

// The outcome of one call: the structure and the completeness flag, or the
// failure, raised as an error or given as the third output; with four
// outputs, the fourth (FileSize and FileModDate, or empty).
struct Call {
    mxArray* structure = nullptr;
    bool complete = false;
    bool raised = false;
    bool given = false;
    std::string identifier;
    std::string message;
    double code = -1;
    bool infoGiven = false;
    double fileSize = -1;
    std::string fileModDate;
};

class ReadqvtEntry : public FakeHostTest {
  protected:
    // readqvt_mex(FILE, PIXELS, NATIVE, PLANES) with `outputs` outputs; the
    // arguments and a failure given as a value are destroyed afterwards, and
    // nothing but the structure may stay.
    Call call(const std::string& path, bool pixels = true, bool native = false, std::vector<double> planes = {},
              int outputs = 2) {
        std::vector<mxArray*> arguments = {fakehost::makeText(path), fakehost::makeFlag(pixels),
                                           fakehost::makeFlag(native), fakehost::makeNumbers(planes)};
        std::vector<const mxArray*> inputs(arguments.begin(), arguments.end());
        mxArray* plhs[4] = {nullptr, nullptr, nullptr, nullptr};
        Call result;
        try {
            mexFunction(outputs, plhs, 4, inputs.data());
        } catch (const fakehost::RaisedError& error) {
            result.raised = true;
            result.identifier = error.identifier;
            result.message = error.message;
        }
        for (mxArray* argument : arguments) mxDestroyArray(argument);
        result.structure = plhs[0];
        if (plhs[1] != nullptr) {
            result.complete = mxGetLogicals(plhs[1])[0];
            mxDestroyArray(plhs[1]);
        }
        if (outputs == 4 && !result.raised) takeInfo(plhs[3], &result);
        if (outputs >= 3 && !result.raised) takeFailure(plhs[2], &result);
        EXPECT_TRUE(journal().printed.empty());
        EXPECT_EQ(journal().liveBlocks, 0u);
        return result;
    }

    // FAILURE: [] after a read, else a structure of identifier, message and
    // code, with S [] and COMPLETE false.
    static void takeFailure(mxArray* failure, Call* result) {
        // ASSERT_ macros return from the function they stand in and need it to return void, which
        // is why the result is filled through a pointer. A failed one leaves only takeFailure;
        // call still finishes its own checks.
        ASSERT_NE(failure, nullptr);
        if (failure->kind == mxArray::Kind::Double) {
            EXPECT_EQ(failure->rows * failure->columns, 0u);
            mxDestroyArray(failure);
            return;
        }
        ASSERT_EQ(failure->kind, mxArray::Kind::Struct);
        // The vectors are compared element by element, so the order of the fields counts as well
        // as their names.
        EXPECT_EQ(failure->fieldNames, (std::vector<std::string>{"identifier", "message", "code"}));
        result->given = true;
        result->identifier = field(failure, "identifier")->text;
        result->message = field(failure, "message")->text;
        const mxArray* code = field(failure, "code");
        EXPECT_EQ(code->rows * code->columns, 1u);
        // at() throws on an empty array, which matters because the size check above reports a
        // mismatch but does not stop.
        result->code = code->values.at(0);
        EXPECT_FALSE(result->complete);
        ASSERT_NE(result->structure, nullptr);
        EXPECT_EQ(result->structure->kind, mxArray::Kind::Double);
        EXPECT_EQ(result->structure->rows * result->structure->columns, 0u);
        mxDestroyArray(result->structure);
        // Cleared once the empty S is destroyed, so that null means "no structure" here just as it
        // does after a raised error, and no test destroys it twice.
        result->structure = nullptr;
        mxDestroyArray(failure);
    }

    // INFO: [] after a failure, else a structure of FileSize and FileModDate.
    static void takeInfo(mxArray* info, Call* result) {
        ASSERT_NE(info, nullptr);
        if (info->kind == mxArray::Kind::Struct) {
            EXPECT_EQ(info->fieldNames, (std::vector<std::string>{"FileSize", "FileModDate"}));
            result->infoGiven = true;
            result->fileSize = field(info, "FileSize")->values.at(0);
            result->fileModDate = field(info, "FileModDate")->text;
        } else {
            EXPECT_EQ(info->rows * info->columns, 0u);
        }
        mxDestroyArray(info);
    }

    Call callBytes(const Bytes& content, bool pixels = true, bool native = false, std::vector<double> planes = {},
                   int outputs = 2) {
        TempFile file(content);
        // The temporary file object ends with this function, so its name is kept for the tests,
        // which build the expected messages from it. The next callBytes replaces it, so compare
        // before calling again.
        path_ = file.path;
        return call(file.path, pixels, native, planes, outputs);
    }

    std::string path_;
};

// Takes pack mode 0 or 2; another value would give a file without pixels. The header must declare
// as many pixels as kWords holds: 3 pixels by 1 line by 2 planes is 6.
Bytes wordFile(int16_t packMode) {
    Bytes file = makeHeader(imageHeader(packMode, -4, 3, 1));
    file[16] = 2;  // nz = 2: two planes of one line
    if (packMode == 0) appendWordPixels(file, kWords);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(kWords), 6);
    // Stands behind the pixels, so a reader finds it only if it has worked out correctly where the
    // pixel data end, in either encoding.
    appendTextBlock(file, kTagTime, "12:00:00");
    return file;
}

// Raised with two outputs, given as the third with three, with readqvk's
// code (none for planes, which readqvk does not choose).
TEST_F(ReadqvtEntry, EachFailureHasItsIdentifierAndCodeNamingTheFile) {
    Bytes shortRaw = wordFile(0);
    // The 256 bytes of the header stay, with 5 of the 12 pixel bytes: two whole words and half of
    // a third.
    shortRaw.resize(256 + 5);
    Bytes reserved = wordFile(0);
    reserved[6] = 1;
    // Built without blocks, unlike wordFile, so that removing bytes from the end of the file
    // shortens the stream and not a block after it.
    Bytes cut = makeHeader(imageHeader(2, -4, 3, 2));
    appendCompressedPixels(cut, pixelBytesOf(kWords), 6);
    cut.resize(cut.size() - 3);
    // The header declares 3 pixels by 1 line while the stream holds all 6 words, twice what the
    // image can take.
    Bytes overfull = makeHeader(imageHeader(2, -4, 3, 1));
    appendCompressedPixels(overfull, pixelBytesOf(kWords), 6);
    const struct {
        const char* what;
        Bytes content;
        std::vector<double> planes;
        const char* identifier;
        const char* messageStart;
        double code;
    } cases[] = {
        {"header of 255 bytes", Bytes(255, 0), {}, "readqvt:invalidHeader", "Invalid header! ", 2},
        {"reserved word", reserved, {}, "readqvt:notSupported", "File format not supported! ", 3},
        {"raw data short", shortRaw, {}, "readqvt:invalidData", "Invalid data! ", 4},
        {"zlib stream cut",
         cut,
         {},
         "readqvt:truncatedData",
         "Compressed pixel data end before the image is full! ",
         5},
        {"zlib stream overfills",
         overfull,
         {},
         "readqvt:tooMuchData",
         "Compressed pixel data hold more pixels than the image! ",
         5},
        {"plane 3 of 2",
         wordFile(0),
         {1, 3},
         "readqvt:badPlanes",
         "Plane numbers must be whole numbers from 1 to 2! ",
         0},
    };
    for (const int outputs : {2, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", outputs " + std::to_string(outputs));
            fakehost::reset();
            const Call result = callBytes(c.content, true, false, c.planes, outputs);
            EXPECT_EQ(result.raised, outputs == 2);
            EXPECT_EQ(result.given, outputs == 3);
            EXPECT_EQ(result.identifier, c.identifier);
            EXPECT_EQ(result.message, c.messageStart + path_);
            // A raised error carries an identifier and a message only, so with two outputs the
            // code keeps its starting value of -1.
            EXPECT_EQ(result.code, outputs == 3 ? c.code : -1);
            EXPECT_EQ(fakehost::liveArrays(), 0u);
        }
        fakehost::reset();
        const Call missing = call("/nonexistent/folder/image.qvt", true, false, {}, outputs);
        EXPECT_EQ(missing.identifier, "readqvt:cannotOpen");
        EXPECT_EQ(missing.message, "Can't open file! /nonexistent/folder/image.qvt");
        EXPECT_EQ(missing.code, outputs == 3 ? 1 : -1);
    }
}

// Without memory for any array of FAILURE, the failure is raised instead,
// and none of them is left.
TEST_F(ReadqvtEntry, AFailureThatCannotBeGivenIsRaised) {
    // The later the refused creation, the more arrays already exist and must be destroyed before
    // the failure is raised: none for k = 1, five for k = 6.
    for (uint64_t k = 1; k <= 6; ++k) {  // S, COMPLETE, the structure and its three values
        SCOPED_TRACE("creation " + std::to_string(k));
        fakehost::reset();
        fakehost::failArrayCreation(k, fakehost::FailureMode::nullResult);
        const Call missing = call("/nonexistent/folder/image.qvt", true, false, {}, 3);
        EXPECT_TRUE(missing.raised);
        EXPECT_EQ(missing.identifier, "readqvt:cannotOpen");
        EXPECT_EQ(missing.message, "Can't open file! /nonexistent/folder/image.qvt");
        EXPECT_EQ(missing.structure, nullptr);
        EXPECT_EQ(fakehost::liveArrays(), 0u);
    }
    // Counts the last round only, since each round starts with a reset. Six calls, the sixth
    // refused, show that the loop reaches every array of FAILURE; if one is added, the loop bound
    // and this number must grow.
    EXPECT_EQ(journal().arrayCalls, 6u);
}

TEST_F(ReadqvtEntry, AFileReadGivesNoFailure) {
    const Call result = callBytes(wordFile(0), true, false, {}, 3);
    EXPECT_FALSE(result.raised);
    EXPECT_FALSE(result.given);
    ASSERT_NE(result.structure, nullptr);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(field(result.structure, "Nx")->values, std::vector<double>{3});
    mxDestroyArray(result.structure);
    EXPECT_EQ(fakehost::liveArrays(), 0u);
}

// Past the host's limit, the message gives the bytes asked for and those
// there are; "Data" in its native class counts once, as doubles 8 bytes more.
TEST_F(ReadqvtEntry, AReadPastTheMemoryLimitSaysWhatItNeeds) {
    fakehost::setMemoryLimit(10);
    const Call doubles = callBytes(wordFile(0));
    EXPECT_EQ(doubles.identifier, "readqvt:noMemory");
    // 6 pixels at 2 bytes in the file's own class and 8 as doubles: 6 * (2 + 8) = 60.
    EXPECT_EQ(doubles.message, "Out of memory! " + path_ + " needs 60 bytes; 10 are available.");
    fakehost::reset();
    fakehost::setMemoryLimit(10);
    const Call native = callBytes(wordFile(0), true, true);
    // In the native class no double matrix is added, which leaves 6 * 2 = 12 bytes, still above
    // the limit of 10.
    EXPECT_EQ(native.message, "Out of memory! " + path_ + " needs 12 bytes; 10 are available.");
    EXPECT_EQ(fakehost::liveArrays(), 0u);
    fakehost::reset();
    fakehost::setMemoryLimit(10);
    const Call given = callBytes(wordFile(0), true, true, {}, 3);
    EXPECT_EQ(given.identifier, "readqvt:noMemory");
    EXPECT_EQ(given.message, "Out of memory! " + path_ + " needs 12 bytes; 10 are available.");
    // The same code as for a cut or overfull stream, so only the identifier tells these failures
    // apart.
    EXPECT_EQ(given.code, 5);
    EXPECT_EQ(fakehost::liveArrays(), 0u);
}

// Without memory for the name, or for an array of the result (here "Data" of
// a header-only read), nothing is read or returned.
TEST_F(ReadqvtEntry, WithoutMemoryTheReadRaisesNoMemory) {
    fakehost::failCalloc(1, fakehost::FailureMode::nullResult);
    const Call name = callBytes(wordFile(0));
    EXPECT_EQ(name.identifier, "readqvt:noMemory");
    EXPECT_EQ(name.message, "Out of memory! The file name could not be copied.");
    // The refused copy of the name is the only block asked for: the read stops there and does not
    // try again.
    EXPECT_EQ(journal().callocCalls, 1u);
    fakehost::reset();
    fakehost::failArrayCreation(1, fakehost::FailureMode::nullResult);
    const Call array = callBytes(wordFile(0), false);
    EXPECT_EQ(array.structure, nullptr);
    EXPECT_EQ(array.identifier, "readqvt:noMemory");
    EXPECT_EQ(array.message, "Out of memory!");
    EXPECT_EQ(fakehost::liveArrays(), 0u);
    fakehost::reset();
    // Here the host throws where the first case got a null result. Both must end in the same
    // identifier and message, this time given as the third output.
    fakehost::failCalloc(1, fakehost::FailureMode::throws);
    const Call given = callBytes(wordFile(0), true, false, {}, 3);
    EXPECT_EQ(given.identifier, "readqvt:noMemory");
    EXPECT_EQ(given.message, name.message);
    EXPECT_EQ(given.code, 5);
    EXPECT_EQ(fakehost::liveArrays(), 0u);
}

// Rows are the pixels of a line and columns the lines of the chosen planes, in the order asked for
// and with repeats kept: planes {2, 1} put 65535 0 40000 first. Without pixels "Data" is 0 by 0
// but keeps the class that was asked for.
TEST_F(ReadqvtEntry, OptionsShapeData) {
    const struct {
        const char* what;
        bool pixels, native;
        std::vector<double> planes;
        mxClassID classId;
        size_t rows, columns;
        std::vector<double> values;
    } cases[] = {
        {"doubles", true, false, {}, mxDOUBLE_CLASS, 3, 2, {1, 2, 3, 65535, 0, 40000}},
        {"native", true, true, {}, mxUINT16_CLASS, 3, 2, {1, 2, 3, 65535, 0, 40000}},
        {"native, planes 2 and 1", true, true, {2, 1}, mxUINT16_CLASS, 3, 2, {65535, 0, 40000, 1, 2, 3}},
        {"doubles, plane 2 twice", true, false, {2, 2}, mxDOUBLE_CLASS, 3, 2, {65535, 0, 40000, 65535, 0, 40000}},
        {"header only", false, false, {}, mxDOUBLE_CLASS, 0, 0, {}},
        {"header only, native", false, true, {}, mxUINT16_CLASS, 0, 0, {}},
    };
    for (const int16_t packMode : {0, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (packMode == 0 ? ", raw" : ", zlib"));
            fakehost::reset();
            const Call result = callBytes(wordFile(packMode), c.pixels, c.native, c.planes);
            ASSERT_FALSE(result.raised) << result.message;
            EXPECT_TRUE(result.complete);
            const mxArray* data = field(result.structure, "Data");
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(mxGetClassID(data), c.classId);
            EXPECT_EQ(data->rows, c.rows);
            EXPECT_EQ(data->columns, c.columns);
            std::vector<double> values;
            // Both classes are widened to double so that one list of expected values serves them.
            // For a header-only read the loop does not run and two empty lists are compared.
            for (size_t i = 0; i < c.rows * c.columns; ++i)
                values.push_back(c.classId == mxDOUBLE_CLASS
                                     ? data->values[i]
                                     : reinterpret_cast<const uint16_t*>(data->bytes.data())[i]);
            EXPECT_EQ(values, c.values);
            // Checked for the header-only cases too: leaving out the pixels must not lose the
            // blocks that follow them, raw or compressed.
            EXPECT_EQ(field(result.structure, "Time")->text, "12:00:00");
            mxDestroyArray(result.structure);
            EXPECT_EQ(fakehost::liveArrays(), 0u);
        }
    }
}

TEST_F(ReadqvtEntry, BlocksThatEndInOneUnreadableAreReportedIncomplete) {
    Bytes file = wordFile(0);
    // The block declares 1048576 bytes but only one follows. That is no failure of the read: the
    // structure comes back with the blocks before it, and only the completeness flag is false.
    appendBlock(file, kTagComment, 1 << 20, Bytes{'x'});
    const Call result = callBytes(file);
    ASSERT_NE(result.structure, nullptr);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(field(result.structure, "Attributes")->text, "_TIME=12:00:00\n");
    mxDestroyArray(result.structure);
}

TEST_F(ReadqvtEntry, BadArgumentsRaiseBadArgument) {
    std::vector<mxArray*> arguments = {fakehost::makeCharArray("acbd", 2), fakehost::makeFlag(true),
                                       fakehost::makeFlag(false), fakehost::makeNumbers({})};
    std::vector<const mxArray*> inputs(arguments.begin(), arguments.end());
    mxArray* outputs[2] = {nullptr, nullptr};
    std::string identifier;
    try {
        mexFunction(1, outputs, 4, inputs.data());
    } catch (const fakehost::RaisedError& error) {
        identifier = error.identifier;
    }
    EXPECT_EQ(identifier, "readqvt:badArgument");
    try {
        mexFunction(1, outputs, 2, inputs.data());
    } catch (const fakehost::RaisedError& error) {
        identifier = error.identifier + " again";
    }
    EXPECT_EQ(identifier, "readqvt:badArgument again");
    // Asked for, the failure comes back with code 0; a fifth output is
    // wrong in itself.
    mxArray* three[3] = {nullptr, nullptr, nullptr};
    mexFunction(3, three, 2, inputs.data());
    ASSERT_NE(three[2], nullptr);
    EXPECT_EQ(field(three[2], "identifier")->text, "readqvt:badArgument");
    EXPECT_EQ(field(three[2], "code")->values, std::vector<double>{0});
    for (mxArray* output : three) mxDestroyArray(output);
    mxArray* five[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    try {
        mexFunction(5, five, 4, inputs.data());
    } catch (const fakehost::RaisedError& error) {
        identifier = error.identifier + " with five outputs";
    }
    EXPECT_EQ(identifier, "readqvt:badArgument with five outputs");
    EXPECT_EQ(five[0], nullptr);
    for (mxArray* argument : arguments) mxDestroyArray(argument);
    EXPECT_EQ(journal().liveBlocks, 0u);
    EXPECT_EQ(fakehost::liveArrays(), 0u);
}

// The file's size and time of last write are those the reader found when it
// opened the file, whatever name it has: dir's listing of a name that is
// also a pattern would be another file's.  After a failure, INFO is empty.
TEST_F(ReadqvtEntry, InfoGivesTheSizeAndDateOfTheFileOpened) {
    const Bytes content = wordFile(2);
    for (const bool pixels : {false, true}) {
        SCOPED_TRACE(pixels ? "pixels" : "header only");
        fakehost::reset();
        const Call result = callBytes(content, pixels, false, {}, 4);
        ASSERT_FALSE(result.raised) << result.message;
        EXPECT_FALSE(result.given);
        EXPECT_TRUE(result.infoGiven);
        EXPECT_EQ(result.fileSize, static_cast<double>(content.size()));
        EXPECT_EQ(result.fileModDate.size(), std::strlen("01-Jan-2000 00:00:00"));
        mxDestroyArray(result.structure);
    }
    fakehost::reset();
    const Call missing = call("/nonexistent/folder/image.qvt", false, false, {}, 4);
    EXPECT_TRUE(missing.given);
    EXPECT_EQ(missing.identifier, "readqvt:cannotOpen");
    EXPECT_FALSE(missing.infoGiven);
    fakehost::reset();
    Bytes reserved = wordFile(0);
    reserved[6] = 1;
    const Call refused = callBytes(reserved, false, false, {}, 4);
    EXPECT_EQ(refused.identifier, "readqvt:notSupported");
    EXPECT_FALSE(refused.infoGiven);
    EXPECT_EQ(fakehost::liveArrays(), 0u);
}

#if !defined(_WIN32)
// The date is the file's mtime in local time, as dir gives it: in a zone two
// hours east of UTC, a file written at 03:04:05 UTC shows 05:04:05.
TEST_F(ReadqvtEntry, InfoGivesTheFilesTimeOfLastWriteInLocalTime) {
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    setenv("TZ", "EET-2", 1);
    tzset();
    TempFile file(wordFile(0));
    const struct timespec times[2] = {{946782245, 0}, {946782245, 0}};  // 2000-01-02 03:04:05 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
    const Call result = call(file.path, false, false, {}, 4);
    if (zone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_TRUE(result.infoGiven) << result.message;
    EXPECT_EQ(result.fileModDate, "02-Jan-2000 05:04:05");
    mxDestroyArray(result.structure);
}
#endif

// Every read through the opened image, with the host's k-th mxCalloc failing
// (a null result, or an exception as Octave raises), for every k: the
// structure, or readqvt:noMemory raised, and every block and array released
// (which call() checks), the image's own among them.
class ReadqvtAllocationFailure : public ReadqvtEntry, public testing::WithParamInterface<RobustnessFile> {};

TEST_P(ReadqvtAllocationFailure, EveryFailingAllocationLeavesNothingBehind) {
    const RobustnessFile& file = GetParam();
    TempFile temp(file.bytes);
    const struct {
        const char* what;
        bool pixels, native;
        std::vector<double> planes;
    } reads[] = {
        {"doubles", true, false, {}},
        {"native, plane 1 twice", true, true, {1, 1}},
        {"header only", false, false, {}},
    };
    for (const auto& read : reads) {
        fakehost::reset();
        const Call whole = call(temp.path, read.pixels, read.native, read.planes, 4);
        ASSERT_FALSE(whole.raised) << read.what << ": " << whole.message;
        mxDestroyArray(whole.structure);
        const uint64_t allocations = journal().callocCalls;
        for (const fakehost::FailureMode mode : {fakehost::FailureMode::nullResult, fakehost::FailureMode::throws}) {
            for (uint64_t k = 1; k <= allocations; ++k) {
                SCOPED_TRACE(std::string(read.what) + ", allocation " + std::to_string(k) +
                             (mode == fakehost::FailureMode::throws ? " throws" : " null"));
                fakehost::reset();
                fakehost::failCalloc(k, mode);
                const Call result = call(temp.path, read.pixels, read.native, read.planes, 4);
                if (!result.identifier.empty()) {
                    EXPECT_EQ(result.identifier, "readqvt:noMemory");
                    EXPECT_TRUE(result.raised || result.given);
                } else {
                    EXPECT_TRUE(result.infoGiven);
                    mxDestroyArray(result.structure);
                }
                EXPECT_EQ(journal().callocs, journal().frees);
                EXPECT_EQ(fakehost::liveArrays(), 0u);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachEncoding, ReadqvtAllocationFailure, testing::ValuesIn(robustnessFiles()),
                         [](const testing::TestParamInfo<RobustnessFile>& info) { return info.param.name; });

}  // namespace
