/*
 * Stands in for the MEX host in memory, so that gateway code can run under a test without MATLAB
 * or Octave. Blocks and arrays are entered in registers when handed out and struck off when
 * released, while the journal counts calls and collects misuse as faults. A test resets the host,
 * makes its inputs, may arm a failure or a host behaviour, runs the gateway, and then reads the
 * journal and the live counts. This state is global to the process and has no lock, so the calls
 * belong on the thread that last called reset().
 */
#include "fake_host.h"
#include "host_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace fakehost {
namespace {

Journal current;
// Blocks handed out and not yet freed, each with the byte count asked for. mxFree tells a foreign
// or already freed pointer by its absence here.
std::map<void*, std::size_t> blocks;
// Every live array, including values already inside a structure, so a structure with two values
// set counts as three.
std::set<mxArray*> arrays;
// The number of the mxCalloc call that fails, counted from the last reset. Zero means none, since
// the counter is raised before it is compared and so starts at 1.
uint64_t failingCalloc = 0;
FailureMode callocMode = FailureMode::none;
uint64_t failingArray = 0;
FailureMode arrayMode = FailureMode::none;
bool getStringFails = false;
HostFunctions hostFunctions = HostFunctions::own;
// The one matrix userMatrix() hands out. It is also in the register, so reset() destroys it there
// and must clear this pointer too.
mxArray* keptByUser = nullptr;
uint64_t memoryLimit = 0;
// The exit function the module set (mexAtExit); it outlives reset(), as the
// module outlives a call.
void (*moduleExit)(void) = nullptr;
// The thread that reads: the one that last reset the host.  Calls from any
// other are counted, not journaled, since the journal is not shared.
std::thread::id readingThread = std::this_thread::get_id();
std::atomic<uint64_t> offThread{0};

// Misuse is noted rather than thrown, so the gateway runs on and the test finds the faults in the
// journal afterwards.
void fault(const std::string& what) { current.faults.push_back(what); }

// Neither host is safe to call from a thread of the reader's own.
void onReadingThread() {
    if (std::this_thread::get_id() != readingThread) ++offThread;
}

// Null when the creation is made to fail by a null result.
mxArray* newArray(mxArray::Kind kind, bool counted) {
    onReadingThread();
    // Arrays that a test makes for itself are not counted, so they do not shift the number of the
    // creation that is to fail.
    if (counted) {
        ++current.arrayCalls;
        if (current.arrayCalls == failingArray) {
            if (arrayMode == FailureMode::throws) throw HostError();
            if (arrayMode == FailureMode::nullResult) return nullptr;
        }
    }
    mxArray* array = new mxArray;
    array->kind = kind;
    arrays.insert(array);
    return array;
}

// Looks the pointer up without following it, so a destroyed array is reported instead of read.
// Callers test this first and rely on && or an early return to keep away from an unknown array.
bool known(const mxArray* array, const char* operation) {
    onReadingThread();
    if (array != nullptr && arrays.count(const_cast<mxArray*>(array)) != 0) return true;
    fault(std::string(operation) + " on an array the host does not know");
    return false;
}

void destroyTree(mxArray* array) {
    // Values go before their owner, since the owner holds the only list of them. A null slot is a
    // field that was never set.
    for (mxArray* value : array->fieldValues)
        if (value != nullptr) destroyTree(value);
    arrays.erase(array);
    delete array;
}

}  // namespace

void reset() {
    for (auto& block : blocks) std::free(block.first);
    blocks.clear();
    // The roots are gathered first because destroyTree erases from the register, which would upset
    // a loop running over it. Values inside a structure are left out, as their owner deletes them.
    std::vector<mxArray*> roots;
    for (mxArray* array : arrays)
        if (!array->inStructure) roots.push_back(array);
    for (mxArray* array : roots) destroyTree(array);
    for (mxArray* array : arrays) delete array;  // orphans of a faulty tree
    arrays.clear();
    // A fresh journal also sets the call counters back to zero, so numbers armed after a reset
    // count from the first call.
    current = Journal{};
    failingCalloc = 0;
    callocMode = FailureMode::none;
    failingArray = 0;
    arrayMode = FailureMode::none;
    getStringFails = false;
    hostFunctions = HostFunctions::own;
    keptByUser = nullptr;
    memoryLimit = 0;
    readingThread = std::this_thread::get_id();
    offThread = 0;
}

