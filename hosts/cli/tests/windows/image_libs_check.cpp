// Writes through the libtiff and libpng of a cross build for Windows (those
// of tools/mingw-image-libs), for image_libs_test.py to read back on the
// build machine:
//
//   image_libs_check FOLDER
//
// FOLDER/deflate.tif  two uint16 pages of 37 x 5, deflate with the
//                     horizontal predictor, three rows a strip
// FOLDER/lzw.tif      one float32 page of 37 x 5, LZW
// FOLDER/gray16.png   one 16-bit greyscale image of 37 x 5
//
// with the pixels the test computes too, and prints the codecs libtiff was
// built with, "codec NAME SCHEME" a line.  Status 1 when anything fails.
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 37;
constexpr uint32_t kHeight = 5;

uint16_t wordAt(uint32_t x, uint32_t y, uint32_t page) {
    return static_cast<uint16_t>((x * 131u + y * 17u + page * 4099u) & 0xFFFFu);
}

float floatAt(uint32_t x, uint32_t y) { return static_cast<float>(x) * 0.5f - static_cast<float>(y) * 1.25f; }

bool writePage(TIFF* tiff, uint16_t bits, uint16_t format, uint16_t compression, const void* rows, size_t rowBytes) {
    bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight) &&
               TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
               TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format) &&
               TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
               TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 3) && TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (set && compression == COMPRESSION_ADOBE_DEFLATE)
        set = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (!set) return false;
    for (uint32_t y = 0; y < kHeight; ++y) {
        // A copy: the predictor works on the row in place.
        std::vector<unsigned char> row(static_cast<const unsigned char*>(rows) + y * rowBytes,
                                       static_cast<const unsigned char*>(rows) + (y + 1) * rowBytes);
        if (TIFFWriteScanline(tiff, row.data(), y, 0) != 1) return false;
    }
    return TIFFWriteDirectory(tiff) == 1;
}

bool writeDeflateTiff(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    bool written = true;
    for (uint32_t page = 0; page < 2 && written; ++page) {
        std::vector<uint16_t> pixels;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) pixels.push_back(wordAt(x, y, page));
        written = writePage(tiff, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, pixels.data(), kWidth * 2);
    }
    TIFFClose(tiff);
    return written;
}

bool writeLzwTiff(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    std::vector<float> pixels;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) pixels.push_back(floatAt(x, y));
    const bool written = writePage(tiff, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW, pixels.data(), kWidth * 4);
    TIFFClose(tiff);
    return written;
}

bool writePng(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Made before the setjmp, which a failure of libpng returns to.
    std::vector<png_byte> row(kWidth * 2);
    volatile bool written = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, kWidth, kHeight, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {  // PNG's samples are big-endian
                row[2 * x] = static_cast<png_byte>(wordAt(x, y, 0) >> 8);
                row[2 * x + 1] = static_cast<png_byte>(wordAt(x, y, 0) & 0xFF);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: image_libs_check FOLDER\n");
        return 2;
    }
    TIFFCodec* codecs = TIFFGetConfiguredCODECs();
    if (codecs == nullptr) return 1;
    for (const TIFFCodec* codec = codecs; codec->name != nullptr; ++codec)
        std::printf("codec %s %u\n", codec->name, static_cast<unsigned>(codec->scheme));
    _TIFFfree(codecs);
    const std::string folder = argv[1];
    const char* failed = !writeDeflateTiff(folder + "/deflate.tif") ? "deflate.tif"
                         : !writeLzwTiff(folder + "/lzw.tif")       ? "lzw.tif"
                         : !writePng(folder + "/gray16.png")        ? "gray16.png"
                                                                    : nullptr;
    if (failed != nullptr) {
        std::fprintf(stderr, "image_libs_check: cannot write %s\n", failed);
        return 1;
    }
    return 0;
}
