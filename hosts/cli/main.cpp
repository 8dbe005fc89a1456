// qvt: inspect QVT image files and convert them to TIFF and PNG.
//
//   qvt info [--json] FILE...
//   qvt convert FILE... -o OUT [--format tiff|png] [--compression ...] [--planes LIST]
//               [--scale MIN,MAX] [--force] [-j N] [--quiet]
//   qvt --version | --help | COMMAND --help
#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "output_files.h"
#include "progress.h"
#include "qvt_version.h"
#include "text_escape.h"

namespace qvt::cli {

void reportFailure(const std::string& file, const std::string& message, int code) {
    writeErrorLine("qvt: " + escapeBytes(file, Controls::escape) + ": " + message + " (code " + std::to_string(code) +
                   ")");
}

}  // namespace qvt::cli

namespace {

using namespace qvt::cli;

// A --planes list names at most this many pages, so that a range such as
// 1-4000000000 cannot take the memory of its own list.
constexpr std::size_t kMaxPlaneListEntries = std::size_t{1} << 20;

// "3", "1,4,2", "2-5", "5-2", "1,1,3-4": plane numbers from 1, in the order
// given, repeats allowed, as readqvt's 'Planes' takes them.  The result is
// numbered from 0, as the reader takes it.
bool parsePlaneList(const std::string& text, std::vector<uint32_t>* planes, std::string* error) {
    const auto number = [](const std::string& part, uint64_t* value) {
        if (part.empty() || part.size() > 10) return false;
        uint64_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v < 1 || v > UINT32_MAX) return false;
        *value = v;
        return true;
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string part = text.substr(start, comma - start);
        const std::size_t dash = part.find('-');
        uint64_t first = 0, last = 0;
        const bool valid = dash == std::string::npos
                               ? number(part, &first) && ((last = first), true)
                               : number(part.substr(0, dash), &first) && number(part.substr(dash + 1), &last);
        if (!valid) {
            *error = "not a plane number or range (numbers from 1, such as 1,3,5-7): \"" + part + "\"";
            return false;
        }
        const uint64_t count = (first <= last ? last - first : first - last) + 1;
        if (count > kMaxPlaneListEntries - planes->size()) {
            *error = "more than " + std::to_string(kMaxPlaneListEntries) + " planes listed";
            return false;
        }
        for (uint64_t k = 0; k < count; ++k)
            planes->push_back(static_cast<uint32_t>((first <= last ? first + k : first - k) - 1));
        start = comma + 1;
    }
    return true;
}

const char kDescription[] =
    "qvt reads QVT image files (a 256-byte header, 16-bit or float32 pixels stored raw, packed or\n"
    "zlib-compressed, and tagged attribute blocks) and shows what they hold or converts them.\n";

const char kFooter[] =
    "\nCOMMANDS\n"
    "  info      Prints the header and the attributes of each FILE: what readqvk's structure\n"
    "            holds apart from the pixels (Source, IsFloat, IType, Grid, Nx, Ny, Nz, Nf,\n"
    "            ScaleX/Y/I, UnitX/Y/I, LabelX/Y/I, Date, Time, Attributes, newest first), with\n"
    "            the Encoding (raw, packed, zlib) and the number of Planes (Nz * Nf).  No pixel\n"
    "            buffer is made (raw and zlib pixel data are passed over, packed data is decoded\n"
    "            a line at a time to find the blocks after it).  --json prints one JSON object\n"
    "            per file, an array of them for several.\n"
    "            Bytes that are not UTF-8 are shown as \\xHH, a backslash as \\\\.\n"
    "  convert   Writes each FILE as one multi-page TIFF (uint16 or float32, one page Nx wide\n"
    "            and Ny high per plane, in file order) or as 16-bit greyscale PNG, one file per\n"
    "            plane (NAME_p0001.png, ... when there are several).  Every output is written\n"
    "            under a temporary name in its folder and renamed when complete.\n"
    "\nEXIT STATUS\n"
    "  0   success\n"
    "  1   a file cannot be opened, or is not a regular file (a folder, a FIFO, a device)\n"
    "  2   invalid header\n"
    "  3   not supported (reserved word, pack mode or image type)\n"
    "  4   invalid data (pixel data missing, short or malformed)\n"
    "  5   no memory (the image is larger than the machine's memory), or a bad compressed stream\n"
    "  64  bad usage, a plane the file does not have, float pixels to PNG without --scale\n"
    "  73  an output cannot be created, or exists and --force is not given\n"
    "  74  write error (a full disk, a file size limit)\n"
    "  With several files every file is tried; the status is that of the first file that\n"
    "  failed, and each failure is one line on standard error: qvt: FILE: message (code N).\n"
    "\nEXAMPLES\n"
    "  qvt info scan.qvt\n"
    "  qvt info --json *.qvt > headers.json\n"
    "  qvt convert scan.qvt -o scan.tif --compression deflate\n"
    "  qvt convert run/*.qvt -o tiffs/ -j 8\n"
    "  qvt convert stack.qvt -o stack.png --planes 1,3-5\n";

}  // namespace

