// qvt convert: each input file read once, its pages written to TIFF or PNG
// under temporary names and renamed; inputs are independent, so they are
// shared among worker threads.
#ifndef QVT_CLI_CONVERT_COMMAND_H
#define QVT_CLI_CONVERT_COMMAND_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_formats.h"
#include "subcommand.h"

namespace qvt::cli {

struct ConvertOptions {
    std::vector<std::string> files;
    std::string output;
    std::optional<OutputFormat> format;          // none: PNG for an output named .png, else TIFF
    std::optional<TiffCompression> compression;  // none: uncompressed TIFF
    std::optional<TiffFlavor> flavor;            // none: OME-TIFF
    std::vector<uint32_t> planes;                // numbered from 0; empty for every plane
    std::optional<FloatMapping> scale;           // for float pixels to PNG
    bool force = false;
    unsigned jobs = 0;  // 0: chosen by the work (see --help)
    bool quiet = false;
};

// Adds `convert` and its options to `app`.
Subcommand setupConvert(CLI::App& app);

// Converts each file; the exit status, that of the first file that failed.
int runConvert(const ConvertOptions& options);

}  // namespace qvt::cli

#endif  // QVT_CLI_CONVERT_COMMAND_H
