// Freed memory back to the system through glibc's malloc_trim.
#include "app/workspace/free_memory.hpp"

#include <malloc.h>

namespace tunnel {

void release_free_memory() { malloc_trim(0); }

}  // namespace tunnel
