// Clock readings used as entropy events and time-stamp salts.
#pragma once

#include <cstdint>

namespace vorna {

// A monotonic tick count of the finest resolution the platform offers
// (nanoseconds on Linux).
uint64_t ticks();

// The wall-clock time as a 16-byte field: 8-byte seconds, 2-byte
// milliseconds, 2-byte time zone (0), 2-byte daylight flag (0), 2 zero bytes.
void wallclock_field(unsigned char out[16]);

}  // namespace vorna
