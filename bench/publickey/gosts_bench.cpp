// GOST R 34.10-94 verification of a digest on CryptoPro A, operations per
// second: GOSTS_verify in the CryptoPro form (R3410_94/Verify/CryptoProA)
// beside the same equation done with libcrypto's modular arithmetic on the
// same key, hash value and signature (libcrypto/R3410_94/Verify/CryptoProA).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/obj_mac.hpp"
#include "core/openssl.hpp"
#include "publickey/dh.hpp"
#include "publickey/gosts_sig.hpp"

namespace {

// Checks one signature by two routes, GOSTS_verify and the same equation spelled out in libcrypto
// calls. Fixture makes the key and signs a random digest itself with libcrypto arithmetic, then
// stores the parts both as numbers and as the packed bytes that GOSTS_verify reads. fixture()
// builds this once, and both benchmarks only read it. BnFree lets a unique_ptr release libcrypto
// numbers.
struct BnFree {
  void operator()(::BIGNUM* b) const { ::BN_free(b); }
};
using Bn = std::unique_ptr<::BIGNUM, BnFree>;

// One key with a signature of a random hash value, made once.
struct Fixture {
  // Owned by the fixture and released in its destructor; the numbers below free themselves.
  vorna::GOSTS* key = nullptr;
  Bn p, q, a, y, r, s, h;
  std::vector<unsigned char> dgst = std::vector<unsigned char>(32);
  // Bytes 0 to 31 hold s and 32 to 63 hold r, each padded with leading zeros, so r starts at 32
  // even when s is short.
  std::vector<unsigned char> sig = std::vector<unsigned char>(64);

  Fixture() {
    key = vorna::GOSTS_new();
    // Fills in p, q and a, so it must come before they are copied out.
    vorna::CP_R3410_nid2params(key, vorna::NID_CryptoPro_GostR3410_94_A_ParamSet);
    p.reset(vorna::bn_to_openssl(key->p, false));
    q.reset(vorna::bn_to_openssl(key->q, false));
    a.reset(vorna::bn_to_openssl(key->a, false));
    ::BN_CTX* ctx = ::BN_CTX_new();
    // x is the private number and k the number used for this one signature. The body computes y =
    // a^x mod p, r = (a^k mod p) mod q and s = (x*r + k*h) mod q; x and k are dropped when the
    // constructor ends.
    Bn x(::BN_new()), k(::BN_new()), t(::BN_new());
    y.reset(::BN_new());
    r.reset(::BN_new());
    s.reset(::BN_new());
    ::BN_rand_range(x.get(), q.get());
    ::BN_rand_range(k.get(), q.get());
    ::RAND_bytes(dgst.data(), 32);
    h.reset(::BN_bin2bn(dgst.data(), 32, nullptr));
    ::BN_nnmod(h.get(), h.get(), q.get(), ctx);
    ::BN_mod_exp(y.get(), a.get(), x.get(), p.get(), ctx);
    ::BN_mod_exp(r.get(), a.get(), k.get(), p.get(), ctx);
    ::BN_nnmod(r.get(), r.get(), q.get(), ctx);
    ::BN_mod_mul(s.get(), x.get(), r.get(), q.get(), ctx);
    ::BN_mod_mul(t.get(), k.get(), h.get(), q.get(), ctx);
    ::BN_mod_add(s.get(), s.get(), t.get(), q.get(), ctx);
    ::BN_CTX_free(ctx);
    key->y = vorna::dh_bn_new_from(y.get());
    // CryptoPro form: s then r.
    ::BN_bn2binpad(s.get(), sig.data(), 32);
    ::BN_bn2binpad(r.get(), sig.data() + 32, 32);
  }
  ~Fixture() { vorna::GOSTS_free(key); }
};

Fixture& fixture() {
  // Built on the first call. Both benchmarks call this before their loops, so key setup and
  // signing are not timed.
  static Fixture f;
  return f;
}

void OurVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (vorna::GOSTS_verify(vorna::GOSTS_FORM_CRYPTOPRO, f.key, f.dgst.data(), 32, f.sig.data(), 64) != 1)
      state.SkipWithError("verify failed");
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void LibcryptoVerify(benchmark::State& state) {
  Fixture& f = fixture();
  ::BN_CTX* ctx = ::BN_CTX_new();
  // With v = 1/h, z1 = s*v and z2 = -r*v mod q, the product a^z1 * y^z2 is a^k again. With q = 11,
  // x = 3, k = 4, h = 5, r = 2: s = 26 mod 11 = 4, v = 9, z1 = 3, z2 = 4, and z1 + x*z2 = 15 mod
  // 11 = 4 = k.
  Bn v(::BN_new()), z1(::BN_new()), z2(::BN_new()), u1(::BN_new()), u2(::BN_new());
  for (auto _ : state) {
    ::BN_mod_inverse(v.get(), f.h.get(), f.q.get(), ctx);
    ::BN_mod_mul(z1.get(), f.s.get(), v.get(), f.q.get(), ctx);
    ::BN_sub(z2.get(), f.q.get(), f.r.get());
    ::BN_mod_mul(z2.get(), z2.get(), v.get(), f.q.get(), ctx);
    ::BN_mod_exp(u1.get(), f.a.get(), z1.get(), f.p.get(), ctx);
    ::BN_mod_exp(u2.get(), f.y.get(), z2.get(), f.p.get(), ctx);
    ::BN_mod_mul(u1.get(), u1.get(), u2.get(), f.p.get(), ctx);
    ::BN_nnmod(u1.get(), u1.get(), f.q.get(), ctx);
    // Both values are already reduced modulo q, so a plain comparison decides.
    if (::BN_cmp(u1.get(), f.r.get()) != 0) state.SkipWithError("equation failed");
  }
  ::BN_CTX_free(ctx);
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(OurVerify)->Name("R3410_94/Verify/CryptoProA");
BENCHMARK(LibcryptoVerify)->Name("libcrypto/R3410_94/Verify/CryptoProA");
