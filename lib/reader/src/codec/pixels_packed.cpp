// The packed decoder's window, and the choice of its kernels: the scalar
// ones here, SSE2 and AVX2 from pixels_packed_x86.cpp where the build and
// the processor have them.
#include "codec/pixels_packed.h"

#include "codec/packed_decoder.h"

namespace qvt {

namespace {

// Each decode, line-read and scan entry point below turns its kernel argument into a table of
// function pointers and forwards the call to one of its three functions. The shorter overloads
// differ only in the defaults they fill in, such as the best kernel, a null placer or a null
// start. refillWindow stands apart from this dispatch: it replaces the window's content with the
// next bytes of the reader.
constexpr PackedDecoders kScalarDecoders =
    decodersWith<decodePlainScalar, decodeNibblePairsScalar, sumPlainScalar, sumNibblePairsScalar>();

// The decoders of `kernel`, or null when it is not available.
const PackedDecoders* decodersOf(PackedKernel kernel) {
    // Scalar never reaches the x86 lookup, so it is available in every build; the other kernels
    // may give null.
    return kernel == PackedKernel::scalar ? &kScalarDecoders : x86PackedDecoders(kernel);
}

// Those of `kernel`, or the scalar ones when it is not available.
const PackedDecoders& decodersOrScalar(PackedKernel kernel) {
    const PackedDecoders* decoders = decodersOf(kernel);
    // The fallback goes straight to scalar: avx2 asked for on a processor with only SSE2 does not
    // become sse2.
    return decoders != nullptr ? *decoders : kScalarDecoders;
}

}  // namespace

uint16_t refillWindow(SourceReader* input, PackedWindow* window) {
    // Taken before the read moves the reader on, so that it is the offset of bytes[0]. It changes
    // even when no byte arrives.
    window->fileOffset = positionOf(*input);
    const size_t got = readBytes(input, window->bytes, kPackedWindowBytes);
    if (got == 0) return 0;
    // Keeps the count only while kPackedWindowBytes is at most 65535.
    const uint16_t held = static_cast<uint16_t>(got);
    window->held = held;
    window->consumed = 0;
    window->cursor = window->bytes;
    return held;
}

bool packedKernelAvailable(PackedKernel kernel) { return decodersOf(kernel) != nullptr; }

PackedKernel bestPackedKernel() {
    // Widest first, since a processor with AVX2 would pass the SSE2 test too.
    if (packedKernelAvailable(PackedKernel::avx2)) return PackedKernel::avx2;
    if (packedKernelAvailable(PackedKernel::sse2)) return PackedKernel::sse2;
    return PackedKernel::scalar;
}

ReadResult readPackedPixels(SourceReader* input, ImageRecord* record) {
    return readPackedPixels(input, record, bestPackedKernel());
}

ReadResult readPackedPixels(SourceReader* input, ImageRecord* record, PackedKernel kernel) {
    return decodersOrScalar(kernel).readPixels(input, record, StopCheck{});
}

ReadResult readPackedPixels(SourceReader* input, ImageRecord* record, PackedKernel kernel, const StopCheck& stop) {
    return decodersOrScalar(kernel).readPixels(input, record, stop);
}

ReadResult readPackedLines(SourceReader* input, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context, PackedKernel kernel) {
    return readPackedLines(input, nx, lineCount, lineBuffer, nullptr, visit, context, kernel);
}

ReadResult readPackedLines(SourceReader* input, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LinePlacer place,
                           LineVisitor visit, void* context, PackedKernel kernel) {
    return decodersOrScalar(kernel).readLines(input, nullptr, nx, 0, lineCount, lineBuffer, place, visit, context,
                                              nullptr);
}

ReadResult readPackedLinesFrom(SourceReader* input, const PackedResume& from, int32_t nx, int32_t firstLine,
                               int32_t lineCount, uint16_t* lineBuffer, LinePlacer place, LineVisitor visit,
                               void* context, PackedKernel kernel, PackedResume* end) {
    return decodersOrScalar(kernel).readLines(input, &from, nx, firstLine, lineCount, lineBuffer, place, visit, context,
                                              end);
}

ReadResult scanPackedCode(SourceReader* input, size_t planePixels, int64_t planeCount, PackedPlaneVisitor visit,
                          void* context, const StopCheck& stop, PackedKernel kernel) {
    // The null pixel buffer selects the scan that only sums.
    return decodersOrScalar(kernel).scan(input, planePixels, planeCount, visit, context, stop, nullptr);
}

ReadResult scanAndDecodePackedCode(SourceReader* input, size_t planePixels, int64_t planeCount,
                                   PackedPlaneVisitor visit, void* context, const StopCheck& stop, uint16_t* pixels,
                                   PackedKernel kernel) {
    return decodersOrScalar(kernel).scan(input, planePixels, planeCount, visit, context, stop, pixels);
}

}  // namespace qvt
