// Fuzz target: the attribute blocks alone, as they follow the pixel data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "attributes.h"
#include "fuzz_host.h"
#include "read_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) std::abort();
    resetFuzzHost();
    AttributeList list{};
    const int result = readAttributeBlocks(file, &list);
    std::fclose(file);
    if (result != 0 && result != -1) {
        std::fprintf(stderr, "read check failed: readAttributeBlocks gave %d\n", result);
        std::abort();
    }
    checkAttributeList(list);
    checkMemoryBound(0, size);
    freeAttributeList(&list);
    checkEverythingReleased();
    return 0;
}
