// The files the robustness tests take apart: one valid file of each encoding,
// with attribute blocks of many tags after the pixel data, and where each of
// its parts starts and ends.
#ifndef QVT_TESTS_READER_ROBUSTNESS_FILES_H
#define QVT_TESTS_READER_ROBUSTNESS_FILES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <qvt/reader.h>
#include "qvt_encoders.h"
#include "qvt_writer.h"

struct RobustnessFile {
    std::string name;
    Bytes bytes;
    qvt::ReadResult cutCode;        // the code of a file cut inside its pixel data
    size_t pixelCount = 0;          // nx * lineCount
    size_t pixelStart = 256;        // first byte after the header
    size_t pixelEnd = 0;            // first byte of the attribute blocks
    std::vector<size_t> blockEnds;  // the offset after each block
    std::vector<bool> blockMakesPair;
    size_t pixelBytes = 0;  // the pixel buffer's bytes

    // The code of the file cut at `cut`, inside its pixel data.  A zlib
    // stream cut so short that it could not fill the image even at deflate's
    // greatest expansion is refused with 4 before anything is allocated.
    qvt::ReadResult cutCodeAt(size_t cut) const {
        const size_t streamStart = pixelStart + 4;  // after compressedLength
        if (cutCode == qvt::readNoMemory && cut > streamStart &&
            pixelBytes > qvt::kMaxDeflateExpansion * (cut - streamStart))
            return qvt::readInvalidData;
        return cutCode;
    }
};

// Test names and messages show the file by its name.
inline void PrintTo(const RobustnessFile& file, std::ostream* out) { *out << file.name; }

inline std::vector<uint16_t> robustnessWords(size_t count) {
    std::vector<uint16_t> pixels(count);
    // Small steps, large jumps and wrap-arounds, so the packed code uses every
    // construct.
    for (size_t i = 0; i < count; ++i)
        pixels[i] = static_cast<uint16_t>(i % 97 == 0 ? i * 7919 : i % 11 < 6 ? 65533 + i % 5 : i * 3 % 200);
    return pixels;
}

inline std::vector<float> robustnessFloats(size_t count) {
    std::vector<float> pixels(count);
    for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<float>(i) * 1.25f - 7.0f;
    return pixels;
}

// Header, pixel data, then one block of most tags, a block of length 0 and
// one of an unknown tag.
inline RobustnessFile robustnessFile(const std::string& name, const HeaderFields& fields, size_t pixelCount,
                                     const Bytes& pixelData, qvt::ReadResult cutCode) {
    RobustnessFile file;
    file.name = name;
    file.cutCode = cutCode;
    file.pixelCount = pixelCount;
    file.pixelBytes = pixelCount * (fields.imageType == -4 ? 2 : 4);
    file.bytes = makeHeader(fields);
    file.bytes.insert(file.bytes.end(), pixelData.begin(), pixelData.end());
    file.pixelEnd = file.bytes.size();
    auto block = [&file](uint32_t tag, const Bytes& payload, bool makesPair) {
        appendBlock(file.bytes, tag, payload);
        file.blockEnds.push_back(file.bytes.size());
        file.blockMakesPair.push_back(makesPair);
    };
    auto text = [](const std::string& value) { return Bytes(value.begin(), value.end()); };
    block(kTagScaleX, text(std::string("0.5 -1\0mm\0horizontal", 20)), true);
    block(kTagNameValue, text("gain=2=x"), true);
    block(kTagFloatArray, floatArrayPayload("floats", {1.5f, -2.0f, 3.4e38f}), true);
    block(kTagComment, {}, false);  // length 0: no payload, no pair
    block(kTagIntArray, intArrayPayload("ints", {-1, INT32_MIN}), true);
    block(99, text("unknown"), false);
    block(kTagWordArray, wordArrayPayload("w", {65535, 0}), true);
    block(kTagDate, text("01.02.03"), true);
    block(kTagTime, text("12:00:00"), true);
    return file;
}

// A raw word, a raw float, a packed and a compressed file.  The packed one
// spans more than one 2048-byte window of the decoder.
inline std::vector<RobustnessFile> robustnessFiles() {
    auto fields = [](int16_t packMode, int16_t imageType, int32_t nx, int32_t ny) {
        HeaderFields header;
        header.packMode = packMode;
        header.imageType = imageType;
        header.nx = nx;
        header.ny = ny;
        return header;
    };
    std::vector<RobustnessFile> files;
    files.push_back(
        robustnessFile("RawWord", fields(0, -4, 5, 4), 20, pixelBytesOf(robustnessWords(20)), qvt::readInvalidData));
    // Image type 2 doubles the lines: 3 pixels by 4 lines.
    files.push_back(
        robustnessFile("RawFloat", fields(0, 2, 3, 2), 12, pixelBytesOf(robustnessFloats(12)), qvt::readInvalidData));
    Bytes packed;
    appendPackedPixels(packed, robustnessWords(40 * 60), 3, 2);
    files.push_back(robustnessFile("Packed", fields(1, -4, 40, 60), 40 * 60, packed, qvt::readInvalidData));
    Bytes compressed;
    appendCompressedPixels(compressed, pixelBytesOf(robustnessWords(30 * 20)), 6);
    files.push_back(robustnessFile("Compressed", fields(2, -4, 30, 20), 30 * 20, compressed, qvt::readNoMemory));
    return files;
}

// Copies of `bytes` cut at offsets that grow by an eighth, then with one
// byte flipped at offsets that grow by a sixteenth: a sample of every part
// of a file, short enough to read each copy in several ways.
inline std::vector<Bytes> damagedSample(const Bytes& bytes) {
    std::vector<Bytes> damaged;
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 8)
        damaged.emplace_back(bytes.begin(), bytes.begin() + long(cut));
    for (size_t at = 0; at < bytes.size(); at += 1 + at / 16) {
        Bytes flipped = bytes;
        flipped[at] ^= 0x5A;
        damaged.push_back(flipped);
    }
    return damaged;
}

#endif  // QVT_TESTS_READER_ROBUSTNESS_FILES_H
