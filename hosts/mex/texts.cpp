// The texts the gateway makes: readqvk's error line of a reader result, and
// the "Attributes" text of the list.
#include "texts.h"

#include <qvt/checked_size.h>
#include <qvt/vocabulary.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gateway_limits.h"

namespace qvt::mex {

const char kErrorPrefix[] = "ReadQVT (lib) error";

const char* readErrorMessage(int code) {
    // readqvk's line, as documented, names the failure for codes 1 to 4 only:
    // code 5, whose causes (no memory, a zlib stream too short or too long)
    // only readqvt tells apart, gives the prefix alone.
    if (code < readCannotOpen || code > readInvalidData) return "";
    return failureText(failureOf(static_cast<ReadResult>(code), causeNone))->message;
}

void formatReadError(int code, char* buffer) {
    buffer[0] = '\0';
    if (code == readOk) return;
    std::snprintf(buffer, kErrorLineBytes, "%s #%d: %s", kErrorPrefix, code, readErrorMessage(code));
}

std::size_t attributesTextSize(const AttributeList* list) {
    std::size_t size = 0;
    for (const AttributeNode* node = list->head; node != nullptr; node = node->next) {
        const std::size_t nameLength = std::strlen(node->name);
        const std::size_t valueLength = std::strlen(node->value);
        if (!checkedAdd(size, nameLength, &size) || !checkedAdd(size, valueLength, &size) ||
            !checkedAdd(size, std::size_t{3}, &size))
            return SIZE_MAX;
    }
    return size;
}

std::size_t formatAttributesText(AttributeList* list, char* buffer, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t used = 0;
    buffer[0] = '\0';
    for (AttributeNode* node = list->head; node != nullptr; node = node->next) {
        replaceChar(node->value, '\n', ';');
        replaceChar(node->value, '\r', ';');
        const std::size_t nameLength = std::strlen(node->name);
        const std::size_t valueLength = std::strlen(node->value);
        // name, '=', value, '\n' and the terminator after them
        const std::size_t room = capacity - used;
        if (nameLength >= room || valueLength >= room - nameLength || room - nameLength - valueLength < 3) break;
        char* line = buffer + used;
        std::memcpy(line, node->name, nameLength);
        line[nameLength] = '=';
        std::memcpy(line + nameLength + 1, node->value, valueLength);
        line[nameLength + 1 + valueLength] = '\n';
        used += nameLength + valueLength + 2;
        buffer[used] = '\0';
    }
    return used;
}

void replaceChar(char* text, char from, char to) {
    for (char* c = text; *c != '\0'; ++c)
        if (*c == from) *c = to;
}

}  // namespace qvt::mex
