// File names are UTF-8 for every host: MATLAB, Octave and Python hand over
// Unicode text, and a scientist's files are named "µm scan", "Müller" or
// "日本".  On POSIX systems a name is its bytes; on Windows the reader opens
// the UTF-16 form of the UTF-8 name, whatever the ANSI code page, in which
// most of these have no characters at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define QVT_PROCESS_ID _getpid
#else
#include <unistd.h>
#define QVT_PROCESS_ID getpid
#endif

#include "counting_host.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

namespace fs = std::filesystem;

// The file is made through the C++ library's own conversion of the UTF-8
// name (to UTF-16 on Windows), never through the reader.
fs::path pathOfUtf8(const std::string& utf8) { return fs::u8path(utf8); }

void writeUtf8Named(const std::string& utf8, const Bytes& bytes) {
    fs::create_directories(pathOfUtf8(utf8).parent_path());
    std::ofstream out(pathOfUtf8(utf8), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << utf8;
}

// A folder of this test's and this process's own under the temporary
// folder, removed at the end.
struct NamesFolder {
    NamesFolder()
        : utf8(testing::TempDir() + "qvt_names_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
               std::to_string(QVT_PROCESS_ID())) {
        fs::create_directories(pathOfUtf8(utf8));
    }
    ~NamesFolder() {
        std::error_code ignored;
        fs::remove_all(pathOfUtf8(utf8), ignored);
    }
    std::string utf8;
};

Bytes namedFile(const std::string& comment) {
    Bytes file = makeHeader(imageHeader(0, -4, 2, 1));
    appendWordPixels(file, {3, 4});
    appendTextBlock(file, kTagComment, comment);
    return file;
}

TEST(FileNames, UnicodeNamesOpenAsUtf8) {
    const NamesFolder folder;
    // u8"" literals are char in C++17: the bytes are UTF-8 whatever the
    // compiler's execution character set.
    const char* names[] = {
        u8"plain.qvt",
        u8"with spaces and (brackets).qvt",
        u8"\u00b5m-scan.qvt",                      // µ: one byte in Latin-1, two in UTF-8
        u8"M\u00fcller.qvt",                       // ü
        u8"\u65e5\u672c.qvt",                      // 日本: in no Western code page
        u8"\u65e5\u672c-\u00b5-\u00fc.qvt",        // all of them in one name
        u8"\U0001F52C sample.qvt",                 // outside the BMP: a surrogate pair in UTF-16
        u8"donn\u00e9es/\u00fc/\u65e5\u672c.qvt",  // Unicode folders, too
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = folder.utf8 + "/" + name;
        writeUtf8Named(path, namedFile(name));
        resetAllocationCounts();
        ImageRecord record{};
        AttributeList list{};
        ASSERT_EQ(readImageFile(path.c_str(), countingOptions(), &record, &list, nullptr), readOk);
        EXPECT_EQ(record.wordPixels[1], 4);
        ASSERT_NE(list.head, nullptr);
        EXPECT_STREQ(list.head->value, name);
        releaseImagePixels(&record);
        freeAttributeList(&list);
    }
}

// Both separators name the same file on Windows; elsewhere a backslash is a
// character of the name.
TEST(FileNames, SeparatorsOfTheSystem) {
    const NamesFolder folder;
    const std::string inner = folder.utf8 + "/" + u8"\u00fc";
    writeUtf8Named(inner + "/" + u8"\u65e5.qvt", namedFile("found"));
    const struct {
        std::string path;
        ReadResult expected;
    } cases[] = {
        {inner + "/" + u8"\u65e5.qvt", readOk},
#if defined(_WIN32)
        {inner + "\\" + u8"\u65e5.qvt", readOk},
#else
        {inner + "\\" + u8"\u65e5.qvt", readCannotOpen},
#endif
        {inner + "/./" + u8"\u65e5.qvt", readOk},
        {inner + "/../" + u8"\u00fc/\u65e5.qvt", readOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ImageRecord record{};
        AttributeList list{};
        EXPECT_EQ(readImageFile(c.path.c_str(), countingOptions(), &record, &list, nullptr), c.expected);
        releaseImagePixels(&record);
        freeAttributeList(&list);
    }
}

// A name whose bytes are not UTF-8: on Windows it can name no file and is
// refused at once; elsewhere it is a name like any other.
TEST(FileNames, BytesThatAreNotUtf8) {
    const NamesFolder folder;
    const std::string path = folder.utf8 + "/latin1-\xb5m-\xfc.qvt";
    ImageRecord record{};
    AttributeList list{};
#if defined(_WIN32)
    EXPECT_EQ(readImageFile(path.c_str(), countingOptions(), &record, &list, nullptr), readCannotOpen);
#else
    writeFileBytes(path, namedFile("latin-1"));
    EXPECT_EQ(readImageFile(path.c_str(), countingOptions(), &record, &list, nullptr), readOk);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->value, "latin-1");
#endif
    releaseImagePixels(&record);
    freeAttributeList(&list);
}

}  // namespace
