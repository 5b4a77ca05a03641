/*
 * Turns timed events into a 32-byte seed for the gamma generator. gamma_rand_init builds an empty
 * record, hands it to the installed gatherer and, once the record is marked as enough, passes its
 * pool to gamma_rand_seed. RAND_entropy_update_ex stores an event's raw tick, folds a digest into
 * the pool and estimates anew over the whole series. Between calls this code keeps only the
 * installed gatherer; the rest lives in the caller's record.
 */
#include "symmetric/rand_entropy.hpp"

#include <sys/select.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "symmetric/rand_clock.hpp"
#include "symmetric/rand_gamma.hpp"

namespace vorna {
namespace {

std::atomic<RAND_ENTROPY_CB> entropy_gathering{entropy_gathering_default};

int record_error() {
  VORNA_ERR(RAND_PSE_ERRLIB, RAND_F_GRAND_GAMMA_RAND_INIT, ERR_R_INTERNAL_ERROR);
  return 0;
}

double binary_entropy(double x) { return -x * std::log2(x) - (1 - x) * std::log2(1 - x); }

// Wipes the ticks inside the memory stream before freeing it. A record that never saw an event has
// no stream and is only zeroed.
void release_record(RAND_ENTROPY* r) {
  if (r->samples != nullptr) {
    char* p = nullptr;
    long n = ::BIO_ctrl(r->samples, BIO_CTRL_INFO, 0, &p);
    if (p != nullptr && n > 0) secure_zero(p, static_cast<size_t>(n));
    ::BIO_free(r->samples);
  }
  secure_zero(r, sizeof *r);
}

// strchr also finds the terminating zero, so without the first test 0 would count as a character
// to ask for.
bool in_alphabet(int c) { return c != 0 && std::strchr(RAND_KEY_ALPHABET, c) != nullptr; }

}  // namespace

void RAND_set_entropy_gathering_cb(RAND_ENTROPY_CB cb) {
  entropy_gathering.store(cb != nullptr ? cb : entropy_gathering_default);
}

RAND_ENTROPY_CB RAND_get_entropy_gathering_cb() { return entropy_gathering.load(); }

int RAND_entropy_gathering(RAND_ENTROPY* record, int count, RAND_KEY_CB key_cb, void* key_data,
                           RAND_ENTROPY_UPDATE update) {
  return entropy_gathering.load()(record, count, key_cb, key_data, update);
}

int RAND_entropy_update(RAND_ENTROPY* record) { return RAND_entropy_update_ex(record, nullptr, 0); }

int RAND_entropy_enough(RAND_ENTROPY* record) { return record != nullptr ? record->enough : 0; }

// Looks at four 8-bit windows of the ticks (bits 0-7 up to 3-10), rates all eight bits of a window
// by its least balanced one and keeps the best window. 32 samples give at most 256 bits, so the
// threshold of 259 needs at least 33.
long RAND_entropy_estimate(const uint64_t* samples, size_t n) {
  if (samples == nullptr || n == 0) return 0;
  double N = static_cast<double>(n);
  double margin = 1.96 / (4 * std::sqrt(2 * N));
  long best = 0;
  for (int j = 0; j < 4; j++) {
    size_t c[8] = {};
    for (size_t i = 0; i < n; i++) {
      unsigned v = static_cast<unsigned>((samples[i] >> j) & 0xFF);
      for (int b = 0; b < 8; b++) c[b] += (v >> b) & 1;
    }
    size_t lo = c[0], hi = c[0];
    for (size_t x : c) {
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
    // x stays below 0.5, and the test for x <= 0 keeps log2 away from zero. With 33 samples and
    // bit counts of 16 and 17, x is 0.485 - 0.060 = 0.425, which gives 259 bits.
    double x = std::fmin(static_cast<double>(lo) / N, 1 - static_cast<double>(hi) / N) - margin;
    long e = x <= 0 ? 0 : static_cast<long>(binary_entropy(x) * 8 * N);
    best = e > best ? e : best;
  }
  return best;
}

int RAND_entropy_update_ex(RAND_ENTROPY* record, const unsigned char* data, int len) {
  if (record == nullptr) return 0;
  uint64_t t = ticks();
  if (record->samples == nullptr) {
    record->samples = ::BIO_new(BIO_s_mem());
    if (record->samples == nullptr) return record_error();
    record->count = 0;
  }
  if (::BIO_write(record->samples, &t, 8) != 8) return record_error();
  record->count++;
  // prev_tick starts at zero, so the first difference is the tick itself. The difference goes into
  // the digest; the stream keeps absolute ticks.
  uint64_t d = t - record->prev_tick;
  record->prev_tick = t;

  unsigned char D[32];
  if (gettimestamp(D, d, data, len) == nullptr) return record_error();
  // A pool_len outside 0..31 counts as 32, so the loop never writes past the pool.
  int L = record->pool_len >= 0 && record->pool_len < 32 ? record->pool_len : 32;
  for (int i = 0; i < L; i++) record->pool[i] ^= D[i];
  secure_zero(D, sizeof D);

  char* p = nullptr;
  long bytes = ::BIO_ctrl(record->samples, BIO_CTRL_INFO, 0, &p);
  size_t n = bytes > 0 ? static_cast<size_t>(bytes) / 8 : 0;
  auto* s = static_cast<uint64_t*>(std::malloc(n * 8 + 8));
  if (s == nullptr || p == nullptr) {
    std::free(s);
    return record_error();
  }
  std::memcpy(s, p, n * 8);
  long estimate = RAND_entropy_estimate(s, n);
  secure_zero(s, n * 8);
  std::free(s);
  if (estimate >= RAND_ENTROPY_THRESHOLD) {
    record->enough = 1;
    return 1;
  }
  return 0;
}

// Ignores count and update: it records events directly and stops when the estimate suffices or
// key_cb returns a value below 1.
int entropy_gathering_default(RAND_ENTROPY* record, int, RAND_KEY_CB key_cb, void* key_data, RAND_ENTROPY_UPDATE) {
  if (record == nullptr || key_cb == nullptr) {
    VORNA_ERR(RAND_PSE_ERRLIB, RAND_F_GRAND_RAND_INIT, RAND_R_RAND_LIB);
    return 0;
  }
  int prev = -1;
  int prompts = 0;
  unsigned char T[32];
  int ret = 0;
  for (;;) {
    // A private generator, seeded from a fresh time stamp, picks the character
    // and the pause; the C library's process-wide rand state stays untouched.
    if (gettimestamp(T, 0, nullptr, 0) == nullptr) {
      record_error();
      break;
    }
    uint32_t seed;
    std::memcpy(&seed, T, 4);
    std::minstd_rand gen(seed);
    int c;
    do {
      // The previous character is drawn again too, so a key that merely repeats cannot match the
      // next prompt.
      c = static_cast<int>(gen() & 0xFF);
    } while (c == prev || !in_alphabet(c));
    struct timeval tv = {0, static_cast<suseconds_t>(gen() % 500) * 1000};
    ::select(0, nullptr, nullptr, nullptr, &tv);
    int r = key_cb(c, prompts + 1, 16, key_data);
    if (r < 1) {
      ERR_set_last_error(LAST_ERROR_CANCELLED);
      break;
    }
    if (r == c) {
      RAND_entropy_update_ex(record, nullptr, 0);
      if (record->enough) {
        ret = 1;
        break;
      }
      prompts++;
    } else if (prompts == 0) {
      prompts = 1;
    }
    prev = c;
  }
  secure_zero(T, sizeof T);
  return ret;
}

int gamma_rand_init(void* out, void* callback_pair) {
  RAND_KEY_CB key_cb = nullptr;
  void* key_data = nullptr;
  if (callback_pair != nullptr) {
    void* const* pair = static_cast<void* const*>(callback_pair);
    key_cb = reinterpret_cast<RAND_KEY_CB>(pair[0]);
    key_data = pair[1];
  }
  RAND_ENTROPY record;
  std::memset(&record, 0, sizeof record);
  record.pool_len = 32;
  // A gatherer that reports success without reaching the threshold does not seed the generator.
  bool ok = RAND_entropy_gathering(&record, RAND_ENTROPY_COUNT, key_cb, key_data, RAND_entropy_update) != 0 &&
            record.enough;
  if (!ok) record_error();
  if (ok && !gamma_rand_seed(record.pool, 32)) {
    record_error();
    ok = false;
  }
  // On a first seeding, gamma_rand_seed has already replaced the pool with generator output, so
  // out receives that and not the gathered entropy.
  if (ok && out != nullptr) std::memcpy(out, record.pool, 32);
  release_record(&record);
  if (!ok) {
    VORNA_ERR(RAND_PSE_ERRLIB, RAND_F_GRAND_GAMMA_RAND_INIT, RAND_R_RAND_LIB);
    return 0;
  }
  return 1;
}

}  // namespace vorna
