#include "resident_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

// Where the measure started, in bytes; 0 for none.
std::size_t startBytes = 0;

#if defined(__linux__)
// A field of /proc/self/status, given in kB ("VmHWM:   1234 kB"), in
// bytes; 0 when it is not there.
std::size_t statusBytes(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    const std::size_t length = std::strlen(field);
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            kib = std::strtoull(line + length + 1, nullptr, 10);
    std::fclose(status);
    return kib * 1024;
}

// The resident set now, from /proc/self/statm ("size resident ..." in
// pages), which costs less to read than the status; 0 when it cannot be read.
std::size_t residentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
    std::fclose(statm);
    const long page = sysconf(_SC_PAGESIZE);
    return read && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace

bool startResidentMeasure() {
    startBytes = 0;
    // ThreadSanitizer writes the shadow of every block it hands out and
    // takes back, two to three times the block, whether the program touched
    // its pages or not: the resident set then tells nothing of the program.
    if (kThreadSanitizer) return false;
#if defined(__linux__)
    // "5" resets the peak to the resident set of the moment (Linux 4.0 on).
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) return false;
    const bool written = std::fputs("5", refs) >= 0;
    if (std::fclose(refs) != 0 || !written) return false;
    startBytes = residentBytes();
    return startBytes > 0;
#else
    return false;
#endif
}

std::size_t residentGrowth() {
#if defined(__linux__)
    if (startBytes == 0) return 0;
    const std::size_t peak = statusBytes("VmHWM");
    return peak > startBytes ? peak - startBytes : 0;
#else
    return 0;
#endif
}
