// The 256-byte file header: where its fields lie and what the image type
// says about the pixels and the lines.
#ifndef QVT_READER_FORMAT_FILE_HEADER_H
#define QVT_READER_FORMAT_FILE_HEADER_H

#include <cstdint>

namespace qvt {

constexpr int kHeaderBytes = 256;  // pixel data starts right after the header

// Header offsets of the fields that are read; every other byte is ignored.
constexpr int kPackModeOffset = 2;
constexpr int kImageTypeOffset = 4;
constexpr int kReservedOffset = 6;  // must hold 0
constexpr int kNxOffset = 8;
constexpr int kNyOffset = 12;
constexpr int kNzOffset = 16;
constexpr int kNfOffset = 20;
constexpr int kGridOffset = 26;

constexpr int16_t kWordImageType = -4;  // 16-bit unsigned pixels; any other type is float32
constexpr int16_t kMaxImageType = 5;    // last type with a plane factor

// The fields as the file has them, unchecked: packMode is the value of a
// PixelEncoding only once the encodings (format/encodings.h) know it.
struct FileHeader {
    int16_t packMode;
    int16_t imageType;
    int16_t reserved;
    int32_t nx;
    int32_t ny;
    int32_t nz;
    int32_t nf;
    int16_t grid;
};

FileHeader parseFileHeader(const uint8_t (&bytes)[kHeaderBytes]);

// Line multiplier of an image type: 9, 2, 10, 3, 14 for the types 1 to 5, 1 for
// types of 0 and below, 0 for types above 5 (which have none).
int32_t planeFactor(int32_t imageType);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_FILE_HEADER_H
