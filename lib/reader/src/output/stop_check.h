// A host's way to stop a long read (ReadOptions::keepGoing), as the decoders
// ask it: between pieces of their work, never inside a piece, so that a read
// stops within a piece's time and leaves nothing half-built behind.
#ifndef QVT_READER_OUTPUT_STOP_CHECK_H
#define QVT_READER_OUTPUT_STOP_CHECK_H

#include "qvt/reader.h"

namespace qvt {

struct StopCheck {
    bool (*keepGoing)(void* context);  // null: the read goes to its end
    void* context;
};

inline StopCheck stopCheckOf(const ReadOptions& options) { return {options.keepGoing, options.keepGoingContext}; }

// Whether the host asks the read to stop now.
inline bool stopAsked(const StopCheck& stop) { return stop.keepGoing != nullptr && !stop.keepGoing(stop.context); }

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_STOP_CHECK_H
