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

// The memory the service may use: its cgroup's memory limit where one is set (memory.max, or
// memory.limit_in_bytes under cgroup v1, on this cgroup or one above it), else the machine's
// memory, whichever is less.
uint64_t ServiceMemory();

// The memory all running scripts together may take out of the service's: service_memory less a
// reserve for the service itself of a quarter of it, at least 256 MiB and at most 4 GiB (half
// of service_memory where that leaves less than the reserve).
uint64_t ScriptsBudgetFor(uint64_t service_memory);

// The scripts' shared budget in force: ScriptsBudgetFor(ServiceMemory()) unless set. A run
// that would take the script arenas past it together ends out of memory, as one past its own
// budget does.
uint64_t ScriptsMemoryBudget();
void SetScriptsMemoryBudget(uint64_t bytes);

// The bytes all script arenas have committed together.
uint64_t ScriptsMemoryCommitted();

}  // namespace skrivo
