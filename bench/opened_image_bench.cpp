// The opened image (qvt/image.h) against the goals that are the library's,
// on files the project's writer makes, in the page cache:
//
//   zlib planes   a stack of 64 zlib planes of n by n 16-bit camera pixels
//                 (default 512): each plane k read on an image that has
//                 read another plane before (k + 32 mod 64, so the points
//                 are there), against one plane's share of the whole read
//                 of the stack (readImageFile, the exact inflater or
//                 libdeflate).  Goal: at most 2 for every k; the worst k
//                 and the median are printed.
//   one plane     open, read plane k of a raw stack of 16 planes into new
//                 memory, close (the C++ side of qvt.open(path)[k]), against
//                 open, fstat, pread of the plane's bytes into new memory,
//                 close: the system calls of numpy.fromfile without its own
//                 work, at 128 by 128 and 2048 by 2048.  The goal is
//                 qvt.open(path)[k] at most 1.2 times numpy.fromfile, which
//                 at 128 by 128 takes about three times this floor itself:
//                 the ratio here is the C++ side's share of that budget.
//   info          open, the record, the facts and every pair, close, over
//                 1000 raw and 1000 zlib files of 256 by 256 (the library's
//                 side of qvt info), against open, the header, the blocks
//                 read and walked, close (bench/qvt_info_floor's work).
//                 Goal: at most 1.5.
//
// Times are medians of the rounds (wall clock).
// Usage: qvt_opened_image_bench [rounds] [n]   (default 11 rounds, n = 512)
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <qvt/image.h>

#include "bench_images.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"

using namespace qvt;

namespace {

double wall() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work>
double medianSeconds(int rounds, Work work) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const double start = wall();
        work();
        times.push_back(wall() - start);
    }
    return median(times);
}

void fail(const char* what) {
    std::fprintf(stderr, "qvt_opened_image_bench: %s\n", what);
    std::exit(1);
}

Bytes stackFile(int16_t packMode, int n, int planes) {
    HeaderFields fields = imageHeader(packMode, -4, n, n);
    fields.nz = planes;
    std::vector<uint16_t> words;
    for (int k = 0; k < planes; ++k) {
        const std::vector<uint16_t> plane = cameraWords(n, n, 20, 1000 + static_cast<uint64_t>(k));
        words.insert(words.end(), plane.begin(), plane.end());
    }
    Bytes file = makeHeader(fields);
    if (packMode == 0) appendWordPixels(file, words);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(words), 6);
    appendTextBlock(file, kTagComment, "a stack");
    appendTextBlock(file, kTagTime, "12:00:00");
    return file;
}

ReadFailure readOnePlane(OpenedImage* image, uint32_t plane, void* into, size_t bytes) {
    PlaneRequest request;
    request.planes = &plane;
    request.planeCount = 1;
    return readPlanesInto(image, &request, into, bytes, nullptr);
}

void zlibPlanes(int rounds, int n) {
    constexpr uint32_t kPlanes = 64;
    const Bytes bytes = stackFile(2, n, kPlanes);
    const TempFile file(bytes);
    const size_t planeBytes = size_t(n) * size_t(n) * 2;
    const double whole = medianSeconds(rounds, [&] {
        ImageRecord record{};
        AttributeList list{};
        if (readImageFile(file.path.c_str(), &record, &list) != readOk) fail("the whole read failed");
        releaseImagePixels(&record);
        freeAttributeList(&list);
    });
    const double share = whole / kPlanes;
    std::vector<double> ratios;
    std::vector<uint8_t> pixels(planeBytes);
    for (uint32_t k = 0; k < kPlanes; ++k) {
        OpenedImage* image = nullptr;
        if (openImageFile(file.path.c_str(), nullptr, &image) != failureNone) fail("the open failed");
        if (readOnePlane(image, (k + kPlanes / 2) % kPlanes, pixels.data(), planeBytes) != failureNone)
            fail("the earlier plane failed");
        const double plane = medianSeconds(rounds, [&] {
            if (readOnePlane(image, k, pixels.data(), planeBytes) != failureNone) fail("a plane failed");
        });
        closeImage(image);
        ratios.push_back(plane / share);
    }
    const double worst = *std::max_element(ratios.begin(), ratios.end());
    std::printf(
        "zlib planes, 64 of %d x %d: whole read %.2f ms, one plane's share %.3f ms; plane k after another:"
        " median %.2f, worst %.2f of the share (goal <= 2)\n",
        n, n, whole * 1e3, share * 1e3, median(ratios), worst);
}

