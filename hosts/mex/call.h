// What one call of a MEX entry holds and how it ends: the buffers to
// release, the file name taken from the argument, and host arrays that are
// never null.  Needs the host's mex.h.
#ifndef QVT_MEX_CALL_H
#define QVT_MEX_CALL_H

#include <qvt/image.h>
#include <qvt/reader.h>

#include "mex.h"

namespace qvt::mex {

// Everything one call holds that has to be released before it returns.  A
// read of a file in one go fills `record` and `list`; a read through an
// opened image keeps the image, a copy of its record in `record` (which
// names no pixels) and `list` empty: the pairs are the image's.
struct CallState {
    char* name;
    ImageRecord record;
    AttributeList list;
    OpenedImage* image;
    char* attributesText;
    mxArray* data;    // "Data" until the structure takes it
    mxArray* result;  // the structure until it is handed to the host
};

// The attribute pairs of the call: the image's, or the list's.
const AttributeList& attributesOf(const CallState* call);

// Gives the pairs back (closing the image that holds them); the record stays.
void releaseAttributes(CallState* call);

// Releases the name, the pixel buffer, the pairs (and the image) and the
// text; the arrays stay.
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

}  // namespace qvt::mex

#endif  // QVT_MEX_CALL_H
