// Stand-in for the random-number card's vendor library, built by the tests.
// Behaviour is chosen through the environment at each call:
//   VORNA_SOBOL_CARD=absent   sbisCard reports no usable card
//   VORNA_SOBOL_FAILS=k       sbGetRand fails k times in a row before each success
// Card output is a counter: byte i of the n-th successful read is (32 n + i) & 0xFF.
#include <cstdlib>
#include <cstring>

namespace {
int calls = 0;
int successes = 0;
int failures_in_row = 0;

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sbisCard() {
  const char* v = std::getenv("VORNA_SOBOL_CARD");
  return v != nullptr && std::strcmp(v, "absent") == 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int sbGetRand(unsigned char* buf, int len) {
  calls++;
  if (failures_in_row < env_int("VORNA_SOBOL_FAILS")) {
    failures_in_row++;
    return 5;
  }
  failures_in_row = 0;
  for (int i = 0; i < len; i++) buf[i] = static_cast<unsigned char>(32 * successes + i);
  successes++;
  return 0;
}

// For the tests: how many times sbGetRand ran since the library was loaded.
__attribute__((visibility("default"))) int sobol_standin_calls() { return calls; }

}  // extern "C"
