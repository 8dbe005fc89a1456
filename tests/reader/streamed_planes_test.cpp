// Streamed reads against whole reads of the same planes: each plane kept is
// handed once, in file order, with the pixels a whole read puts in its
// buffer, in every encoding, and for a zlib stream that ends before the
// image is full (whose missing lines a whole read leaves 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "counting_host.h"
#include "planes_files.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"

using namespace qvt;

namespace {

// Reads each file twice from memory with the same options, once whole and once through a sink, and
// compares the planes byte for byte. The sink callbacks share a Collected: the begin call sets the
// plane size that each plane call then needs for its copy. The two reads lay out a choice
// differently, the whole read in the order asked and the streamed one in file order without
// repeats, so the test translates between them before comparing. The files come from `fileCases`,
// which adds zlib streams that end early to the common set.
struct Handed {
    uint32_t plane;
    std::vector<uint8_t> bytes;
};

struct Collected {
    size_t planeBytes = 0;
    // Counted rather than flagged, so that a second begin call would show.
    int begins = 0;
    std::vector<Handed> planes;
};

bool collectBegin(void* context, const ImageRecord& record, const AttributeList&, const ReadReport&) {
    auto& collected = *static_cast<Collected*>(context);
    ++collected.begins;
    collected.planeBytes = size_t(record.nx) * size_t(record.ny) * (record.isFloat ? 4 : 2);
    return true;
}

// Copies the plane, because the comparison runs only after the streamed read has returned.
bool collectPlane(void* context, uint32_t plane, const void* pixels) {
    auto& collected = *static_cast<Collected*>(context);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    collected.planes.push_back({plane, std::vector<uint8_t>(bytes, bytes + collected.planeBytes)});
    return true;
}

// 5 by 3 words per plane, 4 planes, in a zlib stream of only the first
// `storedPixels` pixels: the stream ends there, and the rest of the image
// is 0 for a whole read.
Bytes earlyEndingZlib(size_t storedPixels) {
    HeaderFields fields = imageHeader(2, -4, 5, 3);
    fields.nz = 4;
    // The header promises 4 * 15 = 60 pixels, while only `storedPixels` of them are compressed.
    std::vector<uint16_t> words(storedPixels);
    // For the sizes used here no value is 0 (the first is 11, the largest 21 * 523 + 11 = 10994),
    // so a stored pixel cannot be mistaken for a missing one.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 523 + 11);
    Bytes file = makeHeader(fields);
    appendCompressedPixels(file, pixelBytesOf(words), 6);
    // Puts a block behind the short stream, so the end of the pixel data is not the end of the
    // file.
    appendTextBlock(file, kTagNameValue, "after=yes");
    return file;
}

struct FileCase {
    std::string name;
    Bytes bytes;
};

std::vector<FileCase> fileCases() {
    std::vector<FileCase> cases;
    for (PlanesFile& file : planesFiles()) cases.push_back({file.name, std::move(file.bytes)});
    // Plane names count from 1 here: 15 pixels fill plane index 0, and 7 more end two pixels into
    // the second line of index 1. The next case ends exactly on a plane border, and the last one
    // after 2 of the first line's 5 pixels.
    cases.push_back({"zlib ending inside plane 2", earlyEndingZlib(15 + 7)});
    cases.push_back({"zlib ending after plane 1", earlyEndingZlib(15)});
    cases.push_back({"zlib ending inside the first line", earlyEndingZlib(2)});
    return cases;
}

TEST(StreamedPlanes, HandsEachKeptPlaneOnceInFileOrderAsAWholeReadHoldsIt) {
    const std::vector<std::vector<uint32_t>> choices = {{}, {2, 0, 2}, {3}, {1, 1}, {3, 2, 1, 0}};
    for (const FileCase& file : fileCases()) {
        for (const std::vector<uint32_t>& planes : choices) {
            SCOPED_TRACE(file.name + ", " + std::to_string(planes.size()) + " planes asked");
            ReadOptions options = countingOptions();
            if (!planes.empty()) {
                options.planes = planes.data();
                options.planeCount = planes.size();
            }
            ImageRecord whole{};
            AttributeList wholeList{};
            const ReadResult wholeResult =
                readImageMemory(file.bytes.data(), file.bytes.size(), options, &whole, &wholeList, nullptr);
            ASSERT_EQ(wholeResult, readOk);

            Collected collected;
            const PlaneSink sink{collectBegin, collectPlane, &collected};
            ImageRecord record{};
            AttributeList list{};
            ReadReport report{};
            const ReadResult result =
                streamImageMemory(file.bytes.data(), file.bytes.size(), options, sink, &record, &list, &report);
            EXPECT_EQ(result, readOk);
            EXPECT_EQ(collected.begins, 1);
            EXPECT_EQ(report.bufferLines, record.ny);
            EXPECT_EQ(record.wordPixels, nullptr);
            EXPECT_EQ(record.floatPixels, nullptr);

            std::vector<uint32_t> expected = planes;
            if (expected.empty())
                for (uint32_t k = 0; k < uint32_t(whole.nz * whole.nf); ++k) expected.push_back(k);
            // Sorting and dropping repeats turns a choice into what the sink should see: {2, 0, 2}
            // becomes {0, 2}.
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            std::vector<uint32_t> handed;
            for (const Handed& plane : collected.planes) handed.push_back(plane.plane);
            EXPECT_EQ(handed, expected);

            const auto* buffer = whole.isFloat ? reinterpret_cast<const uint8_t*>(whole.floatPixels)
                                               : reinterpret_cast<const uint8_t*>(whole.wordPixels);
            for (const Handed& plane : collected.planes) {
                // Its place in the whole read: the first page that names it.
                size_t position = plane.plane;
                // With {2, 0, 2} plane 2 lies at position 0 and plane 0 at position 1; the repeat
                // at position 2 is not looked at. Without a choice the plane's number is its
                // position.
                if (!planes.empty())
                    position = size_t(std::find(planes.begin(), planes.end(), plane.plane) - planes.begin());
                // Must hold before the comparison below, which reads `planeBytes` bytes from the
                // copy.
                ASSERT_EQ(plane.bytes.size(), collected.planeBytes);
                // Compares bytes rather than values, so float pixels must match bit for bit, and
                // lines a short stream never filled must be 0 in the streamed plane if they are in
                // the whole read.
                EXPECT_EQ(
                    std::memcmp(plane.bytes.data(), buffer + position * collected.planeBytes, collected.planeBytes), 0)
                    << "plane " << plane.plane;
            }
            // Comes after the last comparison, since `buffer` points into the whole read's pixels.
            releaseImagePixels(&whole);
            freeAttributeList(&wholeList);
            releaseImagePixels(&record);
            freeAttributeList(&list);
        }
    }
}

}  // namespace