namespace {

int runQvt(int argc, char** argv) {
    CLI::App app{kDescription, "qvt"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("qvt ") + QVT_VERSION_TEXT);
    app.require_subcommand(1);

    InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Print the header and the attributes of QVT files");
    infoCommand->add_option("FILE", info.files, "QVT files")->required();
    infoCommand->add_flag("--json", info.json, "Print JSON: one object per file, an array for several");
    infoCommand->footer(kFooter);

    ConvertOptions convert;
    convert.jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string format;
    std::string compression;
    std::string planes;
    std::string scale;
    CLI::App* convertCommand = app.add_subcommand("convert", "Convert QVT files to TIFF or PNG");
    convertCommand->add_option("FILE", convert.files, "QVT files")->required();
    convertCommand->add_option("-o,--output", convert.output,
                               "The output file for one FILE; a folder (made if missing) for several")
        ->required();
    convertCommand->add_option("--format", format, "tiff (default, or from the extension of -o) or png")
        ->check(CLI::IsMember({"tiff", "png"}));
    convertCommand->add_option("--compression", compression, "TIFF compression: none (default), deflate, zstd, lzw")
        ->check(CLI::IsMember({"none", "deflate", "zstd", "lzw"}));
    convertCommand->add_option("--planes", planes,
                               "Planes to write, numbered from 1, in this order, repeats allowed: 1,3,5-7");
    convertCommand->add_option("--scale", scale,
                               "MIN,MAX: map float pixels linearly to 0..65535 for PNG (clamped; NaN to 0)");
    convertCommand->add_flag("--force", convert.force, "Replace existing outputs");
    convertCommand->add_option("-j,--jobs", convert.jobs, "Files converted at once (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u));
    convertCommand->add_flag("--quiet", convert.quiet, "No progress bar and no notes");
    convertCommand->footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        const int code = app.exit(failure);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (infoCommand->parsed()) return runInfo(info);

    std::string error;
    if (!planes.empty() && !parsePlaneList(planes, &convert.planes, &error)) {
        reportFailure("--planes", error, kExitUsage);
        return kExitUsage;
    }
    if (!format.empty()) {
        convert.formatGiven = true;
        convert.format = format == "png" ? OutputFormat::png : OutputFormat::tiff;
    }
    if (!compression.empty()) {
        convert.compressionGiven = true;
        convert.compression = compression == "deflate" ? TiffCompression::deflate
                              : compression == "zstd"  ? TiffCompression::zstd
                              : compression == "lzw"   ? TiffCompression::lzw
                                                       : TiffCompression::none;
    }
    if (!scale.empty()) {
        double low = 0.0, high = 0.0;
        char end = 0;
        if (std::sscanf(scale.c_str(), "%lf,%lf%c", &low, &high, &end) != 2 || !(high > low) ||
            !std::isfinite(low) || !std::isfinite(high)) {
            reportFailure("--scale", "give MIN,MAX with MIN < MAX, such as -1,1", kExitUsage);
            return kExitUsage;
        }
        convert.scaleGiven = true;
        convert.scaleMin = low;
        convert.scaleMax = high;
    }
    return runConvert(convert);
}

}  // namespace

int main(int argc, char** argv) {
    // A write past a file size limit then fails with EFBIG, reported as a
    // write error, instead of ending the process with no word.
    signal(SIGXFSZ, SIG_IGN);
    startSignalWatcher();
    const int status = runQvt(argc, argv);
    stopSignalWatcher();
    return status;
}
