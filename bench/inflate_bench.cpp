// The exact zlib read against libdeflate alone, on the zlib16 and zlibf32
// images of n by n pixels (levels 1 and 6) that the project's writer makes.
// Each round measures, one after the other on the same stream bytes held in
// memory:
//   libdeflate      libdeflate_zlib_decompress into a new buffer (malloc'ed,
//                   so its pages are faulted in as the reader's are)
//   libdeflate-warm the same into one reused buffer
//   exact           the reader's own exact inflater alone, into a new buffer
//   exact-warm      the same into a buffer whose pages are in memory
//   read            readImageMemory of the whole file
// Times are wall-clock medians over the rounds; the read's CPU time comes
// from the process's CPU clock.
// Usage: qvt_inflate_bench [rounds] [n]     (default 15 rounds, n = 4096)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "bench_images.h"
#include "codec/inflate_exact.h"
#include "qvt/reader.h"

using namespace qvt;

namespace {

double clockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}
double wall() { return clockSeconds(CLOCK_MONOTONIC); }
double processCpu() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The zlib stream after the 256-byte header and the 4-byte length field: the
// benchmark files carry no attribute blocks.
constexpr size_t kStreamOffset = 260;

enum Measure { libdeflateFresh, libdeflateWarm, exactFresh, exactWarm, readWall, readCpu, measureCount };

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int n = argc > 2 ? std::atoi(argv[2]) : 4096;
    if (rounds < 1 || n < 1) return 2;
    const BenchEncoding encodings[] = {BenchEncoding::zlib1Word, BenchEncoding::zlib6Word, BenchEncoding::zlib1Float,
                                       BenchEncoding::zlib6Float};
    std::printf("%d rounds, %d x %d, medians in ms; ratios against libdeflate into a new buffer\n", rounds, n, n);
    std::printf("%-10s %10s %10s %8s %8s %8s %8s   %s\n", "image", "libdeflate", "ld-warm", "exact", "ex-warm", "read",
                "read-cpu", "exact/ld warm/warm read/ld");
    libdeflate_decompressor* const direct = libdeflate_alloc_decompressor();
    if (direct == nullptr) return 1;
    for (const BenchEncoding encoding : encodings) {
        const Bytes file = makeImageFile(encoding, n);
        const uint8_t* const stream = file.data() + kStreamOffset;
        const size_t streamBytes = file.size() - kStreamOffset;
        const size_t outBytes = static_cast<size_t>(n) * static_cast<size_t>(n) * (encodingIsFloat(encoding) ? 4 : 2);
        std::vector<uint8_t> warm(outBytes);
        std::vector<double> times[measureCount];
        for (int round = 0; round < rounds; ++round) {
            double start = wall();
            uint8_t* fresh = static_cast<uint8_t*>(std::malloc(outBytes));
            size_t inflated = 0;
            if (fresh == nullptr ||
                libdeflate_zlib_decompress(direct, stream, streamBytes, fresh, outBytes, &inflated) !=
                    LIBDEFLATE_SUCCESS ||
                inflated != outBytes)
                return 1;
            std::free(fresh);
            times[libdeflateFresh].push_back(wall() - start);

            start = wall();
            if (libdeflate_zlib_decompress(direct, stream, streamBytes, warm.data(), outBytes, &inflated) !=
                LIBDEFLATE_SUCCESS)
                return 1;
            times[libdeflateWarm].push_back(wall() - start);

            start = wall();
            fresh = static_cast<uint8_t*>(std::malloc(outBytes));
            if (fresh == nullptr || !inflateExactly(stream, streamBytes, fresh, outBytes) ||
                std::memcmp(fresh, warm.data(), outBytes) != 0)
                return 1;
            std::free(fresh);
            times[exactFresh].push_back(wall() - start);

            std::vector<uint8_t> again(outBytes);
            start = wall();
            if (!inflateExactly(stream, streamBytes, again.data(), outBytes)) return 1;
            times[exactWarm].push_back(wall() - start);

            ImageRecord record{};
            AttributeList list{};
            const double cpuStart = processCpu();
            start = wall();
            if (readImageMemory(file.data(), file.size(), ReadOptions{}, &record, &list, nullptr) != readOk) return 1;
            times[readWall].push_back(wall() - start);
            times[readCpu].push_back(processCpu() - cpuStart);
            releaseImagePixels(&record);
            freeAttributeList(&list);
        }
        double medians[measureCount];
        for (int m = 0; m < measureCount; ++m) medians[m] = 1e3 * median(times[m]);
        std::printf("%-10s %10.2f %10.2f %8.2f %8.2f %8.2f %8.2f   %8.3f %9.3f %7.3f\n", encodingName(encoding),
                    medians[libdeflateFresh], medians[libdeflateWarm], medians[exactFresh], medians[exactWarm],
                    medians[readWall], medians[readCpu], medians[exactFresh] / medians[libdeflateFresh],
                    medians[exactWarm] / medians[libdeflateWarm], medians[readWall] / medians[libdeflateFresh]);
    }
    libdeflate_free_decompressor(direct);
    return 0;
}
