// The module's entry: readqvk(fileName) returns the image and its attributes
// as a 1-by-1 structure of 24 fields, or prints one error line and returns
// nothing.  No argument shows the help of readqvt.
//
// The call owns the file-name copy, the pixel buffer, the attribute list and
// the attribute text, and releases all of them on every path.  Anything the
// host throws (Octave raises its errors as C++ exceptions, also from the
// array creators) is caught here: the buffers are released, the half-built
// structure is destroyed and an error line is printed instead of a result.
#include "readqvk_entry.h"

#include <qvt/reader.h>

#include <cstdio>
#include <exception>
#include <new>

#include "call.h"
#include "gateway_limits.h"
#include "host_memory.h"
#include "mex.h"
#include "pixel_data.h"
#include "structure.h"
#include "texts.h"

namespace qvt::mex {

namespace {

const char kUsageLine[] = "Argument has to be a file name!\n";

// Reads the file named by `argument` into a new structure, or prints the
// usage or error line and gives null.
mxArray* readQvtFile(const mxArray* argument, CallState* call) {
    switch (copyFileName(argument, call)) {
        case NameCopy::noMemory:
            // Without the name nothing is read.
            reportReadError(readNoMemory);
            return nullptr;
        case NameCopy::notAName:
            mexPrintf("%s", kUsageLine);
            return nullptr;
        case NameCopy::copied:
            break;
    }

    // The pixels are decoded and widened straight into "Data".
    PixelData data{call, false, 0, nullptr};
    ReadOptions options{};
    options.allocator = hostAllocator();
    options.memoryLimit = hostMemoryLimit();
    options.hostBytesPerPixel = sizeof(double);
    options.pixelsAsDoubles = true;
    options.providePixels = providePixelData;
    options.provideContext = &data;
    const ReadResult read = readImageFile(call->name, options, &call->record, &call->list, nullptr);
    if (data.thrown) std::rethrow_exception(data.thrown);
    if (read != readOk) {
        // Nothing is returned, however much of "Data" was written.
        releaseEverything(call);
        reportReadError(read);
        return nullptr;
    }
    bool attributesSet = false;
    buildResult(call, &attributesSet);
    mxArray* result = call->result;
    call->result = nullptr;
    return result;
}

void reportUnexpected(const char* what) {
    char line[kErrorLineBytes];
    std::snprintf(line, sizeof line, "%s: %s", kErrorPrefix,
                  what != nullptr && *what != '\0' ? what : "unexpected failure!");
    mexPrintf("%s", line);
}

// After a failure from the host: nothing is returned and nothing is kept.
void abandonCall(CallState* call, const char* what) {
    releaseEverything(call);
    reportUnexpected(what);
}

void readqvk(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;  // the result goes to plhs[0] even when no output is asked for
    CallState call{};
    try {
        if (nrhs < 1) {
            mexEvalString("help readqvt");
            return;
        }
        if (!isCharacterRow(prhs[0])) {
            mexPrintf("%s", kUsageLine);
            return;
        }
        mxArray* result = readQvtFile(prhs[0], &call);
        releaseBuffers(&call);
        if (result != nullptr) plhs[0] = result;
    } catch (const std::bad_alloc&) {
        abandonCall(&call, "out of memory!");
    } catch (const std::exception& failure) {
        abandonCall(&call, failure.what());
    } catch (...) {
        abandonCall(&call, nullptr);
    }
}

}  // namespace

void reportReadError(int code) {
    if (code == readOk) return;
    char line[kErrorLineBytes];
    formatReadError(code, line);
    mexPrintf("%s", line);
}

}  // namespace qvt::mex

// The host's entry keeps the name and the C linkage that its mex.h declares,
// outside the namespace.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    qvt::mex::readqvk(nlhs, plhs, nrhs, prhs);
}
