#include "format/attributes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qvt/checked_size.h"
#include "qvt/limits.h"
#include "sys/file_bytes.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

namespace {

constexpr size_t kBlockHeaderBytes = 8;

// The list's storage: blocks chained from the newest, each followed by its
// `capacity` bytes, of which the first `used` hold nodes and texts.  Every
// pair is one piece: its node, then its name, then its value.
//
// Invariants: list->storage is null or the newest block; every node and text
// of the list lies inside one block; a piece never spans two blocks.
struct StorageBlock {
    StorageBlock* previous;
    size_t used;
    size_t capacity;
};

constexpr size_t kPieceAlignment = alignof(AttributeNode);
static_assert(sizeof(StorageBlock) % kPieceAlignment == 0, "pieces start aligned");

char* blockBytes(StorageBlock* block) { return reinterpret_cast<char*>(block + 1); }

// What the storage of the list may still take, in bytes (passed as null:
// no limit).  Every block counts whole from the moment it is allocated.
struct StorageBudget {
    uint64_t left;
};

// `bytes` of zeroed room in the list's storage for one piece, aligned for a
// node; a new block when the newest has not enough room.  Null without
// memory, for a block that would pass the budget, or for a size no block
// can hold; the list is then unchanged.
char* reservePiece(AttributeList* list, size_t bytes, StorageBudget* budget) {
    size_t rounded = 0;
    if (!checkedAdd(bytes, kPieceAlignment - 1, &rounded)) return nullptr;
    rounded -= rounded % kPieceAlignment;
    StorageBlock* block = static_cast<StorageBlock*>(list->storage);
    if (block == nullptr || block->capacity - block->used < rounded) {
        const size_t capacity = rounded > kAttributeStorageBlockBytes ? rounded : kAttributeStorageBlockBytes;
        size_t blockSize = 0;
        if (!checkedAdd(capacity, sizeof(StorageBlock), &blockSize)) return nullptr;
        if (budget != nullptr && blockSize > budget->left) return nullptr;
        // Not zeroed as a whole: a list of a few pairs uses a little of a
        // block, and the zeroing of all of it cost more than the file's
        // read.  Each piece is zeroed as it is handed out.
        StorageBlock* fresh = static_cast<StorageBlock*>(allocateBytes(list->allocator, blockSize));
        if (fresh == nullptr) return nullptr;
        if (budget != nullptr) budget->left -= blockSize;
        fresh->previous = block;
        fresh->used = 0;
        fresh->capacity = capacity;
        list->storage = fresh;
        block = fresh;
    }
    char* piece = blockBytes(block) + block->used;
    block->used += rounded;
    std::memset(piece, 0, rounded);
    return piece;
}

// A node for a name of `nameLength` and a value of `valueLength` characters,
// its texts terminated and empty, not yet in the list; null without memory.
AttributeNode* newNode(AttributeList* list, size_t nameLength, size_t valueLength, StorageBudget* budget) {
    size_t bytes = sizeof(AttributeNode);
    if (!checkedAdd(bytes, nameLength + 1, &bytes) || !checkedAdd(bytes, valueLength, &bytes) ||
        !checkedAdd(bytes, size_t{1}, &bytes))
        return nullptr;
    char* piece = reservePiece(list, bytes, budget);
    if (piece == nullptr) return nullptr;
    AttributeNode* node = reinterpret_cast<AttributeNode*>(piece);
    node->name = piece + sizeof(AttributeNode);
    node->value = node->name + nameLength + 1;
    node->next = nullptr;
    return node;
}

void pushNode(AttributeList* list, AttributeNode* node) {
    node->next = list->head;
    list->head = node;
}

// Where the values of an array payload start: the name and its NUL rounded
// down to a multiple of 4, plus 4.
size_t arrayValuesOffset(const char* name) { return (std::strlen(name) + 1) / 4 * 4 + 4; }

// Formats one value into `out` (kArrayValueTextBytes of room) as "%f" or
// "%d" would, and returns its length.  std::to_chars gives the same digits as
// printf in the "C" locale and is much faster; only "inf" and "nan" are left
// to snprintf.
int formatArrayValue(uint32_t tag, const uint8_t* bytes, char* out) {
    char* const end = out + kArrayValueTextBytes;
    switch (tag) {
        case tagFloatArray: {
            const double value = static_cast<double>(loadLittleFloat(bytes));
            if (!std::isfinite(value)) return std::snprintf(out, kArrayValueTextBytes, "%f", value);
            return static_cast<int>(std::to_chars(out, end, value, std::chars_format::fixed, 6).ptr - out);
        }
        case tagIntArray:
            return static_cast<int>(std::to_chars(out, end, loadLittleInt32(bytes)).ptr - out);
        default:
            return static_cast<int>(std::to_chars(out, end, loadLittle16(bytes)).ptr - out);
    }
}

ReadResult addAttributeWithin(AttributeList* list, const char* name, const char* value, StorageBudget* budget);
ReadResult addArrayAttributeWithin(AttributeList* list, uint32_t tag, const uint8_t* payload, int64_t length,
                                   StorageBudget* budget);

// The pair a block produces, handed to addAttribute.  `payload` holds `length`
// bytes and a terminating NUL and may be changed.  Returns readOk when the
// pair was added or the block makes none, readNoMemory when no memory could
// be had or the pair would pass the budget.
ReadResult addPairForBlock(AttributeList* list, uint32_t tag, char* payload, int64_t length, StorageBudget* budget) {
    switch (tag) {
        case tagScaleX:
        case tagScaleY:
        case tagScaleZ:
        case tagScaleI:
        case tagScaleF: {
            static const char* const kScaleNames[] = {"",         "_SCALE_X", "_SCALE_Y", "_SCALE_Z",
                                                      "_SCALE_I", "",         "",         "_SCALE_F"};
            nulsToNewlines(payload, length);
            return addAttributeWithin(list, kScaleNames[tag], payload, budget);
        }
        case tagComment:
            return addAttributeWithin(list, "_COMMENT", payload, budget);
        case tagTime:
            return addAttributeWithin(list, "_TIME", payload, budget);
        case tagDate:
            return addAttributeWithin(list, "_DATE", payload, budget);
        case tagNameValue: {
            char* equals = std::strchr(payload, '=');
            if (equals == nullptr) return readOk;
            *equals = '\0';
            return addAttributeWithin(list, payload, equals + 1, budget);
        }
        case tagFloatArray:
        case tagIntArray:
        case tagWordArray: {
            return addArrayAttributeWithin(list, tag, reinterpret_cast<const uint8_t*>(payload), length, budget);
        }
        default:
            return readOk;
    }
}

}  // namespace

