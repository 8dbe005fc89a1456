// The pixel encodings of QVT image files, for the tests, the samples and the
// benchmarks: little-endian pixel bytes, the zlib stream and the packed delta
// code.  The packed side has two levels: packStream picks codes for a whole
// image, PackedCode emits exactly the codes a test names.
#ifndef QVT_LIB_WRITER_QVT_ENCODERS_H
#define QVT_LIB_WRITER_QVT_ENCODERS_H

#include <cstdint>
#include <vector>

#include "qvt_writer.h"  // Bytes = std::vector<uint8_t>

// The pixels as the raw encoding stores them: little-endian, in buffer order.
Bytes pixelBytesOf(const std::vector<uint16_t>& pixels);
Bytes pixelBytesOf(const std::vector<float>& pixels);

// A zlib stream (header, deflate data, Adler-32) of `pixelBytes`, made by
// zlib's compress2 at `level` (0 to 9, or Z_DEFAULT_COMPRESSION).
Bytes compressStream(const Bytes& pixelBytes, int level);

// A zlib stream made a piece at a time, for pixel data larger than a test
// or benchmark would hold at once (the benchmarks' gigabyte images): the
// same stream compressStream makes of all the pieces one after the other.
class PieceCompressor {
  public:
    explicit PieceCompressor(int level);
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    // Compresses `piece`, the next pixel bytes, appending to `out` what the
    // stream holds for them so far.
    void add(const Bytes& piece, Bytes& out);
    // Ends the stream: the rest of the deflate data and the Adler-32.
    void finish(Bytes& out);

  private:
    void run(const Bytes& piece, int flush, Bytes& out);
    struct State;
    State* state_;
};

// A zlib stream made against a preset dictionary: its header sets FDICT and
// names the dictionary's Adler-32, so an inflater without it must stop.
Bytes compressStreamWithDictionary(const Bytes& pixelBytes, const Bytes& dictionary);

// Compressed pixel data: the int32 compressedLength, then the stream.
void appendCompressedPixels(Bytes& out, const Bytes& pixelBytes, int level);

// The packed code of `pixels`, without the two size bytes.  It uses every
// construct: signed byte differences, nibble pairs entered with 0x81 and left
// with a low nibble of 8, 0x80 single literals and 0x7F runs of literal words,
// and differences that wrap around 65535.
Bytes packStream(const std::vector<uint16_t>& pixels);

// Packed pixel data: size byte `a`, size byte `b`, a * b bytes of junk that the
// reader skips, then packStream(pixels).
void appendPackedPixels(Bytes& out, const std::vector<uint16_t>& pixels, uint8_t a = 0, uint8_t b = 0);

// The packed code one construct at a time, so that a test can build an exact
// byte sequence.  Nothing is checked: a test may emit any code it likes,
// including malformed ones, through `raw`.
struct PackedCode {
    Bytes bytes;

    // One code byte as given.
    PackedCode& raw(uint8_t byte);
    // A signed byte difference, -126 to 126 (the other three values are the
    // escapes 0x7F, 0x80, 0x81).
    PackedCode& difference(int delta);
    // 0x80 and one little-endian literal word.
    PackedCode& literal(uint16_t word);
    // 0x7F, the count byte (256 is written as 0) and the words; 1 to 256 words.
    PackedCode& run(const std::vector<uint16_t>& words);
    // 0x81 and the nibble pairs of `deltas`: the first, third, ... difference
    // goes in a high nibble (-8 to 7), the second, fourth, ... in a low nibble
    // (-7 to 7).  With `leave` (odd counts only) the last byte's low nibble
    // is 8, so the next code is read in byte mode; without it, for an odd
    // count, that unused low nibble holds `spareLowNibble`.
    PackedCode& nibbles(const std::vector<int>& deltas, bool leave, uint8_t spareLowNibble = 0);
};

#endif  // QVT_LIB_WRITER_QVT_ENCODERS_H
