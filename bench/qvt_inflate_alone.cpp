// qvt_inflate_alone FILE PIXELS BYTES_PER_PIXEL
//
// libdeflate alone on the zlib stream of one of qvt_bench_files' compressed
// files, for octave_bench: the stream is read from the file (its bytes after
// the header and the length field, since those files carry no attribute
// blocks), then inflated once into memory taken new from the allocator, as
// the reader's inflation gets it, and the seconds of that inflation alone
// (the new memory's page faults included, the program's start and the
// file's read not) are printed.  Exit status 1 when the stream does not
// inflate to exactly PIXELS * BYTES_PER_PIXEL bytes.
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The header and the 4-byte length of the stream before it.
constexpr long kStreamOffset = 256 + 4;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qvt_inflate_alone FILE PIXELS BYTES_PER_PIXEL\n");
        return 2;
    }
    const unsigned long long pixels = std::strtoull(argv[2], nullptr, 10);
    const unsigned long long perPixel = std::strtoull(argv[3], nullptr, 10);
    if (perPixel == 0 || pixels > (1ull << 40) / perPixel) return 2;
    const std::size_t outputBytes = static_cast<std::size_t>(pixels * perPixel);

    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return 2;
    const long end = std::ftell(file);
    if (end <= kStreamOffset || std::fseek(file, kStreamOffset, SEEK_SET) != 0) return 2;
    std::vector<unsigned char> stream(static_cast<std::size_t>(end - kStreamOffset));
    const bool read = std::fread(stream.data(), 1, stream.size(), file) == stream.size();
    std::fclose(file);
    if (!read) return 2;

    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) return 2;
    const auto start = std::chrono::steady_clock::now();
    void* output = std::malloc(outputBytes > 0 ? outputBytes : 1);
    std::size_t inflated = 0;
    const bool ok = output != nullptr &&
                    libdeflate_zlib_decompress(inflater, stream.data(), stream.size(), output, outputBytes,
                                               &inflated) == LIBDEFLATE_SUCCESS &&
                    inflated == outputBytes;
    const auto stop = std::chrono::steady_clock::now();
    std::free(output);
    libdeflate_free_decompressor(inflater);
    if (!ok) return 1;
    std::printf("%.9f\n", std::chrono::duration<double>(stop - start).count());
    return 0;
}
