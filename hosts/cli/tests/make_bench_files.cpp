// Writes the files tools/bench-qvt converts, with the project's writer:
//   make_bench_files FOLDER big      one 4096 x 4096 image of 16-bit pixels stored raw (32 MiB)
//   make_bench_files FOLDER many N   N images of 1024 x 1024 16-bit pixels, raw, packed and zlib in turn
//   make_bench_files FOLDER sized SIZE N   N images of SIZE x SIZE 16-bit pixels stored raw (tools/bench-qvt-jobs)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace {

// A level of 1000 with noise of +-20, as the reader's benchmarks use.
std::vector<uint16_t> noisyPixels(std::size_t count, uint32_t seed) {
    std::vector<uint16_t> pixels(count);
    uint32_t state = seed * 747796405u + 2891336453u;
    for (uint16_t& pixel : pixels) {
        state = state * 1664525u + 1013904223u;
        pixel = static_cast<uint16_t>(1000 + static_cast<int>((state >> 16) % 41) - 20);
    }
    return pixels;
}

Bytes imageFile(int16_t packMode, int32_t size, uint32_t seed) {
    const std::vector<uint16_t> pixels = noisyPixels(static_cast<std::size_t>(size) * size, seed);
    Bytes file = makeHeader(imageHeader(packMode, -4, size, size));
    if (packMode == 0) appendWordPixels(file, pixels);
    if (packMode == 1) appendPackedPixels(file, pixels);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(pixels), 1);
    appendTextBlock(file, kTagDate, "21.12.26");
    appendTextBlock(file, kTagTime, "09:30:00");
    appendTextBlock(file, kTagNameValue, "exposure=10 ms");
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_bench_files FOLDER big | many N | sized SIZE N\n");
        return 2;
    }
    try {
        const std::string folder = argv[1];
        const std::string what = argv[2];
        std::filesystem::create_directories(folder);
        if (what == "big") {
            writeFileBytes(folder + "/big_4096.qvt", imageFile(0, 4096, 1));
        } else if (what == "many" && argc == 4) {
            const int count = std::atoi(argv[3]);
            for (int k = 0; k < count; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "/file_%03d.qvt", k);
                writeFileBytes(folder + name, imageFile(static_cast<int16_t>(k % 3), 1024, static_cast<uint32_t>(k)));
            }
        } else if (what == "sized" && argc == 5) {
            const int size = std::atoi(argv[3]);
            const int count = std::atoi(argv[4]);
            if (size < 1 || size > 16384 || count < 1) throw std::runtime_error("sized: SIZE 1 to 16384, N from 1");
            for (int k = 0; k < count; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "/file_%04d.qvt", k);
                writeFileBytes(folder + name, imageFile(0, size, static_cast<uint32_t>(k)));
            }
        } else {
            std::fprintf(stderr, "usage: make_bench_files FOLDER big | many N | sized SIZE N\n");
            return 2;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_bench_files: %s\n", failure.what());
        return 1;
    }
    return 0;
}
