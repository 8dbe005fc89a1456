// The project's own stand-in for the host's MEX interface, for the gateway's
// tests: the entry every module defines, printing and evaluation.
#ifndef READQVK_TESTS_FAKE_MEX_H
#define READQVK_TESTS_FAKE_MEX_H

#include "matrix.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

int mexPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int mexEvalString(const char* command);

#endif
