// The texts the gateway makes: readqvk's error line of a reader result, and
// the "Attributes" text of the list.  Nothing here needs a MATLAB or Octave
// header, so the texts can be tested on their own.
#ifndef QVT_MEX_TEXTS_H
#define QVT_MEX_TEXTS_H

#include <cstddef>

#include <qvt/reader.h>

namespace qvt::mex {

// The start of every line the module prints about a failure.
extern const char kErrorPrefix[];

// The vocabulary's sentence for a code of one cause: "Can't open file!",
// "Invalid header!", "File format not supported!", "Invalid data!" for codes
// 1 to 4; every other code (readNoMemory among them) gives "".
const char* readErrorMessage(int code);

// The error line for a reader result: "ReadQVT (lib) error #<code>: " and the
// code's message, no line end.  Codes without a message give the prefix only;
// code 0 gives the empty text.  `buffer` needs kErrorLineBytes bytes.
void formatReadError(int code, char* buffer);

// Bytes the "Attributes" text needs, without its terminator: per pair the
// name, the value and 3 more.  SIZE_MAX when the sum does not fit a size_t.
std::size_t attributesTextSize(const AttributeList* list);

// Writes the "Attributes" text into `buffer` of `capacity` bytes: one line
// "name=value\n" per pair, from the head of the list.  Newlines and carriage
// returns in each value are first turned into ';' (the values are changed in
// place, so the list is not const).  A line of any length is appended whole;
// the text is always terminated, and a line that would not fit in `capacity`
// is left out with every line after it.  Returns the length of the text.
std::size_t formatAttributesText(AttributeList* list, char* buffer, std::size_t capacity);

// Replaces every `from` in the NUL-terminated `text` by `to`.
void replaceChar(char* text, char from, char to);

}  // namespace qvt::mex

#endif  // QVT_MEX_TEXTS_H
