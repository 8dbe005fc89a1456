// Byte-level helpers shared by the reader's layers: little-endian loads and
// the measure of what a stream still holds.
#ifndef QVT_READER_SYS_FILE_BYTES_H
#define QVT_READER_SYS_FILE_BYTES_H

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvt {

inline uint16_t loadLittle16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

inline uint32_t loadLittle32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline int16_t loadLittleInt16(const uint8_t* bytes) { return static_cast<int16_t>(loadLittle16(bytes)); }

inline int32_t loadLittleInt32(const uint8_t* bytes) { return static_cast<int32_t>(loadLittle32(bytes)); }

inline float loadLittleFloat(const uint8_t* bytes) {
    const uint32_t bits = loadLittle32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Number of bytes between the stream's position and its end, or -1 when the
// stream cannot be measured (not seekable).  The position is kept.
int64_t bytesLeftInFile(FILE* file);

// True when the host's memory order matches the file's, so that pixel data
// can be read straight into the buffer.  Asked at run time, which every
// compiler folds to a constant.
inline bool hostIsLittleEndian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Turns `count` little-endian elements of `elementBytes` (2 or 4) into host
// order in place; nothing to do on little-endian hosts.
void littleToHostOrder(void* elements, uint64_t count, unsigned elementBytes);

}  // namespace qvt

#endif  // QVT_READER_SYS_FILE_BYTES_H
