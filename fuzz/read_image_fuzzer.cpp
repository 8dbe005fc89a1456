// Fuzz target: the whole read of one file from bytes, header, every pixel
// encoding and the attribute blocks, through an in-memory stream.  Each input
// is read twice: as it is, and with one of the allocations of that read
// failing, chosen by the input's bytes, so that the paths a host out of
// memory takes are fuzzed too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_host.h"
#include <qvt/reader.h>
#include "read_checks.h"

using namespace qvt;

namespace {

// Reads the input with the failAt-th allocation failing (0: none) and checks
// everything; returns the allocations the read asked for.
uint64_t readAndCheck(const uint8_t* data, size_t size, uint64_t failAt) {
    // fmemopen only reads through the pointer in mode "rb".
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) std::abort();
    resetFuzzHost(failAt);
    ImageRecord record{};
    AttributeList list{};
    const int result = readImageStream(file, &record, &list);
    std::fclose(file);
    checkReadOutcome(data, size, result, record, list);
    const FuzzHostCounts counts = fuzzHostCounts();
    releaseImagePixels(&record);
    freeAttributeList(&list);
    checkEverythingReleased();
    return counts.allocations + counts.refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t asked = readAndCheck(data, size, 0);
    if (asked > 0) readAndCheck(data, size, 1 + inputHash(data, size) % asked);
    return 0;
}