void nulsToNewlines(char* text, int64_t length) {
    for (int64_t i = 0; i + 1 < length; ++i)
        if (text[i] == '\0') text[i] = '\n';
}

ReadResult addAttribute(AttributeList* list, const char* name, const char* value) {
    return addAttributeWithin(list, name, value, nullptr);
}

namespace {

ReadResult addAttributeWithin(AttributeList* list, const char* name, const char* value, StorageBudget* budget) {
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = std::strlen(value);
    AttributeNode* node = newNode(list, nameLength, valueLength, budget);
    if (node == nullptr) return readNoMemory;
    std::memcpy(node->name, name, nameLength);
    std::memcpy(node->value, value, valueLength);
    pushNode(list, node);
    return readOk;
}

}  // namespace

void freeAttributeList(AttributeList* list) {
    StorageBlock* block = static_cast<StorageBlock*>(list->storage);
    while (block != nullptr) {
        StorageBlock* previous = block->previous;
        releaseMemory(list->allocator, block);
        block = previous;
    }
    list->head = nullptr;
    list->storage = nullptr;
}

bool attributeStorageSpan(const AttributeList* list, const void* address, const char** start, const char** end) {
    const char* const at = static_cast<const char*>(address);
    for (StorageBlock* block = static_cast<StorageBlock*>(list->storage); block != nullptr; block = block->previous) {
        const char* const first = blockBytes(block);
        if (at >= first && at < first + block->used) {
            *start = first;
            *end = first + block->used;
            return true;
        }
    }
    return false;
}

