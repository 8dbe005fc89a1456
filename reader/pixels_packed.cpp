#include "pixels_packed.h"

// The packed decoder comes next; until then packed files are refused as data
// this build cannot decode.
ReadResult readPackedPixels(FILE*, ImageRecord*) { return readInvalidData; }
