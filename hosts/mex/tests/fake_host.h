// A host of the project's own for the gateway's tests.  It implements the
// matrix and MEX operations of fake_host/matrix.h and mex.h and records what
// the gateway does with them: the arrays it builds, the fields it sets, what
// it prints and evaluates, every block it allocates and releases, and any
// call from a thread other than the reading one.  Any
// chosen allocation or array creation can be made to fail, either the way
// MATLAB outside a module does (a null result) or the way Octave does (an
// exception).
#ifndef QVT_MEX_TESTS_FAKE_HOST_H
#define QVT_MEX_TESTS_FAKE_HOST_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

struct mxArray {
    enum class Kind { Double, Char, Struct, Logical };
    Kind kind = Kind::Double;
    std::size_t rows = 0;
    std::size_t columns = 0;  // of all dimensions after the first
    std::size_t dimensions = 2;
    bool real = true;
    bool sparse = false;
    mxClassID classId = mxDOUBLE_CLASS;   // of a Double: double, single or uint16
    std::vector<double> values;           // Double of class double: column after column
    std::vector<unsigned char> bytes;     // Double of another class: its elements' bytes
    std::string text;                     // Char: the characters, column after column
    std::vector<std::string> fieldNames;  // Struct: a 1-by-1 structure
    std::vector<mxArray*> fieldValues;    // null while a field is empty
    bool inStructure = false;             // owned by a structure's field
};

namespace fakehost {

// What the host raises when it is made to fail by throwing.
struct HostError : std::runtime_error {
    HostError() : std::runtime_error("out of memory") {}
};

// What mexErrMsgIdAndTxt raises: the identifier and the formatted message.
struct RaisedError {
    std::string identifier;
    std::string message;
};

enum class FailureMode { none, nullResult, throws };

struct Journal {
    uint64_t callocCalls = 0;   // every mxCalloc, failed ones included
    uint64_t callocs = 0;       // successful ones
    uint64_t frees = 0;         // mxFree of a live block
    uint64_t unknownFrees = 0;  // mxFree of anything else: a fault
    std::size_t liveBlocks = 0;
    uint64_t arrayCalls = 0;             // every mxCreate..., failed ones included
    std::vector<std::string> formats;    // each mexPrintf format
    std::vector<std::string> printed;    // each mexPrintf text
    std::vector<std::string> evaluated;  // each mexEvalString command
    std::vector<std::string> called;     // each mexCallMATLAB: the function and its first text argument
    std::vector<std::string> fieldsSet;  // mxSetField names, in call order
    std::vector<std::string> faults;     // misuse of the host seen
};

// Forgets the journal and every array, and ends any failure set up.  The
// calling thread becomes the reading thread.
void reset();
const Journal& journal();

// Calls of the host from a thread other than the reading thread, since the
// last reset: the reader runs threads of its own, and neither host may be
// called from them.
uint64_t offThreadCalls();

// The k-th mxCalloc from now on (1: the next one) fails.
void failCalloc(uint64_t k, FailureMode mode);
// The k-th array creation from now on fails.
void failArrayCreation(uint64_t k, FailureMode mode);

// Arrays created and not destroyed, at any depth.
std::size_t liveArrays();

// mxGetString fails from now on, as it does for text it cannot convert.
void failGetString();

// What the host's functions do when the gateway calls them.  By default they
// are the host's own: exist("builtin") gives 5 and builtin("zeros", m, n) a
// new m-by-n zero matrix.
enum class HostFunctions {
    own,          // as above
    shadowed,     // a user's builtin.m: exist("builtin") gives 2
    sparseZeros,  // builtin("zeros", ...) gives a sparse matrix
    raisesError,  // every call raises the host's error
};
void setHostFunctions(HostFunctions behaviour);

// What the host does when it unloads the module: runs the exit function the
// module set last with mexAtExit, if any; true when there was one.
bool unloadModule();

// The module's memory limit (hostMemoryLimit), in place of the machine's
// physical memory; 0, the default, sets none.
void setMemoryLimit(uint64_t bytes);

// A matrix the "user" keeps, which a shadowing builtin.m hands out: it must
// never be written into.  Owned by the test; released by reset().
mxArray* userMatrix();

// Arguments for a call, made outside the journal's counts.
mxArray* makeText(const std::string& text);
// A character array of `rows` rows (text.size() must be a multiple of it) and
// `dimensions` dimensions, the characters column after column.
mxArray* makeCharArray(const std::string& text, std::size_t rows, std::size_t dimensions = 2);
mxArray* makeNumber(double value);
mxArray* makeFlag(bool value);
mxArray* makeNumbers(const std::vector<double>& values);  // a row

// The value of a field of a 1-by-1 structure; null when the field is empty.
// Records a fault and gives null when the structure has no such field.
const mxArray* field(const mxArray* structure, const std::string& name);

}  // namespace fakehost

#endif  // QVT_MEX_TESTS_FAKE_HOST_H
