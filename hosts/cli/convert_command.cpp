#include "convert_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qvt/checked_size.h>
#include <qvt/vocabulary.h>

#include "exit_status.h"
#include "failure_report.h"
#include "image_read.h"
#include "memory_budget.h"
#include "output_files.h"
#include "page_order.h"
#include "page_thread.h"
#include "platform_files.h"
#include "progress.h"
#include "text_escape.h"
#include "tiff_metadata.h"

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

// The names the inputs of a run write, so that the pages of an older set
// that --force removes are never another input's outputs (compared as the
// system compares names: on Windows, A.tif is a.tif).
class PlannedNames {
  public:
    explicit PlannedNames(const std::vector<Job>& jobs) {
        for (const Job& job : jobs) {
            if (job.plannedCode != kExitOk) continue;  // refused: writes nothing
            ++outputs_[nameKey(job.output)];
            ++stems_[nameKey(job.pngStem)];
        }
    }

    // True when an input other than `job` writes `name`: as its output, or
    // as a page of its set (STEM_p... of its stem).
    bool writtenByAnother(const std::string& name, const Job& job) const {
        const std::string key = nameKey(name);
        if (countOf(outputs_, key) > (key == nameKey(job.output) ? 1u : 0u)) return true;
        const std::size_t mark = key.rfind("_p");
        if (mark == std::string::npos) return false;
        const std::string stem = key.substr(0, mark);
        return countOf(stems_, stem) > (stem == nameKey(job.pngStem) ? 1u : 0u);
    }

  private:
    static std::size_t countOf(const std::map<std::string, std::size_t>& names, const std::string& name) {
        const auto found = names.find(name);
        return found == names.end() ? 0 : found->second;
    }
    std::map<std::string, std::size_t> outputs_;
    std::map<std::string, std::size_t> stems_;
};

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

std::string stemOf(const std::string& input) { return withoutSuffix(baseOf(input), ".qvt"); }

// The outputs of a job of `pageCount` pages: the one file, or for PNG the
// page files when there are several.
std::vector<std::string> outputNames(const Job& job, bool png, std::size_t pageCount) {
    if (!png || pageCount == 1) return {job.output};
    std::vector<std::string> names;
    for (std::size_t k = 0; k < pageCount; ++k) names.push_back(pngPageName(job.pngStem, k));
    return names;
}

struct Outcome {
    int code;
    std::string message;
};

// Pages are written on a thread of their own, beside the reader's, for
// planes of this size or more: below it, a thread and the copy of each plane
// cost more than they save.
constexpr std::size_t kOverlapPlaneBytes = std::size_t{1} << 20;

// What runConvert settles for every file before the first.
struct Output {
    OutputFormat format;
    TiffCompression compression;
    TiffFlavor flavor;
    // The threads a page's deflate strips are compressed on: the cores when
    // one file is converted at a time, else one, the workers being the
    // parallel part.
    unsigned stripThreads = 1;
    const PlannedNames* planned = nullptr;  // every input's outputs
};

// The pixel bytes of a raw file, read with positioned reads from a
// descriptor of qvt's own, for the pages copied from the file: the image's
// descriptor is the reader's.  -1 when the name cannot be opened now, or
// names something else than a regular file.
int openCopySource(const std::string& path) { return openForReading(path); }

// One input's conversion, over the file opened once (the header, the blocks
// and its state): the outputs are made once the reader is about to decode
// (begin), each page is written as its plane comes, and the set is committed
// only after the read has ended well, so that a fault found in a later plane
// leaves nothing.
//
// The targets are checked first: an output that exists without --force or
// cannot be made stops the conversion in begin, before any pixel is decoded,
// as does a share of memory the budget refuses.  Whatever else goes wrong on
// qvt's side (a page that cannot be written, a page set qvt refuses) is
// kept, and the read goes on to its end with its planes passed over: a
// fault of the file is told before it, as when the whole image was read
// before the first page was written.
//
// An uncompressed TIFF of a raw file is written from the file itself,
// without a plane in memory: each page copied from where the reader says
// its plane lies (rawPlaneSpan), then the reader asked whether the file is
// as it was (checkUnchanged), the verdict of any read of it.  Every other
// conversion is the reader's streamed read of the planes (streamPlanes),
// into a buffer of qvt's.
//
// Where there are several pages of planes of some size, the pages are
// written on a thread of their own (PageThread) while the reader decodes
// the next plane; everything qvt does with a plane then happens on that
// thread, and `failing` tells the reader's thread to pass the rest over.
struct Conversion {
    const Job& job;
    const ConvertOptions& options;
    const Output& output;
    bool png;

