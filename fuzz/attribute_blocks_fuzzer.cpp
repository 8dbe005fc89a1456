// Fuzz target: the attribute blocks alone, as they follow the pixel data.
// Each input is read twice: as it is, and with one of the allocations of that
// read failing, chosen by the input's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "format/attributes.h"
#include "fuzz_host.h"
#include "read_checks.h"

using namespace qvt;

namespace {

uint64_t readAndCheck(const uint8_t* data, size_t size, uint64_t failAt) {
    ByteSource source;
    setUpMemorySource(data, size, &source);
    SourceReader reader;
    reader.source = &source;
    resetFuzzHost(failAt);
    AttributeList list{};
    list.allocator = countingAllocator();
    const ReadResult result = readAttributeBlocks(&reader, &list);
    if (result != readOk && result != readInvalidData && result != readNoMemory) {
        std::fprintf(stderr, "read check failed: readAttributeBlocks gave %d\n", result);
        std::abort();
    }
    checkAttributeList(list);
    checkMemoryBound(0, size);
    const FuzzHostCounts counts = fuzzHostCounts();
    freeAttributeList(&list);
    checkEverythingReleased();
    return counts.allocations + counts.refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAsItIsAndWithOneAllocationFailing(data, size, readAndCheck);
    return 0;
}
