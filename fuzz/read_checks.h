// The promises a read keeps on every input, checked by the fuzz targets after
// each run.  A broken promise prints what broke and aborts, which libFuzzer and
// the replay program report as a finding.
#ifndef QVT_FUZZ_READ_CHECKS_H
#define QVT_FUZZ_READ_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <qvt/reader.h>

// Prints what broke and aborts, which libFuzzer and the replay program
// report as a finding.
[[noreturn]] void readCheckFailed(const char* what);

#define READ_CHECK(condition)                          \
    do {                                               \
        if (!(condition)) readCheckFailed(#condition); \
    } while (0)

// `data`/`size` is the file the read was given, with `options`.  Checks the
// result code and the report, the record against the header, the pixel
// buffer against the record's sizes, the text fields, the list, and that no
// allocation asked for more than the file's bytes can fill; the fuzz host's
// counts must still be those of the read.
void checkReadOutcome(const uint8_t* data, size_t size, const qvt::ReadOptions& options, int result,
                      const qvt::ReadReport& report, const qvt::ImageRecord& record, const qvt::AttributeList& list);

// Every node has a name and a value, each terminated inside its own block,
// and the list ends.
void checkAttributeList(const qvt::AttributeList& list);

// The peak of live bytes, and the largest single request, stay within what a
// file of `size` bytes may cost beyond `pixelBufferBytes`.
void checkMemoryBound(size_t pixelBufferBytes, size_t size);

// After a read that failed: the pages it touched, as the system counts them
// (since resetFuzzHost), stay within what it may hold beyond its pixels
// (`heldBytes`: a streamed read's plane and line) and the pixel memory a
// refused stream may cost (kMaxUncheckedPixelMemoryPerStreamByte), so that
// no buffer the file cannot fill is written or zero-filled before its
// stream is found bad, by the reader or by a host that writes what it hands
// out.  Nothing is checked where the system cannot tell.  A read past the
// bound is noted, not yet a finding: see confirmTouchedMemory.
void checkTouchedMemory(size_t heldBytes, size_t size);

// How many reads were past their bound since the last call; starts the
// count again.
int takeReadsPastTouchedBound();

// Runs `work` (the reads of one input), and when one of its reads touched
// more than checkTouchedMemory allows, runs it twice more and fails only
// when every run did.  The resident set counts the allocator's and the
// sanitizer's own pages too, which a process that has fuzzed for a while may
// need afresh at any read (a region of a size class, a recycled
// quarantine); a reader that touches what it should not does so at every
// run of the same input.
template <typename Work>
void confirmTouchedMemory(Work work) {
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        takeReadsPastTouchedBound();
        work();
        if (takeReadsPastTouchedBound() == 0) return;
    }
    readCheckFailed("a refused read touched more memory than its bound at every run of the input");
}

// A stream that reads the input's bytes (none too), positioned at the
// first; aborts when none can be had.
FILE* openInputStream(const uint8_t* data, size_t size);

// A hash of the input (FNV-1a), for choices a target makes from it.
uint64_t inputHash(const uint8_t* data, size_t size);

// Runs `readAndCheck` on the input as it is, then once more with one of the
// allocations of that read failing, chosen by the input's bytes, so that the
// paths of a host out of memory are fuzzed too.  `readAndCheck` reads with the
// failAt-th allocation failing (0: none) and returns how many allocations the
// read asked for.
void readAsItIsAndWithOneAllocationFailing(const uint8_t* data, size_t size,
                                           uint64_t (*readAndCheck)(const uint8_t*, size_t, uint64_t));

// After everything the read handed back was released: nothing is live and
// every allocation had its release.
void checkEverythingReleased();

#endif  // QVT_FUZZ_READ_CHECKS_H