    OpenedFile file;
    OutputSet set;
    BudgetShare memory;
    PageOrder order;
    std::optional<PageSet> pages;
    std::optional<PngSetTexts> pngTexts;  // for every page of a set of PNG
    std::vector<std::string> finals;
    std::size_t planeBytes = 0;
    TiffOutput tiff;               // after `set`, so that the file is closed before the set drops it
    Outcome failure{kExitOk, ""};  // the first failure on qvt's side
    std::atomic<bool> failing{false};
    bool refused = false;  // begin stopped the conversion: `failure` says why
    // The streamed read's plane, from file.memory.
    void* plane = nullptr;
    PageThread pageThread;  // last, so that it ends before anything it uses goes

    Conversion(const Job& job_, const ConvertOptions& options_, const Output& output_)
        : job(job_),
          options(options_),
          output(output_),
          png(output_.format == OutputFormat::png),
          set(options_.force, job_.input),
          order(options_.planes) {}

    ~Conversion() { releaseBuffer(&file.memory, plane); }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // Called on the thread that writes the pages (the reader's before the
    // page thread starts), read by both.
    bool failed() const { return failing.load(std::memory_order_acquire); }
    void fail(int code, std::string message) {
        if (failed()) return;
        failure = {code, std::move(message)};
        failing.store(true, std::memory_order_release);
    }

    // An output that could not be written: for want of memory, told with the
    // reader's status for it, else a write error.
    void failOutput(const std::string& name, const OutputError& error) {
        fail(error.noMemory ? kExitNoMemory : kExitWriteError,
             (error.noMemory ? "no memory: " : "write error: ") + name + ": " + error.reason);
    }

    std::size_t pageCount() const {
        const qvt::ImageRecord& record = qvt::openedRecord(file.image);
        return record.ny <= 0           ? 0
               : options.planes.empty() ? static_cast<std::size_t>(file.facts.planeCount)
                                        : options.planes.size();
    }

    // Makes the outputs; false when the conversion stops here (`failure`
    // says why).  `copying`: the pages come from the file, with no plane in
    // memory.
    bool begin(bool copying);
    bool beginCaught(bool copying) {
        try {
            return begin(copying);
        } catch (const std::bad_alloc&) {
            fail(kExitNoMemory, "no memory: the outputs cannot be made");
            refused = true;
            return false;
        }
    }
    bool rawPlaneOffsets(std::vector<uint64_t>* offsets, Outcome* outcome) const;
    Outcome copyPages(int input, const std::vector<uint64_t>& offsets);
    Outcome streamPages();
    void takePlane(uint32_t plane, const void* pixels);
    bool writePage(std::size_t page, const void* pixels);
    Outcome finish(std::size_t pagesDone);

    // The reader's buffer for its planes, asked for once its checks of the
    // request have passed (the planes, the machine's memory) and before any
    // pixel is decoded: the outputs are made then.
    static void* planeBufferCall(void* context, std::size_t bytes) {
        auto* conversion = static_cast<Conversion*>(context);
        if (!conversion->beginCaught(false)) return nullptr;
        conversion->plane = takeZeroedBuffer(&conversion->file.memory, bytes);
        return conversion->plane;
    }

    static bool planeCall(void* context, uint32_t plane, const void* pixels) {
        auto* conversion = static_cast<Conversion*>(context);
        if (conversion->failed()) return true;  // passed over
        if (conversion->pageThread.running())
            conversion->pageThread.hand(plane, pixels);
        else
            conversion->takePlane(plane, pixels);
        return true;
    }

    static void pageThreadCall(void* context, uint32_t plane, const void* pixels) {
        static_cast<Conversion*>(context)->takePlane(plane, pixels);
    }

    static bool pageCall(void* context, std::size_t page, const void* pixels) {
        return static_cast<Conversion*>(context)->writePage(page, pixels);
    }
};

