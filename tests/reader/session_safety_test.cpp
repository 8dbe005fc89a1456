// What a file may never do to the host's session: make it allocate what the
// file's bytes cannot fill, take more memory than the host allows, or hang
// it on something that is not a regular file.
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "counting_host.h"
#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// Reads `bytes` with `options` and says what was asked of the allocator.
struct Guarded {
    ReadResult result = readOk;
    ReadReport report{};
    uint64_t asked = 0;  // allocations made or refused
};

Guarded readGuarded(const Bytes& bytes, const ReadOptions& options = countingOptions()) {
    FILE* file = unnamedTemporaryFile();
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::rewind(file);
    resetAllocationCounts();
    Guarded guarded;
    ImageRecord record{};
    AttributeList list{};
    guarded.result = readImageStream(file, options, &record, &list, &guarded.report);
    guarded.asked = allocationCounts().allocations + allocationCounts().refused;
    releaseImagePixels(&record);
    freeAttributeList(&list);
    std::fclose(file);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    return guarded;
}

// A zlib file of `nx` by `ny` 16-bit pixels whose compressedLength and
// stream bytes are `streamBytes` zeros (never a valid stream: only the sizes
// matter before the buffer is allocated).
Bytes zlibFileOfSizes(int32_t nx, int32_t ny, uint32_t streamBytes) {
    Bytes file = makeHeader(imageHeader(2, -4, nx, ny));
    putLittle32(file, streamBytes);
    file.resize(file.size() + streamBytes, 0);
    return file;
}

// A packed file: size bytes 2 and 3, their 6 skipped bytes, then `codeBytes`
// bytes of code.
Bytes packedFileOfSizes(int32_t nx, int32_t ny, size_t codeBytes) {
    Bytes file = makeHeader(imageHeader(1, -4, nx, ny));
    file.push_back(2);
    file.push_back(3);
    file.resize(file.size() + 6 + codeBytes, 0);
    return file;
}

// Pixel data that the bytes of the file cannot fill is refused with 4 before
// anything is allocated; data that could fill it is read (and may fail later,
// as these streams are not valid).
TEST(SessionSafety, PixelDataTheFileCannotFillIsRefusedBeforeAllocating) {
    const uint32_t n = 100;  // stream bytes
    const int32_t mostZlibPixels = static_cast<int32_t>(kMaxDeflateExpansion * n / 2);
    const struct {
        const char* what;
        Bytes file;
        bool refused;
    } cases[] = {
        {"zlib: 1032 bytes per stream byte", zlibFileOfSizes(mostZlibPixels, 1, n), false},
        {"zlib: one pixel more", zlibFileOfSizes(mostZlibPixels + 1, 1, n), true},
        {"zlib: 400 bytes declaring 2^30 pixels", zlibFileOfSizes(32768, 32768, 128), true},
        {"zlib: compressedLength past the file's end counts what the file holds",
         [&] {
             Bytes file = zlibFileOfSizes(mostZlibPixels, 1, n);
             file[256] = 0xFF;  // compressedLength 255 + ..., but only n bytes follow
             return file;
         }(),
         false},
        {"packed: two pixels per code byte", packedFileOfSizes(200, 1, 100), false},
        {"packed: one pixel more", packedFileOfSizes(201, 1, 100), true},
        {"packed: the skipped block is no code", packedFileOfSizes(13, 1, 6), true},
        {"packed: 2^30 pixels in 400 bytes", packedFileOfSizes(32768, 32768, 136), true},
        {"raw: every pixel byte",
         [] {
             Bytes f = makeHeader(imageHeader(0, -4, 50, 1));
             f.resize(356);
             return f;
         }(),
         false},
        {"raw: one byte short",
         [] {
             Bytes f = makeHeader(imageHeader(0, -4, 50, 1));
             f.resize(355);
             return f;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Guarded guarded = readGuarded(c.file);
        if (c.refused) {
            EXPECT_EQ(guarded.result, readInvalidData);
            EXPECT_EQ(guarded.asked, 0u);
        } else {
            EXPECT_GT(guarded.asked, 0u);
        }
    }
}

// The host's limit covers the pixel buffer and its own result together; a
// read past it is refused with 5 before anything is allocated, and the
// report says how much it asked for and how much there was.
TEST(SessionSafety, AReadPastTheHostsMemoryLimitGivesNoMemoryWithItsSizes) {
    Bytes file = makeHeader(imageHeader(0, -4, 10, 10));
    appendWordPixels(file, std::vector<uint16_t>(100, 9));
    const uint64_t needed = 100 * (2 + 8);
    const struct {
        uint64_t limit;
        ReadResult expected;
    } cases[] = {{0, readOk}, {needed - 1, readNoMemory}, {needed, readOk}, {UINT64_MAX, readOk}};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        ReadOptions options = countingOptions();
        options.memoryLimit = c.limit;
        options.hostBytesPerPixel = 8;
        const Guarded guarded = readGuarded(file, options);
        EXPECT_EQ(guarded.result, c.expected);
        if (c.expected == readNoMemory) {
            EXPECT_EQ(guarded.report.cause, causeNoMemory);
            EXPECT_EQ(guarded.report.bytesNeeded, needed);
            EXPECT_EQ(guarded.report.bytesAvailable, c.limit);
            EXPECT_EQ(guarded.asked, 0u);
        } else {
            EXPECT_EQ(guarded.report.bytesNeeded, 0u);
        }
    }
}

// Only regular files are read.  A FIFO without a writer would block the open
// itself; a folder or a device is refused at once too.  On Windows the same
// holds for a named pipe whose server writes nothing, and for NUL.
TEST(SessionSafety, AnythingButARegularFileGivesCannotOpenAtOnce) {
#if defined(_WIN32)
    const std::string fifo = "\\\\.\\pipe\\qvt_pipe_" + std::to_string(GetCurrentProcessId());
    const HANDLE server =
        CreateNamedPipeA(fifo.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string device = "NUL";
#else
    const std::string fifo = testing::TempDir() + "qvt_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = "/dev/null";
#endif
    TempFile regular(makeHeader(imageHeader(0, -4, 0, 0)));
    const struct {
        const char* what;
        std::string path;
        ReadResult expected;
    } cases[] = {
        {"a FIFO without a writer", fifo, readCannotOpen},
        {"a character device", device, readCannotOpen},
        {"a folder", testing::TempDir(), readCannotOpen},
        {"a regular file", regular.path, readOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        ImageRecord record{};
        AttributeList list{};
        EXPECT_EQ(readImageFile(c.path.c_str(), countingOptions(), &record, &list, nullptr), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        releaseImagePixels(&record);
        freeAttributeList(&list);
    }
#if defined(_WIN32)
    CloseHandle(server);
#else
    unlink(fifo.c_str());
#endif
}

}  // namespace
