// qvt info: the header and the attribute blocks of each file, read without
// the pixels.
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"
#include "exit_status.h"
#include "image_read.h"
#include "field_listing.h"

namespace qvt::cli {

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
            if (status == kExitOk) status = code;
            continue;
        }
        if (options.json) {
            all.push_back(listingJson(path, read));
        } else {
            if (!first) std::fputs("\n", stdout);
            const std::string text = listingText(path, read);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        first = false;
    }
    if (options.json) {
        // ASCII only, so that any reader takes it whatever its encoding.
        const std::string text =
            (options.files.size() == 1 && all.size() == 1 ? all[0] : all).dump(2, ' ', true) + "\n";
        if (options.files.size() != 1 || all.size() == 1) std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    if (std::ferror(stdout) && status == kExitOk) {
        reportFailure("(standard output)", "write error", kExitWriteError);
        status = kExitWriteError;
    }
    return status;
}

}  // namespace qvt::cli