bool Conversion::begin(bool copying) {
    const qvt::ImageRecord& record = qvt::openedRecord(file.image);
    const std::size_t count = pageCount();
    // One plane, as the reader counts it: the buffer of a streamed read.
    planeBytes = static_cast<std::size_t>(file.facts.planeBytes);
    const bool overlap = !copying && count >= 2 && planeBytes >= kOverlapPlaneBytes;
    pages.emplace(PageSet{factsOf(file), job.input, {}});
    std::vector<uint32_t>& numbers = pages->planeNumbers;
    if (options.planes.empty()) {
        for (std::size_t k = 0; k < count; ++k) numbers.push_back(static_cast<uint32_t>(k + 1));
    } else {
        for (uint32_t plane : options.planes) numbers.push_back(plane + 1);
    }
    // What the outputs say of the file (its pairs above all), counted as it
    // will be made, and the planes qvt holds: the read's, the page thread's
    // copy and those kept for later pages; none when copying.
    const uint64_t descriptionBytes =
        png ? pngSetTextBytes(*pages)
            : tiffDescriptionBytes(output.flavor, *pages, output.compression != TiffCompression::none);
    const uint64_t planesHeld = copying ? 0 : uint64_t{1} + (overlap ? 1 : 0) + order.mostKept();
    const uint64_t needed = conversionBytes(planeBytes, planesHeld, descriptionBytes);
    if (!memory.take(needed)) {
        fail(kExitNoMemory, std::string(qvt::failureText(qvt::failureNoMemory)->detail) + ": the image needs " +
                                std::to_string(needed) + " bytes, more than the " +
                                std::to_string(BudgetShare::budgetBytes()) +
                                " bytes of memory available to this run (MemAvailable when it began)");
        refused = true;
        return false;
    }

    if (record.nx == 0 || count == 0) {
        fail(kExitCannotCreate, "the image is empty (Nx " + std::to_string(record.nx) + ", Ny " +
                                    std::to_string(record.ny) + ", " + std::to_string(count) +
                                    " pages): no output can hold it");
        return true;
    }
    if (png && record.isFloat && !options.scale) {
        fail(kExitUsage,
             "float pixels cannot be stored exactly in a 16-bit PNG; give --scale MIN,MAX to map them, or convert to "
             "TIFF");
        return true;
    }

    finals = outputNames(job, png, count);
    if (png)
        set.setPageFamily({job.pngStem, job.output, count, [this](const std::string& name) {
                               return output.planned != nullptr && output.planned->writtenByAnother(name, job);
                           }});
    // An output that cannot be made stops the conversion here, before any
    // pixel is decoded.
    std::string error;
    for (const std::string& final : finals)
        if (!set.replaceable(final, &error)) {
            fail(kExitCannotCreate, error);
            refused = true;
            return false;
        }
    if (!png) {
        const int fd = set.create(job.output, &error);
        OutputError tiffError;
        if (fd < 0) {
            fail(kExitCannotCreate, error);
            refused = true;
            return false;
        }
        if (!tiff.open(fd, *pages, output.compression, output.flavor, output.stripThreads, &tiffError)) {
            failOutput(job.output, tiffError);
            refused = true;
            return false;
        }
    }
    if (png) pngTexts.emplace(pngSetTexts(*pages));
    // Without a thread to be had, the pages are written here.
    if (overlap && !failed()) pageThread.start(planeBytes, pageThreadCall, this);
    return true;
}

// Where the file holds the plane of each page of a raw file, as the reader
// says; false with the reader's failure for a plane the file does not have.
bool Conversion::rawPlaneOffsets(std::vector<uint64_t>* offsets, Outcome* outcome) const {
    const std::size_t count =
        options.planes.empty() ? static_cast<std::size_t>(file.facts.planeCount) : options.planes.size();
    for (std::size_t page = 0; page < count; ++page) {
        uint64_t offset = 0, bytes = 0;
        FileFailure found;
        found.failure = qvt::rawPlaneSpan(
            file.image, options.planes.empty() ? static_cast<uint32_t>(page) : options.planes[page], &offset, &bytes);
        if (found.failure != qvt::failureNone) {
            found.planeCount = file.facts.planeCount;
            *outcome = {failureStatus(found), failureMessage(job.input, found)};
            return false;
        }
        offsets->push_back(offset);
    }
    return true;
}

