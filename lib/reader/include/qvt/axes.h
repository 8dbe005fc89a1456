// The physical axes of an image: the one definition that every host hands
// on (OME-TIFF, ImageJ, xarray, Zarr, imfinfo), computed here once.
//
//   x = offset + factor * i, for pixel i = 0 .. nx - 1 of a line; y the same
//       for line j = 0 .. ny - 1 of a plane (ScaleX, ScaleY);
//   the physical value = offset + factor * pixel (ScaleI);
//   plane k (from 0, of nz * nf) holds z = k mod nz and frame f = k div nz:
//       the z planes of frame 0, then those of frame 1, and so on.  nz is
//       the Z axis and nf the T axis (frames) wherever a format names them;
//   the Z spacing and the frame interval come from the "_SCALE_Z" and
//       "_SCALE_F" attribute pairs, read as the other scales are (factor,
//       offset, unit, label).  Where the file has none, nothing is claimed.
//
// Units stay the file's texts.  A text that names a length ("mm", "um",
// "µm" in Latin-1 or UTF-8, "nm", "Å" or "A", ...) or a time ("s", "ms",
// ...) also has its standard symbol, as OME and UDUNITS accept it; any other
// text ("pixel", "counts", an empty one) has none, and gives no physical
// size.
#ifndef QVT_AXES_H
#define QVT_AXES_H

#include <cstdint>

#include "qvt/reader.h"

namespace qvt {

struct PhysicalAxis {
    // X, Y and the intensity always have a scale (the defaults when the file
    // has no pair); Z and T only where a "_SCALE_Z" or "_SCALE_F" pair is.
    bool known;
    // The file's float32 factor and offset, each as the double of the
    // shortest decimal that reads back as it (0.05, not 0.0500000007), so
    // that coordinates print as the file's author wrote them.
    double factor;
    double offset;
    char unit[16];   // the file's text, NUL-terminated
    char label[16];  // the file's text, NUL-terminated
    // The unit's standard symbol, in UTF-8 ("mm", "µm", "Å"; "s", "ms"),
    // static; null where the unit names no length (X, Y, Z) or no time (T).
    // Always null for the intensity.
    const char* standardUnit;
};

struct ImageAxes {
    PhysicalAxis x;
    PhysicalAxis y;
    PhysicalAxis z;
    PhysicalAxis t;
    PhysicalAxis intensity;
};

// The axes of a record as a read left it, with its attribute list (which
// may be empty: then Z and T are not known).
ImageAxes imageAxesOf(const ImageRecord& record, const AttributeList& list);

// The standard symbol of a unit text that names a length, or null.
const char* lengthUnitSymbol(const char* unit);

// The standard symbol of a unit text that names a time, or null.
const char* timeUnitSymbol(const char* unit);

// The coordinate of `index` on `axis`: offset + factor * index.
inline double axisCoordinate(const PhysicalAxis& axis, int64_t index) {
    return axis.offset + axis.factor * static_cast<double>(index);
}

// The z and the frame of plane `plane` of an image of `nz` planes a frame.
inline int64_t planeZ(int64_t plane, int32_t nz) { return nz > 0 ? plane % nz : 0; }
inline int64_t planeFrame(int64_t plane, int32_t nz) { return nz > 0 ? plane / nz : 0; }

// The shortest decimal that reads back as `value` (0.05 for the float32
// nearest 0.05), as a double; NaN and the infinities as they are.
double shortestDouble(float value);

}  // namespace qvt

#endif  // QVT_AXES_H
