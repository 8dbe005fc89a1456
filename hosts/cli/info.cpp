// qvt info: the header and the attribute blocks of each file, read without
// the pixels.
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"
#include "exit_status.h"
#include "image_read.h"
#include "metadata.h"
#include "text_escape.h"

namespace qvtcli {

namespace {

// Turns each file's header fields and attribute pairs into aligned text or JSON on standard
// output. runInfo reads one file at a time: text goes out as soon as that file is read, while JSON
// objects gather in one array that is written after the last file. A file that cannot be read is
// reported and skipped, and the rest are still tried. Bytes taken from the path or the file pass
// through terminalText before they are printed as text.
std::string terminalText(const std::string& bytes) { return escapeBytes(bytes, Controls::escape); }

std::string numberText(double value) {
    // Nine significant digits tell any two float32 values apart, at the price of digits such as
    // 0.0500000007 for a float32 0.05.
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string scaleText(const qvt::AxisScale& scale) {
    return "[" + numberText(scale.factor) + "; " + numberText(scale.offset) + "]";
}

void printText(const std::string& path, const ImageRead& read) {
    const qvt::ImageRecord& r = read.record;
    std::string out;
    const auto line = [&out](const char* key, const std::string& value) {
        out += key;
        out += ':';
        // Pads so that values line up: "Nx" gets 10 spaces, "Attributes" 2. A key must not exceed
        // 12 characters, as the unsigned subtraction would wrap.
        out.append(12 - std::string(key).size(), ' ');
        out += value;
        out += '\n';
    };
    line("Source", terminalText(path));
    line("Encoding", qvt::encodingName(read.report.encoding));
    line("Planes", std::to_string(read.report.planeCount));
    line("IsFloat", std::to_string(r.isFloat) + (r.isFloat ? " (float32 pixels)" : " (uint16 pixels)"));
    line("IType", std::to_string(r.imageType));
    line("Grid", std::to_string(r.grid));
    line("Nx", std::to_string(r.nx));
    line("Ny", std::to_string(r.ny));
    line("Nz", std::to_string(r.nz));
    line("Nf", std::to_string(r.nf));
    line("ScaleX", scaleText(r.scaleX));
    line("ScaleY", scaleText(r.scaleY));
    line("ScaleI", scaleText(r.scaleI));
    line("UnitX", terminalText(r.scaleX.unit));
    line("UnitY", terminalText(r.scaleY.unit));
    line("UnitI", terminalText(r.scaleI.unit));
    line("LabelX", terminalText(r.scaleX.label));
    line("LabelY", terminalText(r.scaleY.label));
    line("LabelI", terminalText(r.scaleI.label));
    line("Date", terminalText(r.date));
    line("Time", terminalText(r.time));
    const std::vector<AttributePair> pairs = attributePairs(read.list);
    line("Attributes", std::to_string(pairs.size()) + (read.report.attributesComplete ? "" : " (attribute pass ended early)"));
    for (const AttributePair& pair : pairs) out += "  " + terminalText(pair.name) + "=" + terminalText(pair.value) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int runInfo(const InfoOptions& options) {
    int status = kExitOk;
    OrderedJson all = OrderedJson::array();
    bool first = true;
    for (const std::string& path : options.files) {
        ImageRead read;
        readHeaderOnly(path, &read);
        if (read.result != qvt::readOk) {
            const int code = failureStatus(read);
            reportFailure(path, failureMessage(path, read), code);
            // The first failure decides the exit status; later ones are only reported.
            if (status == kExitOk) status = code;
            continue;
        }
        if (options.json) {
            all.push_back(structureJson(path, read));
        } else {
            if (!first) std::fputs("\n", stdout);
            printText(path, read);
        }
        // Reached only after a successful read, so a failed first file puts no blank line before
        // the first listing.
        first = false;
    }
    if (options.json) {
        // ASCII only, so that any reader takes it whatever its encoding.
        const std::string text =
            (options.files.size() == 1 && all.size() == 1 ? all[0] : all).dump(2, ' ', true) + "\n";
        // A lone file that failed prints nothing, whereas several files that all failed print an
        // empty array.
        if (options.files.size() != 1 || all.size() == 1) std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // Buffered text may fail only when it is flushed, so this comes before the ferror test.
    std::fflush(stdout);
    if (std::ferror(stdout) && status == kExitOk) {
        reportFailure("(standard output)", "write error", kExitWriteError);
        status = kExitWriteError;
    }
    return status;
}

}  // namespace qvtcli
