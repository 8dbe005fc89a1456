// Runs a fuzz target without libFuzzer: every file named on the command line,
// and every file inside every folder named, is passed once to
// LLVMFuzzerTestOneInput.  A broken check aborts; otherwise the program says
// how many inputs it ran and exits with 0 (1 when nothing could be read).
// Built with the ordinary compiler, so that corpora also run under the g++
// sanitizer build and under valgrind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::filesystem::path& path) {
    // Named first, so that the input behind an abort is known.
    std::fprintf(stderr, "%s\n", path.string().c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that a read past its end is seen
    // by the sanitizers and valgrind.
    const std::vector<uint8_t> exact(bytes);
    static const uint8_t kNoBytes = 0;
    LLVMFuzzerTestOneInput(exact.empty() ? &kNoBytes : exact.data(), exact.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t ran = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path argument(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(argument, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argument))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) ok = runFile(file) && ok, ++ran;
        } else {
            ok = runFile(argument) && ok;
            ++ran;
        }
    }
    std::printf("ran %zu inputs\n", ran);
    return ok && ran > 0 ? 0 : 1;
}
