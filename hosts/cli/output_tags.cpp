/*
 * Turns the date, time and unit texts of a record into values that TIFF tags can use, and gives
 * nothing when a text cannot be read in full. tiffDateTime gets each text through fullText;
 * parseDate and parseTime then read it from left to right with digits and separator, which share
 * one position and move it only on a match. Both parsers require that position to finish at the
 * end of the text, so trailing characters refuse it. centimetresPerUnit stands apart, as a table
 * lookup.
 */
#include "output_tags.h"

#include <cstdio>
#include <cstring>

namespace qvt::cli {

namespace {

// Reads exactly `count` digits at text[*at] into *value.
bool digits(const std::string& text, std::size_t* at, int count, int* value) {
    // The subtraction cannot wrap, because the position never passes the end of the text. On a
    // failure neither *at nor *value is changed.
    if (text.size() - *at < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int k = 0; k < count; ++k) {
        const char c = text[*at + static_cast<std::size_t>(k)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *at += static_cast<std::size_t>(count);
    *value = v;
    return true;
}

bool separator(const std::string& text, std::size_t* at, char which) {
    if (*at >= text.size() || text[*at] != which) return false;
    ++*at;
    return true;
}

bool validDate(int year, int month, int day) {
    // February has 29 days here, and the leap year test below takes the last one away in common
    // years: 29.02.2000 passes, 29.02.1900 does not.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

struct CalendarDate {
    int year, month, day;
};

std::optional<CalendarDate> parseDate(const std::string& text) {
    CalendarDate d{};
    std::size_t at = 0;
    // The first four characters choose the form: 2024-01-15 begins with four digits, while
    // 15.01.24 fails at its first dot and is read day first.
    if (digits(text, &at, 4, &d.year)) {  // YYYY-MM-DD, YYYY/MM/DD, YYYY:MM:DD
        if (at >= text.size()) return std::nullopt;
        const char mark = text[at];
        if (mark != '-' && mark != '/' && mark != ':') return std::nullopt;
        // The second mark must equal the first, so 2024-01/15 is refused.
        if (!separator(text, &at, mark) || !digits(text, &at, 2, &d.month) || !separator(text, &at, mark) ||
            !digits(text, &at, 2, &d.day) || at != text.size())
            return std::nullopt;
    } else {  // DD.MM.YY or DD.MM.YYYY
        at = 0;
        if (!digits(text, &at, 2, &d.day) || !separator(text, &at, '.') || !digits(text, &at, 2, &d.month) ||
            !separator(text, &at, '.'))
            return std::nullopt;
        const std::size_t yearDigits = text.size() - at;
        // What is left after the second dot must be the year alone: 98 gives 1998, 24 gives 2024,
        // and three digits are refused.
        if (yearDigits == 2) {
            if (!digits(text, &at, 2, &d.year)) return std::nullopt;
            d.year += d.year >= 70 ? 1900 : 2000;
        } else if (yearDigits != 4 || !digits(text, &at, 4, &d.year)) {
            return std::nullopt;
        }
    }
    if (!validDate(d.year, d.month, d.day)) return std::nullopt;
    return d;
}

std::optional<std::string> parseTime(const std::string& text) {
    int hour = 0, minute = 0, second = 0;
    std::size_t at = 0;
    if (!digits(text, &at, 2, &hour) || at >= text.size()) return std::nullopt;
    const char mark = text[at];
    if ((mark != ':' && mark != '.') || !separator(text, &at, mark) || !digits(text, &at, 2, &minute))
        return std::nullopt;
    // Seconds may be absent and then stay 0, so 09.30 gives 09:30:00; when present they need the
    // same mark as before.
    if (at != text.size() && (!separator(text, &at, mark) || !digits(text, &at, 2, &second) || at != text.size()))
        return std::nullopt;
    // Second 60 is accepted because a leap second is written that way.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    char out[16];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d", hour, minute, second);
    return std::string(out);
}

// The whole text of the pair the record's field came from: the record keeps
// 8 characters, and the reader sets the field from the pair nearest the
// start of the file, the last one in the list.
std::string fullText(const qvt::AttributeList& list, const char* prefix, const char* field) {
    // The loop does not stop at a match, so the last matching pair wins; with none, the record's
    // own field stays.
    std::string text = field;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        if (std::strncmp(node->name, prefix, std::strlen(prefix)) == 0) text = node->value;
    // A pair counts only if it begins with the record's field: 2024-01- is completed by
    // 2024-01-15, while a pair holding another text is ignored.
    if (text.compare(0, std::strlen(field), field) != 0) text = field;
    // Surrounding blanks are not part of the date.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> tiffDateTime(const qvt::ImageRecord& record, const qvt::AttributeList& list) {
    if (record.date[0] == '\0' || record.time[0] == '\0') return std::nullopt;
    const std::optional<CalendarDate> date = parseDate(fullText(list, "_DATE", record.date));
    const std::optional<std::string> time = parseTime(fullText(list, "_TIME", record.time));
    // Both halves are needed, since the tag's fixed form has no way to leave one out.
    if (!date || !time) return std::nullopt;
    char out[32];
    std::snprintf(out, sizeof out, "%04d:%02d:%02d %s", date->year, date->month, date->day, time->c_str());
    return std::string(out);
}

std::optional<double> centimetresPerUnit(const char* unit) {
    struct Length {
        const char* name;
        double centimetres;
    };
    // Names match exactly, case included, so MM is not a length. The escapes end before the m
    // because it is not a hexadecimal digit.
    static const Length kLengths[] = {
        {"pm", 1e-10},
        {"nm", 1e-7},
        {"um", 1e-4},
        {"\xC2\xB5m", 1e-4} /* µ, UTF-8 */,
        {"\xCE\xBCm", 1e-4} /* Greek mu */,
        {"\xB5m", 1e-4} /* µ, Latin-1 */,
        {"micron", 1e-4},
        {"microns", 1e-4},
        {"mm", 0.1},
        {"cm", 1.0},
        {"dm", 10.0},
        {"m", 100.0},
        {"km", 1e5},
        {"in", 2.54},
        {"inch", 2.54},
        {"\xC3\x85", 1e-8} /* Å */,
        {"angstrom", 1e-8},
    };
    for (const Length& length : kLengths)
        if (std::strcmp(unit, length.name) == 0) return length.centimetres;
    return std::nullopt;
}

}  // namespace qvt::cli
