// GOST R 34.10-94 domain parameter generation: procedure A (512-bit p) and
// procedure B (1024-bit p) over the standard's 16-bit linear congruential
// generator, with candidates sieved by the small primes before the power
// tests.
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

// Limits the chain in proc_a to seven lengths, which is just enough for 1024, 512, 256, 128, 64,
// 32, 16. A start of 1025 is still at 17 after six halvings and is refused.
constexpr int kMaxHalvings = 6;
// The longest prime the procedures make.
constexpr int kMaxBits = 1024;
// Each value of Y opens a range of about 2^(t - bits of q) candidates; a run
// that needs this many fresh values was given a q that leaves no room.
constexpr int kMaxRounds = 1000;

void progress(R3410_CB cb, int stage, void* arg) {
  if (cb != nullptr) cb(stage, 0, arg);
}

// 1 when an odd prime of the table divides p.
bool sieved_out(const ::BIGNUM* p) {
  // Index 0 is skipped because candidates are odd: p = q * N + 1 with N even.
  for (int i = 1; i < R3410_NUM_PRIMES; ++i) {
    if (::BN_mod_word(p, R3410_primes[i]) == 0) return true;
  }
  return false;
}

// Y = sum of the next r generator values y_i * 2^(16 i).
bool draw_y(GOSTS* key, int r, ::BIGNUM* y) {
  std::vector<unsigned char> b(static_cast<size_t>(2 * r));
  for (int i = 0; i < r; ++i) {
    unsigned int v = R3410_pseudo_random16(key);
    // BN_bin2bn reads the most significant octet first, so the first value drawn goes to the end
    // of the buffer. With r = 2, y_0 fills b[2] and b[3], and y_1 fills b[0] and b[1].
    b[static_cast<size_t>(2 * (r - 1 - i))] = static_cast<unsigned char>(v >> 8);
    b[static_cast<size_t>(2 * (r - 1 - i) + 1)] = static_cast<unsigned char>(v);
  }
  return ::BN_bin2bn(b.data(), 2 * r, y) != nullptr;
}

// One step: a prime p of exactly t bits with q | p - 1.
int is_prime_step(GOSTS* key, ::BIGNUM* p, const ::BIGNUM* q, int t, R3410_CB cb, void* arg, ::BN_CTX* ctx) {
  // q must be more than 1 and at least two bits shorter than p, which leaves room for an even
  // factor N.
  if (t < 2 || t > kMaxBits || ::BN_is_negative(q) || ::BN_cmp(q, ::BN_value_one()) <= 0 || ::BN_num_bits(q) >= t - 1) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
    return 0;
  }
  // Number of 16-bit values that cover t bits, rounded up: t = 255 gives 16, t = 257 gives 17.
  const int r = (t + 15) / 16;
  BnOsslPtr y(::BN_new()), n(::BN_new()), z(::BN_new()), top(::BN_new()), t2(::BN_new()), two_q(::BN_new());
  if (!y || !n || !z || !top || !t2 || !two_q || !::BN_lshift1(two_q.get(), q) ||
      !::BN_set_bit(top.get(), t - 1)) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
    return 0;
  }
  // Each round draws a fresh Y and so a new starting point. The search within a round ends when p
  // grows past t bits.
  for (int round = 0; round < kMaxRounds; ++round) {
    // N = floor(2^(t-1) / q) + 1 + floor(floor(Y * 2^((t-1) mod 16) / 2^16) / q), made even.
    if (!draw_y(key, r, y.get()) || !::BN_div(n.get(), nullptr, top.get(), q, ctx) || !::BN_add_word(n.get(), 1) ||
        !::BN_lshift(z.get(), y.get(), (t - 1) % 16) || !::BN_rshift(z.get(), z.get(), 16) ||
        !::BN_div(z.get(), nullptr, z.get(), q, ctx) || !::BN_add(n.get(), n.get(), z.get()) ||
        (::BN_is_odd(n.get()) && !::BN_add_word(n.get(), 1)) || !::BN_mul(p, q, n.get(), ctx) ||
        !::BN_add_word(p, 1)) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
      return 0;
    }
    // Walks upward through p, p + 2q, p + 4q and so on. N grows by 2 in step, so p = q * N + 1
    // holds throughout and the second power test can use N directly.
    while (::BN_num_bits(p) == t) {
      progress(cb, 0, arg);
      if (!sieved_out(p)) {
        progress(cb, 1, arg);
        // First test: 2^(p-1) mod p must be 1, which holds for every odd prime p.
        if (!::BN_sub(t2.get(), p, ::BN_value_one()) || !::BN_mod_exp_mont_word(z.get(), 2, t2.get(), p, ctx, nullptr)) {
          VORNA_ERR(ERR_LIB_R3410, R3410_F_POWER_TEST, R3410_R_BN_LIB);
          return 0;
        }
        if (::BN_is_one(z.get())) {
          progress(cb, 1, arg);
          // Second test: 2^N mod p must not be 1. When q is prime and p is below (2q + 1)^2,
          // passing both tests proves p prime. A prime p with 2^N = 1 is passed over as well.
          if (!::BN_mod_exp_mont_word(z.get(), 2, n.get(), p, ctx, nullptr)) {
            VORNA_ERR(ERR_LIB_R3410, R3410_F_POWER_TEST, R3410_R_BN_LIB);
            return 0;
          }
          if (!::BN_is_one(z.get())) {
            progress(cb, 1, arg);
            return 1;
          }
        }
      }
      // p and n must advance together, or the second power test would use a wrong exponent.
      if (!::BN_add(p, p, two_q.get()) || !::BN_add_word(n.get(), 2)) {
        VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
        return 0;
      }
    }
  }
  VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
  return 0;
}