// The pages of a raw file, each copied from where the file holds its plane,
// then the reader's verdict on the file: one that changed while it was
// copied (or was cut, which the copy meets first) fails as the reader's own
// read of it would.
Outcome Conversion::copyPages(int input, const std::vector<uint64_t>& offsets) {
    std::size_t copied = 0;
    for (std::size_t page = 0; !failed() && page < offsets.size(); ++page) {
        OutputError error;
        if (!tiff.copyPage(page, input, offsets[page], &error)) {
            failOutput(job.output, error);
            break;
        }
        ++copied;
    }
    FileFailure verdict;
    verdict.failure = qvt::checkUnchanged(file.image);
    if (verdict.failure != qvt::failureNone) return {failureStatus(verdict), failureMessage(job.input, verdict)};
    return finish(copied);
}

// Every page from the reader's streamed read of the planes.
Outcome Conversion::streamPages() {
    qvt::PlaneRequest request;
    if (!options.planes.empty()) {
        request.planes = options.planes.data();
        request.planeCount = options.planes.size();
    }
    // The reader counts the plane it decodes into against the machine's
    // memory; the run's budget counts it again, beside what qvt holds (begin).
    request.memoryLimit = machineMemoryBytes();
    request.providePixels = planeBufferCall;
    request.provideContext = this;
    qvt::ReadDetails details;
    const qvt::PlaneTaker taker{planeCall, this};
    const qvt::ReadFailure result = qvt::streamPlanes(file.image, &request, taker, &details);
    pageThread.stop();
    if (refused) return failure;
    if (result != qvt::failureNone) {
        FileFailure found;
        found.failure = result;
        found.bytesNeeded = details.bytesNeeded;
        found.bytesAvailable = details.bytesAvailable;
        found.planeCount = file.facts.planeCount;
        return {failureStatus(found), failureMessage(job.input, found)};
    }
    return finish(order.pagesWritten());
}

void Conversion::takePlane(uint32_t plane, const void* pixels) {
    if (failed()) return;
    try {
        switch (order.take(plane, pixels, planeBytes, pageCall, this)) {
            case PageOrder::Taken::ok:
            case PageOrder::Taken::writeFailed:  // kept by writePage
                break;
            case PageOrder::Taken::noMemory:
                fail(kExitNoMemory, "no memory: a plane kept for a later page cannot be copied");
                break;
        }
    } catch (const std::bad_alloc&) {
        fail(kExitNoMemory, "no memory: the outputs cannot be made");
    }
}

bool Conversion::writePage(std::size_t page, const void* pixels) {
    OutputError error;
    if (!png) {
        if (tiff.writePage(page, pixels, &error)) return true;
        failOutput(job.output, error);
        return false;
    }
    std::string createError;
    const int fd = set.create(finals[page], &createError);
    if (fd < 0) {
        fail(kExitCannotCreate, createError);
        return false;
    }
    if (writePng(fd, *pages, page, pixels, options.scale, *pngTexts, &error)) return true;
    failOutput(finals[page], error);
    return false;
}

// After a read that ended well, with `pagesDone` pages written: the outputs
// closed and committed.
Outcome Conversion::finish(std::size_t pagesDone) {
    if (failed()) return failure;
    if (!pages || pagesDone != pages->planeNumbers.size())
        return {kExitWriteError, "write error: " + job.output + ": not every page was decoded"};
    OutputError closeError;
    if (!png && !tiff.close(&closeError)) {
        failOutput(job.output, closeError);
        return failure;
    }
    std::string error;
    if (!set.commit(&error)) return {kExitCannotCreate, error};
    if (png && qvt::openedRecord(file.image).isFloat && !options.quiet) {
        // A failed write of the note is told once, at the end of the run:
        // the outputs themselves are complete.
        char mapping[96];
        std::snprintf(mapping, sizeof mapping, "%.9g to 0 and %.9g to 65535", options.scale->min, options.scale->max);
        writeOutputText("qvt: " + escapeBytes(job.input, Controls::escape) + ": float values mapped to 16 bits, " +
                        mapping + "\n");
    }
    return {kExitOk, ""};
}

