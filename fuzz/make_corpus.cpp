// Writes the seed corpora of the fuzz targets, every file made by the test
// writer and encoders:
//   <folder>/read        whole files: one per encoding and pixel type, one per
//                        attribute tag, and the odd shapes of blocks
//   <folder>/attributes  attribute blocks alone, one per tag and shape
//   <folder>/inflate     zlib streams for the differential inflater target,
//                        each after its 3 bytes of room and options
//   <folder>/worst       large inputs that cost the decoders the most per byte
//                        of file, replayed under libFuzzer's -timeout
// With --sweep, only
//   <folder>/sweep       the valid file of each encoding of the sweep tests,
//                        cut at every byte and with every byte inverted, for
//                        the memory checks of the module in Octave
// Usage: make_corpus <folder> [--sweep]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <qvt/limits.h>
#include "qvt_deflate_bits.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

namespace fs = std::filesystem;

std::vector<uint16_t> wordImage(size_t count) {
    std::vector<uint16_t> pixels(count);
    for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<uint16_t>(i * i * 37 + (i % 5 == 0 ? 30000 : 0));
    return pixels;
}

std::vector<float> floatImage(size_t count) {
    std::vector<float> pixels(count);
    for (size_t i = 0; i < count; ++i) pixels[i] = static_cast<float>(i) * 0.25f - 3.0f;
    return pixels;
}

// A few blocks, so that every seed also reaches the attribute pass.
Bytes someBlocks() {
    Bytes blocks;
    appendTextBlock(blocks, kTagScaleX, "0.5 -1 mm horizontal");
    appendTextBlock(blocks, kTagDate, "01.02.03");
    appendBlock(blocks, kTagIntArray, intArrayPayload("ints", {1, -2, 3}));
    return blocks;
}

// One block of each tag and shape.
std::vector<std::pair<std::string, Bytes>> blockSeeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto add = [&seeds](const std::string& name, auto&& make) {
        Bytes blocks;
        make(blocks);
        seeds.emplace_back(name, blocks);
    };
    add("tag01_scale_x", [](Bytes& b) { appendTextBlock(b, kTagScaleX, std::string("1 0\0mm\0position", 15)); });
    add("tag02_scale_y", [](Bytes& b) { appendTextBlock(b, kTagScaleY, "2 1 um vertical axis"); });
    add("tag03_scale_z", [](Bytes& b) { appendTextBlock(b, kTagScaleZ, "3 4"); });
    add("tag04_scale_i", [](Bytes& b) { appendTextBlock(b, kTagScaleI, "7 8 e- intensity"); });
    add("tag05_comment", [](Bytes& b) { appendTextBlock(b, kTagComment, std::string("a\0b", 3)); });
    add("tag06_name_value", [](Bytes& b) { appendTextBlock(b, kTagNameValue, "exposure=10=ms"); });
    add("tag07_scale_f", [](Bytes& b) { appendTextBlock(b, kTagScaleF, "9 9 Hz"); });
    add("tag08_floats", [](Bytes& b) {
        appendBlock(b, kTagFloatArray, floatArrayPayload("floats", {1.5f, -2, 3.4e38f}));
    });
    add("tag09_ints", [](Bytes& b) { appendBlock(b, kTagIntArray, intArrayPayload("abc", {1, -2, INT32_MIN})); });
    add("tag10_words", [](Bytes& b) { appendBlock(b, kTagWordArray, wordArrayPayload("words", {0, 65535, 7})); });
    add("tag11_time", [](Bytes& b) { appendTextBlock(b, kTagTime, "12:00:00"); });
    add("tag12_date", [](Bytes& b) { appendTextBlock(b, kTagDate, "01.02.03"); });
    add("tag99_unknown", [](Bytes& b) { appendTextBlock(b, 99, "dropped"); });
    add("length_zero_and_negative", [](Bytes& b) {
        appendBlock(b, kTagComment, 0, {});
        appendBlock(b, kTagComment, -5, {});
        appendTextBlock(b, kTagTime, "10:11:12");
    });
    add("payload_in_part", [](Bytes& b) { appendBlock(b, kTagScaleX, 10, {'1', ' ', '0', 0}); });
    add("timestamp_pair", [](Bytes& b) { appendTextBlock(b, kTagNameValue, "_TIMESTAMP=12:00:00"); });
    add("every_tag", [](Bytes& b) {
        for (uint32_t tag = kTagScaleX; tag <= kTagDate; ++tag) appendTextBlock(b, tag, "1 2 u l=v");
    });
    return seeds;
}

