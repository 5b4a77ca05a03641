/*
 * Produces random bytes from one process-wide state, in which a gamma stream fills a buffer that
 * draws then empty. gettimestamp digests clock readings and a counter, PRF stretches an input with
 * such stamps, and both seeding and refills take their secret values from PRF. Draws are refused
 * until gamma_rand_seed has set the seeded flag, and gamma_rand_cleanup clears it again. No lock
 * is taken here, so callers must hold lock 17.
 */
#include "symmetric/rand_gamma.hpp"

#include <atomic>
#include <cstring>
#include <ctime>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/rand_clock.hpp"

namespace vorna {
namespace {

constexpr uint32_t kSeeded = 1;

struct RAND_STATE {
  GOSTE ctx;  // keyed for gamma mode
  unsigned char buf[RAND_GAMMA_BUFFER];
  int pos;
  int count;  // bytes of buf not yet handed out
  uint32_t flags;
};

RAND_STATE rand_state{};  // lock 17
// Makes stamps differ even when taken within the same clock tick.
std::atomic<uint64_t> stamp_counter{0};
thread_local unsigned char T[32];

const RAND_METHOD rand_gamma_meth = {gamma_rand_seed, gamma_rand_bytes, gamma_rand_cleanup, gamma_rand_init, nullptr,
                                     nullptr,         gamma_rand_info,  nullptr,            0};

// Also drops kSeeded, so a new seed is accepted afterwards.
void clear_state(RAND_STATE* st) {
  GOSTE_clean(&st->ctx);
  secure_zero(st, sizeof *st);
}

int fail(int func) {
  VORNA_ERR(RAND_PSE_ERRLIB, func, RAND_R_RAND_LIB);
  return 0;
}

// Refills the output buffer: the gamma register is replaced by PRF of itself,
// then the next 4,096 bytes of gamma are XORed into the buffer in place.
bool refill(RAND_STATE* st) {
  unsigned char reg[8];
  std::memcpy(reg, &st->ctx.N1, 4);
  std::memcpy(reg + 4, &st->ctx.N2, 4);
  bool ok = PRF(reg, 8, reg, 8) != 0;
  if (ok) {
    std::memcpy(&st->ctx.N1, reg, 4);
    std::memcpy(&st->ctx.N2, reg + 4, 4);
    // Bytes handed out were erased, so the buffer is normally all zero here and the XOR leaves
    // plain gamma. On the first refill after seeding it holds the PRF block, which the gamma then
    // masks.
    ok = GOSTE_gamma_update(&st->ctx, st->buf, st->buf, RAND_GAMMA_BUFFER) == RAND_GAMMA_BUFFER;
  }
  secure_zero(reg, sizeof reg);
  if (!ok) {
    // Never hand out what the buffer held before.
    secure_zero(st->buf, sizeof st->buf);
    st->count = 0;
    return false;
  }
  st->count = RAND_GAMMA_BUFFER;
  st->pos = 0;
  return true;
}

int rand_bytes(RAND_STATE* st, unsigned char* buf, int num) {
  if (!(st->flags & kSeeded) || buf == nullptr || num < 1) return 0;
  int done = 0;
  // With 100 bytes left, a request for 4,200 takes 100, then 4,096, then 4, and leaves 4,092. A
  // failed refill returns 0 even if part of buf is already filled.
  while (done < num) {
    if (st->count == 0 && !refill(st)) return fail(RAND_F_GRAND_RAND_BYTES);
    int k = st->count < num - done ? st->count : num - done;
    std::memcpy(buf + done, st->buf + st->pos, static_cast<size_t>(k));
    secure_zero(st->buf + st->pos, static_cast<size_t>(k));
    st->pos += k;
    st->count -= k;
    done += k;
  }
  return num;
}

// Digest of in (when given) followed by data, into out (32 bytes).
bool digest2(const unsigned char* in, int inlen, const unsigned char* data, int len, unsigned char* out) {
  GOSTH_CTX h;
  std::memset(&h, 0, sizeof h);
  bool ok = GOSTH_init(&h, nullptr, nullptr) != 0;
  // A piece that is given but empty counts as a failure; a null one is skipped.
  if (ok && in != nullptr) ok = GOSTH_update(&h, in, inlen) == inlen && inlen > 0;
  if (ok && data != nullptr) ok = GOSTH_update(&h, data, len) == len && len > 0;
  if (ok) ok = GOSTH_final(&h, out) == 32;
  GOSTH_clean(&h);
  return ok;
}

}  // namespace

const RAND_METHOD* RAND_gamma() { return &rand_gamma_meth; }

unsigned char* gettimestamp(unsigned char* out, uint64_t value, const unsigned char* data, int len) {
  if (out == nullptr) out = T;
  unsigned char rec[48];
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t cpu = static_cast<int64_t>(std::clock());
  uint64_t n = ++stamp_counter;
  std::memcpy(rec, &now, 8);
  wallclock_field(rec + 8);
  std::memcpy(rec + 24, &cpu, 8);
  std::memcpy(rec + 32, &value, 8);
  std::memcpy(rec + 40, &n, 8);
  bool ok = digest2(rec, 48, data != nullptr && len > 0 ? data : nullptr, len, out);
  secure_zero(rec, sizeof rec);
  if (!ok) {
    secure_zero(out, 32);
    return nullptr;
  }
  return out;
}

// Each 32-byte block digests the whole input and a fresh stamp, so equal inputs give different
// outputs; 40 bytes take two blocks, the second cut to 8. Working in place, as refill does, holds
// only up to 32 bytes: a later block would digest overwritten input.
int PRF(const unsigned char* in, int inlen, unsigned char* out, int outlen) {
  if (out == nullptr || outlen < 0) return fail(RAND_F_GRAND_PRF);
  unsigned char t[32], h[32];
  bool ok = true;
  for (int done = 0; ok && done < outlen; done += 32) {
    ok = gettimestamp(t, ticks(), nullptr, 0) != nullptr && digest2(in, inlen, t, 32, h);
    if (ok) std::memcpy(out + done, h, static_cast<size_t>(outlen - done < 32 ? outlen - done : 32));
  }
  secure_zero(t, sizeof t);
  secure_zero(h, sizeof h);
  return ok ? 1 : fail(RAND_F_GRAND_PRF);
}

int gamma_rand_seed(void* seed, int len) {
  // A seeded generator reports success and leaves the seed buffer as it is.
  if (rand_state.flags & kSeeded) return 1;
  auto* s = static_cast<unsigned char*>(seed);
  unsigned char K[32], S[8];
  int ret = 0;
  if (s == nullptr || !PRF(s, len, K, 32) || !PRF(s, len, S, 8)) {
    fail(RAND_F_GRAND_GAMMA_RAND_SEED);
  } else {
    clear_state(&rand_state);
    rand_state.pos = 0;
    if (!GOSTE_gamma_init(&rand_state.ctx, K, S, CP_GOSTE_get_sbox_A())) {
      fail(RAND_F_GRAND_RAND_INIT);
      fail(RAND_F_GRAND_GAMMA_RAND_SEED);
      clear_state(&rand_state);
    } else {
      // rand_bytes refuses to work without this flag, so it must be set before the first draw. The
      // count cleared above forces that draw to refill.
      rand_state.flags |= kSeeded;
      // The PRF block becomes the first 4,096 bytes under the gamma; the
      // first output then replaces the caller's seed.
      if (PRF(s, len, rand_state.buf, RAND_GAMMA_BUFFER) && rand_bytes(&rand_state, s, len) == len) {
        ret = 1;
      } else {
        fail(RAND_F_GRAND_GAMMA_RAND_SEED);
      }
    }
  }
  secure_zero(K, sizeof K);
  secure_zero(S, sizeof S);
  return ret;
}

int gamma_rand_bytes(unsigned char* buf, int num) { return rand_bytes(&rand_state, buf, num); }

int gamma_rand_cleanup() {
  clear_state(&rand_state);
  return 1;
}

int gamma_rand_info(void*) { return 1; }

// 0 before seeding; 4,064 right after seeding with 32 bytes.
int gamma_rand_buffered() { return rand_state.count; }

}  // namespace vorna
