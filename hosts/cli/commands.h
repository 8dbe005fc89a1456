// The two commands of qvt, each returning its exit status.
#ifndef QVT_CLI_COMMANDS_H
#define QVT_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace qvt::cli {

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

int runInfo(const InfoOptions& options);

enum class OutputFormat { tiff, png };
enum class TiffCompression { none, deflate, zstd, lzw };

struct ConvertOptions {
    std::vector<std::string> files;
    std::string output;
    bool formatGiven = false;
    OutputFormat format = OutputFormat::tiff;
    TiffCompression compression = TiffCompression::none;
    bool compressionGiven = false;
    std::vector<uint32_t> planes;  // numbered from 0; empty for every plane
    bool force = false;
    unsigned jobs = 1;
    bool quiet = false;
    bool scaleGiven = false;
    double scaleMin = 0.0;
    double scaleMax = 0.0;
};

int runConvert(const ConvertOptions& options);

// "qvt: FILE: message (code N)" on standard error, as one write.
void reportFailure(const std::string& file, const std::string& message, int code);

}  // namespace qvt::cli

#endif  // QVT_CLI_COMMANDS_H