namespace {

// Puts the pair of an array payload (tags 8, 9, 10) at the head of `list`:
// the payload's leading name, and the values after it formatted as "%f" or
// "%d" and joined by ";".  `payload` holds `length` bytes and a NUL after
// them.  Returns readOk, or readNoMemory (the list unchanged).

ReadResult addArrayAttributeWithin(AttributeList* list, uint32_t tag, const uint8_t* payload, int64_t length,
                                   StorageBudget* budget) {
    const size_t valueBytes = tag == tagWordArray ? 2 : 4;
    const char* const name = reinterpret_cast<const char*>(payload);
    const size_t offset = arrayValuesOffset(name);
    const size_t count =
        static_cast<uint64_t>(length) > offset ? (static_cast<size_t>(length) - offset) / valueBytes : 0;
    // Value i lies at payload[offset + i * valueBytes], inside the payload
    // for every i < count.  The offset itself may lie past the payload's end
    // (a long name in a short block), so no pointer is formed from it unless
    // there is a value.

    // Measured first, so that the text, up to twelve times the payload, is
    // written once straight into its node, and never held twice.
    char scratch[kArrayValueTextBytes];
    size_t textLength = 0;
    for (size_t i = 0; i < count; ++i)
        textLength +=
            (i > 0 ? 1 : 0) + static_cast<size_t>(formatArrayValue(tag, &payload[offset + i * valueBytes], scratch));

    const size_t nameLength = std::strlen(name);
    AttributeNode* node = newNode(list, nameLength, textLength, budget);
    if (node == nullptr) return readNoMemory;
    std::memcpy(node->name, name, nameLength);
    char* end = node->value;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) *end++ = ';';
        const int written = formatArrayValue(tag, &payload[offset + i * valueBytes], scratch);
        std::memcpy(end, scratch, static_cast<size_t>(written));
        end += written;
    }
    pushNode(list, node);
    return readOk;
}

ReadResult readBlocksUpTo(SourceReader* input, int64_t left, AttributeList* list, StorageBudget* budget) {
    for (;;) {
        // The end is known: no read to find it again.  Fewer bytes than a
        // block's header end the blocks, as a short read of them does.
        if (left < static_cast<int64_t>(kBlockHeaderBytes)) return readOk;
        uint8_t blockHeader[kBlockHeaderBytes];
        if (readBytes(input, blockHeader, kBlockHeaderBytes) != kBlockHeaderBytes) return readOk;
        left -= static_cast<int64_t>(kBlockHeaderBytes);
        const uint32_t tag = loadLittle32(blockHeader);
        const int32_t length = loadLittleInt32(blockHeader + 4);
        if (length <= 0) continue;
        if (length - left > kMaxPayloadShortfall) return readInvalidData;

        char* payload = static_cast<char*>(allocateZeroed(list->allocator, static_cast<size_t>(length) + 1, 1));
        if (payload == nullptr) return readNoMemory;
        const size_t got = readBytes(input, payload, static_cast<size_t>(length));
        if (got == 0) {
            releaseMemory(list->allocator, payload);
            return readInvalidData;
        }
        left -= static_cast<int64_t>(got);
        const ReadResult added = addPairForBlock(list, tag, payload, length, budget);
        releaseMemory(list->allocator, payload);
        if (added != readOk) return added;
    }
}

}  // namespace

ReadResult readAttributeBlocks(SourceReader* input, AttributeList* list) {
    return readAttributeBlocks(input, UINT64_MAX, list);
}

ReadResult readAttributeBlocks(SourceReader* input, uint64_t storageLimit, AttributeList* list) {
    StorageBudget budget{storageLimit};
    return readBlocksUpTo(input, bytesLeft(*input), list, storageLimit != UINT64_MAX ? &budget : nullptr);
}

}  // namespace qvt
