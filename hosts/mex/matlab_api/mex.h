// The project's own declarations of the MATLAB C API functions that the
// gateway calls when it is built for MATLAB (the C Matrix API: their
// declarations are the same in the separate and the interleaved complex
// API), written from MathWorks' reference page of each function and type.
// It stands in for MATLAB's mex.h and matrix.h in one build alone: the
// gateway compiled, not loaded into MATLAB and not run
// (matlab_api_check.cmake), so that the code Octave's headers never compile
// (HAVE_OCTAVE is not defined here) fails the build when it calls a
// function wrongly or one that MATLAB lacks.
//
// Where MATLAB and Octave differ, this follows MATLAB: mxChar is a 16-bit
// code unit; mwSize and mwIndex are size_t (MATLAB's default; int only
// under mex -compatibleArrayDims); the functions have C linkage; and
// mexErrMsgIdAndTxt is declared to return (MATLAB ends the call from within
// it, but the code must not rely on the compiler knowing so).  Nothing here
// is defined: a function the gateway starts to call goes here, from its
// reference page, or the build fails.
#ifndef QVT_MEX_MATLAB_API_MEX_H
#define QVT_MEX_MATLAB_API_MEX_H

#include <cstddef>

// ---- types (matrix.h) ------------------------------------------------------
typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef char16_t mxChar;  // "16-bit unsigned integer character encoding"
typedef bool mxLogical;
typedef double mxDouble;

typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

typedef enum {
    mxUNKNOWN_CLASS,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

struct mxArray_tag;
typedef struct mxArray_tag mxArray;

extern "C" {

// ---- memory ----------------------------------------------------------------
void* mxCalloc(mwSize n, mwSize size);
void* mxMalloc(mwSize n);
void mxFree(void* ptr);

// ---- arrays: made and destroyed ----------------------------------------------
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity ComplexFlag);
mxArray* mxCreateDoubleScalar(mxDouble value);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity ComplexFlag);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateString(const char* str);
mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** fieldnames);
void mxSetField(mxArray* pm, mwIndex index, const char* fieldname, mxArray* pvalue);
void mxDestroyArray(mxArray* pm);

// ---- arrays: asked ---------------------------------------------------------
bool mxIsChar(const mxArray* pm);
bool mxIsLogical(const mxArray* pm);
bool mxIsEmpty(const mxArray* pm);
bool mxIsDouble(const mxArray* pm);
bool mxIsComplex(const mxArray* pm);
bool mxIsSparse(const mxArray* pm);
mxClassID mxGetClassID(const mxArray* pm);
std::size_t mxGetM(const mxArray* pm);
std::size_t mxGetN(const mxArray* pm);
mwSize mxGetNumberOfDimensions(const mxArray* pm);
std::size_t mxGetNumberOfElements(const mxArray* pm);
void* mxGetData(const mxArray* pm);
// Real double arrays alone: the real part in the separate complex API, and
// the same pointer in the interleaved one for a real array.
mxDouble* mxGetPr(const mxArray* pm);
mxLogical* mxGetLogicals(const mxArray* array_ptr);
mxChar* mxGetChars(const mxArray* array_ptr);
char* mxArrayToUTF8String(const mxArray* array_ptr);

// ---- the MEX interface (mex.h) -------------------------------------------------
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
int mexPrintf(const char* message, ...);
int mexEvalString(const char* command);
int mexAtExit(void (*exitFunction)(void));
void mexErrMsgIdAndTxt(const char* errorid, const char* errormsg, ...);

}  // extern "C"

#endif  // QVT_MEX_MATLAB_API_MEX_H