const Journal& journal() { return current; }

uint64_t offThreadCalls() { return offThread; }

// Counts k from now: after 5 calls, k = 2 arms call 7. Only that call fails, since the counter
// moves on past it.
void failCalloc(uint64_t k, FailureMode mode) {
    failingCalloc = current.callocCalls + k;
    callocMode = mode;
}

void failArrayCreation(uint64_t k, FailureMode mode) {
    failingArray = current.arrayCalls + k;
    arrayMode = mode;
}

std::size_t liveArrays() { return arrays.size(); }

void failGetString() { getStringFails = true; }

void setHostFunctions(HostFunctions behaviour) { hostFunctions = behaviour; }

void setMemoryLimit(uint64_t bytes) { memoryLimit = bytes; }

bool unloadModule() {
    // The function is taken out before it runs, so a second unload without a new mexAtExit finds
    // nothing and returns false.
    void (*const exitFunction)(void) = moduleExit;
    moduleExit = nullptr;
    if (exitFunction != nullptr) exitFunction();
    return exitFunction != nullptr;
}

mxArray* userMatrix() {
    if (keptByUser == nullptr) {
        keptByUser = newArray(mxArray::Kind::Double, false);
        keptByUser->rows = 3;
        keptByUser->columns = 2;
        keptByUser->values.assign(6, 42.0);
    }
    return keptByUser;
}

// The text is given in memory order, column after column: "adbecf" in 2 rows is 2-by-3 and reads
// "abc" over "def". Zero rows give zero columns, which avoids a division by zero.
mxArray* makeCharArray(const std::string& text, std::size_t rows, std::size_t dimensions) {
    mxArray* array = newArray(mxArray::Kind::Char, false);
    array->rows = rows;
    array->columns = rows > 0 ? text.size() / rows : 0;
    array->dimensions = dimensions;
    array->text = text;
    return array;
}

// An empty text becomes 1-by-0, which mxIsEmpty reports as empty.
mxArray* makeText(const std::string& text) {
    mxArray* array = newArray(mxArray::Kind::Char, false);
    array->rows = 1;
    array->columns = text.size();
    array->text = text;
    return array;
}

mxArray* makeFlag(bool value) {
    mxArray* array = newArray(mxArray::Kind::Logical, false);
    array->rows = array->columns = 1;
    array->values = {value ? 1.0 : 0.0};
    array->bytes = {static_cast<unsigned char>(value)};
    return array;
}

mxArray* makeNumbers(const std::vector<double>& values) {
    mxArray* array = newArray(mxArray::Kind::Double, false);
    array->rows = values.empty() ? 0 : 1;
    array->columns = values.size();
    array->values = values;
    return array;
}

mxArray* makeNumber(double value) {
    mxArray* array = newArray(mxArray::Kind::Double, false);
    array->rows = array->columns = 1;
    array->values = {value};
    return array;
}

// Null has two meanings here: with a fault, there is no such field or no structure; without one,
// the field exists but was never set.
const mxArray* field(const mxArray* structure, const std::string& name) {
    if (structure == nullptr || structure->kind != mxArray::Kind::Struct) {
        fault("field " + name + " of something that is not a structure");
        return nullptr;
    }
    const auto at = std::find(structure->fieldNames.begin(), structure->fieldNames.end(), name);
    if (at == structure->fieldNames.end()) {
        fault("no field " + name);
        return nullptr;
    }
    return structure->fieldValues[static_cast<std::size_t>(at - structure->fieldNames.begin())];
}

}  // namespace fakehost

using namespace fakehost;

// In place of hosts/mex/memory_limit.cpp.
uint64_t qvt::mex::hostMemoryLimit() { return memoryLimit; }

