// The images and files the benchmarks read.  Every file is made by the
// project's own writer and encoders (tests/support), from pixels drawn with a
// fixed seed, so that every run and every machine reads the same bytes.
#ifndef QVT_BENCH_BENCH_IMAGES_H
#define QVT_BENCH_BENCH_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvt_writer.h"  // Bytes

// How the pixels of a benchmark file are stored.
enum class BenchEncoding {
    rawWord,     // raw 16-bit
    rawFloat,    // raw float32
    packedWord,  // packed delta code, 16-bit
    zlib1Word,   // zlib level 1, 16-bit
    zlib6Word,   // zlib level 6, 16-bit
    zlib1Float,  // zlib level 1, float32
    zlib6Float,  // zlib level 6, float32
};

// Short name of an encoding, used in benchmark and file names: "raw16",
// "rawf32", "packed16", "zlib1_16", "zlib6_16", "zlib1_f32", "zlib6_f32".
const char* encodingName(BenchEncoding encoding);
bool encodingIsFloat(BenchEncoding encoding);
const std::vector<BenchEncoding>& allEncodings();

// A camera-like 16-bit image: a level of 1000 counts with uniform noise of
// +-`noise` counts, drawn from `seed`.
std::vector<uint16_t> cameraWords(int nx, int ny, int noise = 20, uint64_t seed = 20261221);

// The float32 image: the same counts times a gain of 1/3, so that the
// mantissas are full like those of processed data.
std::vector<float> cameraFloats(int nx, int ny, uint64_t seed = 20261221);

// A whole QVT image file of n by n pixels in `encoding`, without attribute
// blocks: the pixel data runs to the end of the file.
Bytes makeImageFile(BenchEncoding encoding, int n);

// A file with an empty raw image and `blockCount` attribute blocks of the
// kinds a real file carries: name=value texts, comments, scales, arrays, date
// and time.
Bytes makeAttributeFile(int blockCount);

#endif  // QVT_BENCH_BENCH_IMAGES_H
