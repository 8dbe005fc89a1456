// The packed decoder's window, and the choice of its kernels: the scalar
// ones here, SSE2 and AVX2 from pixels_packed_x86.cpp where the build and
// the processor have them.
#include "codec/pixels_packed.h"

#include "codec/packed_decoder.h"
#include "sys/platform.h"

namespace qvt {

namespace {

constexpr PackedDecoders kScalarDecoders = decodersWith<decodePlainScalar, decodeNibblePairsScalar>();

// The decoders of `kernel`, or null when it is not available.
const PackedDecoders* decodersOf(PackedKernel kernel) {
    return kernel == PackedKernel::scalar ? &kScalarDecoders : x86PackedDecoders(kernel);
}

// Those of `kernel`, or the scalar ones when it is not available.
const PackedDecoders& decodersOrScalar(PackedKernel kernel) {
    const PackedDecoders* decoders = decodersOf(kernel);
    return decoders != nullptr ? *decoders : kScalarDecoders;
}

}  // namespace

uint16_t refillWindow(FILE* file, PackedWindow* window) {
    const int64_t before = tellFile(file);
    window->fileOffset = before;
    if (before < 0) return 0;
    const size_t got = fread(window->bytes, 1, kPackedWindowBytes, file);
    const int64_t after = tellFile(file);
    if (got == 0 || after < before) return 0;
    // The stream's offsets say how far the read went; never trust more bytes
    // than fread stored.
    const int64_t moved = after - before;
    const uint16_t held = static_cast<uint16_t>(moved < static_cast<int64_t>(got) ? moved : static_cast<int64_t>(got));
    if (held == 0) return 0;
    window->held = held;
    window->consumed = 0;
    window->cursor = window->bytes;
    return held;
}

bool packedKernelAvailable(PackedKernel kernel) { return decodersOf(kernel) != nullptr; }

PackedKernel bestPackedKernel() {
    if (packedKernelAvailable(PackedKernel::avx2)) return PackedKernel::avx2;
    if (packedKernelAvailable(PackedKernel::sse2)) return PackedKernel::sse2;
    return PackedKernel::scalar;
}

ReadResult readPackedPixels(FILE* file, ImageRecord* record) {
    return readPackedPixels(file, record, bestPackedKernel());
}

ReadResult readPackedPixels(FILE* file, ImageRecord* record, PackedKernel kernel) {
    return decodersOrScalar(kernel).readPixels(file, record, StopCheck{});
}

ReadResult readPackedPixels(FILE* file, ImageRecord* record, PackedKernel kernel, const StopCheck& stop) {
    return decodersOrScalar(kernel).readPixels(file, record, stop);
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context) {
    return readPackedLines(file, nx, lineCount, lineBuffer, visit, context, bestPackedKernel());
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LineVisitor visit,
                           void* context, PackedKernel kernel) {
    return readPackedLines(file, nx, lineCount, lineBuffer, nullptr, visit, context, kernel);
}

ReadResult readPackedLines(FILE* file, int32_t nx, int32_t lineCount, uint16_t* lineBuffer, LinePlacer place,
                           LineVisitor visit, void* context, PackedKernel kernel) {
    return decodersOrScalar(kernel).readLines(file, nx, lineCount, lineBuffer, place, visit, context);
}

}  // namespace qvt