void onePlane(int rounds, int n) {
    constexpr uint32_t kPlanes = 16;
    const Bytes bytes = stackFile(0, n, kPlanes);
    const TempFile file(bytes);
    const size_t planeBytes = size_t(n) * size_t(n) * 2;
    const uint32_t plane = 5;
    // Enough repeats that one round is well above the clock's resolution.
    const int repeats = n <= 256 ? 200 : 4;
    const double opened = medianSeconds(rounds, [&] {
        for (int r = 0; r < repeats; ++r) {
            OpenedImage* image = nullptr;
            if (openImageFile(file.path.c_str(), nullptr, &image) != failureNone) fail("the open failed");
            void* pixels = std::malloc(planeBytes);
            if (pixels == nullptr || readOnePlane(image, plane, pixels, planeBytes) != failureNone)
                fail("the plane failed");
            closeImage(image);
            std::free(pixels);
        }
    });
    const double floor = medianSeconds(rounds, [&] {
        for (int r = 0; r < repeats; ++r) {
            const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat status {};
            void* pixels = std::malloc(planeBytes);
            if (fd < 0 || fstat(fd, &status) != 0 || pixels == nullptr ||
                pread(fd, pixels, planeBytes, 256 + off_t(plane) * off_t(planeBytes)) != ssize_t(planeBytes))
                fail("the floor's read failed");
            close(fd);
            std::free(pixels);
        }
    });
    std::printf(
        "one plane of %d x %d (raw, 16 planes): open + read + close %.1f us, floor (open, fstat, pread, close)"
        " %.1f us; ratio %.2f (the goal, qvt.open(path)[k] <= 1.2 x numpy.fromfile, is Python's)\n",
        n, n, opened / repeats * 1e6, floor / repeats * 1e6, opened / floor);
}

// The floor of bench/qvt_info_floor, on one file: open, fstat, the header
// and the field after it, the blocks read and walked, close.
int infoFloor(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    unsigned char header[260];
    if (fd < 0 || fstat(fd, &status) != 0 || read(fd, header, sizeof header) != ssize_t(sizeof header))
        fail("the floor's header failed");
    const auto load32 = [](const unsigned char* b) {
        return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    };
    const int16_t packMode = int16_t(header[2] | header[3] << 8);
    const int64_t nx = load32(header + 8), ny = load32(header + 12), nz = load32(header + 16), nf = load32(header + 20);
    const int64_t blocksAt = 256 + (packMode == 2 ? 4 + int64_t{load32(header + 256)} : nx * ny * nz * nf * 2);
    std::vector<unsigned char> tail(static_cast<size_t>(status.st_size - blocksAt));
    int blocks = 0;
    if (pread(fd, tail.data(), tail.size(), blocksAt) == ssize_t(tail.size()))
        for (size_t at = 0; at + 8 <= tail.size(); ++blocks) at += 8 + size_t(std::max(0, load32(&tail[at + 4])));
    close(fd);
    return blocks;
}

int infoOpened(const std::string& path) {
    OpenedImage* image = nullptr;
    if (openImageFile(path.c_str(), nullptr, &image) != failureNone) fail("the open failed");
    ImageFacts facts;
    openedFacts(image, &facts);
    int pairs = static_cast<int>(openedRecord(image).nx > 0) + static_cast<int>(facts.planeCount);
    for (const AttributeNode* node = openedAttributes(image).head; node != nullptr; node = node->next) ++pairs;
    closeImage(image);
    return pairs;
}

void info(int rounds) {
    constexpr int kFiles = 1000;
    for (const BenchEncoding encoding : {BenchEncoding::rawWord, BenchEncoding::zlib6Word}) {
        const Bytes bytes = makeImageFile(encoding, 256);
        Bytes withBlocks = bytes;
        for (int k = 0; k < 4; ++k) appendTextBlock(withBlocks, kTagNameValue, "key" + std::to_string(k) + "=value");
        std::vector<TempFile*> files;
        for (int k = 0; k < kFiles; ++k) files.push_back(new TempFile(withBlocks));
        volatile int sink = 0;
        const double floor = medianSeconds(rounds, [&] {
            for (const TempFile* file : files) sink = sink + infoFloor(file->path);
        });
        const double opened = medianSeconds(rounds, [&] {
            for (const TempFile* file : files) sink = sink + infoOpened(file->path);
        });
        std::printf(
            "info, %d %s files of 256 x 256: open + facts + pairs + close %.1f us a file, floor %.1f us;"
            " ratio %.2f (goal <= 1.5)\n",
            kFiles, encoding == BenchEncoding::rawWord ? "raw" : "zlib", opened / kFiles * 1e6, floor / kFiles * 1e6,
            opened / floor);
        for (TempFile* file : files) delete file;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    const int n = argc > 2 ? std::atoi(argv[2]) : 512;
    if (rounds < 1 || n < 16) return 2;
    zlibPlanes(rounds, n);
    onePlane(rounds, 128);
    onePlane(rounds, 2048);
    info(rounds);
    return 0;
}
