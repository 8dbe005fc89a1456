// Small files of four planes in each encoding, with blocks after the pixel
// data, for the reads that keep less than the whole image.
#ifndef QVT_TESTS_READER_PLANES_FILES_H
#define QVT_TESTS_READER_PLANES_FILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qvt/reader.h>
#include "qvt_encoders.h"
#include "qvt_writer.h"

// 5 pixels by 3 lines per plane (6 with the plane factor of image type 2),
// 2 by 2 planes, in one encoding, with blocks after the pixel data.
struct PlanesFile {
    const char* name;
    Bytes bytes;
    qvt::PixelEncoding encoding;
};

inline std::vector<PlanesFile> planesFiles() {
    const auto header = [](int16_t packMode, int16_t imageType) {
        HeaderFields fields = imageHeader(packMode, imageType, 5, 3);
        fields.nz = 2;
        fields.nf = 2;
        return fields;
    };
    std::vector<uint16_t> words(5 * 3 * 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 977 + (i % 7) * 13);
    std::vector<float> floats(5 * 6 * 4);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i) * 0.5f - 3;
    const auto withBlocks = [](Bytes file) {
        appendTextBlock(file, kTagTime, "10:11:12");
        appendTextBlock(file, kTagNameValue, "gain=3");
        return file;
    };
    std::vector<PlanesFile> files;
    Bytes raw = makeHeader(header(0, -4));
    appendWordPixels(raw, words);
    files.push_back({"raw word", withBlocks(raw), qvt::encodingRaw});
    Bytes rawFloat = makeHeader(header(0, 2));
    appendFloatPixels(rawFloat, floats);
    files.push_back({"raw float, plane factor 2", withBlocks(rawFloat), qvt::encodingRaw});
    Bytes packed = makeHeader(header(1, -4));
    appendPackedPixels(packed, words, 2, 3);
    files.push_back({"packed", withBlocks(packed), qvt::encodingPacked});
    Bytes compressed = makeHeader(header(2, 2));
    appendCompressedPixels(compressed, pixelBytesOf(floats), 6);
    files.push_back({"compressed float, plane factor 2", withBlocks(compressed), qvt::encodingCompressed});
    return files;
}

#endif  // QVT_TESTS_READER_PLANES_FILES_H