void* mxCalloc(std::size_t count, std::size_t size) {
    onReadingThread();
    // Counts attempts, failed ones included, while callocs counts only blocks really handed out.
    // That is why callocs and frees can still balance after an armed failure.
    ++current.callocCalls;
    if (current.callocCalls == failingCalloc) {
        if (callocMode == FailureMode::throws) throw HostError();
        if (callocMode == FailureMode::nullResult) return nullptr;
    }
    // Zero bytes still give a block of their own, as the hosts do.
    void* block = std::calloc(count == 0 || size == 0 ? 1 : count, size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    blocks[block] = count * size;
    ++current.callocs;
    current.liveBlocks = blocks.size();
    return block;
}

// Counted and failed as mxCalloc is; its bytes are a pattern, not zeros.
void* mxMalloc(std::size_t bytes) {
    void* block = mxCalloc(bytes > 0 ? bytes : 1, 1);
    if (block != nullptr) std::memset(block, 0xA5, bytes > 0 ? bytes : 1);
    return block;
}

void mxFree(void* pointer) {
    onReadingThread();
    if (pointer == nullptr) return;
    const auto at = blocks.find(pointer);
    if (at == blocks.end()) {
        // The pointer is not passed to free, so a double release ends as a fault in the journal
        // and not as a corrupted heap.
        ++current.unknownFrees;
        fault("mxFree of a block the host did not hand out");
        return;
    }
    std::free(pointer);
    blocks.erase(at);
    ++current.frees;
    current.liveBlocks = blocks.size();
}

bool mxIsChar(const mxArray* array) { return known(array, "mxIsChar") && array->kind == mxArray::Kind::Char; }

bool mxIsLogical(const mxArray* array) { return known(array, "mxIsLogical") && array->kind == mxArray::Kind::Logical; }

bool mxIsEmpty(const mxArray* array) { return known(array, "mxIsEmpty") && array->rows * array->columns == 0; }

mxLogical* mxGetLogicals(const mxArray* array) {
    if (!known(array, "mxGetLogicals") || array->kind != mxArray::Kind::Logical) return nullptr;
    return reinterpret_cast<mxLogical*>(const_cast<mxArray*>(array)->bytes.data());
}

mxArray* mxCreateLogicalScalar(mxLogical value) {
    mxArray* array = newArray(mxArray::Kind::Logical, true);
    if (array == nullptr) return nullptr;
    array->rows = array->columns = 1;
    array->bytes = {static_cast<unsigned char>(value)};
    return array;
}

// Leaves by a C++ exception, so code after the call does not run and destructors on the way out
// do. The message is cut to 8191 characters.
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    onReadingThread();
    va_list arguments;
    va_start(arguments, format);
    char message[8192];
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // Keeps the format itself apart from the finished message, so a test can tell whether variable
    // text was passed as a format.
    current.formats.emplace_back(format);
    throw RaisedError{identifier, message};
}

bool mxIsDouble(const mxArray* array) {
    // The kind alone is not enough: mxCreateNumericMatrix gives uint16 and single arrays the kind
    // Double as well, and only classId tells them apart.
    return known(array, "mxIsDouble") && array->kind == mxArray::Kind::Double && array->classId == mxDOUBLE_CLASS;
}

bool mxIsComplex(const mxArray* array) { return known(array, "mxIsComplex") && !array->real; }

bool mxIsSparse(const mxArray* array) { return known(array, "mxIsSparse") && array->sparse; }

std::size_t mxGetNumberOfElements(const mxArray* array) {
    return known(array, "mxGetNumberOfElements") ? array->rows * array->columns : 0;
}

mxChar* mxGetChars(const mxArray* array) {
    if (!known(array, "mxGetChars") || array->kind != mxArray::Kind::Char) return nullptr;
    return const_cast<mxArray*>(array)->text.data();
}

std::size_t mxGetM(const mxArray* array) { return known(array, "mxGetM") ? array->rows : 0; }

std::size_t mxGetN(const mxArray* array) { return known(array, "mxGetN") ? array->columns : 0; }

mwSize mxGetNumberOfDimensions(const mxArray* array) {
    return known(array, "mxGetNumberOfDimensions") ? array->dimensions : 0;
}