// Whole files: each encoding and pixel type, each with a few blocks.
std::vector<std::pair<std::string, Bytes>> fileSeeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto file = [](const HeaderFields& fields, const Bytes& pixelData, const Bytes& blocks) {
        Bytes out = makeHeader(fields);
        out.insert(out.end(), pixelData.begin(), pixelData.end());
        out.insert(out.end(), blocks.begin(), blocks.end());
        return out;
    };
    const Bytes blocks = someBlocks();
    const std::vector<uint16_t> words = wordImage(7 * 5);
    const std::vector<float> floats = floatImage(7 * 5);

    seeds.emplace_back("raw_word", file(imageHeader(0, -4, 7, 5), pixelBytesOf(words), blocks));
    seeds.emplace_back("raw_float", file(imageHeader(0, 0, 7, 5), pixelBytesOf(floats), blocks));
    seeds.emplace_back("raw_float_plane_factor",
                       file(imageHeader(0, 2, 7, 2), pixelBytesOf(floatImage(7 * 4)), blocks));
    seeds.emplace_back("raw_empty", file(imageHeader(0, -4, 0, 0), {}, blocks));
    Bytes packed;
    appendPackedPixels(packed, words, 2, 3);
    seeds.emplace_back("packed_word", file(imageHeader(1, -4, 7, 5), packed, blocks));
    Bytes packedLong;
    appendPackedPixels(packedLong, wordImage(64 * 40));
    seeds.emplace_back("packed_many_windows", file(imageHeader(1, -4, 64, 40), packedLong, blocks));
    Bytes compressedWords;
    appendCompressedPixels(compressedWords, pixelBytesOf(words), 9);
    seeds.emplace_back("compressed_word", file(imageHeader(2, -4, 7, 5), compressedWords, blocks));
    Bytes compressedFloats;
    appendCompressedPixels(compressedFloats, pixelBytesOf(floats), 1);
    seeds.emplace_back("compressed_float", file(imageHeader(2, 0, 7, 5), compressedFloats, blocks));
    Bytes stored;
    appendCompressedPixels(stored, pixelBytesOf(words), 0);
    seeds.emplace_back("compressed_stored", file(imageHeader(2, -4, 7, 5), stored, blocks));
    Bytes dictionary;
    const Bytes stream = compressStreamWithDictionary(pixelBytesOf(words), {1, 2, 3, 4});
    putLittle32(dictionary, static_cast<uint32_t>(stream.size()));
    dictionary.insert(dictionary.end(), stream.begin(), stream.end());
    seeds.emplace_back("compressed_dictionary", file(imageHeader(2, -4, 7, 5), dictionary, blocks));
    {
        // compressedLength past the stream's end: the surplus is passed over.
        const Bytes deflated = compressStream(pixelBytesOf(words), 6);
        Bytes surplus;
        putLittle32(surplus, static_cast<uint32_t>(deflated.size() + 5));
        surplus.insert(surplus.end(), deflated.begin(), deflated.end());
        surplus.insert(surplus.end(), {1, 2, 3, 4, 5});
        seeds.emplace_back("compressed_surplus", file(imageHeader(2, -4, 7, 5), surplus, blocks));
    }
    Bytes shortOutput;
    appendCompressedPixels(shortOutput, pixelBytesOf(wordImage(10)), 6);
    seeds.emplace_back("compressed_short_output", file(imageHeader(2, -4, 7, 5), shortOutput, blocks));
    Bytes emptyStream;
    appendCompressedPixels(emptyStream, {}, 6);
    seeds.emplace_back("compressed_empty_image", file(imageHeader(2, 0, 0, 3), emptyStream, blocks));
    {
        // 12 MiB of zeros in a stream of 12 KiB, whole but for its check
        // value: refused only once it has filled the image, and so inflated
        // to nowhere before any memory is asked for its pixels.
        std::vector<uint16_t> zeros(size_t{2048} * 3072, 0);
        Bytes deflated = compressStream(pixelBytesOf(zeros), 9);
        deflated.back() ^= 1;
        Bytes refused;
        putLittle32(refused, static_cast<uint32_t>(deflated.size()));
        refused.insert(refused.end(), deflated.begin(), deflated.end());
        seeds.emplace_back("compressed_refused_once_full", file(imageHeader(2, -4, 2048, 3072), refused, blocks));
    }
    {
        // The last pixel is the low nibble of the file's last byte.
        PackedCode code;
        code.difference(5).nibbles({1, 2, 3, -1, -2, 1}, false);
        Bytes lastNibble{0, 0};
        lastNibble.insert(lastNibble.end(), code.bytes.begin(), code.bytes.end());
        seeds.emplace_back("packed_last_low_nibble", file(imageHeader(1, -4, 7, 1), lastNibble, {}));
    }

    // The raw word file with each block seed after the pixels.
    for (const auto& [name, blockBytes] : blockSeeds())
        seeds.emplace_back("raw_word_" + name, file(imageHeader(0, -4, 3, 2), pixelBytesOf(wordImage(6)), blockBytes));
    return seeds;
}

