// A file written while it is read gives pixels and blocks of neither
// version: the read says so, whatever it decoded.
#include <gtest/gtest.h>

#include <qvt/vocabulary.h>

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

enum class Change { none, appendByte, rewriteSameSize, newTime };

// Sets the file's time of last change, leaving the time of access; Windows
// sets both, and to whole seconds.
bool setModifiedTime(const std::string& path, int64_t seconds, long nanoseconds) {
#if defined(_WIN32)
    (void)nanoseconds;
    struct __utimbuf64 times = {seconds, seconds};
    return _utime64(path.c_str(), &times) == 0;
#else
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

struct Writer {
    std::string path;
    Change change;
    std::vector<uint8_t> memory;
};

// Called by the reader once the header has passed its checks, in the middle
// of the read: the moment another program's write would land.
void* changeTheFile(void* context, std::size_t bytes) {
    Writer& writer = *static_cast<Writer*>(context);
    switch (writer.change) {
        case Change::none:
            break;
        case Change::appendByte: {
            FILE* file = std::fopen(writer.path.c_str(), "ab");
            std::fputc(0, file);
            std::fclose(file);
            break;
        }
        case Change::rewriteSameSize: {
            // In place, the same bytes: only the time of change tells.
            FILE* file = std::fopen(writer.path.c_str(), "r+b");
            const int first = std::fgetc(file);
            std::fseek(file, 0, SEEK_SET);
            std::fputc(first, file);
            std::fclose(file);
            break;
        }
        case Change::newTime: {
            setModifiedTime(writer.path, 1000000000, 123);
            break;
        }
    }
    writer.memory.assign(bytes, 0);
    return writer.memory.data();
}

TEST(FileChanged, AWriteDuringTheReadIsReportedWhateverTheReadGave) {
    Bytes bytes = makeHeader(imageHeader(2, -4, 4, 4));
    appendCompressedPixels(bytes, pixelBytesOf(std::vector<uint16_t>(16, 7)), 6);
    appendTextBlock(bytes, kTagComment, "blocks");
    struct Case {
        const char* name;
        Change change;
        bool asDoubles;
        ReadResult result;
    } cases[] = {
        {"nothing changes", Change::none, false, readOk},
        {"a byte appended", Change::appendByte, false, readInvalidData},
        {"rewritten in place, same size", Change::rewriteSameSize, false, readInvalidData},
        {"a new time of change", Change::newTime, false, readInvalidData},
        {"a byte appended, read as doubles", Change::appendByte, true, readInvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetAllocationCounts();
        const TempFile temp(bytes);
        // The file's time of change before the read, well in the past, so
        // that a rewrite within the clock's resolution still changes it.
        ASSERT_TRUE(setModifiedTime(temp.path, 946684800, 0));
        Writer writer{temp.path, c.change, {}};
        ReadOptions options = countingOptions();
        options.providePixels = changeTheFile;
        options.provideContext = &writer;
        options.pixelsAsDoubles = c.asDoubles;
        ImageRecord record{};
        AttributeList list{};
        ReadReport report{};
        EXPECT_EQ(readImageFile(temp.path.c_str(), options, &record, &list, &report), c.result);
        releaseImagePixels(&record);
        freeAttributeList(&list);
        if (c.result == readOk) {
            EXPECT_EQ(report.failure, failureNone);
        } else {
            EXPECT_EQ(report.cause, causeFileChanged);
            EXPECT_EQ(report.failure, failureFileChanged);
            EXPECT_STREQ(failureText(report.failure)->mnemonic, "fileChanged");
        }
        EXPECT_EQ(allocationCounts().liveBytes, 0u);
    }
}

}  // namespace
