// Writes the sample QVT image files of the quick start into the folder named
// by its argument: one 16-bit image stored raw and packed, one float image
// stored zlib-compressed, and a stack of 16-bit planes (two depths by three
// frames) stored raw, each with attribute blocks.
//
//   make_samples FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace {

// Both generators and the header take the image size from these two constants, so pixel count and
// header agree: 96 * 64 = 6144 pixels, 12288 bytes as 16-bit words or 24576 as floats.
constexpr int kWidth = 96;
constexpr int kHeight = 64;

// The stack: kDepths planes a frame, kFrames frames.
constexpr int kDepths = 2;
constexpr int kFrames = 3;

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

// Three beads on a dark background, drifting right and down from frame to
// frame; in focus at the first depth, blurred at the second (the same
// light spread over a wider spot).  Plane k holds depth k mod kDepths of
// frame k div kDepths, as the format orders them.
std::vector<uint16_t> beads() {
    struct Bead {
        double x, y;
    };
    constexpr Bead kStarts[] = {{18, 14}, {40, 40}, {64, 20}};
    constexpr double kBackground = 1000.0;
    constexpr double kFocusedPeak = 40000.0;
    constexpr double kWidths[kDepths] = {1.8, 3.2};  // the spot's sigma in pixels, by depth
    std::vector<uint16_t> pixels;
    for (int frame = 0; frame < kFrames; ++frame)
        for (int depth = 0; depth < kDepths; ++depth) {
            const double sigma = kWidths[depth];
            const double peak = kFocusedPeak * (kWidths[0] / sigma) * (kWidths[0] / sigma);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    double value = kBackground;
                    for (const Bead& start : kStarts) {
                        const double dx = x - (start.x + 10.0 * frame);
                        const double dy = y - (start.y + 4.0 * frame);
                        value += peak * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
                    }
                    pixels.push_back(static_cast<uint16_t>(std::lround(std::min(value, 65535.0))));
                }
        }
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

HeaderFields sampleHeader(int16_t packMode, int16_t imageType, int32_t nz = 1, int32_t nf = 1) {
    HeaderFields fields;
    fields.packMode = packMode;
    fields.imageType = imageType;
    fields.nx = kWidth;
    fields.ny = kHeight;
    fields.nz = nz;
    fields.nf = nf;
    return fields;
}

void appendRingBlocks(Bytes& file, const std::string& comment) {
    appendBlock(file, kTagScaleX, scalePayload({"0.05", "-2.88", "mm", "horizontal"}));
    appendBlock(file, kTagScaleY, scalePayload({"0.05", "-1.6", "mm", "vertical"}));
    appendBlock(file, kTagScaleI, scalePayload({"0.001", "0", "V", "signal"}));
    appendTextBlock(file, kTagDate, "21.12.26");
    appendTextBlock(file, kTagTime, "09:30:00");
    appendTextBlock(file, kTagComment, comment);
    appendTextBlock(file, kTagNameValue, "exposure=10 ms");
    appendBlock(file, kTagIntArray, intArrayPayload("roi", {10, 12, 80, 50}));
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
        Bytes raw = makeHeader(sampleHeader(0, -4));
        appendWordPixels(raw, rings());
        appendRingBlocks(raw, "rings, 16-bit pixels stored raw");
        write(folder, "rings_raw.qvt", raw);

        Bytes packed = makeHeader(sampleHeader(1, -4));
        appendPackedPixels(packed, rings());
        appendRingBlocks(packed, "rings, 16-bit pixels in the packed code");
        write(folder, "rings_packed.qvt", packed);

        Bytes compressed = makeHeader(sampleHeader(2, 0));
        appendCompressedPixels(compressed, pixelBytesOf(waves()), 9);
        appendBlock(compressed, kTagScaleX, scalePayload({"1", "0", "pixel", "column"}));
        appendBlock(compressed, kTagScaleI, scalePayload({"1", "0", "a.u.", "amplitude"}));
        appendTextBlock(compressed, kTagDate, "21.12.26");
        appendTextBlock(compressed, kTagTime, "09:45:30");
        appendTextBlock(compressed, kTagComment, "waves, float pixels in a zlib stream");
        write(folder, "waves_compressed.qvt", compressed);

        // Lengths in um and a time in s, offsets on every axis but T, and a
        // ScaleI that makes the 16-bit pixels photons above the background.
        Bytes stack = makeHeader(sampleHeader(0, -4, kDepths, kFrames));
        appendWordPixels(stack, beads());
        appendBlock(stack, kTagScaleX, scalePayload({"0.1", "-4.8", "um", "horizontal"}));
        appendBlock(stack, kTagScaleY, scalePayload({"0.1", "-3.2", "um", "vertical"}));
        appendBlock(stack, kTagScaleZ, scalePayload({"0.5", "1", "um", "depth"}));
        appendBlock(stack, kTagScaleF, scalePayload({"2", "0", "s", "time"}));
        appendBlock(stack, kTagScaleI, scalePayload({"0.25", "-250", "photons", "fluorescence"}));
        appendTextBlock(stack, kTagDate, "21.12.26");
        appendTextBlock(stack, kTagTime, "10:15:00");
        appendTextBlock(stack, kTagComment, "beads, 2 depths by 3 frames, 16-bit pixels stored raw");
        appendTextBlock(stack, kTagNameValue, "exposure=50 ms");
        write(folder, "beads_stack.qvt", stack);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_samples: %s\n", failure.what());
        return 1;
    }
    return 0;
}
