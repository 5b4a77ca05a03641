// Entropy gathering for the first seeding of the gamma generator: an entropy
// callback feeds timing events into a record until a statistical estimate of
// the collected entropy reaches 259 bits; the record's 32-byte pool then seeds
// the generator. The built-in callback times keystrokes that a key callback
// of the caller's delivers; a companion library ("libquillo.so") may install
// its own callback instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/openssl.hpp"

namespace vorna {

// The record handed to an entropy callback (72 bytes, machine byte order).
struct RAND_ENTROPY {
  unsigned char pool[32];  // XOR of the digests of all events
  int32_t pool_len;        // 32
  int32_t reserved1;
  ::BIO* samples;          // memory stream of 8-byte tick samples, made at the first event
  int32_t count;           // number of samples
  int32_t reserved2;
  int32_t enough;          // 1 once the estimate reached the threshold
  int32_t reserved3;
  uint64_t prev_tick;      // tick of the previous event
};
static_assert(sizeof(RAND_ENTROPY) == 72);
static_assert(offsetof(RAND_ENTROPY, samples) == 40 && offsetof(RAND_ENTROPY, count) == 48 &&
              offsetof(RAND_ENTROPY, enough) == 56 && offsetof(RAND_ENTROPY, prev_tick) == 64);

inline constexpr int RAND_ENTROPY_THRESHOLD = 259;  // bits
inline constexpr int RAND_ENTROPY_COUNT = 45;       // the count handed to callbacks

// Asks the user to type `character` (prompt number from 1, the 16 is fixed);
// returns the character typed, or a value below 1 to stop.
using RAND_KEY_CB = int (*)(int character, int prompt, int width, void* data);
using RAND_ENTROPY_UPDATE = int (*)(RAND_ENTROPY* record);
// An entropy callback: calls update once per event; nonzero when finished.
using RAND_ENTROPY_CB = int (*)(RAND_ENTROPY* record, int count, RAND_KEY_CB key_cb, void* key_data,
                                RAND_ENTROPY_UPDATE update);

// The companion entropy library: file name pattern, base name and symbol.
#ifdef __APPLE__
inline constexpr char RAND_ENTROPY_LIB_FORMAT[] = "lib%s.dylib";
#else
inline constexpr char RAND_ENTROPY_LIB_FORMAT[] = "lib%s.so";
#endif
inline constexpr char RAND_ENTROPY_LIB_BASE[] = "quillo";
inline constexpr char RAND_ENTROPY_LIB_SYMBOL[] = "entropy_gathering_cb";

// The characters the built-in gatherer asks for.
inline constexpr char RAND_KEY_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// NULL installs the built-in keystroke gatherer.
void RAND_set_entropy_gathering_cb(RAND_ENTROPY_CB cb);
RAND_ENTROPY_CB RAND_get_entropy_gathering_cb();
int RAND_entropy_gathering(RAND_ENTROPY* record, int count, RAND_KEY_CB key_cb, void* key_data,
                           RAND_ENTROPY_UPDATE update);
// Records one event; 1 when the estimate has reached the threshold.
int RAND_entropy_update(RAND_ENTROPY* record);
int RAND_entropy_update_ex(RAND_ENTROPY* record, const unsigned char* data, int len);
int RAND_entropy_enough(RAND_ENTROPY* record);
// The entropy estimate in bits of a series of tick samples.
long RAND_entropy_estimate(const uint64_t* samples, size_t n);
int entropy_gathering_default(RAND_ENTROPY* record, int count, RAND_KEY_CB key_cb, void* key_data,
                              RAND_ENTROPY_UPDATE update);

}  // namespace vorna
