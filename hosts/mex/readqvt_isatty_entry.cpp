// The private entry that tells readqvt.m whether a person watches the
// session: true when both standard input and standard output are terminals.
// Neither Octave nor MATLAB tells this alike from M-code (Octave's argv() is
// empty for "octave-cli script.m" and for commands piped on stdin), while the
// C library tells it the same way under both.
//
//   TF = readqvt_isatty()
//
// It takes no argument and never prints.
#include "mex.h"

#if defined(_WIN32)
#include <io.h>
#define QVT_ISATTY _isatty
#else
#include <unistd.h>
#define QVT_ISATTY isatty
#endif

// The host's entry keeps the name and the C linkage that its mex.h declares.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    (void)prhs;
    if (nrhs != 0) mexErrMsgIdAndTxt("readqvt:badArgument", "readqvt_isatty takes no argument");
    const bool terminal = QVT_ISATTY(0) != 0 && QVT_ISATTY(1) != 0;
    plhs[0] = mxCreateLogicalScalar(terminal);
}