// The smallest prime of exactly t bits (t of 2..16).
unsigned int smallest_prime(int t) {
  // Starts just above the power of two, which is itself composite for the lengths proc_a uses. For
  // t = 9 it returns 257, and for t = 16 it rejects 32769 = 3 * 10923 and later returns 32771.
  for (unsigned int v = (1u << (t - 1)) + 1;; ++v) {
    bool prime = v > 1;
    for (unsigned int d = 2; d * d <= v && prime; ++d) prime = v % d != 0;
    if (prime) return v;
  }
}

// Procedure A; on success p0 and p1 hold the t-bit prime and the one below.
int proc_a(GOSTS* key, int t, ::BIGNUM* p0, ::BIGNUM* p1, R3410_CB cb, void* arg, ::BN_CTX* ctx) {
  // A length of 16 or less would leave a chain of one entry, with no lower prime to return in p1.
  if (t <= 16) return 0;
  std::vector<int> ts{t};
  while (ts.back() > 16) {
    if (static_cast<int>(ts.size()) > kMaxHalvings) return 0;
    // Rounding up keeps the lower prime at least half as long as the next one, as the primality
    // proof in is_prime_step needs. For example, 510 gives 255, 128, 64, 32, 16.
    ts.push_back((ts.back() + 1) / 2);
  }
  BnOsslPtr below(::BN_new());
  if (!below || !::BN_set_word(p0, smallest_prime(ts.back()))) return 0;
  // Climbs from the shortest length back to t. Each finished prime is copied to below and serves
  // as q for the next, so at the end below divides p0 - 1.
  for (int m = static_cast<int>(ts.size()) - 2; m >= 0; --m) {
    if (!::BN_copy(below.get(), p0) || !is_prime_step(key, p0, below.get(), ts[static_cast<size_t>(m)], cb, arg, ctx))
      return 0;
  }
  if (!::BN_copy(p1, below.get())) return 0;
  progress(cb, 2, arg);
  progress(cb, 3, arg);
  return 1;
}

// Reads h: "0x" and hexadecimal digits, otherwise decimal; the whole text.
bool read_h(const char* text, ::BIGNUM** h) {
  // No text means 0, which derive_a then raises to 2.
  if (text == nullptr) return ::BN_set_word(*h, 0);
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (*digits == '\0') return false;
  const int used = hex ? ::BN_hex2bn(h, digits) : ::BN_dec2bn(h, digits);
  // The conversion stops at the first character that is not a digit, so comparing lengths rejects
  // trailing text: "0x1G" uses 1 of 2 characters.
  return used > 0 && static_cast<size_t>(used) == std::strlen(digits);
}

