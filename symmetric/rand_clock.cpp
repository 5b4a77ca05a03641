/*
 * Reads two clocks: a steady tick count whose unit depends on the platform, and the wall time
 * packed into a 16-byte field.
 */
#include "symmetric/rand_clock.hpp"

#include <cstring>
#include <ctime>

#ifdef __APPLE__
#include <mach/mach_time.h>
#endif

namespace vorna {

uint64_t ticks() {
#ifdef __APPLE__
  return mach_absolute_time();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

void wallclock_field(unsigned char out[16]) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t sec = ts.tv_sec;
  // Whole milliseconds within the second, 0 to 999; bytes 10 to 15 stay zero.
  uint16_t ms = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  std::memset(out, 0, 16);
  std::memcpy(out, &sec, 8);
  std::memcpy(out + 8, &ms, 2);
}

}  // namespace vorna