Outcome convertOne(const Job& job, const ConvertOptions& options, const Output& output) {
    Conversion conversion(job, options, output);
    // The targets first, before the file is read: their folder, and the
    // outputs whose names are known (a set of PNG pages needs its count of
    // pages, from the header, unless --planes gives it).
    std::string error;
    if (!outputFolderUsable(job.output, &error)) return {kExitCannotCreate, error};
    if (!conversion.png || !options.planes.empty())
        for (const std::string& name : outputNames(job, conversion.png, options.planes.size()))
            if (!conversion.set.replaceable(name, &error)) return {kExitCannotCreate, error};
    FileFailure failure;
    if (!openFile(job.input, ImageMemory::pages, &conversion.file, &failure))
        return {failureStatus(failure), failureMessage(job.input, failure)};
    if (!conversion.png && conversion.file.facts.encoding == qvt::encodingRaw &&
        tiffCopiesRawPlanes(output.compression)) {
        std::vector<uint64_t> offsets;
        Outcome outcome{kExitOk, ""};
        if (!conversion.rawPlaneOffsets(&offsets, &outcome)) return outcome;
        const int input = openCopySource(job.input);
        if (input >= 0) {
            outcome = conversion.beginCaught(true) ? conversion.copyPages(input, offsets) : conversion.failure;
            closeDescriptor(input);
            return outcome;
        }
        // The name is no longer that of a regular file: the reader reads
        // the planes, and says whether the file changed.
    }
    return conversion.streamPages();
}

// The pages a job writes: the planes listed, or the file's own count from
// its header; 0 when the header cannot be read (the job then fails alone).
std::size_t plannedPageCount(const Job& job, const ConvertOptions& options) {
    if (!options.planes.empty()) return options.planes.size();
    OpenedFile file;
    FileFailure failure;
    return openFile(job.input, ImageMemory::library, &file, &failure) && file.facts.planeCount > 0
               ? static_cast<std::size_t>(file.facts.planeCount)
               : 0;
}

// In a folder of PNG, the pages of "s.qvt" (s_p0001.png, ...) can be the one
// output of another input, "s_p0001.qvt".  Only such pairs need their page
// counts, so only their headers are read; of each pair the later input in
// the list is refused, whatever the order the workers take them in.
void refusePageCollisions(const ConvertOptions& options, std::vector<Job>* jobs) {
    std::map<std::string, std::size_t> byStem;
    for (std::size_t k = 0; k < jobs->size(); ++k) byStem.emplace((*jobs)[k].pngStem, k);
    std::map<std::size_t, std::size_t> counts;
    const auto countOf = [&](std::size_t k) {
        const auto found = counts.find(k);
        return found != counts.end() ? found->second : (counts[k] = plannedPageCount((*jobs)[k], options));
    };
    for (std::size_t b = 0; b < jobs->size(); ++b) {
        const std::string& stem = (*jobs)[b].pngStem;
        const std::size_t mark = stem.rfind("_p");
        if (mark == std::string::npos || mark + 2 == stem.size() ||
            stem.find_first_not_of("0123456789", mark + 2) != std::string::npos || stem.size() - mark - 2 > 18)
            continue;
        const auto owner = byStem.find(stem.substr(0, mark));
        if (owner == byStem.end() || owner->second == b) continue;
        const std::size_t a = owner->second;
        const std::size_t page = std::stoull(stem.substr(mark + 2));
        if (page == 0 || pngPageName(stem.substr(0, mark), page - 1) != (*jobs)[b].output) continue;
        if ((*jobs)[a].plannedCode != kExitOk || (*jobs)[b].plannedCode != kExitOk) continue;
        const std::size_t pagesOfA = countOf(a);
        if (pagesOfA < 2 || page > pagesOfA || countOf(b) != 1) continue;
        Job& later = (*jobs)[std::max(a, b)];
        const Job& earlier = (*jobs)[std::min(a, b)];
        later.plannedCode = kExitCannotCreate;
        later.plannedMessage = (later.output == (*jobs)[b].output ? "its output " : "its page ") + (*jobs)[b].output +
                               " is also " + (b == std::max(a, b) ? "a page" : "the output") + " of " + earlier.input;
    }
}

