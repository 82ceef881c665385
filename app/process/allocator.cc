// jemalloc's settings for packet-consumer, read by jemalloc at start-up:
// freed pages go back to the system after a second instead of ten, so the
// resident size follows what the client's fetch queue really holds.
extern "C" {
extern const char *const malloc_conf;
const char *const malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
