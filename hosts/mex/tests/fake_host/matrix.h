// The project's own stand-in for the host's matrix interface, for the
// gateway's tests.  Only the operations the gateway uses exist; their
// effects are those MATLAB documents, and the test host records every call
// (fake_host.h).
#ifndef QVT_MEX_TESTS_FAKE_HOST_MATRIX_H
#define QVT_MEX_TESTS_FAKE_HOST_MATRIX_H

#include <cstddef>

typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef char mxChar;  // as in Octave: the characters' 8-bit codes
typedef bool mxLogical;

enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };
enum mxClassID { mxUNKNOWN_CLASS = 0, mxCHAR_CLASS = 4, mxDOUBLE_CLASS = 6, mxSINGLE_CLASS = 7, mxUINT16_CLASS = 11 };

struct mxArray;

void* mxCalloc(std::size_t count, std::size_t size);
void* mxMalloc(std::size_t bytes);
void mxFree(void* pointer);

bool mxIsChar(const mxArray* array);
bool mxIsLogical(const mxArray* array);
bool mxIsEmpty(const mxArray* array);
mxLogical* mxGetLogicals(const mxArray* array);
mxArray* mxCreateLogicalScalar(mxLogical value);
bool mxIsDouble(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
std::size_t mxGetNumberOfElements(const mxArray* array);
mxChar* mxGetChars(const mxArray* array);
std::size_t mxGetM(const mxArray* array);
std::size_t mxGetN(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);
int mxGetString(const mxArray* array, char* buffer, mwSize size);

mxArray* mxCreateStructArray(mwSize dimensionCount, const mwSize* dimensions, int fieldCount, const char** names);
void mxSetField(mxArray* structure, mwIndex index, const char* name, mxArray* value);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateNumericMatrix(mwSize rows, mwSize columns, mxClassID classId, mxComplexity complexity);
mxClassID mxGetClassID(const mxArray* array);
void* mxGetData(const mxArray* array);
double* mxGetPr(const mxArray* matrix);
void mxDestroyArray(mxArray* array);

#endif  // QVT_MEX_TESTS_FAKE_HOST_MATRIX_H