// a = h^((p-1)/q) mod p for the first h (from the given one, reduced modulo
// p - 1 and at least 2) that gives a != 1.
int derive_a(GOSTS* key, const char* h_text, R3410_CB cb, void* arg, ::BN_CTX* ctx) {
  BnOsslPtr p(bn_to_openssl(key->p, false));
  BnOsslPtr q(bn_to_openssl(key->q, false));
  BnOsslPtr pm1(::BN_new()), d(::BN_new()), a(::BN_new());
  ::BIGNUM* hraw = ::BN_new();
  // h owns the number, and hraw is only the handle read_h needs. The libcrypto readers fill an
  // existing number in place, so ownership does not move.
  BnOsslPtr h(hraw);
  if (!p || !q || !pm1 || !d || !a || !h || !read_h(h_text, &hraw) || !::BN_sub(pm1.get(), p.get(), ::BN_value_one()) ||
      !::BN_div(d.get(), nullptr, pm1.get(), q.get(), ctx)) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_A, R3410_R_BN_LIB);
    return 0;
  }
  // As q is prime and a^q = h^(p-1) = 1 mod p, any a other than 1 has order q. With p = 7 and q =
  // 3, d is 2; a given h of 6 reduces to 0, becomes 2 and gives a = 4, and 4^3 = 64 = 1 mod 7.
  for (;;) {
    if (!::BN_nnmod(h.get(), h.get(), pm1.get(), ctx) ||
        (::BN_cmp(h.get(), ::BN_value_one()) <= 0 && !::BN_set_word(h.get(), 2))) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_A, R3410_R_BN_LIB);
      return 0;
    }
    progress(cb, 1, arg);
    if (!::BN_mod_exp(a.get(), h.get(), d.get(), p.get(), ctx)) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_A, R3410_R_BN_LIB);
      return 0;
    }
    if (!::BN_is_one(a.get())) break;
    if (!::BN_add_word(h.get(), 1)) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_A, R3410_R_BN_LIB);
      return 0;
    }
  }
  if (!dh_bn_replace(&key->h, h.get()) || !dh_bn_replace(&key->a, a.get())) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_A, R3410_R_BN_LIB);
    return 0;
  }
  progress(cb, 2, arg);
  return 1;
}

// A 16-bit value from the random service; with nonzero, drawn until not 0.
bool draw16(unsigned int* v, bool nonzero) {
  unsigned char b[2];
  do {
    if (!rand_fill(b, 2)) return false;
    *v = static_cast<unsigned int>(b[0]) << 8 | b[1];
  } while (nonzero && *v == 0);
  return true;
}

