/*
 * Builds the benchmark inputs in memory as whole files, the same bytes on each run. A seeded
 * generator draws pixel counts, the float image is derived from those counts, and makeImageFile
 * puts a header in front of them and appends the pixels in the chosen encoding. makeAttributeFile
 * instead follows a header with a repeating cycle of eight attribute blocks. The encoding helpers
 * tie the two image steps together: the header's mode and type must agree with the pixel bytes
 * appended after it.
 */
#include "bench_images.h"

#include <stdexcept>

#include "qvt_encoders.h"

namespace {

// splitmix64: small, fast and the same everywhere, unlike the standard
// library's distributions.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        // The odd increment walks the state through all 2^64 values before it repeats, so even a
        // seed of 0 works; the shifts and multiplications only scramble a copy.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-range, range].
    int symmetric(int range) {
        // Both ends and zero count, hence the + 1: a range of 20 gives a span of 41, remainders 0
        // to 40 and results -20 to 20. The range must not be negative.
        const uint64_t span = static_cast<uint64_t>(2 * range + 1);
        return static_cast<int>(next() % span) - range;
    }
};

constexpr int kLevel = 1000;

HeaderFields headerFor(BenchEncoding encoding, int n) {
    HeaderFields fields;
    switch (encoding) {
        case BenchEncoding::rawWord:
        case BenchEncoding::rawFloat:
            fields.packMode = 0;
            break;
        case BenchEncoding::packedWord:
            fields.packMode = 1;
            break;
        // The four zlib encodings share one mode; the compression level is not recorded in the
        // header.
        default:
            fields.packMode = 2;
            break;
    }
    fields.imageType = encodingIsFloat(encoding) ? 0 : -4;
    fields.nx = n;
    fields.ny = n;
    return fields;
}

}  // namespace

const char* encodingName(BenchEncoding encoding) {
    switch (encoding) {
        case BenchEncoding::rawWord:
            return "raw16";
        case BenchEncoding::rawFloat:
            return "rawf32";
        case BenchEncoding::packedWord:
            return "packed16";
        case BenchEncoding::zlib1Word:
            return "zlib1_16";
        case BenchEncoding::zlib6Word:
            return "zlib6_16";
        case BenchEncoding::zlib1Float:
            return "zlib1_f32";
        case BenchEncoding::zlib6Float:
            return "zlib6_f32";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new encoding has no name here.
    return "?";
}

bool encodingIsFloat(BenchEncoding encoding) {
    return encoding == BenchEncoding::rawFloat || encoding == BenchEncoding::zlib1Float ||
           encoding == BenchEncoding::zlib6Float;
}

const std::vector<BenchEncoding>& allEncodings() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<BenchEncoding> kAll = {
        BenchEncoding::rawWord,   BenchEncoding::rawFloat,   BenchEncoding::packedWord, BenchEncoding::zlib1Word,
        BenchEncoding::zlib6Word, BenchEncoding::zlib1Float, BenchEncoding::zlib6Float};
    return kAll;
}

std::vector<uint16_t> cameraWords(int nx, int ny, int noise, uint64_t seed) {
    SplitMix random{seed};
    std::vector<uint16_t> pixels(static_cast<size_t>(nx) * static_cast<size_t>(ny));
    // With the default noise of 20 the counts lie in 980 to 1020. Noise above 1000 could make a
    // sum negative, which the cast would wrap to a large count.
    for (uint16_t& pixel : pixels) pixel = static_cast<uint16_t>(kLevel + random.symmetric(noise));
    return pixels;
}

std::vector<float> cameraFloats(int nx, int ny, uint64_t seed) {
    // The noise matches the default of cameraWords, so with equal seeds both images hold the same
    // counts; a count of 1000 becomes about 333.33.
    const std::vector<uint16_t> counts = cameraWords(nx, ny, 20, seed);
    std::vector<float> pixels(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) pixels[i] = static_cast<float>(counts[i]) / 3.0f;
    return pixels;
}

Bytes makeImageFile(BenchEncoding encoding, int n) {
    Bytes file = makeHeader(headerFor(encoding, n));
    const bool isFloat = encodingIsFloat(encoding);
    switch (encoding) {
        case BenchEncoding::rawWord:
            appendWordPixels(file, cameraWords(n, n));
            break;
        case BenchEncoding::rawFloat:
            appendFloatPixels(file, cameraFloats(n, n));
            break;
        case BenchEncoding::packedWord:
            appendPackedPixels(file, cameraWords(n, n));
            break;
        case BenchEncoding::zlib1Word:
        case BenchEncoding::zlib6Word:
        case BenchEncoding::zlib1Float:
        case BenchEncoding::zlib6Float: {
            // The level depends on the encoding alone, not on the pixel type.
            const int level = encoding == BenchEncoding::zlib1Word || encoding == BenchEncoding::zlib1Float ? 1 : 6;
            const Bytes pixelBytes = isFloat ? pixelBytesOf(cameraFloats(n, n)) : pixelBytesOf(cameraWords(n, n));
            appendCompressedPixels(file, pixelBytes, level);
            break;
        }
    }
    return file;
}

Bytes makeAttributeFile(int blockCount) {
    HeaderFields fields;  // an empty raw 16-bit image
    Bytes file = makeHeader(fields);
    for (int i = 0; i < blockCount; ++i) {
        const std::string number = std::to_string(i);
        switch (i % 8) {
            case 0:
            case 1:
            case 2:
                appendTextBlock(file, 6, "Exposure" + number + "=" + std::to_string(i * 7 % 1000) + " ms");
                break;
            case 3:
                appendTextBlock(file, 5, "Comment " + number + ": flat field applied, dark frame subtracted");
                break;
            case 4:
                // The block type steps through 1 to 4, one per cycle of eight: i = 4 gives 1, 12
                // gives 2, 28 gives 4 and 36 gives 1 again.
                appendTextBlock(file, 1 + (i / 8) % 4, "0.5\n12.25\nmm\nPosition");
                break;
            case 5:
                appendBlock(file, 8, floatArrayPayload("Gains" + number, {1.0f, 0.5f, 0.25f, 2.0f}));
                break;
            case 6:
                appendBlock(file, 9, intArrayPayload("Roi" + number, {0, 0, 2047, 2047}));
                break;
            default:
                // Even cycles write the time, odd ones the date: i = 7 gives type 11, i = 15 type
                // 12. Both conditions must stay alike, or type and text part ways.
                appendTextBlock(file, (i / 8) % 2 == 0 ? 11 : 12, (i / 8) % 2 == 0 ? "12:34:56" : "21.12.26");
                break;
        }
    }
    return file;
}
