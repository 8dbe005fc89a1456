// What the x86 kernels of the packed decoder (pixels_packed_x86.cpp) give
// the dispatch in pixels_packed.cpp.
#ifndef QVT_READER_CODEC_PIXELS_PACKED_X86_H
#define QVT_READER_CODEC_PIXELS_PACKED_X86_H

#include <cstddef>
#include <cstdint>

#include "codec/pixels_packed.h"

namespace qvt {

// The decoders of one pair of kernels (plain differences and nibble pairs):
// readPackedPixels, the most general readPackedLines (from the code's start,
// `from` null, or a plane's) and scanPackedCode, with summing kernels of
// their own for a scan that keeps no pixel.
struct PackedDecoders {
    ReadResult (*readPixels)(SourceReader* input, ImageRecord* record, const StopCheck& stop);
    ReadResult (*readLines)(SourceReader* input, const PackedResume* from, int32_t nx, int32_t firstLine,
                            int32_t lineCount, uint16_t* lineBuffer, LinePlacer place, LineVisitor visit, void* context,
                            PackedResume* end);
    ReadResult (*scan)(SourceReader* input, size_t planePixels, int64_t planeCount, PackedPlaneVisitor visit,
                       void* context, const StopCheck& stop, uint16_t* pixels);
};

// The decoders of `kernel` (sse2 or avx2) when this build has them and this
// processor runs them; null otherwise, and on every other processor.
const PackedDecoders* x86PackedDecoders(PackedKernel kernel);

}  // namespace qvt

#endif  // QVT_READER_CODEC_PIXELS_PACKED_X86_H
