// Writes the benchmark files for the Octave benchmark: for each size n given
// (default 512 1024 2048 4096), DIR/<name>_<n>.qvt for every encoding, n by
// n pixels, made by the project's writer from the fixed-seed images.  The
// names are those of the Octave scripts: raw16, rawf32, packed16, zlib16 and
// zlibf32 (the zlib streams at level 6), and zlib1_16 and zlib1_f32 (level
// 1, extra rows);
// and DIR/attributes.qvt, an empty image with kAttributeFileBlocks blocks of
// the kinds a real file carries (about 20 MiB), for the memory that
// attributes take inside the host.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_images.h"
#include "qvt_writer.h"

namespace {
constexpr int kAttributeFileBlocks = 400000;

// The file name of an encoding: the benchmark's zlib16 and zlibf32 are the
// level 6 streams; every other name is the C++ benchmark's.
std::string fileName(BenchEncoding encoding) {
    switch (encoding) {
        case BenchEncoding::zlib6Word:
            return "zlib16";
        case BenchEncoding::zlib6Float:
            return "zlibf32";
        default:
            return encodingName(encoding);
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [n ...]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {512, 1024, 2048, 4096};
    for (const int n : sizes) {
        if (n <= 0) {
            std::fprintf(stderr, "bad size %d\n", n);
            return 2;
        }
        for (const BenchEncoding encoding : allEncodings()) {
            const std::string path = folder + "/" + fileName(encoding) + "_" + std::to_string(n) + ".qvt";
            writeFileBytes(path, makeImageFile(encoding, n));
            std::printf("%s\n", path.c_str());
        }
    }
    const std::string attributes = folder + "/attributes.qvt";
    writeFileBytes(attributes, makeAttributeFile(kAttributeFileBlocks));
    std::printf("%s\n", attributes.c_str());
    return 0;
}
