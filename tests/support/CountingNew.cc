// Replaces the global operator new and delete with ones that count the
// allocations; their memory comes from malloc.
#include "CountingNew.hh"

#include <cstdlib>
#include <new>

namespace {
size_t allocations = 0;
} // namespace

size_t allocationCount() { return allocations; }

void *operator new(size_t size) {
  ++allocations;
  if (void *p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
