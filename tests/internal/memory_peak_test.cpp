// The peak of live bytes of whole reads against the reader's own buffer
// sizes (tunables.h), closer than the public bound that
// tests/reader/memory_bound_test.cpp holds them to: a compressed read holds
// the pixel buffer, the compressed bytes and the inflater, and a read of the
// header and the blocks alone one storage block besides its payloads.
#include <gtest/gtest.h>

#include <string>

#include "counting_host.h"
#include "planes_files.h"
#include "read_helpers.h"
#include "robustness_files.h"
#include "tunables.h"

using namespace qvt;

namespace {

ReadPeak peakOf(const Bytes& bytes, const ReadOptions& options = countingOptions()) {
    const ReadPeak peak = readPeak(bytes, options);
    EXPECT_EQ(peak.liveBytesAfter, 0u);
    return peak;
}

TEST(MemoryPeak, CompressedPixelDataAloneHoldsTheBufferTheStreamAndTheInflater) {
    int compressed = 0;
    for (const RobustnessFile& file : robustnessFiles()) {
        if (file.name != "Compressed") continue;
        ++compressed;
        const ReadPeak peak = peakOf(Bytes(file.bytes.begin(), file.bytes.begin() + file.pixelEnd));
        ASSERT_EQ(peak.result, readOk);
        const size_t streamBytes = file.pixelEnd - file.pixelStart - 4;  // after compressedLength
        EXPECT_LE(peak.peakBytes, peak.pixelBufferBytes + streamBytes + kInflaterBytes);
    }
    EXPECT_EQ(compressed, 1);
}

TEST(MemoryPeak, BlocksCostAtMostTheFactorPerByteOfBlock) {
    for (const RobustnessFile& file : robustnessFiles()) {
        SCOPED_TRACE(file.name);
        const ReadPeak peak = peakOf(file.bytes);
        ASSERT_EQ(peak.result, readOk);
        const size_t blockBytes = file.bytes.size() - file.pixelEnd;
        const size_t streamBytes = file.name == "Compressed" ? file.pixelEnd - file.pixelStart : 0;
        EXPECT_LE(peak.peakBytes, peak.pixelBufferBytes + streamBytes + kInflaterBytes +
                                      kReadMemoryFactor * blockBytes + kReadMemoryMargin);
    }
}

TEST(MemoryPeak, HeaderAndBlocksAloneHoldOneStorageBlockAndOneLine) {
    for (const PlanesFile& file : planesFiles()) {
        SCOPED_TRACE(file.name);
        ReadOptions options = countingOptions();
        options.skipPixels = true;
        const ReadPeak peak = peakOf(file.bytes, options);
        ASSERT_EQ(peak.result, readOk);
        EXPECT_EQ(peak.pixelBufferBytes, 0u);
        EXPECT_LE(peak.peakBytes, kAttributeStorageBlockBytes + 4 * 5 + 64);
    }
}

}  // namespace
