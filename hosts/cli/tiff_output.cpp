#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include <qvt/checked_size.h>

#include "field_listing.h"
#include "output_formats.h"
#include "output_tags.h"
#include "qvt_version.h"

namespace qvt::cli {

namespace {

// Classic TIFF addresses 32 bits of file; BigTIFF is chosen when the worst
// size of the output comes within this of it.
constexpr uint64_t kClassicTiffBytes = uint64_t{1} << 32;
constexpr uint64_t kClassicTiffMargin = uint64_t{16} << 20;
// Bytes of tags and strip tables per page, at most.
constexpr uint64_t kPageOverheadBytes = 4096;
// Strips of about this size.
constexpr uint64_t kStripBytes = uint64_t{1} << 20;

// libtiff reports through a process-wide handler; each thread keeps the
// first message of its own output, and errno as it was then: the first
// says what went wrong (a write refused by the system), the later ones only
// what could not be finished after it.
thread_local std::string firstTiffError;
thread_local int firstTiffErrno = 0;

void keepTiffError(const char* module, const char* format, va_list arguments) {
    const int reason = errno;
    if (!firstTiffError.empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    firstTiffError = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    firstTiffErrno = reason;
}

// The system's reason when libtiff's first failure came with one, else
// libtiff's own words.
std::string tiffFailure(int fallbackErrno) {
    if (firstTiffErrno != 0 && !firstTiffError.empty()) return std::strerror(firstTiffErrno);
    if (!firstTiffError.empty()) return firstTiffError;
    return fallbackErrno != 0 ? std::strerror(fallbackErrno) : "write error";
}

void ignoreTiffWarning(const char*, const char*, va_list) {}

struct HandlersInstalled {
    HandlersInstalled() {
        TIFFSetErrorHandler(keepTiffError);
        TIFFSetWarningHandler(ignoreTiffWarning);
    }
};

uint16_t tiffCompressionTag(TiffCompression compression) {
    switch (compression) {
        case TiffCompression::none:
            return COMPRESSION_NONE;
        case TiffCompression::deflate:
            return COMPRESSION_ADOBE_DEFLATE;
        case TiffCompression::zstd:
            return COMPRESSION_ZSTD;
        case TiffCompression::lzw:
            return COMPRESSION_LZW;
    }
    return COMPRESSION_NONE;
}

// The largest the output can be: LZW may grow incompressible data by half,
// deflate and zstd by a little.  UINT64_MAX when the sum does not fit.
uint64_t worstOutputBytes(uint64_t pixelBytes, uint64_t pages, uint64_t descriptionBytes, TiffCompression compression) {
    const uint64_t growth = compression == TiffCompression::lzw    ? pixelBytes / 2
                            : compression == TiffCompression::none ? 0
                                                                   : pixelBytes / 64;
    uint64_t strips = 0, pageBytes = 0, stripBytes = 0, total = 0;
    if (!qvt::checkedAdd(pixelBytes / kStripBytes, pages, &strips) ||
        !qvt::checkedMultiply(pages, kPageOverheadBytes, &pageBytes) ||
        !qvt::checkedMultiply<uint64_t>(strips, 16, &stripBytes) || !qvt::checkedAdd(pixelBytes, growth, &total) ||
        !qvt::checkedAdd(total, pageBytes, &total) || !qvt::checkedAdd(total, stripBytes, &total) ||
        !qvt::checkedAdd(total, descriptionBytes, &total))
        return UINT64_MAX;
    return total;
}

bool littleEndianHost() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

bool tiffCanWrite(TiffCompression compression) { return TIFFIsCODECConfigured(tiffCompressionTag(compression)) != 0; }

std::string descriptionJson(const PageSet& pages) {
    OrderedJson description = listingJson(pages.source, *pages.read);
    OrderedJson planes = OrderedJson::array();
    for (uint32_t plane : pages.planeNumbers) planes.push_back(plane);
    description["Pages"] = std::move(planes);
    return description.dump(-1, ' ', true);
}

bool writeTiff(int fd, const PageSet& pages, TiffCompression compression, std::string* error) {
    static const HandlersInstalled handlers;
    const qvt::ImageRecord& record = pages.read->record;
    const uint32_t width = static_cast<uint32_t>(record.nx);
    const uint32_t height = static_cast<uint32_t>(record.ny);
    const uint64_t bytesPerSample = record.isFloat ? 4 : 2;
    const uint64_t pageCount = pages.planeNumbers.size();
    // The reader has made a buffer of all the pages, so these products fit;
    // they are checked all the same.
    uint64_t rowBytes = 0, pageBytes = 0, allBytes = 0;
    if (!qvt::checkedMultiply<uint64_t>(width, bytesPerSample, &rowBytes) ||
        !qvt::checkedMultiply<uint64_t>(rowBytes, height, &pageBytes) ||
        !qvt::checkedMultiply(pageBytes, pageCount, &allBytes)) {
        close(fd);
        *error = "the image's size does not fit in 64 bits";
        return false;
    }
    const std::string description = descriptionJson(pages);
    const bool big =
        worstOutputBytes(allBytes, pageCount, description.size(), compression) > kClassicTiffBytes - kClassicTiffMargin;

    firstTiffError.clear();
    firstTiffErrno = 0;
    errno = 0;
    TIFF* tiff = TIFFFdOpen(fd, pages.source.c_str(), big ? "w8l" : "wl");
    if (tiff == nullptr) {
        close(fd);
        *error = "cannot start the TIFF file: " + tiffFailure(errno);
        return false;
    }
    const std::optional<std::string> dateTime = tiffDateTime(record, pages.read->list);
    const std::optional<double> cmX = centimetresPerUnit(record.scaleX.unit);
    const std::optional<double> cmY = centimetresPerUnit(record.scaleY.unit);
    const auto resolution = [](const std::optional<double>& cm, float factor) -> double {
        if (!cm || !(factor > 0.0f) || !std::isfinite(factor)) return 0.0;
        const double perCentimetre = 1.0 / (static_cast<double>(factor) * *cm);
        return std::isfinite(perCentimetre) && perCentimetre > 0.0 ? perCentimetre : 0.0;
    };
    const double resolutionX = resolution(cmX, record.scaleX.factor);
    const double resolutionY = resolution(cmY, record.scaleY.factor);
    const std::string software = std::string("qvt ") + QVT_VERSION_TEXT;
    const uint32_t rowsPerStrip = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(height, kStripBytes / std::max<uint64_t>(rowBytes, 1))));