// Without -j, a worker per core, but no more than the work keeps busy: a
// worker costs its start, a pixel buffer and its share of the locks of the
// output folder, which on a few small files is more than it saves.  One
// worker is worth this many files, or this many bytes of input (a file of
// 1 MiB takes about a millisecond, raw, and more compressed).
constexpr std::size_t kFilesPerWorker = 8;
constexpr uint64_t kInputBytesPerWorker = uint64_t{1} << 20;
// Files smaller than this on average spend much of their time under the
// output folder's lock in the kernel, which every output's link and the
// first look-up of its name take: past this many workers the others only
// queue for it, and lose more as the machine's other work preempts them.
constexpr uint64_t kSmallFileBytes = uint64_t{1} << 20;
constexpr std::size_t kSmallFileWorkers = 8;
// A page's deflate strips are compressed on at most this many threads.
constexpr std::size_t kMostStripThreads = 16;
// The sizes of at most this many inputs, evenly spaced, stand for all.
constexpr std::size_t kSizeSample = 64;

std::size_t defaultWorkerCount(const std::vector<Job>& jobs) {
    if (jobs.empty()) return 1;
    const std::size_t step = (jobs.size() + kSizeSample - 1) / kSizeSample;
    uint64_t sampleBytes = 0;
    std::size_t sampled = 0;
    for (std::size_t k = 0; k < jobs.size(); k += step, ++sampled) {
        // An input that cannot be read counts as empty: it fails at once.
        uint64_t bytes = 0;
        if (fileBytes(jobs[k].input, &bytes)) sampleBytes += std::min<uint64_t>(bytes, kSmallFileBytes);
    }
    const uint64_t meanBytes = sampleBytes / sampled;  // capped at kSmallFileBytes
    const std::size_t byFiles = (jobs.size() + kFilesPerWorker - 1) / kFilesPerWorker;
    uint64_t totalBytes = UINT64_MAX;  // kept where the product does not fit
    qvt::checkedMultiply<uint64_t>(meanBytes, jobs.size(), &totalBytes);
    const uint64_t byBytes = totalBytes / kInputBytesPerWorker + (totalBytes % kInputBytesPerWorker != 0 ? 1 : 0);
    std::size_t workers =
        std::max<std::size_t>(byFiles, static_cast<std::size_t>(std::min<uint64_t>(byBytes, SIZE_MAX)));
    if (meanBytes < kSmallFileBytes) workers = std::min(workers, kSmallFileWorkers);
    return std::max<std::size_t>(1, std::min(usableCores(), workers));
}

}  // namespace

