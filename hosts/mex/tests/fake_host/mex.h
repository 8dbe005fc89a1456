// The project's own stand-in for the host's MEX interface, for the gateway's
// tests: the entry every module defines, printing, evaluation and calls of
// host functions.  It stands in for Octave's, whose mex.h defines
// HAVE_OCTAVE, so that the gateway's Octave-only paths are tested too.
#ifndef QVT_MEX_TESTS_FAKE_HOST_MEX_H
#define QVT_MEX_TESTS_FAKE_HOST_MEX_H

#include "matrix.h"

#define HAVE_OCTAVE

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

int mexPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int mexEvalString(const char* command);
int mexAtExit(void (*exitFunction)(void));
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);
// Raises the host's error, as Octave does, with a C++ exception
// (fakehost::RaisedError).
[[noreturn]] void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // QVT_MEX_TESTS_FAKE_HOST_MEX_H
