// The texts the gateway makes: readqvk's error line of a reader result, the
// "Attributes" text of the list, and a file's time as dir shows it.  Nothing
// here needs a MATLAB or Octave header, so the texts can be tested on their
// own.
#ifndef QVT_MEX_TEXTS_H
#define QVT_MEX_TEXTS_H

#include <cstddef>
#include <cstdint>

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
// "name=value\n" per pair, from the head of the list, with every newline
// and carriage return of a value written as ';' (the list is left as it
// is).  A line of any length is appended whole; the text is always
// terminated, and a line that would not fit in `capacity` is left out with
// every line after it.  Returns the length of the text.
std::size_t formatAttributesText(const AttributeList* list, char* buffer, std::size_t capacity);

// A time of last write, in seconds since 1970-01-01 UTC, as dir shows a
// file's "date" (and imfinfo its FileModDate) in MATLAB and in Octave: the
// local time as "dd-Mmm-yyyy HH:MM:SS", the month's English abbreviation.
// The empty text for a time the system cannot turn into a local one.
// `buffer` needs kFileDateBytes bytes.
void formatFileDate(int64_t seconds, char* buffer);

}  // namespace qvt::mex

#endif  // QVT_MEX_TEXTS_H
