// Writes the QVT files the qvt command's tests convert, into the folder named
// by its argument, with the writer and encoders every test file comes from.
// Beside each file NAME.qvt that reads go NAME.pixels (the pixels the reader
// must give, in file order, little-endian) and one manifest.json telling
// each file's sizes, pixel kind, encoding, scales, date, time and the
// name=value pairs it holds, and the code of each file that must fail.
//
//   make_cli_files FOLDER
//   make_cli_files --unfilled-zlib NX NY NZ FILE   (see writeUnfilledZlibFile)
//   make_cli_files --attributes COUNT BYTES FILE   (see writeAttributeFile)
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvt_deflate_bits.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace {

enum class Encoding { raw, packed, zlib };

const char* encodingName(Encoding encoding) {
    return encoding == Encoding::raw ? "raw" : encoding == Encoding::packed ? "packed" : "zlib";
}

struct FileRecipe {
    std::string name;
    Encoding encoding;
    bool isFloat;
    int16_t imageType;  // -4 for 16-bit pixels
    int32_t nx, storedNy, nz, nf;
    int32_t planeFactor;  // of the image type
};

// Every value a 16-bit pixel can take shows up across a few files: 0, 65535,
// steps that wrap, runs of equal values and jumps the packed code must spell
// out as literals.
std::vector<uint16_t> wordPixels(std::size_t count, uint32_t seed) {
    std::vector<uint16_t> pixels(count);
    uint32_t state = seed * 2654435761u + 1;
    for (std::size_t k = 0; k < count; ++k) {
        state = state * 1103515245u + 12345u;
        switch (k % 7) {
            case 0:
                pixels[k] = static_cast<uint16_t>(k * 131);
                break;
            case 1:
                pixels[k] = 65535;
                break;
            case 2:
                pixels[k] = 0;
                break;
            case 3:
                pixels[k] = static_cast<uint16_t>(state >> 16);
                break;
            default:
                pixels[k] = static_cast<uint16_t>(30000 + (k % 13) - 6);
                break;
        }
    }
    return pixels;
}

// Floats of every kind: negative, tiny, huge, -0, infinities and a NaN.
std::vector<float> floatPixels(std::size_t count, uint32_t seed, bool specials) {
    std::vector<float> pixels(count);
    for (std::size_t k = 0; k < count; ++k)
        pixels[k] = static_cast<float>(std::sin(0.37 * static_cast<double>(k) + seed) * (1.0 + (k % 5)));
    if (specials && count >= 6) {
        pixels[0] = -0.0f;
        pixels[1] = std::numeric_limits<float>::infinity();
        pixels[2] = -std::numeric_limits<float>::infinity();
        pixels[3] = std::numeric_limits<float>::quiet_NaN();
        pixels[4] = std::numeric_limits<float>::denorm_min();
        pixels[5] = std::numeric_limits<float>::max();
    }
    return pixels;
}

Bytes words(const std::vector<std::string>& parts) {
    Bytes payload;
    for (const std::string& part : parts) {
        putText(payload, part);
        payload.push_back(0);
    }
    return payload;
}

std::string jsonText(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);  // each byte as its own code point
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Manifest {
    std::string text = "{\n\"files\": [\n";
    bool firstFile = true;
    std::string failures;
};

// The attribute blocks every readable file holds: scales in micrometres, a
// date and time, two name=value pairs (one of them not UTF-8) and a comment.
void appendBlocks(Bytes& file, const FileRecipe& recipe) {
    appendBlock(file, kTagScaleX, words({"0.25", "-3", "um", "across"}));
    appendBlock(file, kTagScaleY, words({"0.5", "1.5", "um", "down"}));
    appendBlock(file, kTagScaleI, words({"2", "0", "V", "signal"}));
    appendTextBlock(file, kTagDate, "21.12.26");
    appendTextBlock(file, kTagTime, "09:30:15");
    appendTextBlock(file, kTagNameValue, "operator=Zo\xEB \\ Lab");  // Latin-1 e with diaeresis, a backslash
    appendTextBlock(file, kTagNameValue, "sample=" + recipe.name + " \xC2\xB5-stage");  // UTF-8 micro sign
    appendTextBlock(file, kTagComment, "made by make_cli_files");
}

void addReadable(const std::string& folder, const FileRecipe& recipe, Manifest* manifest) {
    const int32_t ny = recipe.storedNy * recipe.planeFactor;
    const std::size_t count = static_cast<std::size_t>(recipe.nx) * ny * recipe.nz * recipe.nf;
    HeaderFields fields;
    fields.packMode = static_cast<int16_t>(recipe.encoding);
    fields.imageType = recipe.imageType;
    fields.nx = recipe.nx;
    fields.ny = recipe.storedNy;
    fields.nz = recipe.nz;
    fields.nf = recipe.nf;
    fields.grid = 3;
    Bytes file = makeHeader(fields);
    const uint32_t seed = static_cast<uint32_t>(recipe.name.size() * 7 + recipe.nx);
    Bytes pixelBytes;
    if (recipe.isFloat) {
        pixelBytes = pixelBytesOf(floatPixels(count, seed, recipe.encoding == Encoding::raw));
    } else {
        const std::vector<uint16_t> pixels = wordPixels(count, seed);
        pixelBytes = pixelBytesOf(pixels);
        if (recipe.encoding == Encoding::packed) appendPackedPixels(file, pixels, 3, 2);
    }
    if (recipe.encoding == Encoding::raw) file.insert(file.end(), pixelBytes.begin(), pixelBytes.end());
    if (recipe.encoding == Encoding::zlib) appendCompressedPixels(file, pixelBytes, 6);
    appendBlocks(file, recipe);
    writeFileBytes(folder + "/" + recipe.name + ".qvt", file);
    writeFileBytes(folder + "/" + recipe.name + ".pixels", pixelBytes);

    char entry[1024];
    std::snprintf(entry, sizeof entry,
                  "%s{\"name\": %s, \"encoding\": \"%s\", \"isFloat\": %d, \"itype\": %d, \"grid\": 3, "
                  "\"nx\": %d, \"ny\": %d, \"nz\": %d, \"nf\": %d, "
                  "\"scaleX\": [0.25, -3, \"um\", \"across\"], \"scaleY\": [0.5, 1.5, \"um\", \"down\"], "
                  "\"scaleI\": [2, 0, \"V\", \"signal\"], \"date\": \"21.12.26\", \"time\": \"09:30:15\", "
                  "\"pairs\": [[\"_COMMENT\", \"made by make_cli_files\"], [\"sample\", %s], [\"operator\", %s]]}",
                  manifest->firstFile ? "" : ",\n", jsonText(recipe.name).c_str(), encodingName(recipe.encoding),
                  recipe.isFloat ? 1 : 0, recipe.imageType, recipe.nx, ny, recipe.nz, recipe.nf,
                  jsonText(recipe.name + " \xC2\xB5-stage").c_str(), jsonText("Zo\xEB \\ Lab").c_str());
    manifest->text += entry;
    manifest->firstFile = false;
}

void addFailing(const std::string& folder, const std::string& name, const Bytes& content, int code,
                Manifest* manifest) {
    writeFileBytes(folder + "/" + name + ".qvt", content);
    manifest->failures += std::string(manifest->failures.empty() ? "" : ",\n") + "{\"name\": " + jsonText(name) +
                          ", \"code\": " + std::to_string(code) + "}";
}

void addFailingFiles(const std::string& folder, Manifest* manifest) {
    // 2: shorter than a header.
    Bytes shortHeader = makeHeader(imageHeader(0, -4, 4, 4));
    shortHeader.resize(100);
    addFailing(folder, "fail_header", shortHeader, 2, manifest);

    // 3: a packed float image.
    Bytes packedFloat = makeHeader(imageHeader(1, 0, 4, 4));
    appendPackedPixels(packedFloat, std::vector<uint16_t>(16, 7));
    addFailing(folder, "fail_unsupported", packedFloat, 3, manifest);

    // 4: raw pixel data cut short.
    Bytes cut = makeHeader(imageHeader(0, -4, 64, 64));
    appendWordPixels(cut, std::vector<uint16_t>(64 * 10, 1));
    addFailing(folder, "fail_data", cut, 4, manifest);

    // 5: a zlib stream with a length of 0.
    Bytes noLength = makeHeader(imageHeader(2, -4, 8, 8));
    putLittle32(noLength, 0);
    const Bytes stream = compressStream(pixelBytesOf(std::vector<uint16_t>(64, 9)), 6);
    noLength.insert(noLength.end(), stream.begin(), stream.end());
    addFailing(folder, "fail_stream", noLength, 5, manifest);
}

// A zlib image of 2^31 x 16 lines of 16-bit pixels, 64 GiB, more than any
// machine that runs the tests has: its stream field claims 80 MiB of bytes
// that the file holds as a hole, enough for such an image.  The reader
// must refuse it by the memory limit (code 5) before allocating.
void addHugeFile(const std::string& folder, Manifest* manifest) {
    Bytes huge = makeHeader(imageHeader(2, -4, 1 << 21, 1 << 14));
    constexpr uint32_t kStreamBytes = 80u << 20;
    putLittle32(huge, kStreamBytes);
    const std::string path = folder + "/fail_huge.qvt";
    writeFileBytes(path, huge);
    std::filesystem::resize_file(path, huge.size() + kStreamBytes);
    manifest->failures += ",\n{\"name\": \"fail_huge\", \"code\": 5}";
}

// Two larger files: big_raw (2048 x 2048, 4 planes of 16-bit pixels stored
// raw, 32 MiB) takes long enough to convert with deflate that a test can
// stop qvt in the middle; big_zeros is a zlib image of 64 planes of 4096 x
// 8200 16-bit pixels, 4.3 GB, whose stream holds only the first line (the
// rest of the image stays 0), for the TIFF that needs BigTIFF.
void addLargeFiles(const std::string& folder) {
    HeaderFields raw = imageHeader(0, -4, 2048, 2048);
    raw.nz = 4;
    Bytes big = makeHeader(raw);
    appendWordPixels(big, wordPixels(std::size_t{2048} * 2048 * 4, 99));
    writeFileBytes(folder + "/big_raw.qvt", big);

    HeaderFields zeros = imageHeader(2, -4, 4096, 8200);
    zeros.nz = 64;
    Bytes sparse = makeHeader(zeros);
    // The stream field is long enough for the reader to accept that it may
    // fill the image (it skips what follows the stream's end).
    const Bytes stream = compressStream(pixelBytesOf(wordPixels(4096, 5)), 6);
    constexpr uint32_t kFieldBytes = 5u << 20;
    putLittle32(sparse, kFieldBytes);
    sparse.insert(sparse.end(), stream.begin(), stream.end());
    sparse.resize(sparse.size() + kFieldBytes - stream.size());
    writeFileBytes(folder + "/big_zeros.qvt", sparse);
    writeFileBytes(folder + "/big_zeros.line", pixelBytesOf(wordPixels(4096, 5)));
}

// Zlib files of 4 planes of 16-bit pixels whose fault the reader meets only
// after some planes were decoded, when pages have been written:
//   late_zlib_corrupt  planes 1 and 2 in stored blocks, then a block of the
//                      reserved type, which no inflater takes;
//   late_zlib_cut      the stream cut at three quarters, its length field
//                      telling the bytes that are left;
//   late_zlib_overfull a stream of 5 planes' pixels, one more than the image.
// Planes of 64 x 48 (NAME.qvt), and of 1024 x 512 (NAME_wide.qvt), whose
// pages qvt writes on a thread beside the reader's.
void addLateFaultFiles(const std::string& folder, const std::string& suffix, int32_t nx, int32_t ny) {
    HeaderFields fields = imageHeader(2, -4, nx, ny);
    fields.nz = 4;
    const std::size_t planePixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const Bytes pixels = pixelBytesOf(wordPixels(planePixels * 4, 21));
    const Bytes stream = compressStream(pixels, 6);
    const std::size_t late = stream.size() * 3 / 4;

    // Stored blocks hold at most 65535 bytes each.
    constexpr std::size_t kStoredBytes = 65535;
    DeflateBits blocks;
    for (std::size_t at = 0; at < pixels.size() / 2; at += kStoredBytes) {
        const std::size_t end = std::min(at + kStoredBytes, pixels.size() / 2);
        blocks.storedBlock(false, Bytes(pixels.begin() + static_cast<std::ptrdiff_t>(at),
                                        pixels.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    blocks.blockHeader(true, 3);
    const Bytes invalid = zlibWrapped(blocks.finish(), pixels);
    Bytes corrupt = makeHeader(fields);
    putLittle32(corrupt, static_cast<uint32_t>(invalid.size()));
    corrupt.insert(corrupt.end(), invalid.begin(), invalid.end());
    writeFileBytes(folder + "/late_zlib_corrupt" + suffix + ".qvt", corrupt);

    Bytes cut = makeHeader(fields);
    putLittle32(cut, static_cast<uint32_t>(late));
    cut.insert(cut.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(late));
    writeFileBytes(folder + "/late_zlib_cut" + suffix + ".qvt", cut);

    Bytes overfull = makeHeader(fields);
    appendCompressedPixels(overfull, pixelBytesOf(wordPixels(planePixels * 5, 21)), 6);
    writeFileBytes(folder + "/late_zlib_overfull" + suffix + ".qvt", overfull);
}

// Files for single behaviours, each with its expectation in the manifest:
//   zlib_corrupt  a zlib stream with bytes flipped (info reads it, convert fails);
//   zlib_overfull a zlib stream of more pixels than the image (info reads it,
//                 convert fails);
//   blocks_cut    a pair, then a block whose payload the file does not hold:
//                 the attribute pass ends there, keeping the pair;
//   all_bytes     a name=value pair of every byte value 1 to 255, valid UTF-8
//                 sequences and invalid ones (surrogate, overlong);
//   plain         pixels and no attribute block at all;
//   date_N        a date and time in one of the forms qvt reads, or not;
//   unit_N        an X and Y scale in a length unit, or not;
//   scale_odd     scales that float32 cannot hold as written (0.05), NaN,
//                 infinities and the largest float;
//   scale_round   scales whose shortest decimals are whole numbers (100,
//                 123456792), or have an exponent (1e+10, 1e-05).
void addSingleBehaviourFiles(const std::string& folder, Manifest* manifest) {
    const std::vector<uint16_t> pixels = wordPixels(8 * 6, 11);

    Bytes corrupt = makeHeader(imageHeader(2, -4, 64, 48));
    Bytes stream = compressStream(pixelBytesOf(wordPixels(64 * 48, 3)), 6);
    for (std::size_t k = 6; k < 44 && k < stream.size(); ++k) stream[k] ^= 0x5A;
    putLittle32(corrupt, static_cast<uint32_t>(stream.size()));
    corrupt.insert(corrupt.end(), stream.begin(), stream.end());
    appendTextBlock(corrupt, kTagNameValue, "kept=yes");
    writeFileBytes(folder + "/zlib_corrupt.qvt", corrupt);

    Bytes overfull = makeHeader(imageHeader(2, -4, 8, 6));
    appendCompressedPixels(overfull, pixelBytesOf(wordPixels(8 * 6 * 2, 5)), 6);
    writeFileBytes(folder + "/zlib_overfull.qvt", overfull);

    std::string every = "all=";
    for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
    every += "\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80\xC0\xAF";  // euro, emoji; surrogate, overlong
    Bytes allBytes = makeHeader(imageHeader(0, -4, 8, 6));
    appendWordPixels(allBytes, pixels);
    appendTextBlock(allBytes, kTagNameValue, every);
    writeFileBytes(folder + "/all_bytes.qvt", allBytes);
    manifest->text += ",\n\"allBytes\": " + jsonText(every.substr(4));

    Bytes plain = makeHeader(imageHeader(0, -4, 8, 6));
    appendWordPixels(plain, pixels);
    writeFileBytes(folder + "/plain.qvt", plain);
    writeFileBytes(folder + "/plain.pixels", pixelBytesOf(pixels));

    Bytes cut = makeHeader(imageHeader(0, -4, 8, 6));
    appendWordPixels(cut, pixels);
    appendTextBlock(cut, kTagNameValue, "kept=yes");
    appendBlock(cut, kTagNameValue, 1 << 20, Bytes{'l', 'o', 's', 't'});
    writeFileBytes(folder + "/blocks_cut.qvt", cut);

    struct DateCase {
        const char* date;
        const char* time;
        const char* tiff;  // the DateTime tag, or null for none
    };
    const DateCase dates[] = {
        {"21.12.26", "09:30:15", "2026:12:21 09:30:15"},
        {"01.02.1999", "23:59", "1999:02:01 23:59:00"},
        {"2024-02-29", "12.00.00", "2024:02:29 12:00:00"},
        {"01.01.70", "00:00:00", "1970:01:01 00:00:00"},
        {"31.02.26", "09:30:15", nullptr},
        {"29.02.23", "10:00:00", nullptr},
        {"21.12.26", "", nullptr},
        {"yesterday", "10:00:00", nullptr},
        {"21.12.26", "25:00:00", nullptr},
        {"", "10:00:00", nullptr},
    };
    std::string list;
    for (std::size_t k = 0; k < sizeof dates / sizeof dates[0]; ++k) {
        Bytes file = makeHeader(imageHeader(0, -4, 8, 6));
        appendWordPixels(file, pixels);
        if (dates[k].date[0] != '\0') appendTextBlock(file, kTagDate, dates[k].date);
        if (dates[k].time[0] != '\0') appendTextBlock(file, kTagTime, dates[k].time);
        const std::string name = "date_" + std::to_string(k);
        writeFileBytes(folder + "/" + name + ".qvt", file);
        list += std::string(k ? ", " : "") + "[" + jsonText(name) + ", " +
                (dates[k].tiff ? jsonText(dates[k].tiff) : std::string("null")) + "]";
    }
    manifest->text += ",\n\"dates\": [" + list + "]";

    struct UnitCase {
        const char* factor;
        const char* unit;
        double perCentimetre;  // 0 for no resolution
    };
    const UnitCase units[] = {
        {"0.05", "mm", 200.0},
        {"2", "nm", 5e6},
        {"0.01", "in", 100.0 / 2.54},
        {"1.5", "\xC2\xB5m", 1e4 / 1.5},
        {"1", "pixel", 0.0},
        {"-0.5", "um", 0.0},
        {"0", "mm", 0.0},
    };
    list.clear();
    for (std::size_t k = 0; k < sizeof units / sizeof units[0]; ++k) {
        Bytes file = makeHeader(imageHeader(0, -4, 8, 6));
        appendWordPixels(file, pixels);
        appendBlock(file, kTagScaleX, words({units[k].factor, "0", units[k].unit, "x"}));
        appendBlock(file, kTagScaleY, words({units[k].factor, "0", units[k].unit, "y"}));
        const std::string name = "unit_" + std::to_string(k);
        writeFileBytes(folder + "/" + name + ".qvt", file);
        char entry[128];
        std::snprintf(entry, sizeof entry, "%s[\"%s\", %.9g]", k ? ", " : "", name.c_str(), units[k].perCentimetre);
        list += entry;
    }
    manifest->text += ",\n\"units\": [" + list + "]";

    Bytes odd = makeHeader(imageHeader(0, -4, 8, 6));
    appendWordPixels(odd, pixels);
    appendBlock(odd, kTagScaleX, words({"0.05", "0.1", "um", "x"}));
    appendBlock(odd, kTagScaleY, words({"nan", "inf", "um", "y"}));
    appendBlock(odd, kTagScaleI, words({"-inf", "3.4028235e38", "V", "i"}));
    writeFileBytes(folder + "/scale_odd.qvt", odd);

    Bytes round = makeHeader(imageHeader(0, -4, 8, 6));
    appendWordPixels(round, pixels);
    appendBlock(round, kTagScaleX, words({"100", "2", "um", "x"}));
    appendBlock(round, kTagScaleY, words({"1e10", "0.00001", "um", "y"}));
    appendBlock(round, kTagScaleI, words({"123456792", "-250", "V", "i"}));
    writeFileBytes(folder + "/scale_round.qvt", round);
}

// Files for the TIFF flavours, with the physical axes of qvt/axes.h: Z and
// T scales (blocks of tags 3 and 7), lengths and other units, offsets, and
// planes that differ from one another.  Each NAME.qvt has its NAME.pixels;
// the tests hold what each must show.
//   axes_u16    16-bit, 2 z x 3 frames, um with offsets, ScaleI 2 and 100
//               mV, Z 1.5 um from 0.5, T 0.1 s, a date;
//   axes_f32    float, 2 x 3, X in mm and Y in Latin-1 um (another length),
//               Z in nm, T in ms from 5, ScaleI 0.5, no date;
//   axes_counts 16-bit, 1 x 2, X and Y in "pixel", ScaleI the identity, no
//               Z or T scale, no date, and pairs whose texts hold XML's
//               specials, a control character, bytes that are not UTF-8
//               and U+FFFF;
//   axes_many   16385 frames of 2 x 1 pixels.
void addAxisFiles(const std::string& folder) {
    struct AxisFile {
        const char* name;
        bool isFloat;
        int32_t nx, ny, nz, nf;
        std::vector<std::string> x, y, i, z, t;  // factor, offset, unit, label; empty for no block
        const char* date;
        std::vector<std::string> pairs;
    };
    const AxisFile files[] = {
        {"axes_u16",
         false,
         7,
         5,
         2,
         3,
         {"0.25", "-3", "um", "across"},
         {"0.5", "1.5", "um", "down"},
         {"2", "100", "mV", "signal"},
         {"1.5", "0.5", "um", "depth"},
         {"0.1", "0", "s", "time"},
         "21.12.26",
         {"operator=Zo\xEB"}},
        {"axes_f32",
         true,
         6,
         4,
         2,
         3,
         {"0.002", "1.25", "mm", "x"},
         {"4", "-8", "\xB5m", "y"},
         {"0.5", "0", "V", "v"},
         {"250", "0", "nm", "z"},
         {"40", "5", "ms", "t"},
         "",
         {}},
        {"axes_counts",
         false,
         5,
         3,
         1,
         2,
         {"1", "2", "pixel", "col"},
         {"1", "0", "pixel", "row"},
         {"1", "0", "", ""},
         {},
         {},
         "",
         {"note=<a href=\"x\">&amp; 'q' ]]></a>", "bytes=\xFF\xFEok\xC3", "tab=a\tb\x01",
          "nonchar=\xEF\xBF\xBF"
          "end",
          "<key&>=v"}},
    };
    // More planes than the OME-XML gives a Plane element each.
    const AxisFile many = {"axes_many",           false, 2,  1,  1,  16385, {"1", "0", "um", "x"},
                           {"1", "0", "um", "y"}, {},    {}, {}, "", {}};
    std::vector<AxisFile> all(std::begin(files), std::end(files));
    all.push_back(many);
    for (const AxisFile& file : all) {
        HeaderFields fields = imageHeader(0, file.isFloat ? 0 : -4, file.nx, file.ny);
        fields.nz = file.nz;
        fields.nf = file.nf;
        Bytes bytes = makeHeader(fields);
        const std::size_t count = static_cast<std::size_t>(file.nx) * file.ny * file.nz * file.nf;
        Bytes pixelBytes;
        if (file.isFloat) {
            // Each plane's values start at its number, so that a page read
            // from the wrong plane shows.
            std::vector<float> pixels(count);
            for (std::size_t k = 0; k < count; ++k)
                pixels[k] = static_cast<float>(k / (file.nx * file.ny)) * 1000.0f + static_cast<float>(k % 97) * 0.5f;
            pixelBytes = pixelBytesOf(pixels);
        } else {
            std::vector<uint16_t> pixels(count);
            for (std::size_t k = 0; k < count; ++k)
                pixels[k] = static_cast<uint16_t>((k / (file.nx * file.ny)) * 1000 + k % 97);
            pixelBytes = pixelBytesOf(pixels);
        }
        bytes.insert(bytes.end(), pixelBytes.begin(), pixelBytes.end());
        const std::pair<uint32_t, const std::vector<std::string>*> scales[] = {{kTagScaleX, &file.x},
                                                                               {kTagScaleY, &file.y},
                                                                               {kTagScaleI, &file.i},
                                                                               {kTagScaleZ, &file.z},
                                                                               {kTagScaleF, &file.t}};
        for (const auto& [tag, scale] : scales)
            if (!scale->empty()) appendBlock(bytes, tag, words(*scale));
        if (file.date[0] != '\0') {
            appendTextBlock(bytes, kTagDate, file.date);
            appendTextBlock(bytes, kTagTime, "09:30:15");
        }
        for (const std::string& pair : file.pairs) appendTextBlock(bytes, kTagNameValue, pair);
        writeFileBytes(folder + "/" + file.name + ".qvt", bytes);
        writeFileBytes(folder + "/" + file.name + ".pixels", pixelBytes);
    }
}

}  // namespace

// A zlib image of NX x NY x NZ 16-bit pixels whose stream the file does
// not hold (a sparse run of zeros, long enough that the image passes the
// reader's size checks): its buffer is asked for, and the read then fails.
// The memory test sizes it to the machine it runs on.
int writeUnfilledZlibFile(int32_t nx, int32_t ny, int32_t nz, const std::string& path) {
    HeaderFields fields = imageHeader(2, -4, nx, ny);
    fields.nz = nz;
    Bytes file = makeHeader(fields);
    const uint64_t pixelBytes =
        uint64_t{2} * static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) * static_cast<uint64_t>(nz);
    const uint64_t streamBytes = pixelBytes / 512 + 4096;
    if (streamBytes > UINT32_MAX) throw std::runtime_error("the image is too large for one stream length");
    putLittle32(file, static_cast<uint32_t>(streamBytes));
    writeFileBytes(path, file);
    std::filesystem::resize_file(path, file.size() + streamBytes);
    return 0;
}

// A raw image of 4 x 4 16-bit pixels with COUNT name=value pairs, each
// BYTES long: attribute text that outweighs the pixels, for the tests of
// what qvt makes of it.
int writeAttributeFile(long count, long bytes, const std::string& path) {
    if (count < 1 || bytes < 3) throw std::runtime_error("give at least one pair of 3 bytes");
    Bytes file = makeHeader(imageHeader(0, -4, 4, 4));
    appendWordPixels(file, wordPixels(16, 3));
    for (long k = 0; k < count; ++k) {
        std::string pair = "a" + std::to_string(k) + "=";
        pair.resize(static_cast<std::size_t>(std::max<long>(bytes, static_cast<long>(pair.size()) + 1)),
                    static_cast<char>('a' + k % 26));
        appendTextBlock(file, kTagNameValue, pair);
    }
    writeFileBytes(path, file);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--attributes") {
        try {
            return writeAttributeFile(std::atol(argv[2]), std::atol(argv[3]), argv[4]);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "make_cli_files: %s\n", failure.what());
            return 1;
        }
    }
    if (argc == 6 && std::string(argv[1]) == "--unfilled-zlib") {
        try {
            return writeUnfilledZlibFile(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "make_cli_files: %s\n", failure.what());
            return 1;
        }
    }
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: make_cli_files FOLDER | --unfilled-zlib NX NY NZ FILE | --attributes COUNT BYTES FILE\n");
        return 2;
    }
    const std::string folder = argv[1];
    try {
        std::filesystem::create_directories(folder);
        Manifest manifest;
        const FileRecipe recipes[] = {
            {"u16_raw_1", Encoding::raw, false, -4, 37, 23, 1, 1, 1},
            {"u16_raw_3", Encoding::raw, false, -4, 16, 9, 3, 1, 1},
            {"u16_packed_1", Encoding::packed, false, -4, 41, 17, 1, 1, 1},
            {"u16_packed_6", Encoding::packed, false, -4, 12, 5, 2, 3, 1},
            {"u16_zlib_1", Encoding::zlib, false, -4, 64, 48, 1, 1, 1},
            {"u16_zlib_4", Encoding::zlib, false, -4, 20, 11, 1, 4, 1},
            {"f32_raw_1", Encoding::raw, true, 0, 29, 13, 1, 1, 1},
            {"f32_raw_3", Encoding::raw, true, 0, 8, 6, 3, 1, 1},
            {"f32_zlib_1", Encoding::zlib, true, 0, 33, 21, 1, 1, 1},
            {"f32_zlib_2", Encoding::zlib, true, 0, 10, 7, 2, 1, 1},
            // Image type 2 doubles the stored line count of each plane.
            {"f32_itype2_2", Encoding::raw, true, 2, 9, 4, 1, 2, 2},
        };
        for (const FileRecipe& recipe : recipes) addReadable(folder, recipe, &manifest);
        addFailingFiles(folder, &manifest);
        addHugeFile(folder, &manifest);
        addLargeFiles(folder);
        addLateFaultFiles(folder, "", 64, 48);
        addLateFaultFiles(folder, "_wide", 1024, 512);
        manifest.text += "\n],\n\"failures\": [\n" + manifest.failures + "\n]";
        addSingleBehaviourFiles(folder, &manifest);
        addAxisFiles(folder);
        manifest.text += "\n}\n";
        const Bytes text(manifest.text.begin(), manifest.text.end());
        writeFileBytes(folder + "/manifest.json", text);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_cli_files: %s\n", failure.what());
        return 1;
    }
    return 0;
}
