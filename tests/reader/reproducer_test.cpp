// Inputs behind faults found by the fuzz targets, the sweeps and the memory
// checks, kept as tests of the behaviour that mends each one.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>

#include <qvt/reader.h>
#include "counting_host.h"
#include "qvt_writer.h"

using namespace qvt;

namespace {

// Reads `bytes` through a pipe, a stream whose size cannot be told.
ReadResult readThroughPipe(const Bytes& bytes, size_t* peakBytes) {
    int ends[2];
#if defined(_WIN32)
    if (_pipe(ends, 65536, _O_BINARY) != 0) std::abort();
    if (_write(ends[1], bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size()))
        std::abort();
    _close(ends[1]);
    FILE* stream = _fdopen(ends[0], "rb");
#else
    if (pipe(ends) != 0) std::abort();
    // Small enough for the pipe's buffer: written whole before the read.
    if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(ends[1]);
    FILE* stream = fdopen(ends[0], "rb");
#endif
    if (stream == nullptr) std::abort();
    resetAllocationCounts();
    ImageRecord record{};
    AttributeList list{};
    const ReadResult result = readImageStream(stream, countingOptions(), &record, &list, nullptr);
    std::fclose(stream);
    *peakBytes = allocationCounts().peakBytes;
    releaseImagePixels(&record);
    freeAttributeList(&list);
    EXPECT_EQ(allocationCounts().liveBytes, 0u);
    return result;
}

// A compressedLength of 2 GiB in a stream of 300 bytes whose size cannot be
// told made the reader allocate 2 GiB for compressed bytes that never came.
// Such a stream is now refused at once, before anything is allocated: its
// attribute blocks could not be found either.
TEST(Reproducers, ZlibLengthInAStreamOfUnknownSizeAllocatesNothing) {
    HeaderFields fields;
    fields.packMode = 2;
    fields.nx = 4;
    fields.ny = 4;
    Bytes file = makeHeader(fields);
    putLittle32(file, INT32_MAX);  // compressedLength
    file.insert(file.end(), 40, 0x78);
    size_t peakBytes = 0;
    const ReadResult result = readThroughPipe(file, &peakBytes);
    EXPECT_EQ(result, readCannotOpen);
    EXPECT_EQ(peakBytes, 0u);
}

}  // namespace
