// Fuzz target: the whole read of one file from bytes, header, every pixel
// encoding and the attribute blocks, through an in-memory stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_host.h"
#include "qvt_reader.h"
#include "read_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen only reads through the pointer in mode "rb".
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) std::abort();
    resetFuzzHost();
    ImageRecord record{};
    AttributeList list{};
    const int result = readImageStream(file, &record, &list);
    std::fclose(file);
    checkReadOutcome(data, size, result, record, list);
    releaseImagePixels(&record);
    freeAttributeList(&list);
    checkEverythingReleased();
    return 0;
}
