// qvt convert: each input file read once, its pages written to TIFF or PNG
// under temporary names and renamed; inputs are independent, so they are
// shared among worker threads.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "image_read.h"
#include "output_files.h"
#include "output_formats.h"
#include "progress.h"

namespace qvt::cli {

namespace {

struct Job {
    std::string input;
    // The output file (TIFF, or PNG of one page), or for PNG the name that
    // _pNNNN.png is added to when there are several pages.
    std::string output;
    std::string pngStem;
    int plannedCode = kExitOk;  // a failure found while planning
    std::string plannedMessage;
};

bool isFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool endsWithNoCase(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    if (text.size() < length) return false;
    for (std::size_t k = 0; k < length; ++k) {
        const char a = text[text.size() - length + k];
        const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        if (lower != suffix[k]) return false;
    }
    return true;
}

std::string withoutSuffix(const std::string& text, const char* suffix) {
    return endsWithNoCase(text, suffix) ? text.substr(0, text.size() - std::strlen(suffix)) : text;
}

std::string stemOf(const std::string& input) {
    const std::size_t slash = input.find_last_of('/');
    const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    return withoutSuffix(base, ".qvt");
}

std::string pageFileName(const std::string& stem, std::size_t page) {
    char number[32];
    std::snprintf(number, sizeof number, "_p%04zu", page + 1);
    return stem + number + ".png";
}

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

struct Outcome {
    int code;
    std::string message;
};

Outcome convertOne(const Job& job, const ConvertOptions& options) {
    const bool png = options.format == OutputFormat::png;
    if (!png && !options.force && pathExists(job.output))
        return {kExitCannotCreate, job.output + " exists (use --force to replace it)"};

    ImageRead read;
    readPixels(job.input, options.planes, &read);
    if (read.result != qvt::readOk) {
        const int code = failureStatus(read);
        return {code, failureMessage(job.input, read)};
    }
    const qvt::ImageRecord& record = read.record;
    const std::size_t pageCount =
        record.ny > 0 ? static_cast<std::size_t>(read.report.bufferLines) / static_cast<std::size_t>(record.ny) : 0;
    if (record.nx == 0 || pageCount == 0)
        return {kExitCannotCreate, "the image is empty (Nx " + std::to_string(record.nx) + ", Ny " +
                                       std::to_string(record.ny) + ", " + std::to_string(pageCount) +
                                       " pages): no output can hold it"};
    if (png && record.isFloat && !options.scaleGiven)
        return {kExitUsage,
                "float pixels cannot be stored exactly in a 16-bit PNG; give --scale MIN,MAX to map them, or "
                "convert to TIFF"};

    PageSet pages{&read, job.input, {}};
    if (options.planes.empty()) {
        for (std::size_t k = 0; k < pageCount; ++k) pages.planeNumbers.push_back(static_cast<uint32_t>(k + 1));
    } else {
        for (uint32_t plane : options.planes) pages.planeNumbers.push_back(plane + 1);
    }

    std::vector<std::string> finals;
    if (!png || pageCount == 1) {
        finals.push_back(job.output);
    } else {
        for (std::size_t k = 0; k < pageCount; ++k) finals.push_back(pageFileName(job.pngStem, k));
    }
    if (!options.force)
        for (const std::string& final : finals)
            if (pathExists(final)) return {kExitCannotCreate, final + " exists (use --force to replace it)"};

    OutputSet set(options.force);
    std::string error;
    for (std::size_t k = 0; k < finals.size(); ++k) {
        const int fd = set.create(finals[k], &error);
        if (fd < 0) return {kExitCannotCreate, error};
        const bool written =
            png ? writePng(fd, pages, k, FloatMapping{options.scaleGiven, options.scaleMin, options.scaleMax}, &error)
                : writeTiff(fd, pages, options.compression, &error);
        if (!written) return {kExitWriteError, error};
    }
    if (!set.commit(&error)) return {kExitCannotCreate, error};
    if (png && record.isFloat && !options.quiet) {
        std::lock_guard<std::mutex> hold(outputLock());
        std::printf("qvt: %s: float values mapped to 16 bits, %.9g to 0 and %.9g to 65535\n", job.input.c_str(),
                    options.scaleMin, options.scaleMax);
        std::fflush(stdout);
    }
    return {kExitOk, ""};
}

}  // namespace

int runConvert(const ConvertOptions& options) {
    const bool folderMode = options.files.size() > 1 || isFolder(options.output) ||
                            (!options.output.empty() && options.output.back() == '/');
    if (folderMode && !isFolder(options.output) && mkdir(options.output.c_str(), 0777) != 0) {
        reportFailure(options.output, std::string("cannot create the output folder: ") + std::strerror(errno),
                      kExitCannotCreate);
        return kExitCannotCreate;
    }

    ConvertOptions settled = options;
    if (!options.formatGiven && !folderMode && endsWithNoCase(options.output, ".png"))
        settled.format = OutputFormat::png;
    if (settled.format == OutputFormat::png && options.compressionGiven) {
        reportFailure("--compression", "applies to TIFF output only", kExitUsage);
        return kExitUsage;
    }
    if (settled.format == OutputFormat::tiff && options.scaleGiven) {
        reportFailure("--scale", "applies to PNG output only (TIFF keeps float pixels as they are)", kExitUsage);
        return kExitUsage;
    }
    if (settled.format == OutputFormat::tiff && !tiffCanWrite(settled.compression)) {
        reportFailure("--compression", "the libtiff in use cannot write this compression", kExitUsage);
        return kExitUsage;
    }

    const bool png = settled.format == OutputFormat::png;
    std::vector<Job> jobs;
    std::set<std::string> taken;
    for (const std::string& input : options.files) {
        Job job;
        job.input = input;
        if (folderMode) {
            std::string folder = options.output;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            const std::string stem = folder + "/" + stemOf(input);
            job.output = stem + (png ? ".png" : ".tif");
            job.pngStem = stem;
        } else {
            job.output = options.output;
            job.pngStem = withoutSuffix(options.output, ".png");
        }
        if (!taken.insert(job.output).second) {
            job.plannedCode = kExitCannotCreate;
            job.plannedMessage = "its output " + job.output + " is also that of an earlier input";
        }
        jobs.push_back(std::move(job));
    }

    std::vector<int> codes(jobs.size(), kExitOk);
    std::atomic<std::size_t> next{0};
    Progress progress(jobs.size(), !options.quiet);
    const auto work = [&] {
        for (std::size_t k = next++; k < jobs.size(); k = next++) {
            const Job& job = jobs[k];
            Outcome outcome{job.plannedCode, job.plannedMessage};
            if (outcome.code == kExitOk) outcome = convertOne(job, settled);
            if (outcome.code != kExitOk) reportFailure(job.input, outcome.message, outcome.code);
            codes[k] = outcome.code;
            progress.advance();
        }
    };
    const std::size_t threadCount = std::max<std::size_t>(1, std::min<std::size_t>(options.jobs, jobs.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < threadCount; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();

    for (int code : codes)
        if (code != kExitOk) return code;
    return kExitOk;
}

}  // namespace qvt::cli
