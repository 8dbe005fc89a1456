// Builds QVT image files field by field for the tests, the samples and the
// benchmarks.  Every test file comes from here.
#ifndef QVT_LIB_WRITER_QVT_WRITER_H
#define QVT_LIB_WRITER_QVT_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The tags of attribute blocks, as the format numbers them.
constexpr uint32_t kTagScaleX = 1;
constexpr uint32_t kTagScaleY = 2;
constexpr uint32_t kTagScaleZ = 3;
constexpr uint32_t kTagScaleI = 4;
constexpr uint32_t kTagComment = 5;
constexpr uint32_t kTagNameValue = 6;  // "name=value"
constexpr uint32_t kTagScaleF = 7;
constexpr uint32_t kTagFloatArray = 8;
constexpr uint32_t kTagIntArray = 9;
constexpr uint32_t kTagWordArray = 10;
constexpr uint32_t kTagTime = 11;
constexpr uint32_t kTagDate = 12;

// The header fields the reader looks at.  The defaults describe an empty raw
// image of 16-bit pixels.
struct HeaderFields {
    int16_t packMode = 0;    // 0 raw, 1 packed, 2 compressed
    int16_t imageType = -4;  // -4: uint16 pixels; anything else float32
    int16_t reserved = 0;    // the word at offset 6, which must be 0
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t nz = 1;
    int32_t nf = 1;
    int16_t grid = 0;
};

// The fields most files differ in; the others keep their defaults.
HeaderFields imageHeader(int16_t packMode, int16_t imageType, int32_t nx, int32_t ny);

void putLittle16(Bytes& out, uint16_t value);
void putLittle32(Bytes& out, uint32_t value);
void putFloat(Bytes& out, float value);
void putText(Bytes& out, const std::string& text);  // the characters, no NUL

// The 256-byte header.  Every byte the reader does not read holds junk, so
// that the tests show those bytes are ignored.
Bytes makeHeader(const HeaderFields& fields);

// Raw pixel data: the values little-endian, in buffer order.
void appendWordPixels(Bytes& out, const std::vector<uint16_t>& pixels);
void appendFloatPixels(Bytes& out, const std::vector<float>& pixels);

// An attribute block: tag, declared length, then `payload` as given, which may
// be shorter than the declared length (a file cut inside the payload) or
// absent for a length of 0 or less.
void appendBlock(Bytes& out, uint32_t tag, int32_t declaredLength, const Bytes& payload);
// A block whose declared length is the payload's size.
void appendBlock(Bytes& out, uint32_t tag, const Bytes& payload);
void appendTextBlock(Bytes& out, uint32_t tag, const std::string& text);

// Array payloads of tags 8, 9 and 10: the name, its NUL, filler up to the value
// offset (the name with its NUL rounded down to a multiple of 4, plus 4), then
// the values little-endian.
Bytes floatArrayPayload(const std::string& name, const std::vector<float>& values);
Bytes intArrayPayload(const std::string& name, const std::vector<int32_t>& values);
Bytes wordArrayPayload(const std::string& name, const std::vector<uint16_t>& values);

// A file in the system's temporary folder, removed when the object goes.
struct TempFile {
    explicit TempFile(const Bytes& content);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path;
};

void writeFileBytes(const std::string& path, const Bytes& content);

// An empty file open for reading and writing, deleted when it is closed, as
// std::tmpfile makes; null when none can be had.  On Windows std::tmpfile
// puts its files in the root of the drive, and under Wine processes running
// at once get the same one.
FILE* unnamedTemporaryFile();

#endif  // QVT_LIB_WRITER_QVT_WRITER_H
