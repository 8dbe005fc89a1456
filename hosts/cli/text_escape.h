// Attribute texts are bytes: most files hold ASCII or UTF-8, but nothing in
// the format says so.  Every text qvt prints or stores goes through here, so
// that it is valid UTF-8 while no byte is lost.
#ifndef QVT_CLI_TEXT_ESCAPE_H
#define QVT_CLI_TEXT_ESCAPE_H

#include <cstddef>
#include <string>

namespace qvt::cli {

enum class Controls {
    keep,    // control characters stay (JSON escapes them itself)
    escape,  // control characters and DEL become \xHH (one line per value on a terminal)
};

// Valid UTF-8 sequences are kept; a backslash becomes two backslashes and
// every byte that does not start or continue a valid sequence becomes the
// four characters \xHH, so that the bytes can always be told back.
std::string escapeBytes(const std::string& bytes, Controls controls);

// The same, the `size` bytes at `bytes` appended to `*out`.
void appendEscaped(const char* bytes, std::size_t size, Controls controls, std::string* out);

// A file name as given: as escapeBytes, but on Windows, where a backslash
// separates folders and the name came in as UTF-16 (so that its UTF-8 has no
// invalid byte), a backslash stays one.
std::string escapeFileName(const std::string& name, Controls controls);

}  // namespace qvt::cli

#endif  // QVT_CLI_TEXT_ESCAPE_H
