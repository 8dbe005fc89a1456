// Writes the files tools/bench-qvt converts, with the project's writer:
//   make_bench_files FOLDER big      one 4096 x 4096 image of 16-bit pixels stored raw (32 MiB)
//   make_bench_files FOLDER many N   N images of 1024 x 1024 16-bit pixels, raw, packed and zlib in turn
//   make_bench_files FOLDER sized SIZE N   N images of SIZE x SIZE 16-bit pixels stored raw (tools/bench-qvt-jobs)
//   make_bench_files FOLDER encoded raw|packed|zlib SIZE N   N images of SIZE x SIZE 16-bit pixels in one
//                                          encoding (bench/qvt_info_bench.sh)
//   make_bench_files FOLDER stack NX NY NZ one zlib image of NZ planes of NX x NY 16-bit pixels, made and
//                                          written a plane at a time (bench/qvt_convert_stream)
#include <climits>
#include <cmath>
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

// A plane as a detector gives it: a smooth signal of a few hundred counts
// over a level of 1000, moving from plane to plane, with noise of -2 to 1
// counts, so that deflate finds about the redundancy of real data (the
// zlib stream of 64 planes of 4096 x 8200 stays under the format's 2 GiB).
void fillPlane(std::vector<uint16_t>* plane, const std::vector<float>& across, const std::vector<float>& down,
               int32_t nx, int32_t z, uint32_t* state) {
    const std::size_t shift = static_cast<std::size_t>(z) * 37;
    for (std::size_t y = 0; y < down.size(); ++y) {
        uint16_t* line = plane->data() + y * static_cast<std::size_t>(nx);
        for (int32_t x = 0; x < nx; ++x) {
            *state ^= *state << 13;
            *state ^= *state >> 17;
            *state ^= *state << 5;
            const float signal = across[(static_cast<std::size_t>(x) + shift) % across.size()] * down[y];
            line[x] = static_cast<uint16_t>(1000 + static_cast<int>(signal) + static_cast<int>(*state >> 30) - 2);
        }
    }
}

// The header, the length field, the stream a plane at a time, the blocks;
// then the length field is filled in.
void writeStack(const std::string& path, int32_t nx, int32_t ny, int32_t nz) {
    HeaderFields fields = imageHeader(2, -4, nx, ny);
    fields.nz = nz;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    const auto put = [&](const Bytes& bytes) {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            throw std::runtime_error("cannot write " + path);
    };
    const Bytes header = makeHeader(fields);
    put(header);
    put(Bytes(4, 0));  // the length, filled in at the end
    std::vector<float> across(static_cast<std::size_t>(nx) * 2), down(static_cast<std::size_t>(ny));
    for (std::size_t x = 0; x < across.size(); ++x) across[x] = 300.0f * std::sin(0.004f * static_cast<float>(x));
    for (std::size_t y = 0; y < down.size(); ++y) down[y] = 1.0f + 0.5f * std::cos(0.003f * static_cast<float>(y));
    std::vector<uint16_t> plane(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    PieceCompressor compressor(6);
    uint64_t streamBytes = 0;
    uint32_t state = 2463534242u;
    Bytes out;
    for (int32_t z = 0; z < nz; ++z) {
        fillPlane(&plane, across, down, nx, z, &state);
        out.clear();
        compressor.add(pixelBytesOf(plane), out);
        streamBytes += out.size();
        put(out);
    }
    out.clear();
    compressor.finish(out);
    streamBytes += out.size();
    put(out);
    if (streamBytes > static_cast<uint64_t>(INT32_MAX)) throw std::runtime_error("the stream passes 2 GiB");
    Bytes blocks;
    appendTextBlock(blocks, kTagDate, "21.12.26");
    appendTextBlock(blocks, kTagTime, "09:30:00");
    appendTextBlock(blocks, kTagNameValue, "exposure=10 ms");
    put(blocks);
    Bytes length;
    putLittle32(length, static_cast<uint32_t>(streamBytes));
    if (std::fseek(file, static_cast<long>(header.size()), SEEK_SET) != 0)
        throw std::runtime_error("cannot seek in " + path);
    put(length);
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: make_bench_files FOLDER big | many N | sized SIZE N | encoded ENCODING SIZE N | stack NX NY NZ\n");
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
        } else if (what == "encoded" && argc == 6) {
            // One encoding only, so that each one's figure is its own.
            const int mode = std::string(argv[3]) == "raw" ? 0 : std::string(argv[3]) == "packed" ? 1 : 2;
            const int size = std::atoi(argv[4]);
            const int count = std::atoi(argv[5]);
            if (size < 1 || size > 16384 || count < 1) throw std::runtime_error("encoded: SIZE 1 to 16384, N from 1");
            for (int k = 0; k < count; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "/file_%04d.qvt", k);
                writeFileBytes(folder + name, imageFile(static_cast<int16_t>(mode), size, static_cast<uint32_t>(k)));
            }
        } else if (what == "stack" && argc == 6) {
            const int nx = std::atoi(argv[3]);
            const int ny = std::atoi(argv[4]);
            const int nz = std::atoi(argv[5]);
            if (nx < 1 || nx > 65536 || ny < 1 || ny > 65536 || nz < 1 || nz > 4096)
                throw std::runtime_error("stack: NX and NY 1 to 65536, NZ 1 to 4096");
            char name[64];
            std::snprintf(name, sizeof name, "/stack_%dx%dx%d.qvt", nx, ny, nz);
            writeStack(folder + name, nx, ny, nz);
        } else {
            std::fprintf(stderr,
                         "usage: make_bench_files FOLDER big | many N | sized SIZE N | encoded ENCODING SIZE N | stack "
                         "NX NY NZ\n");
            return 2;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_bench_files: %s\n", failure.what());
        return 1;
    }
    return 0;
}
