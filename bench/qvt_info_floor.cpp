// The floor of `qvt info` (bench/qvt_info_bench.sh): the least a program
// does to tell a raw or zlib file's header and attribute blocks.  It opens
// each file, reads the 256 header bytes, finds the end of the pixel data
// (the raw size, or the zlib length field), reads from there to the end and
// walks the blocks, then prints one short line per file.  No checks past
// what the walk needs: it is the floor, not a reader.
//
//   qvt_info_floor FILE...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeaderBytes = 256;

int32_t loadInt32(const unsigned char* bytes) {
    uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = (value << 8) | bytes[k];
    return static_cast<int32_t>(value);
}

int16_t loadInt16(const unsigned char* bytes) { return static_cast<int16_t>(bytes[0] | (bytes[1] << 8)); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> tail;
    int failures = 0;
    for (int k = 1; k < argc; ++k) {
        const int fd = open(argv[k], O_RDONLY | O_CLOEXEC);
        struct stat status {};
        unsigned char header[kHeaderBytes + 4];
        if (fd < 0 || fstat(fd, &status) != 0 ||
            read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
            ++failures;
            if (fd >= 0) close(fd);
            continue;
        }
        const int16_t packMode = loadInt16(header + 2);
        const bool isFloat = loadInt16(header + 4) != -4;
        const int64_t nx = loadInt32(header + 8), ny = loadInt32(header + 12), nz = loadInt32(header + 16),
                      nf = loadInt32(header + 20);
        const int64_t pixelBytes = packMode == 2 ? 4 + static_cast<int64_t>(loadInt32(header + kHeaderBytes))
                                                 : nx * ny * nz * nf * (isFloat ? 4 : 2);
        const int64_t blocksAt = static_cast<int64_t>(kHeaderBytes) + pixelBytes;
        const int64_t blockBytes = static_cast<int64_t>(status.st_size) - blocksAt;
        int blocks = 0;
        if (blockBytes > 0) {
            tail.resize(static_cast<std::size_t>(blockBytes));
            if (pread(fd, tail.data(), tail.size(), blocksAt) == static_cast<ssize_t>(tail.size())) {
                for (std::size_t at = 0; at + 8 <= tail.size(); ++blocks) {
                    const int32_t length = loadInt32(tail.data() + at + 4);
                    at += 8 + static_cast<std::size_t>(length > 0 ? length : 0);
                }
            }
        }
        close(fd);
        std::printf("%s: %lld x %lld x %lld x %lld, mode %d, %d blocks\n", argv[k], static_cast<long long>(nx),
                    static_cast<long long>(ny), static_cast<long long>(nz), static_cast<long long>(nf), packMode,
                    blocks);
    }
    return failures == 0 ? 0 : 1;
}
