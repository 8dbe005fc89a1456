// What some attribute pairs mean for the image: the axis scales, the date and
// the time.
#ifndef QVT_READER_FORMAT_ATTRIBUTE_APPLY_H
#define QVT_READER_FORMAT_ATTRIBUTE_APPLY_H

#include "qvt/reader.h"

namespace qvt {

// Walks the list from its head (the last block of the file) and applies every
// "_SCALE_X", "_SCALE_Y", "_SCALE_I", "_TIME" and "_DATE" pair, matched on
// those leading characters, so the pair read first from the file is applied
// last.  The list is not changed.
void applyAttributes(ImageRecord* record, const AttributeList* list);

// Fills `scale` from a scale text: factor and offset as read by "%f %f%n",
// then a one-word unit and a free label, separated by spaces or newlines.
// Unit and label are emptied first; a number that cannot be read keeps its
// old value.
void parseScaleText(const char* text, AxisScale* scale);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_ATTRIBUTE_APPLY_H