    const char* pixels = record.isFloat ? reinterpret_cast<const char*>(record.floatPixels)
                                        : reinterpret_cast<const char*>(record.wordPixels);
    bool ok = true;
    for (uint64_t page = 0; page < pageCount && ok; ++page) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, pageCount > 1 ? FILETYPE_PAGE : 0);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(bytesPerSample * 8));
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, record.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, tiffCompressionTag(compression));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        TIFFSetField(tiff, TIFFTAG_SOFTWARE, software.c_str());
        if (pageCount > 1)
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<uint64_t>(page, 65535)),
                         static_cast<uint16_t>(std::min<uint64_t>(pageCount, 65535)));
        if (page == 0) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        if (dateTime) TIFFSetField(tiff, TIFFTAG_DATETIME, dateTime->c_str());
        if (resolutionX > 0.0 || resolutionY > 0.0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            if (resolutionX > 0.0) TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(resolutionX));
            if (resolutionY > 0.0) TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(resolutionY));
        }
        const char* pagePixels = pixels + page * pageBytes;
        for (uint32_t row = 0, strip = 0; row < height && ok; row += rowsPerStrip, ++strip) {
            const uint64_t rows = std::min<uint64_t>(rowsPerStrip, height - row);
            // libtiff may work in the buffer it is given (byte order,
            // compression state): the strip is the reader's buffer, which
            // nothing reads after this page.
            char* data = const_cast<char*>(pagePixels + uint64_t{row} * rowBytes);
            const tmsize_t size = static_cast<tmsize_t>(rows * rowBytes);
            // Uncompressed, the buffer's little-endian samples are the strip
            // itself (the file is little-endian too): written as they are,
            // without libtiff's copy.
            const tmsize_t written = compression == TiffCompression::none && littleEndianHost()
                                         ? TIFFWriteRawStrip(tiff, strip, data, size)
                                         : TIFFWriteEncodedStrip(tiff, strip, data, size);
            if (written < 0) ok = false;
        }
        if (ok && !TIFFWriteDirectory(tiff)) ok = false;
    }
    TIFFFlush(tiff);
    const int savedErrno = errno;
    TIFFClose(tiff);  // closes fd
    if (!ok || !firstTiffError.empty()) {
        *error = tiffFailure(savedErrno);
        return false;
    }
    return true;
}

}  // namespace qvt::cli
