#pragma once
// Giving freed memory back to the system after large transient work.

namespace tunnel {

// Returns to the system the free pages that freed blocks leave in the allocator's heaps
// (every thread's arena), so that an update, an archive or an eps run that used gigabytes
// for a moment does not keep them resident. Takes milliseconds; call it once the work's
// buffers are gone.
void release_free_memory();

}  // namespace tunnel