// Inputs that make the decoders do the most work per byte of file.
std::vector<std::pair<std::string, Bytes>> worstSeeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    constexpr int32_t kSide = 4096;  // 4096 x 4096 pixels

    // The densest zlib stream: zeros at level 9, about 1000 pixel bytes per byte.
    {
        Bytes out = makeHeader(imageHeader(2, 0, kSide, kSide));
        appendCompressedPixels(out, Bytes(size_t{kSide} * kSide * 4), 9);
        seeds.emplace_back("zlib_maximal_expansion", out);
    }
    // Packed code made of runs of 256 literal words.
    {
        PackedCode code;
        const std::vector<uint16_t> words(256, 0xBEEF);
        const size_t runs = size_t{kSide} * 128 / 256;
        for (size_t i = 0; i < runs; ++i) code.run(words);
        Bytes out = makeHeader(imageHeader(1, -4, kSide, 128));
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), code.bytes.begin(), code.bytes.end());
        seeds.emplace_back("packed_literal_runs", out);
    }
    // Packed code in nibble mode throughout: two pixels per byte.
    {
        PackedCode code;
        const size_t count = size_t{kSide} * 512;
        std::vector<int> deltas(count);
        for (size_t i = 0; i < count; ++i) deltas[i] = static_cast<int>(i % 15) - 7;
        code.nibbles(deltas, false);
        Bytes out = makeHeader(imageHeader(1, -4, kSide, 512));
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), code.bytes.begin(), code.bytes.end());
        out.push_back(0);  // the last low nibble's byte is followed by another
        seeds.emplace_back("packed_nibble_run", out);
    }
    // Many tiny attribute blocks after an empty image, of every tag.
    {
        Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
        for (int i = 0; i < 100000; ++i) appendBlock(out, static_cast<uint32_t>(i % 13 + 1), 1, {'1'});
        seeds.emplace_back("tiny_blocks", out);
    }
    // One float array as large as the file, every value formatting long.
    {
        Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
        appendBlock(out, kTagFloatArray, floatArrayPayload("f", std::vector<float>(256 * 1024, -3.4e38f)));
        seeds.emplace_back("float_array_long_texts", out);
    }
    // A scale text of one long number, read by the scanner.
    {
        Bytes out = makeHeader(imageHeader(0, -4, 0, 0));
        appendTextBlock(out, kTagScaleX, "1" + std::string(1 << 20, '1') + " 2 mm x");
        seeds.emplace_back("scale_long_number", out);
    }
    return seeds;
}

