// jemalloc's settings for packet-consumer, read by jemalloc at start-up.
//
// Freed pages go back to the system after ten seconds (jemalloc's own
// default). The client frees a fetch's buffer once its last message is
// released and allocates the next fetch's at once: returned after one
// second instead, most of those pages were faulted in and zeroed anew,
// which cost medium packets 1.35 times the CPU (a third more system time
// in the client's broker thread).
//
// For the same reason every allocation up to 128 MB comes from the usual
// arenas, above the largest response the client accepts
// (receive.message.max.bytes, 100 MB by default). jemalloc serves requests
// above 8 MB from an arena of their own that returns their pages at once,
// and a fetch from more than four or so partitions of one broker is larger
// than that: at 16 to 256 partitions each fetch's buffer was faulted in
// anew and the rate fell by half.
//
// What the client's queue held at its fullest stays resident for those ten
// seconds. The threshold also bounds the free extents jemalloc returns at
// once, so freed fetch buffers coalesce into large free extents that stay.
//
// A free extent serves a request up to 2^lg_extent_max_active_fit times
// smaller than itself. At jemalloc's 2^6 those large free extents were too
// large for the slabs and buffers the client asks for next, so it mapped
// fresh pages beside them: small packets on two CPUs grew by about their
// payload's rate, to a peak of 130 to 510 MB. With 2^10 they are reused,
// and the peak stays at 42 to 75 MB.
extern "C" {
extern const char *const malloc_conf;
const char *const malloc_conf = "dirty_decay_ms:10000,muzzy_decay_ms:0,"
                                "oversize_threshold:134217728,"
                                "lg_extent_max_active_fit:10";
}