// Copies the characters in their order in memory, column after column, as
// the hosts do.
int mxGetString(const mxArray* array, char* buffer, mwSize size) {
    if (!known(array, "mxGetString") || array->kind != mxArray::Kind::Char || size == 0) return 1;
    // The armed failure still ends the buffer, so a caller that ignores the result reads an empty
    // string.
    if (getStringFails) {
        buffer[0] = '\0';
        return 1;
    }
    // One byte is kept for the terminator: "abcdef" into a buffer of 4 leaves "abc" and returns 1,
    // while a buffer of 7 takes it whole and returns 0.
    const std::size_t copied = std::min<std::size_t>(array->text.size(), size - 1);
    std::memcpy(buffer, array->text.data(), copied);
    buffer[copied] = '\0';
    return copied == array->text.size() ? 0 : 1;
}

mxArray* mxCreateStructArray(mwSize dimensionCount, const mwSize* dimensions, int fieldCount, const char** names) {
    if (dimensionCount != 2 || dimensions[0] != 1 || dimensions[1] != 1) fault("a structure that is not 1-by-1");
    mxArray* array = newArray(mxArray::Kind::Struct, true);
    if (array == nullptr) return nullptr;
    array->rows = dimensions[0];
    array->columns = dimensions[1];
    for (int i = 0; i < fieldCount; ++i) array->fieldNames.emplace_back(names[i]);
    array->fieldValues.assign(array->fieldNames.size(), nullptr);
    return array;
}

void mxSetField(mxArray* structure, mwIndex index, const char* name, mxArray* value) {
    // Noted before the checks, so attempts that are refused below appear in the journal too.
    current.fieldsSet.emplace_back(name);
    if (!known(structure, "mxSetField") || structure->kind != mxArray::Kind::Struct) return;
    if (index != 0) fault("mxSetField of element " + std::to_string(index));
    if (value != nullptr && !known(value, "mxSetField value")) return;
    if (value != nullptr && value->inStructure) fault(std::string("a value set twice, in ") + name);
    const auto at = std::find(structure->fieldNames.begin(), structure->fieldNames.end(), name);
    if (at == structure->fieldNames.end()) {
        fault(std::string("mxSetField of the unknown field ") + name);
        return;
    }
    mxArray*& slot = structure->fieldValues[static_cast<std::size_t>(at - structure->fieldNames.begin())];
    // The host does not release a value that is replaced: it would be lost.
    if (slot != nullptr) fault(std::string("field set twice: ") + name);
    slot = value;
    // From here the structure owns the value and destroys it with itself. The caller must drop its
    // own pointer, as buildResult does with call->data.
    if (value != nullptr) value->inStructure = true;
}

mxArray* mxCreateString(const char* text) {
    mxArray* array = newArray(mxArray::Kind::Char, true);
    if (array == nullptr) return nullptr;
    array->text = text;
    array->rows = 1;
    array->columns = array->text.size();
    return array;
}

mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity complexity) {
    mxArray* array = newArray(mxArray::Kind::Double, true);
    if (array == nullptr) return nullptr;
    array->rows = rows;
    array->columns = columns;
    array->real = complexity == mxREAL;
    array->values.assign(rows * columns, 0.0);
    return array;
}

double* mxGetPr(const mxArray* matrix) {
    if (!known(matrix, "mxGetPr") || matrix->kind != mxArray::Kind::Double) return nullptr;
    return const_cast<mxArray*>(matrix)->values.data();
}

// Destroys the values of a structure along with it; null is accepted and does nothing.
void mxDestroyArray(mxArray* array) {
    if (array == nullptr) return;
    if (!known(array, "mxDestroyArray")) return;
    if (array->inStructure) fault("mxDestroyArray of a value a structure owns");
    destroyTree(array);
}

int mexPrintf(const char* format, ...) {
    onReadingThread();
    current.formats.emplace_back(format);
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The first pass only measures and uses up the argument list, so the second pass needs a copy
    // taken before it. For "%d" with 42 the length is 3 - 1 = 2, and the size of 3 passed below
    // includes the terminator.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    current.printed.push_back(text);
    return length;
}

int mexAtExit(void (*exitFunction)(void)) {
    onReadingThread();
    moduleExit = exitFunction;
    return 0;
}

// The command is only recorded, never run, and success is reported.
int mexEvalString(const char* command) {
    onReadingThread();
    current.evaluated.emplace_back(command);
    return 0;
}

