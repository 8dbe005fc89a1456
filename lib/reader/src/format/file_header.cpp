/*
 * Decodes little-endian header fields into a struct without judging them, and gives the factor
 * that turns ny into lines per plane.
 */
#include "format/file_header.h"

#include "sys/file_bytes.h"

namespace qvt {

FileHeader parseFileHeader(const uint8_t (&bytes)[kHeaderBytes]) {
    FileHeader header;
    header.packMode = loadLittleInt16(bytes + kPackModeOffset);
    header.imageType = loadLittleInt16(bytes + kImageTypeOffset);
    header.reserved = loadLittleInt16(bytes + kReservedOffset);
    header.nx = loadLittleInt32(bytes + kNxOffset);
    header.ny = loadLittleInt32(bytes + kNyOffset);
    header.nz = loadLittleInt32(bytes + kNzOffset);
    header.nf = loadLittleInt32(bytes + kNfOffset);
    header.grid = loadLittleInt16(bytes + kGridOffset);
    return header;
}

int32_t planeFactor(int32_t imageType) {
    static const int32_t kFactors[kMaxImageType + 1] = {1, 9, 2, 10, 3, 14};
    // Negative types, such as the 16-bit type -4, must return before the table is indexed; type 3
    // reaches it, so ny 64 becomes 640 lines.
    if (imageType <= 0) return 1;
    if (imageType > kMaxImageType) return 0;
    return kFactors[imageType];
}

}  // namespace qvt
