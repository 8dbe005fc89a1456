// The pages of an uncompressed TIFF copied from a raw QVT file (copyPage)
// against the same pages written from the reader's pixels (writePage): the
// two files must be the same bytes, for every raw file of the command's
// test files, every flavour and several choices of planes.
//
//   tiff_copy_test FOLDER_OF_QVT_FILES WORK_FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <qvt/image.h>

#include "output_formats.h"

namespace {

using qvt::cli::OutputError;
using qvt::cli::PageSet;
using qvt::cli::TiffCompression;
using qvt::cli::TiffFlavor;
using qvt::cli::TiffOutput;

// Files whose pixels would take more than this (the fixtures include images
// that declare gigabytes) are left to the command's own tests: a whole read
// of them here would hold it all.
constexpr uint64_t kMostPixelBytes = uint64_t{64} << 20;

// A file that cannot be opened gives an empty vector and no error, so callers have to treat empty
// as a failure themselves.
std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw file opened, its pixels read whole, and where each plane lies.
struct RawFile {
    qvt::OpenedImage* image = nullptr;
    qvt::ImageFacts facts{};
    qvt::ImagePixels pixels{};
    std::vector<uint64_t> planeOffsets;
    bool usable = false;  // a raw file of some pixels, small enough, read whole

    explicit RawFile(const std::string& path) {
        if (qvt::openImageFile(path.c_str(), nullptr, &image) != qvt::failureNone ||
            qvt::openedFacts(image, &facts) != qvt::failureNone || facts.encoding != qvt::encodingRaw ||
            facts.planeCount <= 0 || facts.planeBytes == 0 ||
            facts.planeBytes * static_cast<uint64_t>(facts.planeCount) > kMostPixelBytes)
            return;
        const qvt::PlaneRequest whole;
        if (qvt::readPlanes(image, &whole, &pixels, nullptr) != qvt::failureNone) return;
        for (int64_t plane = 0; plane < facts.planeCount; ++plane) {
            uint64_t offset = 0, bytes = 0;
            if (qvt::rawPlaneSpan(image, static_cast<uint32_t>(plane), &offset, &bytes) != qvt::failureNone ||
                bytes != facts.planeBytes)
                return;
            planeOffsets.push_back(offset);
        }
        usable = true;
    }
    ~RawFile() {
        qvt::releasePixels(&pixels);
        qvt::closeImage(image);
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    PageSet pages(const std::string& path, std::vector<uint32_t> planeNumbers) const {
        return PageSet{{qvt::openedRecord(image), qvt::openedAttributes(image), facts}, path, std::move(planeNumbers)};
    }
};

// One TIFF of `pages`, from memory (input -1) or copied; false with a message.
bool writeTiff(const std::string& out, const PageSet& pages, TiffFlavor flavor, const RawFile& raw, int input,
               std::string* error) {
    const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + out;
        return false;
    }
    TiffOutput tiff;
    OutputError failure;
    bool ok = tiff.open(fd, pages, TiffCompression::none, flavor, 1, &failure);
    for (std::size_t page = 0; ok && page < pages.planeNumbers.size(); ++page) {
        const uint64_t plane = pages.planeNumbers[page] - 1;
        ok = input >= 0
                 ? tiff.copyPage(page, input, raw.planeOffsets[plane], &failure)
                 : tiff.writePage(page, static_cast<const char*>(raw.pixels.pixels) + plane * raw.facts.planeBytes,
                                  &failure);
    }
    ok = ok && tiff.close(&failure);
    if (!ok) *error = failure.reason;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tiff_copy_test FOLDER WORK_FOLDER\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string work = argv[2];
    fs::create_directories(work);
    int failures = 0, compared = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".qvt") continue;
        const std::string path = entry.path().string();
        const RawFile raw(path);
        if (!raw.usable) continue;
        const uint32_t planes = static_cast<uint32_t>(raw.facts.planeCount);
        // Every plane; the last alone; the last, the first twice (out of
        // order, repeated).
        std::vector<std::vector<uint32_t>> choices(3);
        for (uint32_t p = 1; p <= planes; ++p) choices[0].push_back(p);
        choices[1] = {planes};
        choices[2] = {planes, 1, 1};
        const int input = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "FAIL %s: cannot open\n", path.c_str());
            ++failures;
            continue;
        }
        for (const TiffFlavor flavor : {TiffFlavor::ome, TiffFlavor::imagej, TiffFlavor::plain}) {
            for (std::size_t c = 0; c < choices.size(); ++c) {
                const PageSet pages = raw.pages(path, choices[c]);
                const std::string stem = work + "/" + entry.path().stem().string() + "_" +
                                         std::to_string(static_cast<int>(flavor)) + "_" + std::to_string(c);
                std::string error;
                if (!writeTiff(stem + "_memory.tif", pages, flavor, raw, -1, &error) ||
                    !writeTiff(stem + "_copied.tif", pages, flavor, raw, input, &error)) {
                    std::fprintf(stderr, "FAIL %s: %s\n", stem.c_str(), error.c_str());
                    ++failures;
                    continue;
                }
                const std::vector<char> memory = bytesOf(stem + "_memory.tif");
                if (memory.empty() || memory != bytesOf(stem + "_copied.tif")) {
                    std::fprintf(stderr, "FAIL %s: the copied TIFF differs from the one written from memory\n",
                                 stem.c_str());
                    ++failures;
                }
                ++compared;
            }
        }
        // A file cut short within its first plane: a failure, never zeros.
        {
            const std::string cut = work + "/cut.qvt";
            std::vector<char> bytes = bytesOf(path);
            bytes.resize(static_cast<std::size_t>(raw.planeOffsets[0] + raw.facts.planeBytes - 1));
            std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            const int short_input = ::open(cut.c_str(), O_RDONLY | O_CLOEXEC);
            const PageSet pages = raw.pages(path, {1});
            std::string error;
            if (short_input < 0 || writeTiff(work + "/cut.tif", pages, TiffFlavor::plain, raw, short_input, &error) ||
                error.find("ended") == std::string::npos) {
                std::fprintf(stderr, "FAIL %s: a plane past the end was copied (%s)\n", path.c_str(), error.c_str());
                ++failures;
            }
            if (short_input >= 0) ::close(short_input);
        }
        ::close(input);
    }
    if (compared == 0) {
        std::fprintf(stderr, "FAIL: no raw file compared\n");
        return 1;
    }
    std::printf("%d pairs compared, %d failures\n", compared, failures);
    return failures == 0 ? 0 : 1;
}
