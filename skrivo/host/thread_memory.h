// Memory of the interpreter context each thread keeps for its runs.
#pragma once

namespace skrivo::internal {

// A full, shrinking collection of this thread's context between runs: frees what finished
// runs left behind and gives empty memory back. No effect on a thread without a context or
// while a run uses it.
void CollectThreadGarbage();

// Bytes of this thread's context's garbage-collected heap; 0 without a context.
unsigned long ThreadHeapBytes();

}  // namespace skrivo::internal
