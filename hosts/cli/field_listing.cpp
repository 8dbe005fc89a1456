#include "field_listing.h"

#include <qvt/vocabulary.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text_escape.h"

namespace qvt::cli {

namespace {

// The fields of the listing, in the table's order.
std::vector<const qvt::ImageField*> listedFields() {
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    std::vector<const qvt::ImageField*> listed;
    for (std::size_t k = 0; k < count; ++k)
        if ((fields[k].uses & qvt::useListing) != 0) listed.push_back(&fields[k]);
    return listed;
}

std::string json8(const char* text) { return escapeBytes(text, Controls::keep); }

// The shortest decimal that reads back as the same float32 (0.05, not the
// 0.0500000007 of its widened double), so that nothing is lost and a person
// reads what was written: std::to_chars gives the fewest digits, written out
// where that is no longer than the exponent form (100, not %g's 1e+02).
// Not finite: the words JavaScript uses.
std::string floatText(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// A float32 in JSON: the number of that shortest decimal (a double that
// prints as it), or for NaN and the infinities, which JSON has no number
// for, the string of floatText.
OrderedJson floatJson(float value) {
    if (!std::isfinite(value)) return floatText(value);
    return std::strtod(floatText(value).c_str(), nullptr);
}

// The fields that say what the file is, which the text form puts first.
bool namesTheFile(qvt::FieldKind kind) {
    return kind == qvt::fieldSource || kind == qvt::fieldEncoding || kind == qvt::fieldPlaneCount;
}

// What the text form adds after a value, for a reader who does not know
// the field.
const char* noteAfter(const qvt::ImageField& field, const qvt::ImageRecord& record) {
    if (std::strcmp(field.name, "IsFloat") == 0)
        return qvt::fieldNumberOf(record, field) != 0 ? " (float32 pixels)" : " (uint16 pixels)";
    return "";
}

// The JSON value of a field; false for the kinds the listing never shows.
bool fieldJson(const qvt::ImageField& field, const std::string& source, const FileFacts& facts, OrderedJson* value) {
    const qvt::ImageRecord& record = facts.record;
    switch (field.kind) {
        case qvt::fieldEmpty:
            *value = "";
            return true;
        case qvt::fieldSource:
            *value = escapeFileName(source, Controls::keep);
            return true;
        case qvt::fieldFlag:
        case qvt::fieldNumber:
            *value = qvt::fieldNumberOf(record, field);
            return true;
        case qvt::fieldScale: {
            const qvt::AxisScale& scale = qvt::fieldScaleOf(record, field);
            *value = OrderedJson::array({floatJson(scale.factor), floatJson(scale.offset)});
            return true;
        }
        case qvt::fieldText:
            *value = json8(qvt::fieldTextOf(record, field));
            return true;
        case qvt::fieldAttributes:
            *value = OrderedJson::array();  // the writers give the pairs
            return true;
        case qvt::fieldEncoding:
            *value = qvt::encodingName(facts.image.encoding);
            return true;
        case qvt::fieldPlaneCount:
            *value = facts.image.planeCount;
            return true;
        case qvt::fieldPixels:
        case qvt::fieldAttributesComplete:
            break;
    }
    return false;
}

// `text` as dump() laid it out at depth 0, moved `depth` spaces in: each of
// its lines after the first.
std::string indented(const std::string& text, int depth) {
    if (depth == 0) return text;
    std::string out;
    out.reserve(text.size());
    const std::string step = "\n" + std::string(static_cast<std::size_t>(depth), ' ');
    for (char c : text) {
        if (c == '\n')
            out += step;
        else
            out += c;
    }
    return out;
}

std::string jsonText(const OrderedJson& value, JsonLayout layout, int depth) {
    return layout.pretty ? indented(value.dump(2, ' ', true), depth) : value.dump(-1, ' ', true);
}

// The pairs as the value of "Attributes", whose key is `depth` spaces in.
void writePairsJson(const qvt::AttributeList& list, JsonLayout layout, int depth, const TextSink& sink) {
    const std::string next = layout.pretty ? "\n" + std::string(static_cast<std::size_t>(depth + 2), ' ') : "";
    bool first = true;
    forEachPair(list, [&](const char* name, const char* value) {
        const OrderedJson pair{{"name", escapeBytes(name, Controls::keep)},
                               {"value", escapeBytes(value, Controls::keep)}};
        sink((first ? "[" : ",") + next + jsonText(pair, layout, depth + 2));
        first = false;
    });
    if (first)
        sink("[]");
    else
        sink(layout.pretty ? "\n" + std::string(static_cast<std::size_t>(depth), ' ') + "]" : "]");
}

}  // namespace

OrderedJson listingFieldsJson(const std::string& source, const FileFacts& facts) {
    OrderedJson out = OrderedJson::object();
    for (const qvt::ImageField* field : listedFields()) {
        OrderedJson value;
        if (fieldJson(*field, source, facts, &value)) out[field->name] = std::move(value);
    }
    return out;
}

void writeListingJson(const std::string& source, const FileFacts& facts, const OrderedJson& after, JsonLayout layout,
                      const TextSink& sink) {
    const int depth = layout.depth + 2;  // of the keys
    const std::string next = layout.pretty ? "\n" + std::string(static_cast<std::size_t>(depth), ' ') : "";
    const char* const colon = layout.pretty ? ": " : ":";
    bool first = true;
    const auto key = [&](const std::string& name) {
        sink((first ? "{" : ",") + next + OrderedJson(name).dump(-1, ' ', true) + colon);
        first = false;
    };
    const OrderedJson fields = listingFieldsJson(source, facts);
    for (const auto& field : fields.items()) {
        key(field.key());
        if (field.key() == "Attributes")
            writePairsJson(facts.list, layout, depth, sink);
        else
            sink(jsonText(field.value(), layout, depth));
    }
    for (const auto& field : after.items()) {
        key(field.key());
        sink(jsonText(field.value(), layout, depth));
    }
    if (first) sink("{");
    sink(layout.pretty && !first ? "\n" + std::string(static_cast<std::size_t>(layout.depth), ' ') + "}" : "}");
}

void writeListingText(const std::string& source, const FileFacts& facts, const TextSink& sink) {
    const qvt::ImageRecord& record = facts.record;
    static const std::vector<const qvt::ImageField*> fields = listedFields();
    // One line at a time, its value appended where it is made, in memory
    // kept from line to line: a small file's listing costs as much as
    // reading its header and blocks.
    std::string text;
    const auto key = [&text](const char* name) {
        // Values start in one column, past the longest name.
        const std::size_t nameBytes = std::strlen(name);
        text.assign(name, nameBytes);
        text += ':';
        text.append(std::max<std::size_t>(12, nameBytes + 1) - nameBytes, ' ');
    };
    const auto escaped = [&text](const char* bytes) {
        appendEscaped(bytes, std::strlen(bytes), Controls::escape, &text);
    };
    const auto end = [&sink, &text] {
        text += '\n';
        sink(text);
    };
    for (const bool fileFirst : {true, false}) {
        for (const qvt::ImageField* field : fields) {
            if (namesTheFile(field->kind) != fileFirst) continue;
            switch (field->kind) {
                case qvt::fieldEmpty:  // a line that says nothing
                case qvt::fieldPixels:
                case qvt::fieldAttributesComplete:  // told after the count of pairs
                    continue;
                case qvt::fieldSource:
                    key(field->name);
                    text += escapeFileName(source, Controls::escape);
                    break;
                case qvt::fieldFlag:
                case qvt::fieldNumber:
                    key(field->name);
                    text += std::to_string(qvt::fieldNumberOf(record, *field));
                    text += noteAfter(*field, record);
                    break;
                case qvt::fieldScale: {
                    const qvt::AxisScale& scale = qvt::fieldScaleOf(record, *field);
                    key(field->name);
                    text += '[';
                    text += floatText(scale.factor);
                    text += "; ";
                    text += floatText(scale.offset);
                    text += ']';
                    break;
                }
                case qvt::fieldText:
                    key(field->name);
                    escaped(qvt::fieldTextOf(record, *field));
                    break;
                case qvt::fieldAttributes: {
                    std::size_t pairs = 0;
                    forEachPair(facts.list, [&pairs](const char*, const char*) { ++pairs; });
                    key(field->name);
                    text += std::to_string(pairs);
                    if (!facts.image.attributesComplete) text += " (attribute pass ended early)";
                    end();
                    forEachPair(facts.list, [&](const char* name, const char* value) {
                        text.assign("  ");
                        escaped(name);
                        text += '=';
                        escaped(value);
                        end();
                    });
                    continue;
                }
                case qvt::fieldEncoding:
                    key(field->name);
                    text += qvt::encodingName(facts.image.encoding);
                    break;
                case qvt::fieldPlaneCount:
                    key(field->name);
                    text += std::to_string(facts.image.planeCount);
                    break;
            }
            end();
        }
    }
}

}  // namespace qvt::cli