int runConvert(const ConvertOptions& options) {
    const bool folderMode = options.files.size() > 1 || isFolder(options.output) ||
                            (!options.output.empty() && isSeparator(options.output.back()));
    if (folderMode && !isFolder(options.output) && !makeFolder(options.output)) {
        reportFailure(options.output, std::string("cannot create the output folder: ") + std::strerror(errno),
                      kExitCannotCreate);
        return kExitCannotCreate;
    }

    // Without --format, the name of a single output says which.
    const OutputFormat namedFormat =
        !folderMode && endsWithNoCase(options.output, ".png") ? OutputFormat::png : OutputFormat::tiff;
    Output output{options.format.value_or(namedFormat), options.compression.value_or(TiffCompression::none),
                  options.flavor.value_or(TiffFlavor::ome)};
    if (output.format == OutputFormat::png && options.compression) {
        reportFailure("--compression", "applies to TIFF output only", kExitUsage);
        return kExitUsage;
    }
    if (output.format == OutputFormat::png && options.flavor) {
        reportFailure("--tiff-flavor", "applies to TIFF output only", kExitUsage);
        return kExitUsage;
    }
    if (output.format == OutputFormat::tiff && options.scale) {
        reportFailure("--scale", "applies to PNG output only (TIFF keeps float pixels as they are)", kExitUsage);
        return kExitUsage;
    }
    if (output.format == OutputFormat::tiff && !tiffCanWrite(output.compression)) {
        reportFailure("--compression", "the libtiff in use cannot write this compression", kExitUsage);
        return kExitUsage;
    }

    const bool png = output.format == OutputFormat::png;
    std::vector<Job> jobs;
    std::set<std::string> taken;
    for (const std::string& input : options.files) {
        Job job;
        job.input = input;
        if (folderMode) {
            std::string folder = options.output;
            while (folder.size() > 1 && isSeparator(folder.back())) folder.pop_back();
            const std::string stem = inFolder(folder, stemOf(input));
            job.output = stem + (png ? ".png" : ".tif");
            job.pngStem = stem;
        } else {
            job.output = options.output;
            job.pngStem = withoutSuffix(options.output, ".png");
        }
        if (!taken.insert(nameKey(job.output)).second) {
            job.plannedCode = kExitCannotCreate;
            job.plannedMessage = "its output " + job.output + " is also that of an earlier input";
        }
        jobs.push_back(std::move(job));
    }

    if (png && folderMode) refusePageCollisions(options, &jobs);
    const PlannedNames planned(jobs);
    output.planned = &planned;

    std::vector<int> codes(jobs.size(), kExitOk);
    std::atomic<std::size_t> next{0};
    Progress progress(jobs.size(), !options.quiet);
    const auto work = [&] {
        for (std::size_t k = next++; k < jobs.size(); k = next++) {
            const Job& job = jobs[k];
            Outcome outcome{job.plannedCode, job.plannedMessage};
            // Memory the conversion cannot have anywhere else (its names and
            // messages) fails the file alone, as memory for its pixels would.
            try {
                if (outcome.code == kExitOk) outcome = convertOne(job, options, output);
            } catch (const std::bad_alloc&) {
                outcome = {kExitNoMemory, "no memory: the conversion cannot go on"};
            }
            try {
                if (outcome.code != kExitOk) reportFailure(job.input, outcome.message, outcome.code);
            } catch (const std::bad_alloc&) {
                // The status still tells it.
            }
            codes[k] = outcome.code;
            progress.advance();
        }
    };
    const std::size_t workers = options.jobs > 0 ? options.jobs : defaultWorkerCount(jobs);
    const std::size_t threadCount = std::max<std::size_t>(1, std::min<std::size_t>(workers, jobs.size()));
    output.stripThreads =
        threadCount == 1 ? static_cast<unsigned>(std::min<std::size_t>(usableCores(), kMostStripThreads)) : 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < threadCount; ++t) {
        // Under an address-space or process limit a thread may not start
        // (std::system_error), or its state not be made (std::bad_alloc):
        // the run goes on with those it has (this one at least).
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();

    for (int code : codes)
        if (code != kExitOk) return code;
    return standardOutputStatus();
}