int generate(GOSTS* key, int bits_p, int bits_q, unsigned int x0, unsigned int c, const char* h, R3410_CB cb,
             void* arg) {
  // Only the low 16 bits count, so 0x10000 is treated like 0 and replaced by a random value.
  x0 &= 0xFFFF;
  c &= 0xFFFF;
  if ((x0 == 0 && !draw16(&x0, true)) || (c == 0 && !draw16(&c, false))) return 0;
  key->x0 = static_cast<uint16_t>(x0);
  // The increment is forced odd: 6 becomes 7. Together with the multiplier 19381, which is 1
  // modulo 4, this gives the generator its full period of 65536.
  key->c = static_cast<uint16_t>(c | 1);
  key->state = key->x0;
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr p(::BN_new()), q(::BN_new()), low(::BN_new());
  if (!ctx || !p || !q || !low) return 0;
  // Here bits_q is not consulted: the length of q follows from halving bits_p, so 512 gives a
  // 256-bit q.
  if (bits_p >= 510 && bits_p <= 512) {
    if (!proc_a(key, bits_p, p.get(), q.get(), cb, arg, ctx.get())) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_PROC_A, R3410_R_BN_LIB);
      return 0;
    }
  } else if (bits_p >= 1021 && bits_p <= 1024 && bits_q >= 255 && bits_q <= 256) {
    BnOsslPtr big_q(::BN_new()), qq(::BN_new());
    // The steps share one generator state, so their order decides the result: swapping them would
    // give other primes for the same x0 and c. The lower primes left in low are discarded. Since p
    // - 1 is a multiple of big_q * q, q divides it too.
    bool ok = big_q && qq && proc_a(key, bits_q, q.get(), low.get(), cb, arg, ctx.get()) &&
              proc_a(key, 512, big_q.get(), low.get(), cb, arg, ctx.get()) &&
              ::BN_mul(qq.get(), big_q.get(), q.get(), ctx.get()) &&
              is_prime_step(key, p.get(), qq.get(), bits_p, cb, arg, ctx.get());
    if (!ok) {
      VORNA_ERR(ERR_LIB_R3410, R3410_F_PROC_B, R3410_R_BN_LIB);
      return 0;
    }
    progress(cb, 2, arg);
    progress(cb, 3, arg);
  } else {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_PARAMETERS, R3410_R_INVALID_P_Q_LENGTH);
    return 0;
  }
  // p and q must be stored before derive_a, which reads them back from the key.
  if (!dh_bn_replace(&key->p, p.get()) || !dh_bn_replace(&key->q, q.get())) return 0;
  key->bits_p = ::BN_num_bits(p.get());
  key->bits_q = ::BN_num_bits(q.get());
  return derive_a(key, h, cb, arg, ctx.get());
}

}  // namespace

// Returns the current state and then advances it modulo 2^16, so the first value is x0 itself.
// With x0 = 1 and c = 1 the sequence begins 1, 19382.
unsigned int R3410_pseudo_random16(GOSTS* key) {
  if (key == nullptr) return 0;
  const uint16_t v = key->state;
  key->state = static_cast<uint16_t>(19381u * v + key->c);
  return v;
}

// Draws from the state and increment already in key and does not seed them. p is written only
// after a prime is found.
int R3410_is_prime(GOSTS* key, BIGNUM* p, const BIGNUM* q, int t, R3410_CB cb, void* cb_arg) {
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr oq(bn_to_openssl(q, false));
  BnOsslPtr op(::BN_new());
  if (key == nullptr || p == nullptr || !ctx || !oq || !op || ::BN_is_zero(oq.get())) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
    return 0;
  }
  if (!is_prime_step(key, op.get(), oq.get(), t, cb, cb_arg, ctx.get())) return 0;
  if (!bn_from_openssl(p, op.get())) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_IS_PRIME, R3410_R_BN_LIB);
    return 0;
  }
  return 1;
}

// Stores the t-bit prime as p and the prime below it as q. Like R3410_is_prime it continues from
// the key's current generator state, and it does not derive a.
int R3410_proc_A(GOSTS* key, int t, R3410_CB cb, void* cb_arg) {
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr p0(::BN_new()), p1(::BN_new());
  if (key == nullptr || !ctx || !p0 || !p1 || !proc_a(key, t, p0.get(), p1.get(), cb, cb_arg, ctx.get()) ||
      !dh_bn_replace(&key->p, p0.get()) || !dh_bn_replace(&key->q, p1.get())) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_PROC_A, R3410_R_BN_LIB);
    return 0;
  }
  return 1;
}

GOSTS* R3410_generate_parameters(int bits_p, int bits_q, unsigned int x0, unsigned int c, const char* h,
                                 R3410_CB cb, void* cb_arg) {
  GOSTS* key = GOSTS_new();
  const int ok = key != nullptr && generate(key, bits_p, bits_q, x0, c, h, cb, cb_arg);
  // Stage 3 is reported here on success and failure alike, so it does not tell the callback that a
  // key exists.
  progress(cb, 3, cb_arg);
  if (!ok) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_PARAMETERS, R3410_R_BN_LIB);
    GOSTS_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace vorna
