// The two output formats.  Both write a page at a time, from the pixels of
// its plane (nx * ny samples of the record's type, line after line), to
// descriptors that output_files.h made.
#ifndef QVT_CLI_OUTPUT_FORMATS_H
#define QVT_CLI_OUTPUT_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_read.h"
#include "text_sink.h"

namespace qvt::cli {

enum class OutputFormat { tiff, png };
enum class TiffCompression { none, deflate, zstd, lzw };
// What the TIFF's first page describes (tiff_metadata.h): OME-XML, an ImageJ
// hyperstack, or the JSON listing.
enum class TiffFlavor { ome, imagej, plain };

// What goes into an output besides the pixels.
struct PageSet {
    FileFacts facts;
    std::string source;                  // the input's name as given
    std::vector<uint32_t> planeNumbers;  // the file's plane (from 1) on each page
};

// Why an output could not be written: the reason (the system's, "No space
// left on device", where there is one), and whether it was memory that could
// not be had, which qvt tells with the reader's no-memory status, not as a
// write error.
struct OutputError {
    std::string reason;
    bool noMemory = false;
};

// One multi-page TIFF, written a page at a time: each page Nx by Ny, as
// 16-bit or float32 samples, with the description of its flavour, the date
// and time and the resolution.  Every call that fails closes the file and sets
// *error; the object then writes nothing more.
class TiffOutput {
  public:
    TiffOutput();
    ~TiffOutput();  // closes a file still open
    TiffOutput(const TiffOutput&) = delete;
    TiffOutput& operator=(const TiffOutput&) = delete;

    // Starts the file on `fd`, which is the object's from then on, even on
    // a failure: BigTIFF when all the pages of `pages` could pass 4 GiB.  `pages` must outlive the
    // object.
    // Deflate strips are compressed on up to `stripThreads` threads; the
    // file's bytes are the same for any number.
    bool open(int fd, const PageSet& pages, TiffCompression compression, TiffFlavor flavor, unsigned stripThreads,
              OutputError* error);

    // Page `page` of the set, from `pixels`; pages go in order.
    bool writePage(std::size_t page, const void* pixels, OutputError* error);

    // Page `page` of the set from the plane whose raw pixel bytes lie at
    // `offset` in the file open on `input`, read in pieces of a strip: the
    // same file as writePage of those pixels.  Only for a file whose
    // compression tiffCopiesRawPlanes.
    bool copyPage(std::size_t page, int input, uint64_t offset, OutputError* error);

    // Flushes and closes the file, complete.
    bool close(OutputError* error);

  private:
    bool start(int fd, const PageSet& pages, TiffCompression compression, TiffFlavor flavor, unsigned stripThreads,
               OutputError* error);
    bool startPage(std::size_t page, OutputError* error);
    struct State;
    std::unique_ptr<State> state_;
};

// True when the strips of a TIFF of `compression` are the bytes of a raw
// plane as a QVT file holds them (uncompressed little-endian samples, on a
// little-endian host), so that TiffOutput::copyPage can write its pages.
bool tiffCopiesRawPlanes(TiffCompression compression);

// True when the libtiff in use can write `compression`.
bool tiffCanWrite(TiffCompression compression);

// The mapping of float pixels to 16 bits for PNG: min to 0, max to 65535.
struct FloatMapping {
    double min;
    double max;
};

// The texts every page of a set of PNG shares, made once for the set: its
// pairs and its description may outweigh its pixels.
struct PngSetTexts {
    std::string attributes;   // name=value lines
    std::string description;  // descriptionJson
};
PngSetTexts pngSetTexts(const PageSet& pages);

// Their bytes, counted without making them.
uint64_t pngSetTextBytes(const PageSet& pages);

// Page `page` of the set, from `pixels`, as a 16-bit greyscale PNG with text
// chunks, those of `shared` among them.  Float pixels need `mapping`; 16-bit
// ones go as they are.  Closes `fd`; false with *error set, as TiffOutput.
bool writePng(int fd, const PageSet& pages, std::size_t page, const void* pixels,
              const std::optional<FloatMapping>& mapping, const PngSetTexts& shared, OutputError* error);

// The JSON text both formats store: the structure's fields and the pages,
// in one line.
void writeDescriptionJson(const PageSet& pages, const TextSink& sink);
std::string descriptionJson(const PageSet& pages);

}  // namespace qvt::cli

#endif  // QVT_CLI_OUTPUT_FORMATS_H
