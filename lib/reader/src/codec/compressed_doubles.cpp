#include "codec/compressed_doubles.h"

#include <cstring>
#include <thread>

#include "codec/pixels_compressed.h"
#include "output/line_output.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

namespace {

// What the inflating thread is given: everything it touches was allocated
// by the calling thread before it started, and is released by that thread
// after it has been joined.  The buffers come uninitialised (mxCalloc would
// write every byte of them on the calling thread first): the input is
// read into its own, and the pixels are zero-filled here where the
// inflater does not write them all itself.
struct Inflation {
    SourceReader* file;
    uint8_t* input;
    size_t inputBytes;
    uint8_t* pixels;
    size_t pixelBytes;
    InflaterMemory memory;
    ReadResult result;
    ReadCause cause;
    StopCheck stop;

    void run() {
        size_t got = 0;
        result = readCompressedBytes(file, input, inputBytes, &got, &cause);
        if (result != readOk) return;
        result = inflatePixelBytesOrStop(input, got, pixels, pixelBytes, &memory, &cause, stop);
    }
};

}  // namespace

void* provideDoubles(const ReadOptions& options, size_t pixelCount) {
    if (options.providePixels == nullptr) return nullptr;
    // computePixelLayout has checked that a double per pixel fits.
    return options.providePixels(options.provideContext, (pixelCount > 0 ? pixelCount : 1) * sizeof(double));
}

ReadResult readCompressedAsDoubles(SourceReader* file, const ImageRecord& record, const ReadOptions& options,
                                   uint8_t** doubles, ReadCause* cause) {
    *doubles = nullptr;
    PixelLayout layout;
    if (!computePixelLayout(record.nx, record.lineCount, record.isFloat, &layout)) return readInvalidData;

    Inflation inflation{file, nullptr, 0, nullptr, layout.bufferBytes, {}, readOk, causeNone, stopCheckOf(options)};
    ReadResult result = readCompressedLength(file, &inflation.inputBytes, cause);
    if (result != readOk) return result;
    const Allocator& allocator = record.allocator;
    inflation.input = static_cast<uint8_t*>(allocateBytes(allocator, inflation.inputBytes));
    inflation.pixels = static_cast<uint8_t*>(allocateBytes(allocator, layout.bufferBytes));
    if (inflation.input == nullptr || inflation.pixels == nullptr ||
        !allocateInflaterMemory(allocator, &inflation.memory)) {
        releaseMemory(allocator, inflation.pixels);
        releaseMemory(allocator, inflation.input);
        *cause = causeNoMemory;
        return readNoMemory;
    }

    std::thread inflater;
    if (!options.singleThread) {
        try {
            inflater = std::thread([&inflation] { inflation.run(); });
        } catch (...) {
            // No second thread to be had (std::thread throws before it
            // starts one): everything happens here.
        }
    }
    *doubles = static_cast<uint8_t*>(provideDoubles(options, layout.pixelCount));
    if (inflater.joinable())
        inflater.join();
    else
        inflation.run();
    releaseInflaterMemory(&inflation.memory);
    releaseMemory(allocator, inflation.input);

    if (*doubles == nullptr) {
        result = readNoMemory;
        *cause = causeNoMemory;
    } else if (inflation.result != readOk) {
        result = inflation.result;
        if (result == readNoMemory) *cause = inflation.cause;
    } else {
        littleToHostOrder(inflation.pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
        widenAllToDoubles(inflation.pixels, layout.pixelCount, record.isFloat, reinterpret_cast<double*>(*doubles),
                          !options.singleThread);
    }
    releaseMemory(allocator, inflation.pixels);
    return result;
}

}  // namespace qvt
