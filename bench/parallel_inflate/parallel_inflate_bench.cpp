// One zlib stream of a 4096 x 4096 float32 (or 16-bit) camera image: the
// times of libdeflate alone, zlib alone, and the inflation in pieces on 2 to
// 15 threads, interleaved over rounds; medians in milliseconds.
//   parallel_inflate_bench [rounds] [f32|16] [level]
//   parallel_inflate_bench check
// The check cuts a small stream at 400 bits of its first half and flips every 97th byte,
// and fails unless every stream taken is zlib's, byte for byte.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_images.h"
#include "parallel_inflate.h"
#include "qvt_encoders.h"

namespace {

double millisecondsOf(const std::chrono::steady_clock::time_point& from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// zlib's own inflation of `stream` into `size` bytes: true on success.
bool zlibInflates(const Bytes& stream, std::vector<uint8_t>& out) {
    uLongf length = out.size();
    return uncompress(out.data(), &length, stream.data(), stream.size()) == Z_OK && length == out.size();
}

int check() {
    const Bytes pixels = pixelBytesOf(cameraWords(256, 256));
    const Bytes stream = compressStream(pixels, 1);
    std::vector<uint8_t> out(pixels.size()), expected(pixels.size());
    size_t taken = 0, wrong = 0;
    // 400 cuts over the first half, on odd bits (each cut between two block
    // starts finds the same start; past the last one, a search runs to the
    // end).
    const uint64_t step = (stream.size() * 4 / 400) | 1;
    for (uint64_t cut = 0; cut < stream.size() * 4; cut += step) {
        if (!qvt::inflateInPieces(stream.data(), stream.size(), out.data(), out.size(), &cut, 1, 2, {})) continue;
        ++taken;
        wrong += out != pixels;
    }
    std::printf("400 cuts in the first half of %zu bits: %zu taken, %zu wrong\n", stream.size() * 8, taken, wrong);
    size_t flippedTaken = 0;
    Bytes damaged = stream;
    for (size_t at = 0; at < damaged.size(); at += 97) {
        damaged[at] ^= 0x5A;
        const uint64_t cut = damaged.size() * 4;
        if (qvt::inflateInPieces(damaged.data(), damaged.size(), out.data(), out.size(), &cut, 1, 2, {})) {
            ++flippedTaken;
            wrong += !zlibInflates(damaged, expected) || out != expected;
        }
        damaged[at] = stream[at];
    }
    std::printf("every 97th byte flipped: %zu taken, %zu wrong in all\n", flippedTaken, wrong);
    return wrong == 0 && taken > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "check") return check();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    const bool isFloat = argc <= 2 || std::string(argv[2]) != "16";
    const int level = argc > 3 ? std::atoi(argv[3]) : 6;
    const int n = 4096;
    const Bytes pixels = isFloat ? pixelBytesOf(cameraFloats(n, n)) : pixelBytesOf(cameraWords(n, n));
    const Bytes stream = compressStream(pixels, level);
    std::printf("%s level %d: %zu bytes -> %zu bytes\n", isFloat ? "float32" : "16-bit", level, pixels.size(),
                stream.size());
    std::vector<uint8_t> out(pixels.size());
    const unsigned threadCounts[] = {2, 4, 8, 15};
    std::vector<double> fast, slow;
    std::vector<std::vector<double>> pieces(std::size(threadCounts));
    libdeflate_decompressor* const d = libdeflate_alloc_decompressor();
    for (int r = 0; r < rounds; ++r) {
        auto t = std::chrono::steady_clock::now();
        size_t got = 0;
        if (libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS)
            return 1;
        fast.push_back(millisecondsOf(t));
        if (r < 3) {
            t = std::chrono::steady_clock::now();
            uLongf length = out.size();
            if (uncompress(out.data(), &length, stream.data(), stream.size()) != Z_OK) return 1;
            slow.push_back(millisecondsOf(t));
        }
        for (size_t k = 0; k < std::size(threadCounts); ++k) {
            std::memset(out.data(), 0xA5, out.size());
            t = std::chrono::steady_clock::now();
            const bool taken =
                qvt::inflateInParallel(stream.data(), stream.size(), out.data(), out.size(), threadCounts[k], {});
            pieces[k].push_back(millisecondsOf(t));
            if (!taken || std::memcmp(out.data(), pixels.data(), out.size()) != 0) {
                std::printf("%u threads: %s\n", threadCounts[k], taken ? "WRONG BYTES" : "not taken");
                return 1;
            }
        }
    }
    libdeflate_free_decompressor(d);
    const double base = median(fast);
    std::printf("libdeflate alone   %8.1f ms\n", base);
    std::printf("zlib alone         %8.1f ms  %.2f x\n", median(slow), median(slow) / base);
    for (size_t k = 0; k < std::size(threadCounts); ++k)
        std::printf("pieces, %2u threads %8.1f ms  %.2f x\n", threadCounts[k], median(pieces[k]),
                    median(pieces[k]) / base);
    return 0;
}
