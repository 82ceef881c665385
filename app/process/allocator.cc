// jemalloc's settings for packet-consumer, read by jemalloc at start-up.
// Freed pages go back to the system after ten seconds (jemalloc's own
// default). The client frees a fetch's buffer once its last message is
// released and allocates the next fetch's at once: returned after one
// second instead, most of those pages were faulted in and zeroed anew,
// which cost medium packets 1.35 times the CPU (a third more system time
// in the client's broker thread). What the client's queue held at its
// fullest stays resident for those ten seconds.
extern "C" {
extern const char *const malloc_conf;
const char *const malloc_conf = "dirty_decay_ms:10000,muzzy_decay_ms:0";
}
