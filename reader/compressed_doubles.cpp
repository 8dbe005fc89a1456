/*
 * Inflates a compressed pixel block into a temporary buffer of its stored type, then widens it
 * into doubles obtained from the caller's providePixels. Unless singleThread is set, inflation
 * runs on a second thread while the calling thread obtains the doubles; swapping and widening wait
 * for the join. The temporary buffers are released here, but *doubles stays with the caller and
 * may be non-null even when the result is an error.
 */
#include "compressed_doubles.h"

#include <thread>

#include "file_bytes.h"
#include "line_output.h"
#include "pixels_compressed.h"
#include "qvt/limits.h"

namespace qvt {

namespace {

// What the inflating thread is given: everything it touches was allocated
// by the calling thread before it started, and is released by that thread
// after it has been joined.
struct Inflation {
    const uint8_t* input;
    size_t inputBytes;
    uint8_t* pixels;
    size_t pixelBytes;
    InflaterMemory memory;
    ReadResult result;
    ReadCause cause;

    // Writes result and cause, which the calling thread may read only after the join.
    void run() { result = inflatePixelBytes(input, inputBytes, pixels, pixelBytes, &memory, &cause); }
};

// Zero pixels still ask for 8 bytes, so that a null return can be taken as a failure.
void* provideDoubles(const ReadOptions& options, size_t pixelCount) {
    if (options.providePixels == nullptr) return nullptr;
    // computePixelLayout has checked that a double per pixel fits.
    return options.providePixels(options.provideContext, (pixelCount > 0 ? pixelCount : 1) * sizeof(double));
}

}  // namespace

ReadResult readCompressedAsDoubles(FILE* file, const ImageRecord& record, const ReadOptions& options,
                                   uint8_t** doubles, ReadCause* cause) {
    *doubles = nullptr;
    PixelLayout layout;
    if (!computePixelLayout(record.nx, record.lineCount, record.isFloat, &layout)) return readInvalidData;

    uint8_t* input = nullptr;
    size_t inputBytes = 0;
    ReadResult result = readCompressedInput(file, &input, &inputBytes, cause);
    if (result != readOk) return result;
    Inflation inflation{input, inputBytes, nullptr, layout.bufferBytes, {}, readOk, causeNone};
    // Allocated before the thread starts, since hostCalloc may be mxCalloc, which belongs on
    // MATLAB's main thread.
    inflation.pixels = static_cast<uint8_t*>(hostCalloc(layout.pixelCount > 0 ? layout.pixelCount : 1,
                                                        layout.bytesPerPixel));
    if (inflation.pixels == nullptr || !allocateInflaterMemory(&inflation.memory)) {
        hostFree(inflation.pixels);
        hostFree(input);
        *cause = causeNoMemory;
        return readNoMemory;
    }

    bool inflated = false;
    if (!options.singleThread) {
        try {
            // The lambda holds a reference, so inflation and its buffers must outlive the thread.
            std::thread inflater([&inflation] { inflation.run(); });
            *doubles = static_cast<uint8_t*>(provideDoubles(options, layout.pixelCount));
            inflater.join();
            inflated = true;
        } catch (...) {
            // No second thread to be had (std::thread throws before it
            // starts one): everything happens here.
        }
    }
    if (!inflated) {
        if (*doubles == nullptr) *doubles = static_cast<uint8_t*>(provideDoubles(options, layout.pixelCount));
        inflation.run();
    }
    releaseInflaterMemory(&inflation.memory);
    hostFree(input);

    // A missing output buffer takes precedence: if inflation failed too, the caller still gets
    // readNoMemory.
    if (*doubles == nullptr) {
        result = readNoMemory;
        *cause = causeNoMemory;
    } else if (inflation.result != readOk) {
        result = inflation.result;
        if (result == readNoMemory) *cause = inflation.cause;
    } else {
        littleToHostOrder(inflation.pixels, layout.pixelCount, static_cast<unsigned>(layout.bytesPerPixel));
        // Measured on the output at 8 bytes a pixel, not on the narrower input.
        const bool large = layout.pixelCount * sizeof(double) >= kStoresPastCachesBytes;
        widenToDoubles(inflation.pixels, layout.pixelCount, record.isFloat, reinterpret_cast<double*>(*doubles), large);
    }
    hostFree(inflation.pixels);
    return result;
}

}  // namespace qvt
