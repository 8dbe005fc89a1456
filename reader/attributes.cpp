#include "attributes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "file_bytes.h"
#include "qvt/limits.h"

namespace qvt {

namespace {

constexpr size_t kBlockHeaderBytes = 8;

char* copyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(hostCalloc(length + 1, 1));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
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

// Puts a node with a copy of `name` and with `value` itself (from hostCalloc)
// at the head of `list`.  Returns readOk, or readNoMemory when no memory can
// be had; then `value` is released and the list is unchanged.
ReadResult addAttributeTakingValue(AttributeList* list, const char* name, char* value) {
    AttributeNode* node = static_cast<AttributeNode*>(hostCalloc(1, sizeof(AttributeNode)));
    char* nameCopy = node != nullptr ? copyText(name) : nullptr;
    if (nameCopy == nullptr) {
        hostFree(node);
        hostFree(value);
        return readNoMemory;
    }
    node->name = nameCopy;
    node->value = value;
    node->next = list->head;
    list->head = node;
    return readOk;
}

// The pair a block produces, handed to addAttribute.  `payload` holds `length`
// bytes and a terminating NUL and may be changed.  Returns readOk when the
// pair was added or the block makes none, readNoMemory when no memory could
// be had.
ReadResult addPairForBlock(AttributeList* list, uint32_t tag, char* payload, int64_t length) {
    switch (tag) {
        case tagScaleX:
        case tagScaleY:
        case tagScaleZ:
        case tagScaleI:
        case tagScaleF: {
            static const char* const kScaleNames[] = {"",         "_SCALE_X", "_SCALE_Y", "_SCALE_Z",
                                                      "_SCALE_I", "",         "",         "_SCALE_F"};
            nulsToNewlines(payload, length);
            return addAttribute(list, kScaleNames[tag], payload);
        }
        case tagComment:
            return addAttribute(list, "_COMMENT", payload);
        case tagTime:
            return addAttribute(list, "_TIME", payload);
        case tagDate:
            return addAttribute(list, "_DATE", payload);
        case tagNameValue: {
            char* equals = std::strchr(payload, '=');
            if (equals == nullptr) return readOk;
            *equals = '\0';
            return addAttribute(list, payload, equals + 1);
        }
        case tagFloatArray:
        case tagIntArray:
        case tagWordArray: {
            // The formatted text may be twelve times the payload: the node
            // takes it as it is, so that it is never held twice.
            char* values = formatArrayValues(tag, reinterpret_cast<const uint8_t*>(payload), length);
            if (values == nullptr) return readNoMemory;
            return addAttributeTakingValue(list, payload, values);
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
    char* valueCopy = copyText(value);
    return valueCopy != nullptr ? addAttributeTakingValue(list, name, valueCopy) : readNoMemory;
}

void freeAttributeList(AttributeList* list) {
    AttributeNode* node = list->head;
    while (node != nullptr) {
        AttributeNode* next = node->next;
        hostFree(node->value);
        hostFree(node->name);
        hostFree(node);
        node = next;
    }
    list->head = nullptr;
}

char* formatArrayValues(uint32_t tag, const uint8_t* payload, int64_t length) {
    const size_t valueBytes = tag == tagWordArray ? 2 : 4;
    const size_t offset = arrayValuesOffset(reinterpret_cast<const char*>(payload));
    const size_t count =
        static_cast<uint64_t>(length) > offset ? (static_cast<size_t>(length) - offset) / valueBytes : 0;
    // Value i lies at payload[offset + i * valueBytes], inside the payload
    // for every i < count.  The offset itself may lie past the payload's end
    // (a long name in a short block), so no pointer is formed from it unless
    // there is a value.

    // Measure first, so that the text is allocated once at its exact size.
    char scratch[kArrayValueTextBytes];
    size_t textLength = 0;
    for (size_t i = 0; i < count; ++i)
        textLength +=
            (i > 0 ? 1 : 0) + static_cast<size_t>(formatArrayValue(tag, &payload[offset + i * valueBytes], scratch));

    char* text = static_cast<char*>(hostCalloc(textLength + 1, 1));
    if (text == nullptr) return nullptr;
    char* end = text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) *end++ = ';';
        const int written = formatArrayValue(tag, &payload[offset + i * valueBytes], scratch);
        std::memcpy(end, scratch, static_cast<size_t>(written));
        end += written;
    }
    return text;
}

ReadResult readAttributeBlocks(FILE* file, AttributeList* list) {
    int64_t left = bytesLeftInFile(file);
    if (left < 0) return readInvalidData;
    for (;;) {
        uint8_t blockHeader[kBlockHeaderBytes];
        if (fread(blockHeader, 1, kBlockHeaderBytes, file) != kBlockHeaderBytes) return readOk;
        left -= static_cast<int64_t>(kBlockHeaderBytes);
        const uint32_t tag = loadLittle32(blockHeader);
        const int32_t length = loadLittleInt32(blockHeader + 4);
        if (length <= 0) continue;
        if (length - left > kMaxPayloadShortfall) return readInvalidData;

        char* payload = static_cast<char*>(hostCalloc(static_cast<size_t>(length) + 1, 1));
        if (payload == nullptr) return readNoMemory;
        const size_t got = fread(payload, 1, static_cast<size_t>(length), file);
        if (got == 0) {
            hostFree(payload);
            return readInvalidData;
        }
        left -= static_cast<int64_t>(got);
        const ReadResult added = addPairForBlock(list, tag, payload, length);
        hostFree(payload);
        if (added != readOk) return added;
    }
}

}  // namespace qvt
