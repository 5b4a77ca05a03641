// The calling thread's error queue as (library, function, reason) triples,
// oldest first; reading it drains it.
#pragma once

#include <tuple>
#include <vector>

#include "core/err.hpp"

namespace vorna::test {

using Code = std::tuple<int, int, int>;

inline std::vector<Code> codes() {
  std::vector<Code> out;
  while (unsigned long e = ERR_get_error()) out.emplace_back(ERR_GET_LIB(e), ERR_GET_FUNC(e), ERR_GET_REASON(e));
  return out;
}

}  // namespace vorna::test
