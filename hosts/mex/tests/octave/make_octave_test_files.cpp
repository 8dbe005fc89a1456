// Writes the files that the Octave tests read into the folder named by its
// argument.  readqvk_tests.m expects exactly what is written here.
//
//   make_octave_test_files FOLDER
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <qvt/reader.h>

#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace {

constexpr uint32_t kScaleX = 1, kComment = 5, kNameValue = 6, kWordArray = 10, kTime = 11, kDate = 12;

// 3 pixels by 2 lines; the test expects [1 65535; 2 0; 3 40000].
const std::vector<uint16_t> kWords = {1, 2, 3, 65535, 0, 40000};

// The same 16-bit image and blocks in each encoding.  The comment is one
// line of 250 characters, longer than a line of 199.
Bytes wordFile(int16_t packMode) {
    HeaderFields fields = imageHeader(packMode, -4, 3, 2);
    fields.grid = 7;
    Bytes file = makeHeader(fields);
    if (packMode == 0) appendWordPixels(file, kWords);
    if (packMode == 1) appendPackedPixels(file, kWords, 2, 3);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(kWords), 6);
    appendTextBlock(file, kDate, "01.02.03");
    appendTextBlock(file, kTime, "12:00:00");
    appendBlock(file, kScaleX, Bytes{'0', '.', '5', ' ', '-', '2', 0, 'm', 'm', 0, 'a', 'c', 'r', 'o', 's', 's'});
    appendTextBlock(file, kComment, "a\r\nb" + std::string(246, 'c'));
    appendTextBlock(file, kNameValue, "exposure=10=ms");
    appendBlock(file, kWordArray, wordArrayPayload("roi", {65535, 7}));
    return file;
}

// Float pixels of image type 2, whose planes hold twice the lines:
// 2 pixels by 2 * 1 * 2 lines, no blocks.
Bytes floatFile() {
    HeaderFields fields = imageHeader(2, 2, 2, 1);
    fields.nz = 2;
    fields.grid = -3;
    Bytes file = makeHeader(fields);
    appendCompressedPixels(file, pixelBytesOf(std::vector<float>{-1.5f, 0.25f, 1e6f, 0, 3, 4, 5, -6}), 9);
    return file;
}

// A compressed 16-bit image whose pixel buffer and double matrix (10 bytes a
// pixel) would take more than this machine's memory, with enough stream
// bytes that a stream that long could fill it: refused with code 5 before
// anything of it is allocated.  The stream is never looked at.
Bytes moreThanMemoryFile() {
    const uint64_t memory = qvt::physicalMemoryBytes();
    const int32_t nx = 65536;
    const int32_t lines = static_cast<int32_t>(memory / 10 / nx + 1);
    const uint64_t streamBytes = uint64_t{2} * nx * lines / qvt::kMaxDeflateExpansion + 16;
    Bytes file = makeHeader(imageHeader(2, -4, nx, lines));
    putLittle32(file, static_cast<uint32_t>(streamBytes));
    file.resize(file.size() + streamBytes, 0x78);
    return file;
}

// A few hundred bytes that declare 2^30 pixels: a zlib stream can fill at
// most 1032 bytes per byte, the packed code two pixels per byte.
Bytes bombFile(int16_t packMode) {
    Bytes file = makeHeader(imageHeader(packMode, -4, 32768, 32768));
    if (packMode == 2) {
        appendCompressedPixels(file, Bytes(4096, 0), 9);
    } else {
        appendPackedPixels(file, std::vector<uint16_t>(256, 3));
    }
    file.resize(400, 0);
    return file;
}

// Small files of two 8192 by 8192 planes of 16-bit pixels (256 MiB, and as
// doubles 1 GiB more) whose zlib stream is refused: 4 MiB of junk after a
// zlib header, refused at once, or zeros that fill the image in 256 KiB and
// end with a wrong check value, refused only once they have.  Neither may
// make the session touch the memory of the image.
Bytes refusedStreamFile(bool junk) {
    HeaderFields fields = imageHeader(2, -4, 8192, 8192);
    fields.nz = 2;
    Bytes file = makeHeader(fields);
    Bytes stream;
    if (junk) {
        stream.resize(size_t{4} << 20);
        uint32_t state = 3;
        for (uint8_t& byte : stream) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 23);
        stream[0] = 0x78;
        stream[1] = 0x9C;
    } else {
        PieceCompressor compressor(9);
        const Bytes zeros(size_t{16} << 20, 0);
        for (int piece = 0; piece < 16; ++piece) compressor.add(zeros, stream);
        compressor.finish(stream);
        stream.back() ^= 1;
    }
    putLittle32(file, static_cast<uint32_t>(stream.size()));
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// 16-bit pixels of 4 by 3 lines per plane, 2 by 3 planes (plane k holds
// values from 1000 k on), in one encoding, with a block after them.
Bytes planesFile(int16_t packMode) {
    HeaderFields fields = imageHeader(packMode, -4, 4, 3);
    fields.nz = 2;
    fields.nf = 3;
    Bytes file = makeHeader(fields);
    std::vector<uint16_t> pixels;
    for (int plane = 0; plane < 6; ++plane)
        for (int i = 0; i < 12; ++i) pixels.push_back(static_cast<uint16_t>(1000 * plane + i * 7));
    if (packMode == 0) appendWordPixels(file, pixels);
    if (packMode == 1) appendPackedPixels(file, pixels);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(pixels), 6);
    appendTextBlock(file, kTime, "08:09:10");
    return file;
}

