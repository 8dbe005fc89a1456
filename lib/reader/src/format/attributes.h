// The tagged attribute blocks after the pixel data, and the list of
// name/value pairs they become.
//
// Block: uint32 tag, int32 length, then `length` payload bytes (none when the
// length is 0 or less).  Tags 1-4 and 7 are scale texts, 5 a comment, 6 a free
// name=value text, 8/9/10 a named float32/int32/uint16 array, 11 the time and
// 12 the date; any other tag is read and dropped.
#ifndef QVT_READER_FORMAT_ATTRIBUTES_H
#define QVT_READER_FORMAT_ATTRIBUTES_H

#include <cstddef>
#include <cstdint>

#include "qvt/reader.h"
#include "sys/byte_source.h"

namespace qvt {

enum AttributeTag : uint32_t {
    tagScaleX = 1,
    tagScaleY = 2,
    tagScaleZ = 3,
    tagScaleI = 4,
    tagComment = 5,
    tagNameValue = 6,
    tagScaleF = 7,
    tagFloatArray = 8,
    tagIntArray = 9,
    tagWordArray = 10,
    tagTime = 11,
    tagDate = 12,
};

// Reads blocks from the reader's position to the end of the file (as
// measured at the open) and puts one pair per block of a known tag at the
// head of `list`.  A payload that arrives in part is padded with zeros while
// at most kMaxPayloadShortfall bytes are missing.  Returns readOk at the end
// of the file; readInvalidData when a payload cannot be read (nothing of it
// arrives, or more than the shortfall is missing); readNoMemory when no
// memory can be had.  The pairs read so far stay in the list whatever the
// result.
ReadResult readAttributeBlocks(SourceReader* input, AttributeList* list);
// The same, with the list's storage (its blocks, counted whole as each is
// allocated) held to `storageLimit` bytes (UINT64_MAX: no limit): a pair
// that would pass it ends the pass with readNoMemory, as a pair for which
// no memory can be had does, the pairs before it kept.
ReadResult readAttributeBlocks(SourceReader* input, uint64_t storageLimit, AttributeList* list);

// Puts a pair with copies of `name` and `value` at the head of `list`, in
// memory from the list's allocator.  Returns readOk, or readNoMemory when no
// memory can be had; the list is then unchanged.
ReadResult addAttribute(AttributeList* list, const char* name, const char* value);

// Replaces each NUL among the first `length` - 1 bytes of `text` by a newline.
void nulsToNewlines(char* text, int64_t length);

// The storage block that holds `address`, as [start, end); false when no
// block of the list holds it.  For the checks of the tests and fuzz targets.
bool attributeStorageSpan(const AttributeList* list, const void* address, const char** start, const char** end);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_ATTRIBUTES_H
