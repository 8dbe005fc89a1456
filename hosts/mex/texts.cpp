// The texts the gateway makes: readqvk's error line of a reader result, the
// "Attributes" text of the list, and a file's date.
#include "texts.h"

#include <qvt/checked_size.h>
#include <qvt/vocabulary.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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

std::size_t formatAttributesText(const AttributeList* list, char* buffer, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t used = 0;
    buffer[0] = '\0';
    for (const AttributeNode* node = list->head; node != nullptr; node = node->next) {
        const std::size_t nameLength = std::strlen(node->name);
        const std::size_t valueLength = std::strlen(node->value);
        // name, '=', value, '\n' and the terminator after them
        const std::size_t room = capacity - used;
        if (nameLength >= room || valueLength >= room - nameLength || room - nameLength - valueLength < 3) break;
        char* line = buffer + used;
        std::memcpy(line, node->name, nameLength);
        line[nameLength] = '=';
        char* value = line + nameLength + 1;
        for (std::size_t i = 0; i < valueLength; ++i) {
            const char c = node->value[i];
            value[i] = c == '\n' || c == '\r' ? ';' : c;
        }
        line[nameLength + 1 + valueLength] = '\n';
        used += nameLength + valueLength + 2;
        buffer[used] = '\0';
    }
    return used;
}

void formatFileDate(int64_t seconds, char* buffer) {
    // dir's months, whatever the locale: MATLAB's are English, and Octave's
    // strftime gives these in the C locale it runs in.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    buffer[0] = '\0';
    const std::time_t time = static_cast<std::time_t>(seconds);
    if (static_cast<int64_t>(time) != seconds) return;
    std::tm local{};
#if defined(_WIN32)
    if (localtime_s(&local, &time) != 0) return;
#else
    if (localtime_r(&time, &local) == nullptr) return;
#endif
    if (local.tm_mon < 0 || local.tm_mon > 11) return;
    std::snprintf(buffer, kFileDateBytes, "%02d-%s-%04lld %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                  static_cast<long long>(local.tm_year) + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace qvt::mex
