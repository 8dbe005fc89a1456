/*
 * Turns pixels into the three stored forms: plain little-endian bytes, a zlib stream and the
 * packed delta code. The zlib functions take bytes that pixelBytesOf has made, while packStream
 * works on the 16-bit words, choosing codes and emitting them through PackedCode. The two append
 * functions put the length or size bytes in front of the finished stream. PieceCompressor keeps
 * zlib's state between calls: add() takes the pieces in order, then finish() ends the stream once.
 */
#include "qvt_encoders.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

Bytes pixelBytesOf(const std::vector<uint16_t>& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 2);
    appendWordPixels(out, pixels);
    return out;
}

Bytes pixelBytesOf(const std::vector<float>& pixels) {
    Bytes out;
    out.reserve(pixels.size() * 4);
    appendFloatPixels(out, pixels);
    return out;
}

Bytes compressStream(const Bytes& pixelBytes, int level) {
    // An upper bound for any input of this size, so one compress2 call has room enough. The call
    // replaces `length` with the size really used.
    uLongf length = compressBound(static_cast<uLong>(pixelBytes.size()));
    Bytes stream(length);
    // An empty vector may give a null data pointer; zlib gets the address of a real byte with a
    // count of 0 instead.
    static const Bytef kNoInput = 0;
    const Bytef* input = pixelBytes.empty() ? &kNoInput : pixelBytes.data();
    if (compress2(stream.data(), &length, input, static_cast<uLong>(pixelBytes.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    stream.resize(length);
    return stream;
}

struct PieceCompressor::State {
    z_stream stream{};
};

PieceCompressor::PieceCompressor(int level) : state_(new State) {
    if (deflateInit(&state_->stream, level) != Z_OK) {
        // The destructor does not run when a constructor throws, so the state is freed here.
        delete state_;
        throw std::runtime_error("deflateInit failed");
    }
}

PieceCompressor::~PieceCompressor() {
    deflateEnd(&state_->stream);
    delete state_;
}

void PieceCompressor::run(const Bytes& piece, int flush, Bytes& out) {
    z_stream& stream = state_->stream;
    static const Bytef kNoInput = 0;
    // zlib's counts are 32-bit: the piece goes in parts that they hold.
    constexpr size_t kPart = size_t{1} << 30;
    size_t done = 0;
    Bytes room(size_t{1} << 20);
    // The body runs once even for an empty piece, which finish() needs: it passes no input, only
    // the flush.
    do {
        const size_t part = std::min(piece.size() - done, kPart);
        const bool lastPart = done + part == piece.size();
        stream.next_in = piece.empty() ? const_cast<Bytef*>(&kNoInput) : const_cast<Bytef*>(piece.data() + done);
        stream.avail_in = static_cast<uInt>(part);
        // Only the last part carries the caller's flush; Z_FINISH on an earlier one would end the
        // stream with input still to come.
        const int mode = lastPart ? flush : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = room.data();
            stream.avail_out = static_cast<uInt>(room.size());
            status = deflate(&stream, mode);
            // Z_BUF_ERROR is let through: when the output exactly filled `room`, the next call may
            // have nothing left to do and reports that.
            if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            out.insert(out.end(), room.begin(), room.end() - static_cast<std::ptrdiff_t>(stream.avail_out));
        } while (stream.avail_out == 0 || (mode == Z_FINISH && status != Z_STREAM_END));
        done += part;
    } while (done < piece.size());
}

void PieceCompressor::add(const Bytes& piece, Bytes& out) { run(piece, Z_NO_FLUSH, out); }

void PieceCompressor::finish(Bytes& out) { run(Bytes{}, Z_FINISH, out); }

Bytes compressStreamWithDictionary(const Bytes& pixelBytes, const Bytes& dictionary) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
    Bytes out(compressBound(static_cast<uLong>(pixelBytes.size())) + 64);
    const bool made =
        deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) == Z_OK && [&] {
            stream.next_in = const_cast<Bytef*>(pixelBytes.data());
            stream.avail_in = static_cast<uInt>(pixelBytes.size());
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            return deflate(&stream, Z_FINISH) == Z_STREAM_END;
        }();
    out.resize(stream.total_out);
    // Comes before the throw, so that zlib's state is freed on failure too.
    deflateEnd(&stream);
    if (!made) throw std::runtime_error("deflate with a dictionary failed");
    return out;
}

void appendCompressedPixels(Bytes& out, const Bytes& pixelBytes, int level) {
    const Bytes stream = compressStream(pixelBytes, level);
    putLittle32(out, static_cast<uint32_t>(stream.size()));  // compressedLength
    out.insert(out.end(), stream.begin(), stream.end());     // the zlib stream
}

PackedCode& PackedCode::raw(uint8_t byte) {
    bytes.push_back(byte);
    return *this;
}

// The byte is the two's complement of the difference: -1 is written as FF.
PackedCode& PackedCode::difference(int delta) { return raw(static_cast<uint8_t>(static_cast<int8_t>(delta))); }

