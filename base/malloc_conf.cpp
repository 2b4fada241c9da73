// jemalloc's settings, compiled into every program that links it (movrit_malloc); the allocator
// reads them when it starts, before MALLOC_CONF from the environment.
//
// tcache_max: each thread keeps freed blocks of up to 40 KiB for reuse, not the 32 KiB of
// jemalloc's default. libssh asks for a zeroed block of one packet's size (just over 32 KiB)
// for every SSH packet it encrypts and frees it at once. Past the thread cache jemalloc zeroes
// such a block by handing its pages back to the kernel, so each page faults in again when it is
// written: one page fault for every 4 KiB sent, a third of the sending thread's time on a large
// SFTP upload.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "tcache_max:40960";
}
