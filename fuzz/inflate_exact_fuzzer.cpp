// The reader's exact inflater (inflateExactly) against zlib alone: it must
// succeed exactly when zlib inflates the stream whole into the room and the
// scan (zlibTakesStream) passes it, since it refuses what the scan refuses
// and nothing else, and then give zlib's bytes with zeros after them.
//
// Input: as inflate_differential's: two bytes of output room (little-endian,
// times 16), one byte of options, then the zlib stream.  The deflate data
// after the stream's 2-byte header is first inflated as it stands with
// zlib's raw inflater, and
//   options bit 0: the stream's last 4 bytes become the Adler-32 of that
//                  output, so that a mutated stream still reaches the check;
//   options bit 1: the room becomes that output's size;
//   options bit 2: one byte more room than that, so that the output ends
//                  before the room does.
// The output room starts full of junk, which must not show through.
// Where the stream is taken, the block starts reported at a few output
// offsets must each resume, with the 32 KiB before them, to the rest of the
// same output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "codec/inflate_exact.h"
#include "codec/pixels_compressed.h"
#include "deflate_scan.h"
#include "read_checks.h"
#include "tunables.h"

using namespace qvt;

namespace {

constexpr size_t kPrefixBytes = 3;
constexpr size_t kRoomUnit = 16;
constexpr size_t kWindowBytes = 32768;  // the most output a block's copies reach back

// The deflate data after the header, inflated as far as it goes into
// `room` bytes, whatever its end and Adler-32.
std::vector<uint8_t> rawInflate(const std::vector<uint8_t>& stream, size_t room) {
    if (stream.size() <= 2) return {};
    std::vector<uint8_t> out(room);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return {};
    uint8_t noRoom = 0;
    z.next_in = const_cast<Bytef*>(stream.data() + 2);
    z.avail_in = static_cast<uInt>(stream.size() - 2);
    z.next_out = room > 0 ? out.data() : &noRoom;
    z.avail_out = static_cast<uInt>(room);
    inflate(&z, Z_FINISH);
    out.resize(room - z.avail_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefixBytes) return 0;
    size_t room = (size_t{data[0]} | size_t{data[1]} << 8) * kRoomUnit;
    const uint8_t options = data[2];
    std::vector<uint8_t> stream(data + kPrefixBytes, data + size);

    if ((options & 7) != 0) {
        const std::vector<uint8_t> inflated = rawInflate(stream, room);
        if ((options & 1) != 0 && stream.size() >= 6) {
            const uLong adler = adler32(1, inflated.data(), static_cast<uInt>(inflated.size()));
            uint8_t* const tail = stream.data() + stream.size() - 4;
            for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(adler >> (24 - 8 * i));
        }
        if ((options & 2) != 0) room = inflated.size();
        if ((options & 4) != 0) room = inflated.size() + 1;
    }

    std::vector<uint8_t> block(kInflaterBytes);
    InflaterMemory memory{block.data(), block.size(), 0, {}};
    std::vector<uint8_t> reference(room, 0);
    ReadCause cause = causeNone;
    const uint8_t* const in = stream.empty() ? nullptr : stream.data();
    const ReadResult zlib =
        inflatePixelBytesWithZlib(in, stream.size(), room > 0 ? reference.data() : nullptr, room, &memory, &cause);

    std::vector<uint8_t> out(room, 0xA5);
    const uint64_t wanted[] = {0, room / 3, room / 2, room - (room > 0 ? 1 : 0)};
    constexpr size_t kWanted = sizeof wanted / sizeof wanted[0];
    BlockStart starts[kWanted];
    BlockStartRequest request{wanted, kWanted, starts};
    const bool exact = inflateExactly(in, stream.size(), room > 0 ? out.data() : nullptr, room, nullptr, &request);
    READ_CHECK(exact == (zlib == readOk && zlibTakesStream(in, stream.size())));
    if (!exact) return 0;
    READ_CHECK(out == reference);
    for (const BlockStart& start : starts) {
        READ_CHECK(start.outputOffset <= room);
        const size_t offset = static_cast<size_t>(start.outputOffset);
        const size_t windowBytes = offset < kWindowBytes ? offset : kWindowBytes;
        std::vector<uint8_t> rest(room - offset, 0xA5);
        size_t produced = 0;
        READ_CHECK(inflateFromBlockStart(in, stream.size(), start, reference.data() + offset - windowBytes, windowBytes,
                                         rest.empty() ? nullptr : rest.data(), rest.size(), &produced));
        READ_CHECK(std::equal(rest.begin(), rest.end(), reference.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    return 0;
}
