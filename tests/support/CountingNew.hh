// The heap allocations made through the global operator new so far, in a
// program that links CountingNew.cc, which replaces that operator.
#pragma once

#include <cstddef>

size_t allocationCount();
