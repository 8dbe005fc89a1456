// The fast inflater against zlib alone: inflatePixelBytes and
// inflatePixelBytesWithZlib on the same bytes must give the same result, the
// same cause and the same output bytes.
//
// Input: two bytes of output room (little-endian, times 16: up to about
// 1 MiB), one byte of options, then the zlib stream.  Before the runs, the
// deflate data after the stream's 2-byte header is inflated once as it
// stands (with libdeflate's raw inflater when the build has it, which reads
// the most streams to an end; with zlib's otherwise), and
//   options bit 0: the stream's last 4 bytes become the Adler-32 of that
//                  output, so that a mutated stream still reaches the check
//                  that decides success instead of failing on its Adler-32;
//   options bit 1: the room becomes that output's size, so that streams that
//                  fill the buffer exactly are common.
// The seeds (fuzz/make_corpus.cpp) are real streams of pixel data at several
// levels, stored, fixed and dynamic blocks, and the hand-made streams that
// one inflater reads differently from the other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#ifdef QVT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "codec/pixels_compressed.h"
#include "read_checks.h"
#include "tunables.h"

using namespace qvt;

namespace {

constexpr size_t kPrefixBytes = 3;
constexpr size_t kRoomUnit = 16;

struct Outcome {
    ReadResult result = readOk;
    ReadCause cause = causeNone;
    std::vector<uint8_t> out;
};

Outcome inflateWith(bool zlibAlone, const std::vector<uint8_t>& stream, size_t room) {
    std::vector<uint8_t> block(kInflaterBytes);
    InflaterMemory memory{block.data(), block.size(), 0, {}};
    Outcome outcome;
    outcome.out.assign(room, 0);
    uint8_t* const out = room > 0 ? outcome.out.data() : nullptr;
    const uint8_t* const in = stream.empty() ? nullptr : stream.data();
    outcome.result = zlibAlone ? inflatePixelBytesWithZlib(in, stream.size(), out, room, &memory, &outcome.cause)
                               : inflatePixelBytes(in, stream.size(), out, room, &memory, &outcome.cause);
    READ_CHECK(memory.used <= memory.bytes);
    return outcome;
}

// The deflate data after the header, inflated as it stands, Adler-32 or
// none: as far as it goes into `room` bytes.
std::vector<uint8_t> rawInflate(const std::vector<uint8_t>& stream, size_t room) {
    std::vector<uint8_t> out(room);
    if (stream.size() <= 2) return {};
    size_t inflated = 0;
#ifdef QVT_HAVE_LIBDEFLATE
    libdeflate_decompressor* const raw = libdeflate_alloc_decompressor();
    if (raw == nullptr) return {};
    size_t used = 0;
    uint8_t noRoom = 0;
    if (libdeflate_deflate_decompress_ex(raw, stream.data() + 2, stream.size() - 2, room > 0 ? out.data() : &noRoom,
                                         room, &used, &inflated) != LIBDEFLATE_SUCCESS)
        inflated = 0;
    libdeflate_free_decompressor(raw);
#else
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return {};
    uint8_t noRoom = 0;
    z.next_in = const_cast<Bytef*>(stream.data() + 2);
    z.avail_in = static_cast<uInt>(stream.size() - 2);
    z.next_out = room > 0 ? out.data() : &noRoom;
    z.avail_out = static_cast<uInt>(room);
    inflate(&z, Z_FINISH);
    inflated = room - z.avail_out;
    inflateEnd(&z);
#endif
    out.resize(inflated);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefixBytes) return 0;
    size_t room = (size_t{data[0]} | size_t{data[1]} << 8) * kRoomUnit;
    const uint8_t options = data[2];
    std::vector<uint8_t> stream(data + kPrefixBytes, data + size);

    if ((options & 3) != 0) {
        const std::vector<uint8_t> inflated = rawInflate(stream, room);
        if ((options & 1) != 0 && stream.size() >= 6) {
            const uLong adler = adler32(1, inflated.data(), static_cast<uInt>(inflated.size()));
            uint8_t* const tail = stream.data() + stream.size() - 4;
            for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(adler >> (24 - 8 * i));
        }
        if ((options & 2) != 0) room = inflated.size();
    }

    const Outcome zlibAlone = inflateWith(true, stream, room);
    const Outcome fast = inflateWith(false, stream, room);
    READ_CHECK(fast.result == zlibAlone.result);
    READ_CHECK(fast.cause == zlibAlone.cause);
    READ_CHECK(fast.out == zlibAlone.out);
    READ_CHECK(zlibAlone.result == readOk || zlibAlone.result == readInvalidData || zlibAlone.result == readNoMemory);
    READ_CHECK((zlibAlone.result == readNoMemory) == (zlibAlone.cause != causeNone));
    return 0;
}
