// The gateway's own helpers, apart from the host entries mexFunction
// (declared by the host's mex.h) and the shared structure (structure.h).
// Nothing here needs a MATLAB or Octave header, so the helpers can be tested
// on their own.
#ifndef QVT_MEX_MEX_ENTRY_H
#define QVT_MEX_MEX_ENTRY_H

#include <cstddef>
#include <cstdint>

#include <qvt/reader.h>

#include "gateway_limits.h"

using qvt::mex::kErrorLineBytes;

// The start of every line the module prints about a failure.
extern const char kErrorPrefix[];

// The message of a code: "Can't open file!", "Invalid header!", "File format
// not supported!", "Invalid data!"; every other code (readNoMemory among
// them) gives "".
const char* readErrorMessage(int code);

// The error line for a reader result: "ReadQVT (lib) error #<code>: " and the
// code's message, no line end.  Codes without a message give the prefix only;
// code 0 gives the empty text.  `buffer` needs kErrorLineBytes bytes.
void formatReadError(int code, char* buffer);

// Prints the error line of `code` with mexPrintf; prints nothing for code 0.
void reportReadError(int code);

// Bytes the "Attributes" text needs, without its terminator: per pair the
// name, the value and 3 more.  SIZE_MAX when the sum does not fit a size_t.
std::size_t attributesTextSize(const qvt::AttributeList* list);

// Writes the "Attributes" text into `buffer` of `capacity` bytes: one line
// "name=value\n" per pair, from the head of the list.  Newlines and carriage
// returns in each value are first turned into ';' (the values are changed in
// place, so the list is not const).  A line of any length is appended whole;
// the text is always terminated, and a line that would not fit in `capacity`
// is left out with every line after it.  Returns the length of the text.
std::size_t formatAttributesText(qvt::AttributeList* list, char* buffer, std::size_t capacity);

// Replaces every `from` in the NUL-terminated `text` by `to`.
void replaceChar(char* text, char from, char to);

// The host's memory (host.cpp): zero-filled bytes or null, never an
// exception, and their release; the reader's allocator over the same.
void* hostZeroed(std::size_t count, std::size_t size);
void hostRelease(void* pointer);
qvt::Allocator mexAllocator();

// The most memory one read may take with its result: the machine's physical
// memory in the module (host_memory.cpp); a test host sets its own.
uint64_t hostMemoryLimit();

#endif  // QVT_MEX_MEX_ENTRY_H
