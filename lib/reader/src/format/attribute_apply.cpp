/*
 * Walks the list of name/value pairs and picks some by name prefix: date and time texts are copied
 * into the record, scale texts are split into two numbers, a unit and a label. The splitting moves
 * small pointer helpers along the text, none of which passes its NUL.
 */
#include "format/attribute_apply.h"

#include <cstdio>
#include <cstring>

#include "format/image_record.h"

namespace qvt {

namespace {

// Newline counts because nulsToNewlines turns the NULs inside a scale payload into newlines.
bool isWordSeparator(char c) { return c == ' ' || c == '\n'; }

const char* skipSeparators(const char* text) {
    while (isWordSeparator(*text)) ++text;
    return text;
}

const char* skipWord(const char* text) {
    while (*text != '\0' && !isWordSeparator(*text)) ++text;
    return text;
}

bool hasPrefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

void parseScaleText(const char* text, AxisScale* scale) {
    int consumed = 0;
    // %n is stored only after both numbers: "0.5 10 nm Height" gives consumed = 6, then unit "nm"
    // and label "Height".
    const int numbers = std::sscanf(text, "%f %f%n", &scale->factor, &scale->offset, &consumed);
    scale->label[0] = '\0';
    scale->unit[0] = '\0';
    if (numbers != 2) return;

    const char* unit = skipSeparators(text + consumed);
    if (*unit == '\0') return;
    copyBoundedText(scale->unit, sizeof scale->unit, unit);
    scale->unit[skipWord(scale->unit) - scale->unit] = '\0';

    // Steps over the word in the source text, not in scale->unit, which is already cut.
    const char* label = skipSeparators(skipWord(unit));
    copyBoundedText(scale->label, sizeof scale->label, label);
}

void applyAttributes(ImageRecord* record, const AttributeList* list) {
    for (const AttributeNode* node = list->head; node != nullptr; node = node->next) {
        if (hasPrefix(node->name, "_SCALE_")) {
            // Index 7 follows the seven-character prefix; for a bare "_SCALE_" it is the NUL and
            // falls to default.
            switch (node->name[7]) {
                case 'X':
                    parseScaleText(node->value, &record->scaleX);
                    break;
                case 'Y':
                    parseScaleText(node->value, &record->scaleY);
                    break;
                case 'I':
                    parseScaleText(node->value, &record->scaleI);
                    break;
                default:
                    break;
            }
        } else if (hasPrefix(node->name, "_TIME")) {
            copyBoundedText(record->time, sizeof record->time, node->value);
        } else if (hasPrefix(node->name, "_DATE")) {
            copyBoundedText(record->date, sizeof record->date, node->value);
        }
    }
}

}  // namespace qvt