namespace {

// What CLI11 fills in: the options, and the texts that qvt reads itself
// once CLI11 is done, so that their faults are told in qvt's own line.
struct ConvertArguments {
    ConvertOptions options;
    std::optional<std::string> planes;  // --planes; none for every plane
    std::string scale;                  // --scale; empty for none
};

// The names an enumerated option takes, in the order --help lists them.
template <typename Enum>
using OptionNames = std::vector<std::pair<std::string, Enum>>;

const OptionNames<OutputFormat> kFormatNames = {{"tiff", OutputFormat::tiff}, {"png", OutputFormat::png}};
const OptionNames<TiffCompression> kCompressionNames = {{"none", TiffCompression::none},
                                                        {"deflate", TiffCompression::deflate},
                                                        {"zstd", TiffCompression::zstd},
                                                        {"lzw", TiffCompression::lzw}};
const OptionNames<TiffFlavor> kFlavorNames = {
    {"ome", TiffFlavor::ome}, {"imagej", TiffFlavor::imagej}, {"plain", TiffFlavor::plain}};

// An option that takes one of `names` into its enum.  CheckedTransformer
// turns the name into the enum; alone it would also take the enum's numbers
// ("--format 1") and word a refusal in terms of them, so IsMember runs
// before it (transform puts a validator first): only the names pass, a
// refusal reads "gif not in {tiff,png}", and --help shows TEXT:{tiff,png}.
template <typename Enum>
CLI::Option* addNamedOption(CLI::App* command, const std::string& name, std::optional<Enum>& value,
                            const OptionNames<Enum>& names, const std::string& help) {
    return command->add_option(name, value, help)
        ->type_name("TEXT")
        ->transform(CLI::CheckedTransformer(names).description(""))
        ->transform(CLI::IsMember(names));
}

// A --planes list names at most this many pages, so that a range such as
// 1-4000000000 cannot take the memory of its own list.
constexpr std::size_t kMaxPlaneListEntries = std::size_t{1} << 20;

// "3", "1,4,2", "2-5", "5-2", "1,1,3-4": plane numbers from 1, in the order
// given, repeats allowed, as readqvt's 'Planes' takes them.  The result is
// numbered from 0, as the reader takes it.
bool parsePlaneList(const std::string& text, std::vector<uint32_t>* planes, std::string* error) {
    if (text.empty()) {
        *error = "an empty list names no plane (give planes from 1, such as 1,3,5-7, or leave out --planes)";
        return false;
    }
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

// "MIN,MAX" with MIN < MAX, both finite, and MAX - MIN finite too: the
// mapping divides by it, and an infinite width would map every pixel to 0.
std::optional<FloatMapping> parseScale(const std::string& text) {
    double low = 0.0, high = 0.0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%lf,%lf%c", &low, &high, &end) != 2 || !(high > low) || !std::isfinite(low) ||
        !std::isfinite(high) || !std::isfinite(high - low))
        return std::nullopt;
    return FloatMapping{low, high};
}

// The signal watcher (output_files.h) for the run of a conversion, the one
// subcommand that writes files: started before any thread of the run.
struct SignalWatch {
    SignalWatch() { startSignalWatcher(); }
    ~SignalWatch() { stopSignalWatcher(); }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
};

// The texts read, then the conversion.
int runConvertArguments(ConvertArguments& arguments) {
    const SignalWatch watch;
    ConvertOptions& options = arguments.options;
    if (refuseName(options.output, "the output")) return kExitUsage;
    for (const std::string& file : options.files)
        if (refuseName(file, "the input")) return kExitUsage;
    std::string error;
    // An empty list names no plane: refused, as "1," is, rather than taken
    // for every plane.
    if (arguments.planes && !parsePlaneList(*arguments.planes, &options.planes, &error)) {
        reportFailure("--planes", error, kExitUsage);
        return kExitUsage;
    }
    if (!arguments.scale.empty()) {
        options.scale = parseScale(arguments.scale);
        if (!options.scale) {
            reportFailure("--scale", "give MIN,MAX with MIN < MAX and MAX - MIN finite, such as -1,1", kExitUsage);
            return kExitUsage;
        }
    }
    return runConvert(options);
}

}  // namespace

Subcommand setupConvert(CLI::App& app) {
    // Held by the run as well, so that what CLI11 fills in outlives this call.
    const auto arguments = std::make_shared<ConvertArguments>();
    ConvertOptions& options = arguments->options;
    CLI::App* command = app.add_subcommand("convert", "Convert QVT files to TIFF or PNG");
    command->add_option("FILE", options.files, "QVT files")->required();
    command
        ->add_option("-o,--output", options.output,
                     "The output file for one FILE; a folder (made if missing) for several")
        ->required();
    addNamedOption(command, "--format", options.format, kFormatNames,
                   "tiff (default, or from the extension of -o) or png");
    addNamedOption(command, "--compression", options.compression, kCompressionNames,
                   "TIFF compression: none (default), deflate, zstd, lzw");
    addNamedOption(command, "--tiff-flavor", options.flavor, kFlavorNames,
                   "What the TIFF's first page describes: ome (default), imagej or plain (see TIFF FLAVOURS)");
    command->add_option("--planes", arguments->planes,
                        "Planes to write, numbered from 1, in this order, repeats allowed: 1,3,5-7");
    command->add_option("--scale", arguments->scale,
                        "MIN,MAX: map float pixels linearly to 0..65535 for PNG (clamped; NaN to 0)");
    command->add_flag("--force", options.force, "Replace existing outputs");
    command
        ->add_option("-j,--jobs", options.jobs,
                     "Files converted at once (default: the cores it may run on, but at most one per 8 files or per "
                     "MiB of input, whichever gives more, and at most 8 for files under 1 MiB on average)")
        ->check(CLI::Range(1u, 1024u));
    command->add_flag("--quiet", options.quiet, "No progress bar and no notes");
    return {command, [arguments] { return runConvertArguments(*arguments); }};
}

}  // namespace qvt::cli
