// The two output formats.  Both write the pages of one read, page i being
// lines i * ny to (i + 1) * ny - 1 of the pixel buffer, to descriptors that
// output_files.h made.
#ifndef QVT_CLI_OUTPUT_FORMATS_H
#define QVT_CLI_OUTPUT_FORMATS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_read.h"

namespace qvt::cli {

enum class OutputFormat { tiff, png };
enum class TiffCompression { none, deflate, zstd, lzw };

// What goes into an output besides the pixels.
struct PageSet {
    const ImageRead* read;
    std::string source;                  // the input's name as given
    std::vector<uint32_t> planeNumbers;  // the file's plane (from 1) on each page
};

// Each page, Nx by Ny, as 16-bit or float32 samples: the description (JSON),
// the date and time, the resolution.  BigTIFF when the file could pass 4 GiB.
// Closes `fd`.  False with *error set to the reason on a write error (the
// system's, "No space left on device", where there is one).
bool writeTiff(int fd, const PageSet& pages, TiffCompression compression, std::string* error);

// True when the libtiff in use can write `compression`.
bool tiffCanWrite(TiffCompression compression);

// The mapping of float pixels to 16 bits for PNG: min to 0, max to 65535.
struct FloatMapping {
    double min;
    double max;
};

// Page `page` as a 16-bit greyscale PNG with text chunks.  Float pixels
// need `mapping`; 16-bit ones go as they are.  Closes `fd`; false with
// *error set to the reason, as writeTiff.
bool writePng(int fd, const PageSet& pages, std::size_t page, const std::optional<FloatMapping>& mapping,
              std::string* error);

// The JSON text both formats store: the structure's fields and the pages.
std::string descriptionJson(const PageSet& pages);

}  // namespace qvt::cli

#endif  // QVT_CLI_OUTPUT_FORMATS_H
