// What every MEX entry of the module shares: the call's buffers, the file
// name taken from the argument, the host arrays of the result and the
// 24-field structure.  Needs the host's mex.h; the host-free helpers are in
// mex_entry.h.
#ifndef QVT_MEX_STRUCTURE_H
#define QVT_MEX_STRUCTURE_H

#include <cstddef>
#include <exception>

#include <qvt/reader.h>

#include "mex.h"

// Everything one call holds that has to be released before it returns.
struct CallState {
    char* name;
    qvt::ImageRecord record;
    qvt::AttributeList list;
    char* attributesText;
    mxArray* data;    // "Data" until the structure takes it
    mxArray* result;  // the structure until it is handed to the host
};

// Releases the name, the pixel buffer, the list and the text; the arrays stay.
void releaseBuffers(CallState* call);

// Releases everything, the arrays too: after a failure nothing is kept.
void releaseEverything(CallState* call);

// A host that hands out a null array instead of raising its own error is
// treated like one that raises it: this throws std::bad_alloc for null.
mxArray* created(mxArray* array);

// A file name is a character row: a matrix of several rows, or of more than
// two dimensions, would be read column by column into a name made of
// interleaved characters.
bool isCharacterRow(const mxArray* argument);

// Copies the file name out of a character row into call->name.
enum class NameCopy { copied, noMemory, notAName };
NameCopy copyFileName(const mxArray* argument, CallState* call);

// A zero-filled real rows-by-columns matrix of `classId` (double, uint16 or
// single): in Octave from the host's own zeros when that can be trusted,
// which Octave hands back without a copy, else from the MX API.
mxArray* newPixelArray(std::size_t rows, std::size_t columns, mxClassID classId);

// What the reader's providePixels needs to make "Data" in call->data and
// hand its memory to the reader, so that the pixels are decoded (and
// widened) straight into it: doubles, or the pixels' own class (`native`:
// uint16 or single), and the planes kept (`planes` of the record's ny
// lines each; 0 for every line of the record).  Anything the host throws while making it is
// kept in `thrown`, to be rethrown once the read has returned, since nothing
// may be thrown through the reader.
struct PixelData {
    CallState* call;
    bool native;
    std::size_t planes;
    std::exception_ptr thrown;
};

// The reader's providePixels: "Data", zero-filled, of nx rows and one column
// per line kept; null when the host cannot make it.
void* providePixelData(void* context, std::size_t bytes);

// The 24-field structure of call->record and call->list, with call->data as
// "Data" (or empty when null), in call->result.  The list and its text are
// released once "Attributes" is set; when the text cannot be had the field
// stays empty and *attributesSet is false.
void buildResult(CallState* call, bool* attributesSet);

#endif  // QVT_MEX_STRUCTURE_H
