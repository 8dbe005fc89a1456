// readqvk's structure, made from the vocabulary's table of an image's
// fields: their names in their order, and each value by its kind.  Anything
// the host throws (Octave raises its errors as C++ exceptions, also from the
// array creators) goes on to the entry, which releases the call's buffers and
// arrays.
#include "structure.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <qvt/vocabulary.h>

#include "gateway_limits.h"
#include "host_memory.h"
#include "texts.h"

namespace qvt::mex {

namespace {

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
// empty and the structure is returned all the same.  The pairs go (with the
// image that holds them) as soon as their text is made, so that the call
// holds at most the pairs and one text, or one text and the host's string,
// at any moment.
bool setAttributes(mxArray* result, const char* field, CallState* call) {
    const AttributeList& list = attributesOf(call);
    const std::size_t size = attributesTextSize(&list);
    if (size == SIZE_MAX) return false;
    call->attributesText = static_cast<char*>(hostZeroed(size + 1, 1));
    if (call->attributesText == nullptr) return false;
    formatAttributesText(&list, call->attributesText, size + 1);
    releaseAttributes(call);
    setString(result, field, call->attributesText);
    hostRelease(call->attributesText);
    call->attributesText = nullptr;
    return true;
}

}  // namespace

void buildResult(CallState* call, bool* attributesSet) {
    std::size_t count = 0;
    const ImageField* table = imageFields(&count);
    const ImageField* fields[kStructureFieldCount];
    const char* names[kStructureFieldCount];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count && used < kStructureFieldCount; ++i) {
        if ((table[i].uses & useStructure) == 0) continue;
        fields[used] = &table[i];
        names[used] = table[i].name;
        ++used;
    }
    mwSize dims[2] = {1, 1};
    call->result = created(mxCreateStructArray(2, dims, static_cast<int>(used), names));
    mxArray* result = call->result;
    const ImageRecord& record = call->record;
    *attributesSet = false;
    for (std::size_t i = 0; i < used; ++i) {
        const ImageField& field = *fields[i];
        switch (field.kind) {
            case fieldEmpty:  // Korvo, Comment1 and Comment2 have always been empty
                break;
            case fieldSource:
                setString(result, field.name, call->name);
                break;
            case fieldPixels:
                if (call->data != nullptr) {
                    mxSetField(result, 0, field.name, call->data);
                    call->data = nullptr;  // the structure's now
                }
                break;
            case fieldFlag:
            case fieldNumber:
                setNumber(result, field.name, fieldNumberOf(record, field));
                break;
            case fieldScale:
                setScale(result, field.name, fieldScaleOf(record, field));
                break;
            case fieldText:
                setString(result, field.name, fieldTextOf(record, field));
                break;
            case fieldAttributes:
                *attributesSet = setAttributes(result, field.name, call);
                break;
            default:  // the report's fields, which the structure does not show
                break;
        }
    }
}

}  // namespace qvt::mex