mxArray* mxCreateNumericMatrix(mwSize rows, mwSize columns, mxClassID classId, mxComplexity complexity) {
    // Handed over before newArray is called, so a double matrix counts as one creation and not
    // two.
    if (classId == mxDOUBLE_CLASS) return mxCreateDoubleMatrix(rows, columns, complexity);
    mxArray* array = newArray(mxArray::Kind::Double, true);
    if (array == nullptr) return nullptr;
    array->rows = rows;
    array->columns = columns;
    array->real = complexity == mxREAL;
    array->classId = classId;
    // Classes other than double keep their elements as raw bytes and leave values empty: a 3-by-2
    // uint16 matrix has 12 bytes, a single one 24.
    array->bytes.assign(rows * columns * (classId == mxUINT16_CLASS ? 2 : 4), 0);
    return array;
}

mxClassID mxGetClassID(const mxArray* array) {
    if (!known(array, "mxGetClassID")) return mxUNKNOWN_CLASS;
    return array->kind == mxArray::Kind::Char     ? mxCHAR_CLASS
           : array->kind == mxArray::Kind::Double ? array->classId
                                                  : mxUNKNOWN_CLASS;
}

void* mxGetData(const mxArray* array) {
    if (!known(array, "mxGetData") || array->kind != mxArray::Kind::Double) return nullptr;
    mxArray* writable = const_cast<mxArray*>(array);
    // The storage follows the class: doubles lie in values, the other numeric classes in bytes.
    return array->classId == mxDOUBLE_CLASS ? static_cast<void*>(writable->values.data())
                                            : static_cast<void*>(writable->bytes.data());
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* array = newArray(mxArray::Kind::Double, true);
    if (array == nullptr) return nullptr;
    array->rows = array->columns = 1;
    array->values = {value};
    return array;
}

// The host's exist and builtin, as setHostFunctions says they behave.
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
    onReadingThread();
    std::string call = name;
    for (int i = 0; i < nrhs; ++i)
        if (!known(prhs[i], "mexCallMATLAB argument")) return 1;
    // Joins the function's name and its first text argument into one key, such as "exist builtin"
    // or "builtin zeros", which the journal records and the cases below compare.
    if (nrhs > 0 && prhs[0]->kind == mxArray::Kind::Char) call += " " + prhs[0]->text;
    current.called.push_back(call);
    if (nlhs != 1) fault("mexCallMATLAB for other than one result");
    if (hostFunctions == HostFunctions::raisesError) throw std::runtime_error("host error");
    if (call == "exist builtin") {
        // For exist, 5 means a built-in function and 2 a file, which here plays a user's builtin.m
        // hiding the real one.
        plhs[0] = mxCreateDoubleScalar(hostFunctions == HostFunctions::shadowed ? 2 : 5);
        return plhs[0] != nullptr ? 0 : 1;
    }
    // The arguments are the text "zeros", the rows, the columns and, when there are four, the
    // class name.
    if (call == "builtin zeros" && (nrhs == 3 || nrhs == 4)) {
        if (hostFunctions == HostFunctions::shadowed) {
            plhs[0] = userMatrix();  // what a shadowing builtin.m could hand out
            return 0;
        }
        const auto size = [&](int i) { return static_cast<mwSize>(prhs[i]->values.at(0)); };
        mxClassID classId = mxDOUBLE_CLASS;
        // A class name other than "uint16" is taken as single.
        if (nrhs == 4) classId = prhs[3]->text == "uint16" ? mxUINT16_CLASS : mxSINGLE_CLASS;
        plhs[0] = mxCreateNumericMatrix(size(1), size(2), classId, mxREAL);
        // Only the flag changes, which is what mxIsSparse reads; the storage stays that of a full
        // matrix.
        if (plhs[0] != nullptr && hostFunctions == HostFunctions::sparseZeros) plhs[0]->sparse = true;
        return plhs[0] != nullptr ? 0 : 1;
    }
    // The host knows just the two calls above, so another one is a fault and returns a failing
    // status.
    fault("mexCallMATLAB of " + call);
    return 1;
}
