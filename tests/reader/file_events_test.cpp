// What happens to a file while it is read, and the one verdict every entry
// of the library gives it: each event below, made while a read is under way
// (from the read's keepGoing), fails every read of a file with
// failureFileChanged, whatever it read; with no event, every read succeeds.
#include <gtest/gtest.h>

#include <qvt/image.h>
#include <qvt/vocabulary.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "planes_files.h"
#include "read_helpers.h"

using namespace qvt;

namespace {

#if !defined(_WIN32)

// Runs every entry of the library over every file of planesFiles() once per event, each time on a
// fresh TempFile. The entry receives a Moment as the context of its keepGoing callback;
// makeTheEvent applies the event through make() at the first call and then lets the read continue,
// so a refusal comes from the library and not from the callback. Each entry is reduced to one
// ReadFailure, which lets a single expectation judge them all. A second test cuts packed files
// during the open.
enum class Event { none, chmod, touchModified, append, rewriteSameSize, rewriteKeepingTime, renameOver, truncate };

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// an Event is added. The return after the switch serves values outside the enumeration.
const char* nameOf(Event event) {
    switch (event) {
        case Event::none:
            return "nothing";
        case Event::chmod:
            return "chmod";
        case Event::touchModified:
            return "touch -m";
        case Event::append:
            return "an append";
        case Event::rewriteSameSize:
            return "a rewrite of the same size";
        case Event::rewriteKeepingTime:
            return "a rewrite in place that keeps mtime";
        case Event::renameOver:
            return "a rename over the file";
        case Event::truncate:
            return "a truncation";
    }
    return "?";
}

// The file's times set well in the past, so that an event within the
// clock's resolution still moves them.
void ageTheFile(const std::string& path) {
    // Element 0 is the access time, element 1 the time of modification. ASSERT_EQ needs a function
    // that returns void, and a failure leaves this helper only, not the test that called it.
    const struct timespec past[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

// Writes the first byte back as it was, so neither content nor size changes and only the file's
// times can tell. The file must exist and hold at least one byte; "r+b" opens it without cutting
// it.
void rewriteFirstByte(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r+b");
    const int first = std::fgetc(file);
    // C requires a reposition between reading and writing on one stream; this one also goes back
    // to offset 0, without which the second byte would be overwritten.
    std::fseek(file, 0, SEEK_SET);
    std::fputc(first, file);
    // Closing flushes the buffered byte, so the write has reached the file before the read
    // continues.
    std::fclose(file);
}

// Works on the path, never on the reader's own handle, as another program would. Only renameOver
// and truncate use the content.
void make(Event event, const std::string& path, const Bytes& content) {
    switch (event) {
        case Event::none:
            break;
        case Event::chmod:
            // The test sets 0600 beforehand, so 0640 is a real change of mode; bytes, size and
            // mtime stay as they were.
            chmod(path.c_str(), 0640);
            break;
        case Event::touchModified: {
            // UTIME_OMIT leaves the access time alone, so mtime is the one time set here.
            const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            utimensat(AT_FDCWD, path.c_str(), now, 0);
            break;
        }
        case Event::append: {
            FILE* file = std::fopen(path.c_str(), "ab");
            std::fputc(0, file);
            std::fclose(file);
            break;
        }
        case Event::rewriteSameSize:
            rewriteFirstByte(path);
            break;
        case Event::rewriteKeepingTime: {
            // As cp -p or rsync -t --inplace leave it: the same size, the
            // old mtime; only the time of change tells.
            struct stat before {};
            // Has to come before the rewrite, which moves the mtime that is to be put back.
            stat(path.c_str(), &before);
            rewriteFirstByte(path);
            const struct timespec kept[2] = {before.st_atim, before.st_mtim};
            utimensat(AT_FDCWD, path.c_str(), kept, 0);
            break;
        }
        case Event::renameOver: {
            // The new file holds the same bytes, but it is another file: the path now leads to it,
            // while a handle opened earlier still reads the old one. Being in the same folder
            // keeps the rename within one file system, and the rename leaves no ".next" behind.
            const std::string next = path + ".next";
            writeFileBytes(next, content);
            std::rename(next.c_str(), path.c_str());
            break;
        }
        case Event::truncate:
            // Drops just the last byte: 1000 bytes become 999. The content must not be empty,
            // since the unsigned size would wrap around.
            truncate(path.c_str(), static_cast<off_t>(content.size() - 1));
            break;
    }
}

// The event, made the first time the read asks whether to go on.
struct Moment {
    Event event;
    std::string path;
    // Borrowed from the PlanesFile, which has to outlive the read.
    const Bytes* content;
    bool made = false;
};

bool makeTheEvent(void* context) {
    Moment& moment = *static_cast<Moment*>(context);
    if (!moment.made) make(moment.event, moment.path, *moment.content);
    // Set for Event::none as well, so the test can require it in every run: it proves that the
    // entry did call keepGoing.
    moment.made = true;
    return true;
}

// Kept outside the callback because the reader fills the buffer after the callback has returned.
// The next call may reallocate it, so an earlier pointer must not be used after that.
std::vector<double> hostDoubles;
void* provideHostDoubles(void*, std::size_t bytes) {
    // Turns bytes into elements: 80 bytes give 10 doubles.
    hostDoubles.assign(bytes / sizeof(double), 0.0);
    return hostDoubles.data();
}

// Drops the pixels and fits both PlaneSink and PlaneTaker.
bool takeNothing(void*, uint32_t, const void*) { return true; }

// One entry: reads the file at `path`, the event made during the read.
struct Entry {
    const char* name;
    std::function<ReadFailure(const std::string& path, Moment* moment)> read;
};

// The verdict is taken from the report, not from the result code that readImageFile returns. As
// set is a plain function pointer, only lambdas without captures fit.
ReadFailure oneShot(const std::string& path, Moment* moment, void (*set)(ReadOptions*)) {
    ReadOptions options{};
    options.keepGoing = makeTheEvent;
    options.keepGoingContext = moment;
    set(&options);
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    readImageFile(path.c_str(), options, &record, &list, &report);
    releaseImagePixels(&record);
    freeAttributeList(&list);
    return report.failure;
}

// The pixels go to takeNothing, so only the attribute list is freed here.
ReadFailure streamedOneShot(const std::string& path, Moment* moment) {
    ReadOptions options{};
    options.keepGoing = makeTheEvent;
    options.keepGoingContext = moment;
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    streamImageFile(path.c_str(), options, PlaneSink{nullptr, takeNothing, nullptr}, &record, &list, &report);
    freeAttributeList(&list);
    return report.failure;
}

// Opens the file, then reads it with the event during the read.
ReadFailure opened(const std::string& path, Moment* moment,
                   const std::function<ReadFailure(OpenedImage*, const PlaneRequest&)>& readWith) {
    OpenedImage* image = nullptr;
    // Opened without options, so the event cannot happen yet and falls into readWith.
    const ReadFailure failure = openImageFile(path.c_str(), nullptr, &image);
    // The moment is then still unmade, so the test fails on that too, even if the failure code
    // were the expected one.
    if (failure != failureNone) return failure;
    PlaneRequest request;
    request.keepGoing = makeTheEvent;
    request.keepGoingContext = moment;
    const ReadFailure read = readWith(image, request);
    closeImage(image);
    return read;
}

// Opens the file with the event during the open, after its header.
ReadFailure openedWithTheEvent(const std::string& path, Moment* moment) {
    OpenOptions options;
    options.keepGoing = makeTheEvent;
    options.keepGoingContext = moment;
    OpenedImage* image = nullptr;
    const ReadFailure failure = openImageFile(path.c_str(), &options, &image);
    closeImage(image);
    return failure;
}

std::vector<Entry> entries() {
    // Static, so that the lambdas can name it without a capture and the pointer stays valid after
    // entries() returns. Planes count from 0, so each test file needs at least two.
    static const uint32_t planeOne[] = {1};
    return {
        {"openImageFile", openedWithTheEvent},
        {"readImageFile", [](const std::string& p, Moment* m) { return oneShot(p, m, [](ReadOptions*) {}); }},
        {"readImageFile of a plane",
         [](const std::string& p, Moment* m) {
             return oneShot(p, m, [](ReadOptions* o) {
                 o->planes = planeOne;
                 o->planeCount = 1;
             });
         }},
        {"readImageFile as doubles",
         [](const std::string& p, Moment* m) {
             return oneShot(p, m, [](ReadOptions* o) {
                 o->pixelsAsDoubles = true;
                 o->providePixels = provideHostDoubles;
             });
         }},
        {"readImageFile of the header and blocks",
         [](const std::string& p, Moment* m) { return oneShot(p, m, [](ReadOptions* o) { o->skipPixels = true; }); }},
        {"streamImageFile", streamedOneShot},
        {"readPlanesInto",
         [](const std::string& p, Moment* m) {
             return opened(p, m, [](OpenedImage* image, const PlaneRequest& request) {
                 uint64_t bytes = 0;
                 // Asks for the size of this very request, so the buffer matches what
                 // readPlanesInto will write.
                 planeReadBytes(image, &request, &bytes);
                 std::vector<uint8_t> pixels(bytes);
                 return readPlanesInto(image, &request, pixels.data(), pixels.size(), nullptr);
             });
         }},
        {"readPlanes of a plane",
         [](const std::string& p, Moment* m) {
             // Takes the request by value, since it adds to it; the copy keeps the callback and
             // context that opened() filled in.
             return opened(p, m, [](OpenedImage* image, PlaneRequest request) {
                 request.planes = planeOne;
                 request.planeCount = 1;
                 ImagePixels pixels;
                 const ReadFailure failure = readPlanes(image, &request, &pixels, nullptr);
                 releasePixels(&pixels);
                 return failure;
             });
         }},
        {"readPlanes as doubles",
         [](const std::string& p, Moment* m) {
             return opened(p, m, [](OpenedImage* image, PlaneRequest request) {
                 request.asDoubles = true;
                 ImagePixels pixels;
                 const ReadFailure failure = readPlanes(image, &request, &pixels, nullptr);
                 releasePixels(&pixels);
                 return failure;
             });
         }},
        {"streamPlanes",
         [](const std::string& p, Moment* m) {
             return opened(p, m, [](OpenedImage* image, const PlaneRequest& request) {
                 return streamPlanes(image, &request, PlaneTaker{takeNothing, nullptr}, nullptr);
             });
         }},
        {"checkUnchanged, as a host's map of raw planes asks",
         [](const std::string& p, Moment* m) {
             return opened(p, m, [](OpenedImage* image, const PlaneRequest& request) {
                 // checkUnchanged is given no request and so no callback; the event has to be made
                 // by hand, and before the check.
                 request.keepGoing(request.keepGoingContext);  // the host's use of the map
                 return checkUnchanged(image);
             });
         }},
    };
}

TEST(FileEvents, EveryEntryGivesTheSameVerdictForEachEventDuringARead) {
    const Event events[] = {Event::none,       Event::chmod,           Event::touchModified,
                            Event::append,     Event::rewriteSameSize, Event::rewriteKeepingTime,
                            Event::renameOver, Event::truncate};
    for (const PlanesFile& file : planesFiles()) {
        for (const Entry& entry : entries()) {
            for (const Event event : events) {
                SCOPED_TRACE(std::string(file.name) + ", " + entry.name + ", " + nameOf(event));
                // Made anew for each combination, since the event before has altered or replaced
                // its file.
                const TempFile temp(file.bytes);
                chmod(temp.path.c_str(), 0600);
                ageTheFile(temp.path);
                Moment moment{event, temp.path, &file.bytes};
                const ReadFailure failure = entry.read(temp.path, &moment);
                EXPECT_TRUE(moment.made);
                // failureText may give null, for which the message says "none".
                EXPECT_EQ(failure, event == Event::none ? failureNone : failureFileChanged)
                    << (failureText(failure) != nullptr ? failureText(failure)->mnemonic : "none");
            }
        }
    }
}

// A packed file cut inside its code while the open passes over it: the pass
// meets the end first, and the verdict is still the file's change.
TEST(FileEvents, AnOpenThatSawTheFileCutInItsPackedCodeSaysTheFileChanged) {
    for (const PlanesFile& file : planesFiles()) {
        if (file.encoding != encodingPacked) continue;
        const TempFile temp(file.bytes);
        ageTheFile(temp.path);
        struct Cut {
            std::string path;
            // The length to cut to, here 260. The packed file must be longer, as truncate would
            // otherwise lengthen it.
            off_t bytes;
            bool made = false;
        } cut{temp.path, 256 + 4};  // the header and 4 bytes of the code
        OpenOptions options;
        options.keepGoing = [](void* context) {
            Cut& c = *static_cast<Cut*>(context);
            // Counts as made only when truncate succeeded; after a failure the next call tries
            // again.
            if (!c.made) c.made = truncate(c.path.c_str(), c.bytes) == 0;
            return true;
        };
        options.keepGoingContext = &cut;
        OpenedImage* image = nullptr;
        EXPECT_EQ(openImageFile(temp.path.c_str(), &options, &image), failureFileChanged);
        EXPECT_TRUE(cut.made);
        // A refused open hands out no image, so there is nothing to close.
        EXPECT_EQ(image, nullptr);
    }
}

#else

TEST(FileEvents, EveryEntryGivesTheSameVerdictForEachEventDuringARead) {
    GTEST_SKIP() << "the events (chmod, utimensat, a rename over an open file) are POSIX's; "
                    "file_changed_test.cpp covers the writes on Windows";
}

#endif

}  // namespace
