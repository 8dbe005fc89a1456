// readqvk's structure, set field by field.  Anything the host throws (Octave
// raises its errors as C++ exceptions, also from the array creators) goes on
// to the entry, which releases the call's buffers and arrays.
#include "structure.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "host_memory.h"
#include "texts.h"

namespace qvt::mex {

namespace {

constexpr int kFieldCount = 24;

// The result's fields, in the order they are created.
const char* kFieldNames[kFieldCount] = {
    "Korvo",  "Source", "Data",   "IsFloat", "IType",  "Grid",     "Nx",       "Ny",   "Nz",   "Nf",
    "ScaleX", "ScaleY", "ScaleI", "UnitX",   "UnitY",  "UnitI",    "LabelX",   "LabelY",
    "LabelI", "Comment1", "Comment2", "Date", "Time", "Attributes"};

mxArray* doubleColumn(std::initializer_list<double> values) {
    mxArray* matrix = created(mxCreateDoubleMatrix(static_cast<mwSize>(values.size()), 1, mxREAL));
    std::copy(values.begin(), values.end(), mxGetPr(matrix));
    return matrix;
}

void setNumber(mxArray* result, const char* field, double value) {
    mxSetField(result, 0, field, doubleColumn({value}));
}

// [factor; offset]
void setScale(mxArray* result, const char* field, const AxisScale& scale) {
    mxSetField(result, 0, field, doubleColumn({scale.factor, scale.offset}));
}

void setString(mxArray* result, const char* field, const char* text) {
    mxSetField(result, 0, field, created(mxCreateString(text)));
}

// Sets "Attributes" when the text buffer can be had; otherwise the field stays
// empty and the structure is returned all the same.  The list goes as soon as
// its text is made, so that the call holds at most the list and one text, or
// one text and the host's string, at any moment.
bool setAttributes(mxArray* result, CallState* call) {
    const std::size_t size = attributesTextSize(&call->list);
    if (size == SIZE_MAX) return false;
    call->attributesText = static_cast<char*>(hostZeroed(size + 1, 1));
    if (call->attributesText == nullptr) return false;
    formatAttributesText(&call->list, call->attributesText, size + 1);
    freeAttributeList(&call->list);
    setString(result, "Attributes", call->attributesText);
    hostRelease(call->attributesText);
    call->attributesText = nullptr;
    return true;
}

}  // namespace

void buildResult(CallState* call, bool* attributesSet) {
    mwSize dims[2] = {1, 1};
    call->result = created(mxCreateStructArray(2, dims, kFieldCount, kFieldNames));
    mxArray* result = call->result;
    const ImageRecord& record = call->record;
    setString(result, "Source", call->name);
    if (call->data != nullptr) {
        mxSetField(result, 0, "Data", call->data);
        call->data = nullptr;  // the structure's now
    }
    setNumber(result, "IsFloat", record.isFloat);
    setNumber(result, "IType", record.imageType);
    setNumber(result, "Grid", record.grid);
    setNumber(result, "Nx", record.nx);
    setNumber(result, "Ny", record.ny);
    setNumber(result, "Nz", record.nz);
    setNumber(result, "Nf", record.nf);
    setScale(result, "ScaleX", record.scaleX);
    setScale(result, "ScaleY", record.scaleY);
    setScale(result, "ScaleI", record.scaleI);
    setString(result, "UnitX", record.scaleX.unit);
    setString(result, "UnitY", record.scaleY.unit);
    setString(result, "UnitI", record.scaleI.unit);
    setString(result, "LabelX", record.scaleX.label);
    setString(result, "LabelY", record.scaleY.label);
    setString(result, "LabelI", record.scaleI.label);
    setString(result, "Date", record.date);
    setString(result, "Time", record.time);
    *attributesSet = setAttributes(result, call);
}

}  // namespace qvt::mex
