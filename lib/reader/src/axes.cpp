// The physical axes of an image (qvt/axes.h) and the units they name.
#include "qvt/axes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/attribute_apply.h"
#include "format/image_record.h"

namespace qvt {

namespace {

struct UnitSymbol {
    const char* text;
    const char* symbol;
};

// The unit texts files use for a length, each with the symbol OME's
// UnitsLength and UDUNITS both accept.  "\xb5" is the micro sign in
// Latin-1, "\xc2\xb5" in UTF-8, "\xce\xbc" the Greek mu; "\xc5" and
// "\xc3\x85" the Å of Latin-1 and UTF-8, "\xe2\x84\xab" the angstrom sign.
constexpr UnitSymbol kLengths[] = {
    {"km", "km"},
    {"m", "m"},
    {"dm", "dm"},
    {"cm", "cm"},
    {"mm", "mm"},
    {"um", "\xc2\xb5m"},
    {"\xb5m", "\xc2\xb5m"},
    {"\xc2\xb5m", "\xc2\xb5m"},
    {"\xce\xbcm", "\xc2\xb5m"},
    {"micron", "\xc2\xb5m"},
    {"microns", "\xc2\xb5m"},
    {"nm", "nm"},
    {"A", "\xc3\x85"},
    {"\xc5", "\xc3\x85"},
    {"\xc3\x85", "\xc3\x85"},
    {"\xe2\x84\xab", "\xc3\x85"},
    {"angstrom", "\xc3\x85"},
    {"Angstrom", "\xc3\x85"},
    {"pm", "pm"},
};

// The same for a time, with the symbols of OME's UnitsTime.
constexpr UnitSymbol kTimes[] = {
    {"h", "h"},
    {"min", "min"},
    {"s", "s"},
    {"sec", "s"},
    {"ms", "ms"},
    {"us", "\xc2\xb5s"},
    {"\xb5s", "\xc2\xb5s"},
    {"\xc2\xb5s", "\xc2\xb5s"},
    {"\xce\xbcs", "\xc2\xb5s"},
    {"ns", "ns"},
    {"ps", "ps"},
};

template <std::size_t count>
const char* symbolIn(const UnitSymbol (&table)[count], const char* unit) {
    if (unit == nullptr) return nullptr;
    for (const UnitSymbol& row : table)
        if (std::strcmp(row.text, unit) == 0) return row.symbol;
    return nullptr;
}

PhysicalAxis axisOf(const AxisScale& scale, bool known, const char* (*standard)(const char*)) {
    PhysicalAxis axis{};
    axis.known = known;
    axis.factor = shortestDouble(scale.factor);
    axis.offset = shortestDouble(scale.offset);
    copyBoundedText(axis.unit, sizeof axis.unit, scale.unit);
    copyBoundedText(axis.label, sizeof axis.label, scale.label);
    axis.standardUnit = known && standard != nullptr ? standard(axis.unit) : nullptr;
    return axis;
}

bool hasPrefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

const char* lengthUnitSymbol(const char* unit) { return symbolIn(kLengths, unit); }

const char* timeUnitSymbol(const char* unit) { return symbolIn(kTimes, unit); }

double shortestDouble(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return std::strtod(text, nullptr);
}

ImageAxes imageAxesOf(const ImageRecord& record, const AttributeList& list) {
    // Z and F are applied as the record's scales are: from the list's head,
    // the newest pair, to its end, so that the file's first pair wins, and
    // each pair starts from what the ones before it left.
    AxisScale z{1.0f, 0.0f, "", ""};
    AxisScale f{1.0f, 0.0f, "", ""};
    bool hasZ = false;
    bool hasF = false;
    for (const AttributeNode* node = list.head; node != nullptr; node = node->next) {
        if (!hasPrefix(node->name, "_SCALE_")) continue;
        if (node->name[7] == 'Z') {
            parseScaleText(node->value, &z);
            hasZ = true;
        } else if (node->name[7] == 'F') {
            parseScaleText(node->value, &f);
            hasF = true;
        }
    }
    ImageAxes axes;
    axes.x = axisOf(record.scaleX, true, lengthUnitSymbol);
    axes.y = axisOf(record.scaleY, true, lengthUnitSymbol);
    axes.z = axisOf(z, hasZ, lengthUnitSymbol);
    axes.t = axisOf(f, hasF, timeUnitSymbol);
    axes.intensity = axisOf(record.scaleI, true, nullptr);
    return axes;
}

}  // namespace qvt
