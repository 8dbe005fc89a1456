/*
 * Assembles image files in memory as byte vectors and puts them on disk. A caller starts from
 * makeHeader, appends pixels and then attribute blocks, whose array payloads are built here too,
 * and passes the result to writeFileBytes or TempFile. Multi-byte values are split by shifts, so
 * they come out little-endian on any host. Sizes and lengths are written as given, so malformed
 * files can be built as well.
 */
#include "qvt_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

HeaderFields imageHeader(int16_t packMode, int16_t imageType, int32_t nx, int32_t ny) {
    HeaderFields fields;
    fields.packMode = packMode;
    fields.imageType = imageType;
    fields.nx = nx;
    fields.ny = ny;
    return fields;
}

void putLittle16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void putLittle32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The bit pattern is copied, not the value converted: 1.0f has the bits 0x3F800000 and goes out as
// 00 00 80 3F.
void putFloat(Bytes& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putLittle32(out, bits);
}

void putText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

namespace {

// Overwrites in place and does not grow the vector, so offset + bytes must not exceed its size.
void storeLittle(Bytes& out, size_t offset, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

Bytes makeHeader(const HeaderFields& fields) {
    Bytes header(256);
    // Filled first, because the fields below overwrite their places; bytes 0, 1, 24, 25 and 28 to
    // 255 keep this pattern.
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));  // junk
    storeLittle(header, 2, static_cast<uint16_t>(fields.packMode), 2);                            // pack mode
    storeLittle(header, 4, static_cast<uint16_t>(fields.imageType), 2);                           // image type
    storeLittle(header, 6, static_cast<uint16_t>(fields.reserved), 2);                            // reserved word
    storeLittle(header, 8, static_cast<uint32_t>(fields.nx), 4);                                  // pixels per line
    storeLittle(header, 12, static_cast<uint32_t>(fields.ny), 4);                                 // lines per plane
    storeLittle(header, 16, static_cast<uint32_t>(fields.nz), 4);                                 // third size
    storeLittle(header, 20, static_cast<uint32_t>(fields.nf), 4);                                 // fourth size
    storeLittle(header, 26, static_cast<uint16_t>(fields.grid), 2);                               // grid
    return header;
}

void appendWordPixels(Bytes& out, const std::vector<uint16_t>& pixels) {
    for (uint16_t pixel : pixels) putLittle16(out, pixel);
}

void appendFloatPixels(Bytes& out, const std::vector<float>& pixels) {
    for (float pixel : pixels) putFloat(out, pixel);
}

void appendBlock(Bytes& out, uint32_t tag, int32_t declaredLength, const Bytes& payload) {
    putLittle32(out, tag);
    putLittle32(out, static_cast<uint32_t>(declaredLength));
    out.insert(out.end(), payload.begin(), payload.end());
}

void appendBlock(Bytes& out, uint32_t tag, const Bytes& payload) {
    appendBlock(out, tag, static_cast<int32_t>(payload.size()), payload);
}

// No NUL is added; readAttributeBlocks gets one from its zero-filled buffer, a byte longer than
// the declared length.
void appendTextBlock(Bytes& out, uint32_t tag, const std::string& text) {
    appendBlock(out, tag, Bytes(text.begin(), text.end()));
}

namespace {

Bytes arrayName(const std::string& name) {
    Bytes payload(name.begin(), name.end());
    payload.push_back(0);
    // Must agree with arrayValuesOffset in the reader. For "ab" the name and NUL take 3 bytes and
    // the values start at 4; for "abc" they take 4 and the values start at 8, so at least one
    // filler byte follows the NUL.
    const size_t valuesOffset = (name.size() + 1) / 4 * 4 + 4;
    while (payload.size() < valuesOffset) payload.push_back(0xEE);  // filler the reader skips
    return payload;
}

}  // namespace

Bytes floatArrayPayload(const std::string& name, const std::vector<float>& values) {
    Bytes payload = arrayName(name);
    for (float value : values) putFloat(payload, value);
    return payload;
}

Bytes intArrayPayload(const std::string& name, const std::vector<int32_t>& values) {
    Bytes payload = arrayName(name);
    for (int32_t value : values) putLittle32(payload, static_cast<uint32_t>(value));
    return payload;
}

Bytes wordArrayPayload(const std::string& name, const std::vector<uint16_t>& values) {
    Bytes payload = arrayName(name);
    for (uint16_t value : values) putLittle16(payload, value);
    return payload;
}

void writeFileBytes(const std::string& path, const Bytes& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    // data() may be null for an empty vector, so fwrite is skipped and 0 matches the size.
    const size_t written = content.empty() ? 0 : std::fwrite(content.data(), 1, content.size(), file);
    // fclose comes first so that the file is closed even after a short write; it also flushes
    // buffered bytes, which can fail by itself.
    if (std::fclose(file) != 0 || written != content.size()) throw std::runtime_error("cannot write " + path);
}

TempFile::TempFile(const Bytes& content) {
#if defined(_WIN32)
    const char* folder = std::getenv("TEMP");
    const char* fallback = ".";
#else
    const char* folder = std::getenv("TMPDIR");
    const char* fallback = "/tmp";
#endif
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : fallback) + "/qvt-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp fills in the X's, hence the writable array, and creates the file, which reserves the
    // name. writeFileBytes then opens it by path.
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0) throw std::runtime_error("cannot create a temporary file");
    close(descriptor);
    path = name.data();
    writeFileBytes(path, content);
}

TempFile::~TempFile() { std::remove(path.c_str()); }

FILE* unnamedTemporaryFile() {
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "qvt", 0, name) == 0) return nullptr;
    // "D": deleted when closed, "T": kept in memory where the system can.
    FILE* file = std::fopen(name, "w+bTD");
    // GetTempFileNameA has already created the file, and without an open stream the D flag cannot
    // delete it.
    if (file == nullptr) std::remove(name);
    return file;
#else
    return std::tmpfile();
#endif
}
