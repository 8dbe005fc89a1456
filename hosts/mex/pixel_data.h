// "Data": the host's matrix that the reader decodes the pixels into.  Needs
// the host's mex.h.
#ifndef QVT_MEX_PIXEL_DATA_H
#define QVT_MEX_PIXEL_DATA_H

#include <cstddef>
#include <exception>

#include "call.h"
#include "mex.h"

namespace qvt::mex {

// A zero-filled real rows-by-columns matrix of `classId` (double, uint16 or
// single): in Octave from the host's own zeros when that can be trusted,
// which Octave hands back without a copy, else from the MX API.
mxArray* newPixelArray(std::size_t rows, std::size_t columns, mxClassID classId);

// What the reader's providePixels needs to make "Data" in call->data and
// hand its memory to the reader, so that the pixels are decoded (and
// widened) straight into it: doubles, or the pixels' own class (`native`:
// uint16 or single), and the planes kept (`planes` of the record's ny lines
// each; 0 for every line of the record).  Anything the host throws while
// making it is kept in `thrown`, to be rethrown once the read has returned,
// since nothing may be thrown through the reader.
struct PixelData {
    CallState* call;
    bool native;
    std::size_t planes;
    std::exception_ptr thrown;
};

// The reader's providePixels: "Data", zero-filled, of nx rows and one column
// per line kept; null when the host cannot make it.
void* providePixelData(void* context, std::size_t bytes);

}  // namespace qvt::mex

#endif  // QVT_MEX_PIXEL_DATA_H
