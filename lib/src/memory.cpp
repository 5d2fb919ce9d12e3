#include "corvanta/memory.h"

#include <malloc.h>

namespace corvanta {

void keepFreedMemoryForReuse() {
    // Up to 128 MiB free at the top of the heap stays; the heap grows 16 MiB at a time; blocks
    // under 32 MiB (response bodies of a few MiB) come from the heap rather than fresh maps.
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace corvanta
