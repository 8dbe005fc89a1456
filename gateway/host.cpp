// hostCalloc / hostFree inside the module: the host's own allocator.
//
// mxCalloc does not behave alike in every host when memory runs out: MATLAB
// ends the call of the module itself, while Octave raises its error, which
// is a C++ exception.  The reader expects a null pointer, never an exception
// (it may hold an open file at that moment), so both are turned into null here.
#include <qvt/checked_size.h>
#include <qvt/reader.h>

#include "mex.h"

namespace qvt {

void* hostCalloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (!checkedMultiply(count, size, &bytes)) return nullptr;
    try {
        return mxCalloc(count, size);
    } catch (...) {
        return nullptr;
    }
}

void* hostMalloc(std::size_t bytes) {
    try {
        return mxMalloc(bytes > 0 ? bytes : 1);
    } catch (...) {
        return nullptr;
    }
}

void hostFree(void* pointer) {
    if (pointer != nullptr) mxFree(pointer);
}

}  // namespace qvt
