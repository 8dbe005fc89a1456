// What a TIFF of qvt convert says besides its pixels, in the flavour the
// reader of the TIFF expects: OME-XML for Bio-Formats, OMERO, napari and
// tifffile; an ImageJ hyperstack description for ImageJ and Fiji; or the
// JSON listing of `qvt info --json` for tools that want no convention.
// Pure functions of what the read handed over and the pages to be written,
// so that they can be checked without a file.
//
// The physical axes are qvt/axes.h's: x = offset + factor * i for pixel i
// from 0, the same for y, and plane k of nz * nf holds z = k mod nz and
// frame k div nz.
//
// The pages form a Z by T grid when they are whole frames, each frame's z
// planes in order (every plane, in the file's order, is one): a page then
// has TheZ = its plane's z and TheT = the count of frames before it on the
// pages.  Any other choice of planes (--planes 3,1 or one plane of a frame
// of several) is told as a series in time of single planes: SizeZ = 1,
// SizeT = the number of pages, each page's TheT its place; each plane's z
// and frame still go with it where they are known (PositionZ, DeltaT).
#ifndef QVT_CLI_TIFF_METADATA_H
#define QVT_CLI_TIFF_METADATA_H

#include <qvt/axes.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_formats.h"
#include "text_sink.h"

namespace qvt::cli {

// The unit of the XResolution and YResolution tags, as TIFF numbers them.
enum class ResolutionUnit : uint16_t { none = 1, centimetre = 3 };

struct TiffMetadata {
    std::string description;  // the first page's ImageDescription
    // Pixels per unit, 0 where the tag is not written.
    double resolutionX = 0.0;
    double resolutionY = 0.0;
    ResolutionUnit resolutionUnit = ResolutionUnit::centimetre;
};

// How the pages lie on the Z and T axes.
struct PageGrid {
    bool grid;               // whole frames, z in order
    int64_t sizeZ;           // nz on a grid, else 1
    int64_t sizeT;           // the pages / nz on a grid, else the pages
    bool consecutiveFrames;  // a grid whose frames follow one another by one
};

// `planeNumbers` from 1, as PageSet has them.
PageGrid pageGrid(int32_t nz, const std::vector<uint32_t>& planeNumbers);

// Page `page`'s place on the grid.
inline int64_t pageTheZ(const PageGrid& grid, std::size_t page) {
    return grid.grid ? static_cast<int64_t>(page) % grid.sizeZ : 0;
}
inline int64_t pageTheT(const PageGrid& grid, std::size_t page) {
    return grid.grid ? static_cast<int64_t>(page) / grid.sizeZ : static_cast<int64_t>(page);
}

// The description and resolution of `flavor` for the pages of `pages`,
// whose pixels are `compressed` or not.
TiffMetadata tiffMetadata(TiffFlavor flavor, const PageSet& pages, bool compressed);

// The OME-XML (2016-06) of the pages: Image, Pixels (XYZTC), a Channel, a
// TiffData per page and a Plane per page (past kMostPlaneElements pages one
// TiffData for all and no Plane), and a MapAnnotation of the listing.
void writeOmeXml(const PageSet& pages, const TextSink& sink);
std::string omeXml(const PageSet& pages);

// The bytes of the description of `flavor` that tiffMetadata makes, counted
// without making it.
uint64_t tiffDescriptionBytes(TiffFlavor flavor, const PageSet& pages, bool compressed);

// The ImageJ hyperstack description of the pages: slices, frames, the unit
// of X (Y and Z in it), the origin in pixels, the frame interval, and for
// 16-bit pixels the straight line of ScaleI (ImageJ calibrates no 32-bit
// image).  images= only where the pages are `compressed` (see the .cpp).
std::string imagejDescription(const PageSet& pages, bool compressed);

// Past this many pages, the OME-XML maps them with one TiffData and names
// no Plane: a Plane and a TiffData take some 250 bytes of XML, and a few more
// in the document they are built in, for each page of a file that may have
// a million small planes; up to here the description stays under 4 MiB.
constexpr std::size_t kMostPlaneElements = 16384;

}  // namespace qvt::cli

#endif  // QVT_CLI_TIFF_METADATA_H
