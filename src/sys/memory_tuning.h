// How the allocator's heaps grow, tuned for commands that load many records on several
// threads.
#pragma once

namespace kelvo {

// The heaps grow in large steps from here on: each small step is an mprotect, which stops
// every other thread of the process for a moment. Heaps that grow in small steps are only
// slower, so a refusal is passed over.
void grow_heaps_in_large_steps();

}  // namespace kelvo
