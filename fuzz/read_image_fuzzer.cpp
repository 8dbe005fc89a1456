// Fuzz target: the whole read of one file from bytes, header, every pixel
// encoding and the attribute blocks, through an in-memory stream.  Each input
// is read twice: as it is, and with one of the allocations of that read
// failing, chosen by the input's bytes, so that the paths a host out of
// memory takes are fuzzed too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <qvt/reader.h>
#include "fuzz_host.h"
#include "read_checks.h"

using namespace qvt;

namespace {

// The host's memory limit, settable as the module's is not: none for most
// inputs, a few KiB to a few MiB for others, so that reads on both sides of
// it are fuzzed.
ReadOptions optionsFor(const uint8_t* data, size_t size) {
    ReadOptions options = countingOptions();
    const uint64_t hash = inputHash(data, size);
    if (hash % 4 == 0) {
        options.memoryLimit = uint64_t{1024} << (hash / 4 % 12);
        options.hostBytesPerPixel = 8;
    }
    return options;
}

// Reads the input with the failAt-th allocation failing (0: none) and checks
// everything; returns the allocations the read asked for.
uint64_t readAndCheck(const uint8_t* data, size_t size, uint64_t failAt) {
    FILE* file = openInputStream(data, size);
    resetFuzzHost(failAt);
    const ReadOptions options = optionsFor(data, size);
    ImageRecord record{};
    AttributeList list{};
    ReadReport report{};
    const int result = readImageStream(file, options, &record, &list, &report);
    std::fclose(file);
    checkReadOutcome(data, size, options, result, report, record, list);
    const FuzzHostCounts counts = fuzzHostCounts();
    releaseImagePixels(&record);
    freeAttributeList(&list);
    checkEverythingReleased();
    return counts.allocations + counts.refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAsItIsAndWithOneAllocationFailing(data, size, readAndCheck);
    return 0;
}
