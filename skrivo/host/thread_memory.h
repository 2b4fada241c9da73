// Memory of the interpreter context each thread keeps for its runs.
#pragma once

#include <cstdint>
#include <optional>

namespace skrivo {

// A full, shrinking collection of this thread's context between runs: frees what finished
// runs left behind and gives empty memory back. No effect on a thread without a context or
// while a run uses it.
void CollectThreadGarbage();

// Bytes of this thread's context's garbage-collected heap; 0 without a context.
unsigned long ThreadHeapBytes();

// The allocator arena that serves this thread's allocations once it has a context; -1 without
// a context or where the allocator has no arenas.
int ThreadArena();

// Bytes of an arena's pages in use now, whichever thread frees its allocations; nullopt for -1.
// Safe from any thread.
std::optional<uint64_t> ArenaBytes(int arena);

}  // namespace skrivo
