// The pixels of a record as the doubles of the "Data" matrix: float pixels
// widened, 16-bit pixels taken as unsigned.  Host-free, so the benchmarks run
// the module's own conversion.
#ifndef READQVK_GATEWAY_PIXELS_TO_DOUBLES_H
#define READQVK_GATEWAY_PIXELS_TO_DOUBLES_H

#include <cstddef>

#include <qvt/reader.h>

// Writes `count` doubles to `out` from the record's pixel buffer, in its order;
// writes nothing when the record has no buffer of its type.
inline void pixelsToDoubles(const qvt::ImageRecord& record, std::size_t count, double* out) {
    if (record.isFloat) {
        if (record.floatPixels != nullptr)
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(record.floatPixels[i]);
    } else if (record.wordPixels != nullptr) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(record.wordPixels[i]);
    }
}

#endif
