// What readqvk's entry (readqvk_entry.cpp) prints, besides its mexFunction.
#ifndef QVT_MEX_READQVK_ENTRY_H
#define QVT_MEX_READQVK_ENTRY_H

namespace qvt::mex {

// Prints the error line of `code` (formatReadError) with mexPrintf, as data
// rather than as a format; prints nothing for code 0.
void reportReadError(int code);

}  // namespace qvt::mex

#endif  // QVT_MEX_READQVK_ENTRY_H
