// Where a listing or a description goes, a piece at a time: standard output,
// a string, or a count of bytes.  A file's pairs may hold many times the rest
// of it, so that nothing builds all of them at once but the text that is
// their destination, whose size a count tells before it is made.
#ifndef QVT_CLI_TEXT_SINK_H
#define QVT_CLI_TEXT_SINK_H

#include <cstdint>
#include <functional>
#include <string>

namespace qvt::cli {

using TextSink = std::function<void(const std::string& piece)>;

// The bytes `write` gives the sink it is handed.
template <typename Writer>
uint64_t textBytes(Writer write) {
    uint64_t bytes = 0;
    write(TextSink([&bytes](const std::string& piece) { bytes += piece.size(); }));
    return bytes;
}

// What `write` gives, as one string no larger than it: while it grows the
// string takes up to twice its size, and three times as it is cut to size.
template <typename Writer>
std::string textOf(Writer write) {
    std::string text;
    write(TextSink([&text](const std::string& piece) { text += piece; }));
    text.shrink_to_fit();
    return text;
}

}  // namespace qvt::cli

#endif  // QVT_CLI_TEXT_SINK_H
