// Several threads reading one opened image at once: each read gives the
// planes a read alone gives, whatever the others do meanwhile (the first
// zlib reads record inflate points while others read through them).  Run it
// under ThreadSanitizer (-DQVT_TSAN=ON) for the races it cannot see.
#include <gtest/gtest.h>

#include <qvt/image.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// Builds one 16-plane stack of known words, writes it in three pack modes and opens each file from
// a path, a stream and memory. Four threads then share each opened image and compare what they
// read with those words. Failures meet in one atomic count, read after the threads are joined. The
// words, the file bytes and the stream must outlive the image's readers.
constexpr int32_t kSide = 64;
constexpr uint32_t kPlanes = 16;
constexpr size_t kPlanePixels = size_t{kSide} * kSide;

// Plane p holds values from 1000p to 1000p + 193 (63 * 3 + 4), so no two planes share a value and
// a plane delivered in another's place fails the comparison. The largest, 15193, fits the word,
// and the fixed seed repeats the same stack on each run.
std::vector<uint16_t> stackPixels() {
    std::vector<uint16_t> words(kPlanePixels * kPlanes);
    std::mt19937 random(7);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>((i / kPlanePixels) * 1000 + (i % kSide) * 3 + random() % 5);
    return words;
}

Bytes stackFile(int16_t packMode, const std::vector<uint16_t>& words) {
    HeaderFields fields = imageHeader(packMode, -4, kSide, kSide);
    fields.nz = 4;
    // nz * nf must equal the planes written: 4 * 4 = 16, so kPlanes has to stay a multiple of 4.
    fields.nf = kPlanes / 4;
    Bytes file = makeHeader(fields);
    if (packMode == 0) appendWordPixels(file, words);
    if (packMode == 1) appendPackedPixels(file, words, 1, 1);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(words), 6);
    appendTextBlock(file, kTagComment, "a stack");
    return file;
}

// Reads random choices of planes on `threads` threads at once, each in all
// three ways, and counts the reads that did not give the expected planes.
int wrongReads(OpenedImage* image, const std::vector<uint16_t>& words, int threads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it while the thread runs; the references hold
        // because the threads are joined before this function returns.
        readers.emplace_back([&, t] {
            // An engine for each thread, as sharing one would itself be a race; the seed fixes
            // each thread's choices, though not how the threads interleave.
            std::mt19937 random(static_cast<unsigned>(100 + t));
            for (int round = 0; round < 12; ++round) {
                // One to four planes, in any order and perhaps repeated.
                std::vector<uint32_t> planes(1 + random() % 4);
                for (uint32_t& plane : planes) plane = static_cast<uint32_t>(random() % kPlanes);
                PlaneRequest request;
                request.planes = planes.data();
                request.planeCount = planes.size();
                std::vector<uint16_t> into(planes.size() * kPlanePixels);
                bool right = readPlanesInto(image, &request, into.data(), into.size() * 2, nullptr) == failureNone;
                // For planes {5, 2}, k = 1 compares into[4096] with words[8192].
                for (size_t k = 0; right && k < planes.size(); ++k)
                    right =
                        std::memcmp(&into[k * kPlanePixels], &words[planes[k] * kPlanePixels], kPlanePixels * 2) == 0;
                ImagePixels pixels;
                right = right && readPlanes(image, &request, &pixels, nullptr) == failureNone &&
                        std::memcmp(pixels.pixels, into.data(), into.size() * 2) == 0;
                releasePixels(&pixels);
                struct Check {
                    const std::vector<uint16_t>* words;
                    bool right;
                } check{&words, true};
                // The lambda captures nothing so that it converts to a plain function pointer; its
                // state comes through `context`. It returns true even after a mismatch, which
                // `check.right` keeps.
                const PlaneTaker taker{[](void* context, uint32_t plane, const void* got) {
                                           auto& c = *static_cast<Check*>(context);
                                           c.right = c.right && std::memcmp(got, &(*c.words)[plane * kPlanePixels],
                                                                            kPlanePixels * 2) == 0;
                                           return true;
                                       },
                                       &check};
                // `check.right` must stand after the call, which is what updates it.
                right = right && streamPlanes(image, &request, taker, nullptr) == failureNone && check.right;
                // A round adds at most one, however many of its three ways fail.
                if (!right) ++wrong;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    return wrong.load();
}

TEST(OpenedImageThreads, ReadsAtOnceGiveWhatEachGivesAlone) {
    const std::vector<uint16_t> words = stackPixels();
    for (const int16_t packMode : {0, 1, 2}) {
        const Bytes bytes = stackFile(packMode, words);
        const TempFile temp(bytes);
        FILE* stream = temporaryFileOf(bytes);
        // Each source gets a freshly opened image, so the threads' own reads are its first.
        for (const char* from : {"path", "stream", "memory"}) {
            SCOPED_TRACE("pack mode " + std::to_string(packMode) + " from " + from);
            OpenedImage* image = nullptr;
            const std::string kind = from;
            const ReadFailure opened = kind == "path" ? openImageFile(temp.path.c_str(), nullptr, &image)
                                       : kind == "stream"
                                           ? openImageStream(stream, nullptr, &image)
                                           : openImageMemory(bytes.data(), bytes.size(), nullptr, &image);
            ASSERT_EQ(opened, failureNone);
            // EXPECT rather than ASSERT, so that the image is still closed after a mismatch.
            EXPECT_EQ(wrongReads(image, words, 4), 0);
            closeImage(image);
        }
        // Closed only once the image reading from it is closed.
        std::fclose(stream);
    }
}

}  // namespace
