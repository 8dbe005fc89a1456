// Writes the sample QVT image files of the quick start into the folder named
// by its argument: one 16-bit image stored raw and packed, one float image
// stored zlib-compressed, each with attribute blocks.
//
//   make_samples FOLDER
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace {

// The attribute tags the samples use.
constexpr uint32_t kScaleX = 1, kScaleY = 2, kScaleI = 4, kComment = 5, kNameValue = 6, kIntArray = 9, kTime = 11,
                   kDate = 12;

// Both generators and the header take the image size from these two constants, so pixel count and
// header agree: 96 * 64 = 6144 pixels, 12288 bytes as 16-bit words or 24576 as floats.
constexpr int kWidth = 96;
constexpr int kHeight = 64;

// Concentric rings around a point right of the middle, 0 to 60000.
std::vector<uint16_t> rings() {
    std::vector<uint16_t> pixels;
    // y is the outer loop, so pixels come out line after line with x running fastest, the order in
    // which the reader numbers them (k * nx + x).
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The centre is at (57.6, 32). At x = 58, y = 32, r is 0.4 and the pixel about 59536.
            // Cosine and decay stay within -1 to 1, so the result fits uint16_t.
            const double r = std::hypot(x - 0.6 * kWidth, y - 0.5 * kHeight);
            pixels.push_back(static_cast<uint16_t>(30000.0 + 30000.0 * std::cos(r / 3.0) * std::exp(-r / 60.0)));
        }
    return pixels;
}

// Two crossing waves, -1 to 1.
std::vector<float> waves() {
    std::vector<float> pixels;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            pixels.push_back(static_cast<float>(0.5 * std::sin(x / 5.0) + 0.5 * std::cos((x + 2.0 * y) / 9.0)));
    return pixels;
}

// Scale texts hold NUL-separated words, as the measuring program writes them.
Bytes scalePayload(const std::vector<std::string>& words) {
    Bytes payload;
    for (const std::string& word : words) {
        putText(payload, word);
        // The last word gets its NUL too, so the payload ends with one.
        payload.push_back(0);
    }
    return payload;
}

// Pack mode 0 is raw, 1 the packed code, 2 a zlib stream. The samples pair image type -4 with
// 16-bit pixels and 0 with floats, so the type must match the pixels appended afterwards. Fields
// not set here keep the defaults of HeaderFields.
HeaderFields sampleHeader(int16_t packMode, int16_t imageType) {
    HeaderFields fields;
    fields.packMode = packMode;
    fields.imageType = imageType;
    fields.nx = kWidth;
    fields.ny = kHeight;
    return fields;
}

void appendRingBlocks(Bytes& file, const std::string& comment) {
    appendBlock(file, kScaleX, scalePayload({"0.05", "-2.88", "mm", "horizontal"}));
    appendBlock(file, kScaleY, scalePayload({"0.05", "-1.6", "mm", "vertical"}));
    appendBlock(file, kScaleI, scalePayload({"0.001", "0", "V", "signal"}));
    appendTextBlock(file, kDate, "21.12.26");
    appendTextBlock(file, kTime, "09:30:00");
    appendTextBlock(file, kComment, comment);
    appendTextBlock(file, kNameValue, "exposure=10 ms");
    appendBlock(file, kIntArray, intArrayPayload("roi", {10, 12, 80, 50}));
}

// The size is printed only once writeFileBytes has returned; an exception from it skips the line
// and ends up in main.
void write(const std::string& folder, const std::string& name, const Bytes& content) {
    writeFileBytes(folder + "/" + name, content);
    std::printf("%s/%s: %zu bytes\n", folder.c_str(), name.c_str(), content.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    try {
        // Each sample is built in memory in file order (header, pixels, blocks) and written once
        // complete. A failure later on leaves the samples already written in place.
        Bytes raw = makeHeader(sampleHeader(0, -4));
        appendWordPixels(raw, rings());
        appendRingBlocks(raw, "rings, 16-bit pixels stored raw");
        write(folder, "rings_raw.qvt", raw);

        Bytes packed = makeHeader(sampleHeader(1, -4));
        // rings() depends on nothing but the constants, so this call yields the same pixels as the
        // raw sample and the two files can be compared pixel by pixel.
        appendPackedPixels(packed, rings());
        appendRingBlocks(packed, "rings, 16-bit pixels in the packed code");
        write(folder, "rings_packed.qvt", packed);

        Bytes compressed = makeHeader(sampleHeader(2, 0));
        appendCompressedPixels(compressed, pixelBytesOf(waves()), 9);
        // There is no kScaleY block here, so this file gives the reader no scale for the Y axis.
        appendBlock(compressed, kScaleX, scalePayload({"1", "0", "pixel", "column"}));
        appendBlock(compressed, kScaleI, scalePayload({"1", "0", "a.u.", "amplitude"}));
        appendTextBlock(compressed, kDate, "21.12.26");
        appendTextBlock(compressed, kTime, "09:45:30");
        appendTextBlock(compressed, kComment, "waves, float pixels in a zlib stream");
        write(folder, "waves_compressed.qvt", compressed);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_samples: %s\n", failure.what());
        return 1;
    }
    return 0;
}
