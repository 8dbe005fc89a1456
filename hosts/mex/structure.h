// readqvk's result: the 1-by-1 structure of 24 fields that readqvk and
// readqvt_mex return.  Needs the host's mex.h.
#ifndef QVT_MEX_STRUCTURE_H
#define QVT_MEX_STRUCTURE_H

#include "call.h"

namespace qvt::mex {

// The 24-field structure of call->record and the call's pairs (its list or
// its image's), with call->data as "Data" (or empty when null), in
// call->result.  The pairs (with the image) and their text are released once
// "Attributes" is set; when the text cannot be had the field stays empty and
// *attributesSet is false.
void buildResult(CallState* call, bool* attributesSet);

}  // namespace qvt::mex

#endif  // QVT_MEX_STRUCTURE_H
