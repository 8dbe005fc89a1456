// Size fields at their extremes, in each encoding: 0, 1, -1, INT32_MIN,
// INT32_MAX, and products just inside and just past the 32-bit line count and
// the 64-bit byte size.  Sizes that no buffer can hold are refused with 2
// before anything is allocated; sizes that fit but that the rest of the file
// cannot fill are refused with 4, also before allocating, for raw and packed
// data; a compressed file may claim its whole declared buffer, so there the
// host is made to refuse buffers that large, which gives 5.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "counting_host.h"
#include "qvt_encoders.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

// The host refuses pixel buffers larger than this in these tests.
constexpr uint64_t kLargestBuffer = uint64_t{64} << 20;

enum Encoding { rawWord, rawFloat, packed, compressed, encodingCount };
const char* const kEncodingNames[encodingCount] = {"raw word", "raw float", "packed", "compressed"};

struct ExtremeHeader {
    const char* name;
    int32_t nx, ny, nz, nf;
    ReadResult expected[encodingCount];  // raw word, raw float, packed, compressed
};

constexpr ReadResult ok = readOk, header = readInvalidHeader, data = readInvalidData, memory = readNoMemory;

const ExtremeHeader kCases[] = {
    {"all sizes 1", 1, 1, 1, 1, {ok, ok, ok, ok}},
    // Empty images; the one pixel of data that follows overfills a zlib buffer.
    {"nx 0", 0, 1, 1, 1, {ok, ok, ok, memory}},
    {"ny 0", 1, 0, 1, 1, {ok, ok, ok, memory}},
    {"nz 0", 1, 1, 0, 1, {ok, ok, ok, memory}},
    {"nf 0", 1, 1, 1, 0, {ok, ok, ok, memory}},
    {"nx -1", -1, 1, 1, 1, {header, header, header, header}},
    {"ny -1", 1, -1, 1, 1, {header, header, header, header}},
    {"nz -1", 1, 1, -1, 1, {header, header, header, header}},
    {"nf -1", 1, 1, 1, -1, {header, header, header, header}},
    {"nx INT32_MIN", INT32_MIN, 1, 1, 1, {header, header, header, header}},
    {"ny INT32_MIN", 1, INT32_MIN, 1, 1, {header, header, header, header}},
    {"nz INT32_MIN", 1, 1, INT32_MIN, 1, {header, header, header, header}},
    {"nf INT32_MIN", 1, 1, 1, INT32_MIN, {header, header, header, header}},
    {"nx INT32_MAX", INT32_MAX, 1, 1, 1, {data, data, data, data}},
    {"ny INT32_MAX", 1, INT32_MAX, 1, 1, {data, data, data, data}},
    {"nz INT32_MAX", 1, 1, INT32_MAX, 1, {data, data, data, data}},
    {"nf INT32_MAX", 1, 1, 1, INT32_MAX, {data, data, data, data}},
    {"-1 with a 0 beside it", -1, 0, 1, 1, {header, header, header, header}},
    {"all sizes INT32_MAX", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, {header, header, header, header}},
    // The line count ny * nz * nf must fit an int32.
    {"lines at the 32-bit limit", 1, 46340, 46340, 1, {data, data, data, data}},
    {"lines just past 32 bits", 1, 46341, 46341, 1, {header, header, header, header}},
    {"lines 2^31 from ny * nf", 1, 65536, 1, 32768, {header, header, header, header}},
    {"lines 2^32 from nz * nf", 1, 1, 65536, 65536, {header, header, header, header}},
    // The pixel count may pass 32 bits; the bytes of its result matrix (8 per
    // pixel) must fit 64 bits.  A one-pixel zlib stream cannot fill any of
    // these: refused with 4 before anything is allocated.
    {"pixels 2^32", 65536, 65536, 1, 1, {data, data, data, data}},
    {"result bytes just inside 64 bits", INT32_MAX, 1 << 30, 1, 1, {data, data, data, data}},
    {"result bytes just past 64 bits", INT32_MAX, (1 << 30) + 1, 1, 1, {header, header, header, header}},
};

