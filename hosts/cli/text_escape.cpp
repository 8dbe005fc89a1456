/*
 * Turns arbitrary bytes into valid UTF-8 text that can be mapped back to them. One loop copies
 * runs of plain ASCII whole, then handles the byte that stopped the run: a backslash is doubled, a
 * control character may become hex, and anything from 0x80 up is checked as a UTF-8 sequence. The
 * string-returning functions wrap that loop, which only appends to its output.
 */
#include "text_escape.h"

#include <cstddef>
#include <cstdint>

namespace qvt::cli {

namespace {

// The length of the valid UTF-8 sequence at bytes[i], or 0.  Overlong forms,
// surrogates and code points past U+10FFFF are not valid.
std::size_t sequenceLength(const char* bytes, std::size_t size, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<uint8_t>(bytes[k]); };
    const uint8_t lead = at(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte does the rejecting: E0 80 80 would be an overlong U+0000, and
        // ED A0 80 the surrogate U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below, so that a sequence cut off by the end of the input is never
    // read past it.
    if (size - i < length) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return length;
}

void appendHex(std::string* out, uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    out->append("\\x");
    out->push_back(kDigits[byte >> 4]);
    out->push_back(kDigits[byte & 0x0F]);
}

}  // namespace

void appendEscaped(const char* bytes, std::size_t size, Controls controls, std::string* out) {
    std::size_t i = 0;
    while (i < size) {
        // A run of plain ASCII goes as it is, at once.
        std::size_t run = i;
        while (run < size) {
            const uint8_t c = static_cast<uint8_t>(bytes[run]);
            if (c >= 0x80 || c == '\\' || (controls == Controls::escape && (c < 0x20 || c == 0x7F))) break;
            ++run;
        }
        out->append(bytes + i, run - i);
        i = run;
        if (i == size) break;
        const uint8_t byte = static_cast<uint8_t>(bytes[i]);
        // Doubling keeps a literal \x41 in the input, written \\x41, distinct from an escaped
        // byte.
        if (byte == '\\') {
            out->append("\\\\");
            ++i;
            continue;
        }
        if (controls == Controls::escape && (byte < 0x20 || byte == 0x7F)) {
            appendHex(out, byte);
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(bytes, size, i);
        // Only one byte is consumed, so the next is tried as a fresh start: E2 82 41 gives
        // \xE2\x82A.
        if (length == 0) {
            appendHex(out, byte);
            ++i;
        } else {
            out->append(bytes + i, length);
            i += length;
        }
    }
}

std::string escapeBytes(const std::string& bytes, Controls controls) {
    std::string out;
    out.reserve(bytes.size());
    appendEscaped(bytes.data(), bytes.size(), controls, &out);
    return out;
}

std::string escapeFileName(const std::string& name, Controls controls) {
#if defined(_WIN32)
    std::string out;
    std::size_t start = 0;
    // Each piece between separators is escaped alone, so no backslash reaches the doubling; a
    // trailing one leaves an empty last piece.
    for (std::size_t slash = name.find('\\'); slash != std::string::npos; slash = name.find('\\', start)) {
        out += escapeBytes(name.substr(start, slash - start), controls) + "\\";
        start = slash + 1;
    }
    return out + escapeBytes(name.substr(start), controls);
#else
    return escapeBytes(name, controls);
#endif
}

}  // namespace qvt::cli
