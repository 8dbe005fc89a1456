#include "tiff_metadata.h"

#include "platform_files.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "field_listing.h"
#include "output_tags.h"
#include "qvt_version.h"
#include "text_escape.h"

namespace qvt::cli {

namespace {

// The shortest decimal that reads back as `value`: the axes' factors are
// already the shortest decimals of their float32, and a quotient such as an
// origin in pixels prints no more digits than it needs.  A number that %g
// would write with an exponent only because it has few digits (100 as
// 1e+02) is written out, where it is of a size people write out.
std::string decimal(double value) {
    char text[40];
    int digits = 1;
    for (; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    const double size = std::fabs(value);
    if (std::strchr(text, 'e') != nullptr && size >= 1e-4 && size < 1e17) {
        const int decimals = std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(size))));
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

bool usableSize(double value) { return std::isfinite(value) && value > 0.0; }

// Metres per unit of a length's standard symbol (qvt/axes.h), for the one
// unit ImageJ gives X, Y and Z alike.
std::optional<double> metresPer(const char* symbol) {
    struct Length {
        const char* symbol;
        double metres;
    };
    static const Length kLengths[] = {{"km", 1e3},  {"m", 1.0},          {"dm", 0.1},
                                      {"cm", 1e-2}, {"mm", 1e-3},        {"\xc2\xb5m", 1e-6},
                                      {"nm", 1e-9}, {"\xc3\x85", 1e-10}, {"pm", 1e-12}};
    if (symbol == nullptr) return std::nullopt;
    for (const Length& length : kLengths)
        if (std::strcmp(symbol, length.symbol) == 0) return length.metres;
    return std::nullopt;
}

// A text that escapeBytes has made valid UTF-8 (Controls::keep), for XML:
// its control characters become \xHH, as Controls::escape would have made
// them, since XML 1.0 has no way to hold them, not even as references.
// U+FFFE and U+FFFF are valid UTF-8 but no XML character either: their
// bytes are told as \xHH as well, so that the bytes can still be told back.
std::string xmlTextOfEscaped(const std::string& escaped) {
    std::string out;
    out.reserve(escaped.size());
    char hex[8];
    std::size_t kept = 0;  // the start of the bytes that go as they are
    for (std::size_t at = 0; at < escaped.size();) {
        const auto byte = static_cast<unsigned char>(escaped[at]);
        const bool control = byte < 0x20 || byte == 0x7F;
        const bool nonCharacter = byte == 0xEF && (escaped.compare(at, 3, "\xEF\xBF\xBE") == 0 ||
                                                   escaped.compare(at, 3, "\xEF\xBF\xBF") == 0);
        if (!control && !nonCharacter) {
            ++at;
            continue;
        }
        out.append(escaped, kept, at - kept);
        if (control) {
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
            ++at;
        } else {
            out += escaped[at + 2] == '\xBE' ? "\\xEF\\xBF\\xBE" : "\\xEF\\xBF\\xBF";
            at += 3;
        }
        kept = at;
    }
    out.append(escaped, kept, escaped.size() - kept);
    return out;
}

// The bytes of a file's text, for XML.
std::string xmlText(const std::string& bytes) { return xmlTextOfEscaped(escapeBytes(bytes, Controls::keep)); }

// The name without its folders, as the system spells them (a backslash too
// on Windows).
std::string baseName(const std::string& path) { return baseOf(path); }

// "2026-12-21T09:30:15", the xsd:dateTime of OME's AcquisitionDate, from
// the TIFF date of the same fields (output_tags.h says which forms count).
std::optional<std::string> acquisitionDate(const qvt::ImageRecord& record, const qvt::AttributeList& list) {
    const std::optional<std::string> tiff = tiffDateTime(record, list);  // "YYYY:MM:DD HH:MM:SS"
    if (!tiff || tiff->size() != 19) return std::nullopt;
    std::string date = *tiff;
    date[4] = '-';
    date[7] = '-';
    date[10] = 'T';
    return date;
}

void setNumber(pugi::xml_node node, const char* name, double value) {
    node.append_attribute(name).set_value(decimal(value).c_str());
}

void setInteger(pugi::xml_node node, const char* name, int64_t value) {
    node.append_attribute(name).set_value(std::to_string(value).c_str());
}

// A listing value as one text: a scale as qvt info prints it, "[2; 0]".
std::string listingValueText(const OrderedJson& value) {
    if (value.is_string()) return xmlTextOfEscaped(value.get<std::string>());
    if (value.is_array()) {
        std::string text = "[";
        for (std::size_t k = 0; k < value.size(); ++k) text += (k ? "; " : "") + listingValueText(value[k]);
        return text + "]";
    }
    if (value.is_number_float()) return decimal(value.get<double>());
    return value.dump();
}

std::string planeList(const std::vector<uint32_t>& planeNumbers) {
    std::string text;
    for (std::size_t k = 0; k < planeNumbers.size(); ++k) text += (k ? "," : "") + std::to_string(planeNumbers[k]);
    return text;
}

struct XmlText : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// A text for a value of ImageJ's description, which ImageJ reads as a Java
// properties file: ISO 8859-1, where a backslash starts an escape and a line
// ends the value.  The text is escaped as every text qvt stores, then every
// character past ASCII, every control character and the backslash are
// written as \uXXXX, which Java reads back as the character.
std::string propertiesText(const std::string& bytes) {
    const std::string text = escapeBytes(bytes, Controls::escape);  // valid UTF-8 now
    std::string out;
    const auto unit = [&out](uint32_t code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(code & 0xFFFFu));
        out += hex;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
        for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
        at += length;
        if (code >= 0x20 && code < 0x7F && code != '\\') {
            out += static_cast<char>(code);
        } else if (code > 0xFFFF) {  // a surrogate pair, as Java holds it
            code -= 0x10000;
            unit(0xD800 + (code >> 10));
            unit(0xDC00 + (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// Pixels per centimetre where the axis is a length with a usable factor,
// the resolution that plain TIFF readers (and the OME flavour's) show.
double perCentimetre(const char* unit, float factor) {
    const std::optional<double> cm = centimetresPerUnit(unit);
    if (!cm || !(factor > 0.0f) || !std::isfinite(factor)) return 0.0;
    const double value = 1.0 / (static_cast<double>(factor) * *cm);
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

}  // namespace

PageGrid pageGrid(int32_t nz, const std::vector<uint32_t>& planeNumbers) {
    const std::size_t count = planeNumbers.size();
    const int64_t zCount = nz > 0 ? nz : 1;
    bool grid = count > 0 && count % static_cast<std::size_t>(zCount) == 0;
    bool consecutive = grid;
    int64_t previousFrame = -1;
    for (std::size_t page = 0; page < count && grid; ++page) {
        const int64_t plane = static_cast<int64_t>(planeNumbers[page]) - 1;
        const int64_t z = qvt::planeZ(plane, static_cast<int32_t>(zCount));
        const int64_t frame = qvt::planeFrame(plane, static_cast<int32_t>(zCount));
        if (z != static_cast<int64_t>(page % static_cast<std::size_t>(zCount))) grid = false;
        if (z == 0) {
            if (previousFrame >= 0 && frame != previousFrame + 1) consecutive = false;
        } else if (frame != previousFrame) {
            grid = false;
        }
        previousFrame = frame;
    }
    if (!grid) return {false, 1, static_cast<int64_t>(count), false};
    return {true, zCount, static_cast<int64_t>(count) / zCount, consecutive};
}

void writeOmeXml(const PageSet& pages, const TextSink& sink) {
    const qvt::ImageRecord& record = pages.facts.record;
    const qvt::ImageAxes axes = qvt::imageAxesOf(record, pages.facts.list);
    const PageGrid grid = pageGrid(record.nz, pages.planeNumbers);
    const std::size_t pageCount = pages.planeNumbers.size();

    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node ome = document.append_child("OME");
    ome.append_attribute("xmlns") = "http://www.openmicroscopy.org/Schemas/OME/2016-06";
    ome.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    ome.append_attribute("xsi:schemaLocation") =
        "http://www.openmicroscopy.org/Schemas/OME/2016-06 http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd";
    ome.append_attribute("Creator") = (std::string("qvt ") + QVT_VERSION_TEXT).c_str();

    pugi::xml_node image = ome.append_child("Image");
    image.append_attribute("ID") = "Image:0";
    image.append_attribute("Name") = xmlText(baseName(pages.source)).c_str();
    if (const std::optional<std::string> date = acquisitionDate(record, pages.facts.list))
        image.append_child("AcquisitionDate").text() = date->c_str();

    pugi::xml_node pixels = image.append_child("Pixels");
    pixels.append_attribute("ID") = "Pixels:0";
    pixels.append_attribute("DimensionOrder") = "XYZTC";
    pixels.append_attribute("Type") = record.isFloat ? "float" : "uint16";
    pixels.append_attribute("BigEndian") = "false";
    pixels.append_attribute("Interleaved") = "false";
    pixels.append_attribute("SignificantBits") = record.isFloat ? 32 : 16;
    setInteger(pixels, "SizeX", record.nx);
    setInteger(pixels, "SizeY", record.ny);
    setInteger(pixels, "SizeZ", grid.sizeZ);
    setInteger(pixels, "SizeC", 1);
    setInteger(pixels, "SizeT", grid.sizeT);
    // OME's physical sizes are positive lengths: none is claimed for an axis
    // in counts or pixels, or whose factor is 0, negative or not finite.
    const auto physicalSize = [&pixels](const char* name, const char* unitName, const qvt::PhysicalAxis& axis) {
        if (axis.standardUnit == nullptr || !usableSize(axis.factor)) return;
        setNumber(pixels, name, axis.factor);
        pixels.append_attribute(unitName) = axis.standardUnit;
    };
    physicalSize("PhysicalSizeX", "PhysicalSizeXUnit", axes.x);
    physicalSize("PhysicalSizeY", "PhysicalSizeYUnit", axes.y);
    // On a grid the pages' z are those of the file, 0 to nz - 1.
    if (grid.grid && axes.z.known) physicalSize("PhysicalSizeZ", "PhysicalSizeZUnit", axes.z);
    if (grid.consecutiveFrames && axes.t.known && axes.t.standardUnit != nullptr && std::isfinite(axes.t.factor)) {
        setNumber(pixels, "TimeIncrement", axes.t.factor);
        pixels.append_attribute("TimeIncrementUnit") = axes.t.standardUnit;
    }

    pugi::xml_node channel = pixels.append_child("Channel");
    channel.append_attribute("ID") = "Channel:0:0";
    channel.append_attribute("SamplesPerPixel") = 1;
    if (axes.intensity.label[0] != '\0') channel.append_attribute("Name") = xmlText(axes.intensity.label).c_str();

    const bool eachPage = pageCount <= kMostPlaneElements;
    if (eachPage) {
        for (std::size_t page = 0; page < pageCount; ++page) {
            pugi::xml_node data = pixels.append_child("TiffData");
            setInteger(data, "IFD", static_cast<int64_t>(page));
            setInteger(data, "FirstZ", pageTheZ(grid, page));
            setInteger(data, "FirstT", pageTheT(grid, page));
            setInteger(data, "FirstC", 0);
            setInteger(data, "PlaneCount", 1);
        }
    } else {
        // The pages are in the order XYZTC names, so that one element maps
        // them all.
        pugi::xml_node data = pixels.append_child("TiffData");
        setInteger(data, "IFD", 0);
        setInteger(data, "PlaneCount", static_cast<int64_t>(pageCount));
    }
    const auto position = [](pugi::xml_node plane, const char* name, const char* unitName,
                             const qvt::PhysicalAxis& axis, int64_t index) {
        const double value = qvt::axisCoordinate(axis, index);
        if (!std::isfinite(value)) return;
        setNumber(plane, name, value);
        // Without a length, OME would read the number in its default unit,
        // the reference frame, which is as far as the file lets it go.
        if (axis.standardUnit != nullptr) plane.append_attribute(unitName) = axis.standardUnit;
    };
    for (std::size_t page = 0; eachPage && page < pageCount; ++page) {
        const int64_t plane = static_cast<int64_t>(pages.planeNumbers[page]) - 1;
        pugi::xml_node element = pixels.append_child("Plane");
        setInteger(element, "TheZ", pageTheZ(grid, page));
        setInteger(element, "TheT", pageTheT(grid, page));
        setInteger(element, "TheC", 0);
        if (axes.t.known && axes.t.standardUnit != nullptr) {
            const double delta = qvt::axisCoordinate(axes.t, qvt::planeFrame(plane, record.nz));
            if (std::isfinite(delta)) {
                setNumber(element, "DeltaT", delta);
                element.append_attribute("DeltaTUnit") = axes.t.standardUnit;
            }
        }
        position(element, "PositionX", "PositionXUnit", axes.x, 0);
        position(element, "PositionY", "PositionYUnit", axes.y, 0);
        if (axes.z.known) position(element, "PositionZ", "PositionZUnit", axes.z, qvt::planeZ(plane, record.nz));
    }
    image.append_child("AnnotationRef").append_attribute("ID") = "Annotation:0";

    // Everything qvt info lists, the pairs by their own names, and the file's
    // plane on each page: what no OME element holds is kept here.
    pugi::xml_node map = ome.append_child("StructuredAnnotations").append_child("MapAnnotation");
    map.append_attribute("ID") = "Annotation:0";
    map.append_attribute("Namespace") = "readqvk.qvt/listing";
    pugi::xml_node values = map.append_child("Value");
    const auto entry = [&values](const std::string& key, const std::string& value) {
        pugi::xml_node m = values.append_child("M");
        m.append_attribute("K") = key.c_str();
        m.text() = value.c_str();
    };
    // The pairs, which may outweigh all the rest, go where this comment
    // stands, one at a time, each as the document would print it: a comment
    // is the one node no escaped text can pass for.
    static const char kPairsMark[] = "qvt: the pairs";
    const OrderedJson listing = listingFieldsJson(pages.source, pages.facts);
    for (const auto& field : listing.items()) {
        if (field.key() != "Attributes")
            entry(field.key(), listingValueText(field.value()));
        else
            values.append_child(pugi::node_comment).set_value(kPairsMark);
    }
    entry("Pages", planeList(pages.planeNumbers));

    XmlText out;
    document.save(out, " ", pugi::format_indent, pugi::encoding_utf8);
    while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
    const std::string mark = std::string("<!--") + kPairsMark + "-->\n";
    const std::size_t at = out.text.find(mark);
    const std::size_t line = out.text.rfind('\n', at) + 1;  // the mark's line, from its indentation
    sink(out.text.substr(0, line));
    const unsigned depth = static_cast<unsigned>(at - line);  // one space a level
    pugi::xml_document one;
    forEachPair(pages.facts.list, [&](const char* name, const char* value) {
        one.remove_children();
        pugi::xml_node m = one.append_child("M");
        m.append_attribute("K") = xmlText(name).c_str();
        m.text() = xmlText(value).c_str();
        XmlText piece;
        m.print(piece, " ", pugi::format_indent, pugi::encoding_utf8, depth);
        sink(piece.text);
    });
    sink(out.text.substr(at + mark.size()));
}

std::string omeXml(const PageSet& pages) {
    return textOf([&pages](const TextSink& sink) { writeOmeXml(pages, sink); });
}

std::string imagejDescription(const PageSet& pages, bool compressed) {
    const qvt::ImageRecord& record = pages.facts.record;
    const qvt::ImageAxes axes = qvt::imageAxesOf(record, pages.facts.list);
    const PageGrid grid = pageGrid(record.nz, pages.planeNumbers);
    // The version tifffile writes: old enough that every ImageJ reads the
    // keys below.
    std::string text = "ImageJ=1.11a\n";
    const auto line = [&text](const char* key, const std::string& value) { text += key + ("=" + value) + "\n"; };
    // ImageJ takes images= in a file without compression for the promise
    // that the pages' pixels follow one another, as its own files keep
    // them, and reads them as one block from the first page's; libtiff
    // writes each page's directory after its pixels.  Without the line
    // ImageJ reads each page where its directory says; compressed, it does
    // so whatever the description says.
    if (compressed) line("images", std::to_string(pages.planeNumbers.size()));
    line("slices", std::to_string(grid.sizeZ));
    line("frames", std::to_string(grid.sizeT));
    line("hyperstack", "true");
    // ImageJ has one length unit for X, Y and Z: X's, with Y and Z in it.
    const std::optional<double> metresX = metresPer(axes.x.standardUnit);
    if (metresX && usableSize(axes.x.factor)) {
        line("unit", propertiesText(axes.x.standardUnit));
        const std::optional<double> metresZ = metresPer(axes.z.standardUnit);
        const double spacing = metresZ ? axes.z.factor * *metresZ / *metresX : 0.0;
        if (grid.grid && axes.z.known && usableSize(spacing)) line("spacing", decimal(spacing));
        // ImageJ's origin is in pixels: x = (i - xorigin) * pixel width.
        const double xOrigin = -axes.x.offset / axes.x.factor;
        if (std::isfinite(xOrigin) && xOrigin != 0.0) line("xorigin", decimal(xOrigin));
        const std::optional<double> metresY = metresPer(axes.y.standardUnit);
        const double height = metresY ? axes.y.factor * *metresY / *metresX : 0.0;
        const double yOrigin = usableSize(height) ? -axes.y.offset / axes.y.factor : 0.0;
        if (std::isfinite(yOrigin) && yOrigin != 0.0) line("yorigin", decimal(yOrigin));
        const double zOrigin = grid.grid && axes.z.known && usableSize(spacing) ? -axes.z.offset / axes.z.factor : 0.0;
        if (std::isfinite(zOrigin) && zOrigin != 0.0) line("zorigin", decimal(zOrigin));
    }
    if (grid.consecutiveFrames && axes.t.known && axes.t.standardUnit != nullptr && usableSize(axes.t.factor)) {
        line("finterval", decimal(axes.t.factor));
        line("tunit", propertiesText(axes.t.standardUnit));
    }
    // value = c0 + c1 * pixel: ImageJ's straight line (its function 0).
    // ImageJ never calibrates 32-bit images: it would drop the function and
    // keep the unit, which would then name raw values.
    const qvt::PhysicalAxis& intensity = axes.intensity;
    if (!record.isFloat && (intensity.factor != 1.0 || intensity.offset != 0.0) && std::isfinite(intensity.factor) &&
        std::isfinite(intensity.offset) && intensity.factor != 0.0) {
        line("cf", "0");
        line("c0", decimal(intensity.offset));
        line("c1", decimal(intensity.factor));
        line("vunit", propertiesText(intensity.unit));
    }
    line("loop", "false");
    return text;
}

uint64_t tiffDescriptionBytes(TiffFlavor flavor, const PageSet& pages, bool compressed) {
    switch (flavor) {
        case TiffFlavor::ome:
            return textBytes([&pages](const TextSink& sink) { writeOmeXml(pages, sink); });
        case TiffFlavor::plain:
            return textBytes([&pages](const TextSink& sink) { writeDescriptionJson(pages, sink); });
        case TiffFlavor::imagej:
            break;
    }
    return imagejDescription(pages, compressed).size();  // no pair in it
}

TiffMetadata tiffMetadata(TiffFlavor flavor, const PageSet& pages, bool compressed) {
    const qvt::ImageRecord& record = pages.facts.record;
    TiffMetadata metadata;
    if (flavor == TiffFlavor::imagej) {
        // ImageJ reads a pixel's width as 1 / XResolution in its unit, which
        // the description names, with no ResolutionUnit.
        metadata.description = imagejDescription(pages, compressed);
        metadata.resolutionUnit = ResolutionUnit::none;
        const qvt::ImageAxes axes = qvt::imageAxesOf(record, pages.facts.list);
        const std::optional<double> metresX = metresPer(axes.x.standardUnit);
        const std::optional<double> metresY = metresPer(axes.y.standardUnit);
        if (metresX && usableSize(axes.x.factor)) {
            metadata.resolutionX = 1.0 / axes.x.factor;
            const double height = metresY ? axes.y.factor * *metresY / *metresX : 0.0;
            if (usableSize(height)) metadata.resolutionY = 1.0 / height;
        }
        if (!usableSize(metadata.resolutionX)) metadata.resolutionX = 0.0;
        if (!usableSize(metadata.resolutionY)) metadata.resolutionY = 0.0;
        return metadata;
    }
    metadata.description = flavor == TiffFlavor::ome ? omeXml(pages) : descriptionJson(pages);
    metadata.resolutionUnit = ResolutionUnit::centimetre;
    metadata.resolutionX = perCentimetre(record.scaleX.unit, record.scaleX.factor);
    metadata.resolutionY = perCentimetre(record.scaleY.unit, record.scaleY.factor);
    return metadata;
}

}  // namespace qvt::cli