// The pixel data of a one-pixel image in each encoding.
Bytes onePixelData(Encoding encoding) {
    Bytes out;
    switch (encoding) {
        case rawWord:
            appendWordPixels(out, {7});
            break;
        case rawFloat:
            appendFloatPixels(out, {7.0f});
            break;
        case packed:
            appendPackedPixels(out, {7});
            break;
        default:
            appendCompressedPixels(out, pixelBytesOf(std::vector<uint16_t>{7}), 9);
            break;
    }
    return out;
}

uint64_t declaredBufferBytes(const ExtremeHeader& row, Encoding encoding) {
    if (row.nx < 0 || row.ny < 0 || row.nz < 0 || row.nf < 0) return 0;
    uint64_t bytes = encoding == rawFloat ? 4 : 2;
    for (const int32_t size : {row.nx, row.ny, row.nz, row.nf})
        if (!checkedMultiply<uint64_t>(bytes, static_cast<uint64_t>(size), &bytes)) return UINT64_MAX;
    return bytes;
}

TEST(ExtremeHeaders, EachSizeAtItsLimitsGivesItsCodeInEachEncoding) {
    for (const ExtremeHeader& row : kCases) {
        for (int e = 0; e < encodingCount; ++e) {
            const Encoding encoding = static_cast<Encoding>(e);
            SCOPED_TRACE(std::string(row.name) + ", " + kEncodingNames[e]);
            HeaderFields fields;
            fields.packMode = encoding == packed ? 1 : encoding == compressed ? 2 : 0;
            fields.imageType = encoding == rawFloat ? 0 : -4;
            fields.nx = row.nx;
            fields.ny = row.ny;
            fields.nz = row.nz;
            fields.nf = row.nf;
            Bytes file = makeHeader(fields);
            const Bytes pixels = onePixelData(encoding);
            file.insert(file.end(), pixels.begin(), pixels.end());

            const bool refuseBuffer = declaredBufferBytes(row, encoding) > kLargestBuffer;
            resetAllocationCounts(refuseBuffer ? 1 : 0);
            {
                ReadOutcome outcome;
                readBytes(file, &outcome);
                EXPECT_EQ(outcome.result, row.expected[e]);
                if (outcome.result == readOk) {
                    EXPECT_EQ(outcome.record.lineCount, row.ny * row.nz * row.nf);
                    if (int64_t{row.nx} * outcome.record.lineCount == 1) {
                        EXPECT_EQ(encoding == rawFloat ? outcome.record.floatPixels[0] : outcome.record.wordPixels[0],
                                  7);
                    }
                }
                if (outcome.result == readInvalidHeader || (outcome.result == readInvalidData && refuseBuffer)) {
                    // Refused on the header and the file's size alone.
                    EXPECT_EQ(allocationCounts().allocations + allocationCounts().refused, 0u);
                }
            }
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

// The plane factor multiplies ny before the line count is formed: 14 for
// image type 5, whose pixels are floats.
TEST(ExtremeHeaders, PlaneFactorProductsAreGuardedLikeTheSizes) {
    struct Row {
        const char* name;
        int32_t ny;
        ReadResult raw, compressed;
    };
    const Row rows[] = {
        {"ny * 14 at the 32-bit limit", INT32_MAX / 14, data, data},
        {"ny * 14 just past 32 bits", INT32_MAX / 14 + 1, header, header},
        {"ny INT32_MAX", INT32_MAX, header, header},
    };
    for (const Row& row : rows) {
        for (const bool isCompressed : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (isCompressed ? ", compressed" : ", raw"));
            HeaderFields fields;
            fields.packMode = isCompressed ? 2 : 0;
            fields.imageType = 5;
            fields.nx = 1;
            fields.ny = row.ny;
            Bytes file = makeHeader(fields);
            const Bytes pixels = onePixelData(isCompressed ? compressed : rawFloat);
            file.insert(file.end(), pixels.begin(), pixels.end());
            resetAllocationCounts(1);  // every buffer here is far too large
            {
                ReadOutcome outcome;
                readBytes(file, &outcome);
                EXPECT_EQ(outcome.result, isCompressed ? row.compressed : row.raw);
            }
            EXPECT_EQ(allocationCounts().liveBytes, 0u);
        }
    }
}

}  // namespace