PackedCode& PackedCode::literal(uint16_t word) {
    raw(0x80);
    putLittle16(bytes, word);
    return *this;
}

PackedCode& PackedCode::run(const std::vector<uint16_t>& words) {
    raw(0x7F);
    raw(static_cast<uint8_t>(words.size()));  // 256 wraps to 0
    for (uint16_t word : words) putLittle16(bytes, word);
    return *this;
}

// Differences {1, -2, 3} with `leave` give 81 1E 38: 1 and -2 share a byte, then 3 is followed by
// the leave nibble 8.
PackedCode& PackedCode::nibbles(const std::vector<int>& deltas, bool leave, uint8_t spareLowNibble) {
    // The leave nibble sits in a low nibble, after a high one.
    if (leave && deltas.size() % 2 == 0) throw std::invalid_argument("nibble mode is left after an odd count");
    raw(0x81);
    for (size_t i = 0; i < deltas.size(); i += 2) {
        const uint8_t high = static_cast<uint8_t>(deltas[i] & 0x0F);
        uint8_t low = spareLowNibble & 0x0F;
        if (i + 1 < deltas.size())
            low = static_cast<uint8_t>(deltas[i + 1] & 0x0F);
        else if (leave)
            low = 8;
        raw(static_cast<uint8_t>(high << 4 | low));
    }
    return *this;
}

namespace {

// The difference from `previous` to `value` modulo 65536, as -32768 .. 32767.
int wrappedDelta(uint16_t previous, uint16_t value) {
    // From 65535 to 2 the difference is 3, not -65533, so a step across the wrap stays small.
    return static_cast<int16_t>(static_cast<uint16_t>(value - previous));
}

bool fitsByte(int delta) { return delta >= -126 && delta <= 126; }

// Whether the difference of the n-th pixel of a nibble group (0-based) fits
// its nibble: even positions are high nibbles (-8..7), odd ones low (-7..7).
bool fitsNibble(int delta, size_t position) { return delta >= (position % 2 == 0 ? -8 : -7) && delta <= 7; }

}  // namespace

// Tries a nibble group first, then a byte difference, then literal words. `previous` is the last
// pixel emitted, 0 at the start, as each difference is taken from it.
Bytes packStream(const std::vector<uint16_t>& pixels) {
    PackedCode code;
    uint16_t previous = 0;
    size_t i = 0;
    while (i < pixels.size()) {
        // How many pixels from here fit a nibble group.
        size_t fitting = 0;
        // The trial runs on a copy, because the group may be dropped or cut by one pixel and
        // `previous` must not move for pixels not emitted.
        uint16_t scan = previous;
        while (i + fitting < pixels.size() && fitsNibble(wrappedDelta(scan, pixels[i + fitting]), fitting)) {
            scan = pixels[i + fitting];
            ++fitting;
        }
        const bool reachesEnd = i + fitting == pixels.size();
        // A group that does not reach the end must hold an odd count, so that
        // its last byte can carry the leave nibble.
        const size_t group = reachesEnd || fitting % 2 == 1 ? fitting : fitting - (fitting > 0);
        // Five pixels take 4 bytes as a group (0x81 and three pairs) against 5 as differences;
        // three would take 3 either way. At the end two are enough, as no leave nibble is needed.
        if (group >= 5 || (reachesEnd && group >= 2)) {
            std::vector<int> deltas;
            for (size_t k = 0; k < group; ++k) {
                deltas.push_back(wrappedDelta(previous, pixels[i + k]));
                previous = pixels[i + k];
            }
            code.nibbles(deltas, !reachesEnd);
            i += group;
            continue;
        }
        const int delta = wrappedDelta(previous, pixels[i]);
        if (fitsByte(delta)) {
            code.difference(delta);
            previous = pixels[i++];
            continue;
        }
        // Literal words up to the next pixel a byte difference can carry.
        std::vector<uint16_t> words;
        // Stops at 256 words, the most a count byte can state. From 0, the pixels 1000 and 1001
        // become 80 E8 03 and then the difference 01, since 1001 is within reach again.
        while (i < pixels.size() && words.size() < 256 &&
               (words.empty() || !fitsByte(wrappedDelta(previous, pixels[i])))) {
            words.push_back(pixels[i]);
            previous = pixels[i++];
        }
        if (words.size() == 1)
            code.literal(words[0]);
        else
            code.run(words);
    }
    return code.bytes;
}

void appendPackedPixels(Bytes& out, const std::vector<uint16_t>& pixels, uint8_t a, uint8_t b) {
    out.push_back(a);  // first size byte
    out.push_back(b);  // second size byte
    // The product is taken as size_t and reaches 65025 at most; with either size byte 0 no junk is
    // written.
    for (size_t i = 0; i < size_t{a} * b; ++i) out.push_back(static_cast<uint8_t>(0x5A ^ (i * 13)));  // skipped junk
    const Bytes stream = packStream(pixels);
    out.insert(out.end(), stream.begin(), stream.end());  // the packed code
}
