// The parts of a call every MEX entry shares.  Anything the host throws
// (Octave raises its errors as C++ exceptions, also from the array creators)
// goes on to the entry, which releases the call's buffers and arrays.
#include "call.h"

#include <cstring>

#include <qvt/checked_size.h>

#include <cstddef>
#include <new>

#include "gateway_limits.h"
#include "host_memory.h"

namespace qvt::mex {

namespace {

// A NUL among the characters would end the name early and open the file
// named by the part before it.
bool holdsNul(const mxArray* argument, std::size_t length) {
    const mxChar* characters = mxGetChars(argument);
    if (characters == nullptr) return length > 0;
    for (std::size_t i = 0; i < length; ++i)
        if (characters[i] == 0) return true;
    return false;
}

}  // namespace

const AttributeList& attributesOf(const CallState* call) {
    return call->image != nullptr ? openedAttributes(call->image) : call->list;
}

void releaseAttributes(CallState* call) {
    closeImage(call->image);
    call->image = nullptr;
    freeAttributeList(&call->list);
}

void releaseBuffers(CallState* call) {
    hostRelease(call->attributesText);
    call->attributesText = nullptr;
    hostRelease(call->name);
    call->name = nullptr;
    releaseImagePixels(&call->record);
    releaseAttributes(call);
}

void releaseEverything(CallState* call) {
    releaseBuffers(call);
    if (call->data != nullptr) mxDestroyArray(call->data);
    call->data = nullptr;
    if (call->result != nullptr) mxDestroyArray(call->result);
    call->result = nullptr;
}

mxArray* created(mxArray* array) {
    if (array == nullptr) throw std::bad_alloc();
    return array;
}

bool isCharacterRow(const mxArray* argument) {
    return mxIsChar(argument) && mxGetNumberOfDimensions(argument) == 2 && mxGetM(argument) <= 1;
}

NameCopy copyFileName(const mxArray* argument, CallState* call) {
    const std::size_t length = mxGetN(argument);
    if (holdsNul(argument, length)) return NameCopy::notAName;
#if !defined(HAVE_OCTAVE)
    // MATLAB's mxGetString writes the user's locale, on Windows the ANSI code
    // page, which has no "日本" and often no "µ": the reader takes UTF-8 on
    // every system, which mxArrayToUTF8String gives whatever the locale.
    char* utf8 = mxArrayToUTF8String(argument);
    if (utf8 == nullptr) return NameCopy::notAName;
    std::size_t bytes = 0;
    if (!checkedAdd(std::strlen(utf8), std::size_t{1}, &bytes)) {
        mxFree(utf8);
        return NameCopy::noMemory;
    }
    call->name = static_cast<char*>(hostZeroed(bytes, 1));
    if (call->name != nullptr) std::memcpy(call->name, utf8, bytes);
    mxFree(utf8);
    return call->name != nullptr ? NameCopy::copied : NameCopy::noMemory;
#else
    // Octave keeps its characters as UTF-8 and hands them over as they are.
    // The host writes the name in its own 8-bit encoding, where a character
    // may take several bytes.
    std::size_t room = 0;
    if (!checkedMultiply(length, kMaxNameBytesPerCharacter, &room) || !checkedAdd(room, std::size_t{1}, &room))
        return NameCopy::noMemory;
    call->name = static_cast<char*>(hostZeroed(room, 1));
    if (call->name == nullptr) return NameCopy::noMemory;
    if (mxGetString(argument, call->name, static_cast<mwSize>(room)) != 0) return NameCopy::notAName;
    return NameCopy::copied;
#endif
}

}  // namespace qvt::mex
