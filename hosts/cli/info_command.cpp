#include "info_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "exit_status.h"
#include "failure_report.h"
#include "field_listing.h"
#include "image_read.h"
#include "progress.h"

namespace qvt::cli {

Subcommand setupInfo(CLI::App& app) {
    // Held by the run as well, so that what CLI11 fills in outlives this call.
    const auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "Print the header and the attributes of QVT files");
    command->add_option("FILE", options->files, "QVT files")->required();
    command->add_flag("--json", options->json, "Print JSON: an array of one object per file read");
    return {command, [options] { return runInfo(*options); }};
}

namespace {

// The most bytes of listings gathered before they go to standard output.
constexpr std::size_t kOutputRunBytes = std::size_t{16} << 10;

}  // namespace

int runInfo(const InfoOptions& options) {
    for (const std::string& file : options.files)
        if (refuseName(file, "the input")) return kExitUsage;
    int status = kExitOk;
    bool first = true;
    // Each listing goes out as it is made, a line or a pair at a time,
    // gathered into runs of some KiB across files before they go to standard
    // output's buffer: a write and a flush for each file, or the output's
    // lock for each line, would cost as much as reading a small file's header
    // and blocks, and a file's pairs are never held whole a second time.
    std::string run;
    const TextSink out = [&run](const std::string& piece) {
        if (run.size() + piece.size() < kOutputRunBytes) {
            run += piece;
            return;
        }
        // A long piece (a pair's text) goes on as it is, never copied.
        bufferOutputText(run);
        run.clear();
        if (piece.size() < kOutputRunBytes)
            run = piece;
        else
            bufferOutputText(piece);
    };
    for (const std::string& path : options.files) {
        // The open reads the header and the blocks, and no pixel.
        OpenedFile file;
        FileFailure failure;
        if (!openFile(path, ImageMemory::library, &file, &failure)) {
            // The listings before it first, so that the message stands
            // between them where standard output and error are one.
            bufferOutputText(run);
            run.clear();
            flushOutputText();
            const int code = failureStatus(failure);
            reportFailure(path, failureMessage(path, failure), code);
            if (status == kExitOk) status = code;
            continue;
        }
        if (options.json) {
            // One array whatever the number of files, so that a script reads
            // one file's output as it reads many; ASCII only, so that any
            // reader takes it whatever its encoding.
            out(first ? "[\n  " : ",\n  ");
            writeListingJson(path, factsOf(file), OrderedJson::object(), {true, 2}, out);
        } else {
            if (!first) out("\n");
            writeListingText(path, factsOf(file), out);
        }
        first = false;
    }
    if (options.json) run += first ? "[]\n" : "\n]\n";
    writeOutputText(run);
    const int outputStatus = standardOutputStatus();
    return status != kExitOk ? status : outputStatus;
}

}  // namespace qvt::cli
