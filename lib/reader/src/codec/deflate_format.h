// The numbers of the zlib and deflate formats, shared by the reader's exact
// inflater and its Huffman tables, the tests' scan and the parallel-inflate
// experiment.
#ifndef QVT_READER_CODEC_DEFLATE_FORMAT_H
#define QVT_READER_CODEC_DEFLATE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace qvt::deflate {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kFixedLengthSymbols = 288;   // literal/length symbols of the fixed code
constexpr unsigned kFixedDistanceSymbols = 32;  // distance codes of the fixed code
constexpr unsigned kMaxLengthSymbols = 286;     // zlib refuses more, and symbols 286, 287
constexpr unsigned kMaxDistanceCodes = 30;      // zlib refuses more, and codes 30, 31
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr std::size_t kAdlerBytes = 4;
constexpr unsigned kFullWindowInfo = 7;  // a 32 KiB window

inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// The two bytes of a zlib header as zlib takes them: deflate, a window of at
// most 32 KiB, no preset dictionary, a valid check.  `input` holds two bytes.
inline bool zlibHeaderTaken(const uint8_t* input) {
    const unsigned method = input[0], flags = input[1];
    return (method << 8 | flags) % 31 == 0 && (method & 15) == 8 && (method >> 4) <= kFullWindowInfo &&
           (flags & 0x20) == 0;
}

}  // namespace qvt::deflate

#endif  // QVT_READER_CODEC_DEFLATE_FORMAT_H