// Float pixels of image type 4, whose planes hold three times the lines: 3 by
// 3 lines per plane, 1 by 2 planes, raw.
Bytes floatPlanesFile() {
    HeaderFields fields = imageHeader(0, 4, 3, 1);
    fields.nf = 2;
    Bytes file = makeHeader(fields);
    std::vector<float> pixels;
    for (int i = 0; i < 18; ++i) pixels.push_back(static_cast<float>(i) - 8.5f);
    appendFloatPixels(file, pixels);
    return file;
}

// More one-pixel planes than imfinfo describes (2^21: 2048 by 1024), in a
// zlib stream of a few kilobytes: plane k (from 0) holds k / 4096.
Bytes manyPlanesFile() {
    HeaderFields fields = imageHeader(2, -4, 1, 1);
    fields.nz = 2048;
    fields.nf = 1024;
    Bytes file = makeHeader(fields);
    std::vector<uint16_t> pixels(size_t{1} << 21);
    for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint16_t>(k >> 12);
    appendCompressedPixels(file, pixelBytesOf(pixels), 9);
    return file;
}

// Two planes of 256 by 256 noisy 16-bit pixels, in one encoding, with a
// block after them: more bytes of pixel data than a reader's buffer holds,
// so that every read of them reads the file more than once, and a file
// event can come between two of its reads.
Bytes eventsFile(int16_t packMode) {
    HeaderFields fields = imageHeader(packMode, -4, 256, 256);
    fields.nz = 2;
    Bytes file = makeHeader(fields);
    std::vector<uint16_t> pixels(size_t{2} * 256 * 256);
    uint32_t state = 12345;
    for (uint16_t& pixel : pixels) {
        state = state * 1103515245u + 12345u;
        pixel = static_cast<uint16_t>(state >> 16);
    }
    if (packMode == 0) appendWordPixels(file, pixels);
    if (packMode == 1) appendPackedPixels(file, pixels);
    if (packMode == 2) appendCompressedPixels(file, pixelBytesOf(pixels), 1);
    appendTextBlock(file, kTime, "08:09:10");
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_octave_test_files FOLDER\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    try {
        writeFileBytes(folder + "words_raw.qvt", wordFile(0));
        writeFileBytes(folder + "words_packed.qvt", wordFile(1));
        writeFileBytes(folder + "words_compressed.qvt", wordFile(2));
        writeFileBytes(folder + "floats.qvt", floatFile());

        writeFileBytes(folder + "empty.qvt", Bytes{});
        Bytes reserved = makeHeader(imageHeader(0, -4, 1, 1));
        reserved[6] = 1;  // the word at offset 6 must be 0
        appendWordPixels(reserved, {9});
        writeFileBytes(folder + "unsupported.qvt", reserved);
        Bytes shortRaw = makeHeader(imageHeader(0, -4, 3, 2));
        appendWordPixels(shortRaw, kWords);
        shortRaw.pop_back();
        writeFileBytes(folder + "short.qvt", shortRaw);
        Bytes overfull = makeHeader(imageHeader(2, -4, 3, 2));
        std::vector<uint16_t> seven = kWords;
        seven.push_back(5);
        appendCompressedPixels(overfull, pixelBytesOf(seven), 6);
        writeFileBytes(folder + "overfull.qvt", overfull);
        writeFileBytes(folder + "more_than_memory.qvt", moreThanMemoryFile());
        writeFileBytes(folder + "planes_raw.qvt", planesFile(0));
        writeFileBytes(folder + "planes_packed.qvt", planesFile(1));
        writeFileBytes(folder + "planes_compressed.qvt", planesFile(2));
        writeFileBytes(folder + "float_planes.qvt", floatPlanesFile());
        writeFileBytes(folder + "many_planes.qvt", manyPlanesFile());
        writeFileBytes(folder + "events_raw.qvt", eventsFile(0));
        writeFileBytes(folder + "events_packed.qvt", eventsFile(1));
        writeFileBytes(folder + "events_compressed.qvt", eventsFile(2));
        // A zlib stream cut before its end, and blocks that end in one that
        // cannot be read.
        Bytes truncated = makeHeader(imageHeader(2, -4, 3, 2));
        appendCompressedPixels(truncated, pixelBytesOf(kWords), 6);
        truncated.resize(truncated.size() - 3);
        writeFileBytes(folder + "truncated.qvt", truncated);
        Bytes cutBlocks = makeHeader(imageHeader(0, -4, 3, 2));
        appendWordPixels(cutBlocks, kWords);
        appendTextBlock(cutBlocks, kDate, "01.02.03");
        appendBlock(cutBlocks, kComment, 1 << 20, Bytes{'x'});
        writeFileBytes(folder + "attributes_cut.qvt", cutBlocks);
        writeFileBytes(folder + "zlib_bomb.qvt", bombFile(2));
        writeFileBytes(folder + "packed_bomb.qvt", bombFile(1));
        writeFileBytes(folder + "zlib_junk.qvt", refusedStreamFile(true));
        writeFileBytes(folder + "zlib_refused_when_full.qvt", refusedStreamFile(false));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_octave_test_files: %s\n", failure.what());
        return 1;
    }
    return 0;
}
