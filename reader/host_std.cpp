// hostCalloc / hostFree for programs that run outside MATLAB and Octave.
#include <cstdlib>

#include "qvt/reader.h"

namespace qvt {

void* hostCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void hostFree(void* pointer) { std::free(pointer); }

void* hostMalloc(std::size_t bytes) { return std::malloc(bytes > 0 ? bytes : 1); }

}  // namespace qvt