// Streams of pixel data for inflate_differential_fuzzer: room (in units of
// 16 bytes, little-endian), options (bit 0: fit the Adler-32, bit 1: fit the
// room), then the stream.
std::vector<std::pair<std::string, Bytes>> inflateSeeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto add = [&seeds](const std::string& name, size_t room, uint8_t options, const Bytes& stream) {
        const size_t units = (room + 15) / 16;
        Bytes seed{static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8), options};
        seed.insert(seed.end(), stream.begin(), stream.end());
        seeds.emplace_back(name, seed);
    };
    const Bytes words = pixelBytesOf(wordImage(64 * 48));
    const Bytes floats = pixelBytesOf(floatImage(40 * 30));
    for (int level : {0, 1, 6, 9}) {
        const std::string suffix = "_level" + std::to_string(level);
        add("word" + suffix, words.size(), 0, compressStream(words, level));
        add("word_exact" + suffix, words.size(), 2, compressStream(words, level));
        add("float_fit_adler" + suffix, floats.size(), 1, compressStream(floats, level));
    }
    add("fixed_block", 64, 3, compressStream(Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3, 4}, 9));
    add("overfull", words.size() / 2, 0, compressStream(words, 6));
    add("empty", 0, 0, compressStream({}, 6));
    add("dictionary", words.size(), 0, compressStreamWithDictionary(words, {1, 2, 3}));

    // What libdeflate takes and zlib refuses, the Adler-32 fitted to it.
    std::vector<uint8_t> lengths(288, 9);
    for (size_t s = 256; s < 288; ++s) lengths[s] = 6;
    const std::vector<uint32_t> codes = canonicalCodes(lengths);
    DeflateBits wide;
    wide.blockHeader(true, 2).dynamicHeader(lengths, std::vector<uint8_t>(32, 5));
    wide.code(codes['A'], 9).code(codes[257], 6).code(0, 5).code(codes[256], 6);
    add("dynamic_288_and_32_symbols", 64, 1, zlibWrapped(wide.finish(), {}));
    DeflateBits reserved;
    reserved.blockHeader(true, 1).fixedSymbol('A').fixedSymbol(286).fixedDistance(0).fixedSymbol(256);
    add("fixed_length_symbol_286", 512, 1, zlibWrapped(reserved.finish(), {}));
    DeflateBits far;
    far.storedBlock(false, pixelBytesOf(wordImage(20000)));  // 40000 bytes, then 32769 back
    far.blockHeader(true, 1).fixedSymbol(257).fixedDistance(30).bits(0, 14).fixedSymbol(256);
    add("fixed_distance_code_30", 40016, 1, zlibWrapped(far.finish(), {}));
    std::vector<uint8_t> endOnly(257, 0);
    endOnly[256] = 1;
    DeflateBits single;
    single.blockHeader(true, 2).dynamicHeader(endOnly, {1}).bits(1, 1);
    add("one_codeword_used_as_1", 16, 1, zlibWrapped(single.finish(), {}));
    return seeds;
}

std::vector<std::pair<std::string, Bytes>> sweepFiles() {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const RobustnessFile& file : robustnessFiles()) {
        files.emplace_back(file.name + "_whole", file.bytes);
        for (size_t at = 0; at < file.bytes.size(); ++at) {
            files.emplace_back(file.name + "_cut_" + std::to_string(at),
                               Bytes(file.bytes.begin(), file.bytes.begin() + at));
            // A flipped size may declare an image of gigabytes: the reader
            // refuses it before allocating, since these few bytes could never
            // fill it, so every flip goes to the host under valgrind too.
            Bytes flipped = file.bytes;
            flipped[at] ^= 0xFF;
            files.emplace_back(file.name + "_flip_" + std::to_string(at), flipped);
        }
    }
    return files;
}

bool writeAll(const fs::path& folder, const std::vector<std::pair<std::string, Bytes>>& seeds) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    for (const auto& [name, bytes] : seeds) writeFileBytes((folder / name).string(), bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool sweep = argc == 3 && std::string(argv[2]) == "--sweep";
    if (argc != 2 && !sweep) {
        std::fprintf(stderr, "usage: %s <folder> [--sweep]\n", argv[0]);
        return 2;
    }
    const fs::path folder(argv[1]);
    if (sweep) return writeAll(folder / "sweep", sweepFiles()) ? 0 : 1;
    if (!writeAll(folder / "read", fileSeeds()) || !writeAll(folder / "attributes", blockSeeds()) ||
        !writeAll(folder / "worst", worstSeeds()) || !writeAll(folder / "inflate", inflateSeeds())) {
        std::fprintf(stderr, "cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
