// Offsets are 64-bit everywhere: the measure of a stream and the attribute
// pass beyond 4 GiB.
#include <gtest/gtest.h>

#include <cstdio>

#include "format/attributes.h"
#include "qvt_writer.h"
#include "sys/byte_source.h"
#include "sys/file_bytes.h"
#include "sys/platform.h"

using namespace qvt;

namespace {

// Offsets are 64-bit: a stream measured and read beyond 4 GiB.  The file is
// sparse, so it takes no disk space.
TEST(LargeFiles, AttributeBlocksBeyondFourGibibytesAreRead) {
    FILE* file = unnamedTemporaryFile();
    ASSERT_NE(file, nullptr);
    const int64_t blockOffset = (int64_t{1} << 32) + 12345;
    Bytes block;
    appendTextBlock(block, kTagComment, "far away");
    ASSERT_TRUE(seekFile(file, blockOffset, SEEK_SET));
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
    ASSERT_TRUE(seekFile(file, 0, SEEK_SET));
    EXPECT_EQ(bytesLeftInFile(file), blockOffset + static_cast<int64_t>(block.size()));

    ByteSource source;
    ASSERT_TRUE(setUpStreamSource(file, &source));
    SourceReader reader;
    reader.source = &source;
    ASSERT_TRUE(seekTo(&reader, blockOffset));
    AttributeList list{};
    EXPECT_EQ(readAttributeBlocks(&reader, &list), readOk);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->value, "far away");
    freeAttributeList(&list);
    std::fclose(file);
}

}  // namespace
