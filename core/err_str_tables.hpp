// Internal to the error-text module: the core's constant tables, listed for
// row-count checks, and the loader of the library names and shared reasons.
#pragma once

#include "core/err_str.hpp"

namespace vorna {

struct ErrTable {
  const char* name;
  ERR_STRING_DATA* rows;
};
// Ended by a {nullptr, nullptr} entry.
extern const ErrTable err_core_tables[];

// Loads the library names and shared reasons (library 0) and the system
// library's functions (library 2), with no once-only check.
void ERR_load_ERR_tables();

}  // namespace vorna
