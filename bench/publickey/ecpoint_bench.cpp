// Scalar multiplication by a secret scalar: k*G over the cached table
// (ECPOINT/MulBase) and k*P for a point without a table (ECPOINT/Mul), beside
// libcrypto's EC_POINT_mul on an EC_GROUP_new_curve_GFp group of the curve.
#include <benchmark/benchmark.h>

#include "core/openssl.hpp"
#include "core/startup.hpp"
#include "publickey/ecurve.hpp"

namespace {

using vorna::ECURVE;
using vorna::ECPOINT;

// Times point multiplication in the library beside libcrypto, and field multiplication and
// inversion in the library alone. make builds both sides of a Fixture from one parameter record:
// the same random scalar, the same point 2G, and a libcrypto group with the same p, a, b, q and
// generator. Each point benchmark builds its own Fixture before the timed loop and passes it to
// release afterwards, so the scalar differs from one benchmark to the next. The field benchmarks
// at the end need only an ECURVE.
struct Fixture {
  ECURVE* curve;
  vorna::BIGNUM* k;
  ::BIGNUM* ok;
  ECPOINT* p;  // 2G, without a table
  ::EC_GROUP* group;
  ::EC_POINT* op;
  ::BN_CTX* ctx;
};

Fixture make(const vorna::ECURVE_PARAMS* rec) {
  // The static initialiser runs cadb_init once per process, however many fixtures are made, and
  // before the first curve is set up.
  static bool started = (vorna::cadb_init(), true);
  (void)started;
  Fixture f{};
  f.curve = vorna::ECURVE_init(rec);
  f.ctx = ::BN_CTX_new();
  ::BIGNUM* q = vorna::bn_to_openssl(f.curve->q, false);
  // BN_rand_range draws from 0 to q - 1; the value is then copied into k, so both libraries
  // multiply by the same scalar.
  f.ok = ::BN_new();
  ::BN_rand_range(f.ok, q);
  f.k = vorna::BN_new();
  vorna::bn_from_openssl(f.k, f.ok);
  // Adding G to a copy of itself gives 2G and leaves the curve's own G as it was.
  f.p = vorna::ECPOINT_dup(f.curve->G);
  vorna::ECPOINT_add(f.p, f.curve->G);
  ::BIGNUM* p = vorna::bn_to_openssl(f.curve->p, false);
  ::BIGNUM* a = vorna::bn_to_openssl(f.curve->a, false);
  ::BIGNUM* b = vorna::bn_to_openssl(f.curve->b, false);
  f.group = ::EC_GROUP_new_curve_GFp(p, a, b, f.ctx);
  // The conversion is done on a copy, and X and Y are read only after it, because the generator is
  // handed to libcrypto as affine coordinates.
  ECPOINT* g = vorna::ECPOINT_dup(f.curve->G);
  vorna::ECPOINT_to_affine(g);
  ::BIGNUM* x = vorna::bn_to_openssl(g->X, false);
  ::BIGNUM* y = vorna::bn_to_openssl(g->Y, false);
  ::EC_POINT* gen = ::EC_POINT_new(f.group);
  ::EC_POINT_set_affine_coordinates(f.group, gen, x, y, f.ctx);
  ::EC_GROUP_set_generator(f.group, gen, q, nullptr);
  // Doubling the generator gives the same 2G that p holds on the library's side.
  f.op = ::EC_POINT_new(f.group);
  ::EC_POINT_dbl(f.group, f.op, gen, f.ctx);
  ::EC_POINT_free(gen);
  vorna::ECPOINT_free(g);
  // The group holds its own copies of the curve numbers and the order, so all six can be freed
  // while f.group lives on.
  for (::BIGNUM* v : {q, p, a, b, x, y}) ::BN_free(v);
  ::BN_set_flags(f.ok, 0x04);  // BN_FLG_CONSTTIME
  return f;
}

void release(Fixture& f) {
  vorna::ECPOINT_free(f.p);
  vorna::BN_free(f.k);
  ::BN_free(f.ok);
  ::EC_POINT_free(f.op);
  ::EC_GROUP_free(f.group);
  ::BN_CTX_free(f.ctx);
  vorna::ECURVE_free(f.curve);
}

void mul_base(benchmark::State& st, const vorna::ECURVE_PARAMS* (*get)()) {
  Fixture f = make(get());
  for (auto _ : st) {
    // ECPOINT_mul takes its operand and leaves its result in r, so each pass needs a fresh copy;
    // the copy and its release are part of the measured time.
    ECPOINT* r = vorna::ECPOINT_dup(f.curve->G);
    if (!vorna::ECPOINT_mul(r, f.k)) st.SkipWithError("mul");
    vorna::ECPOINT_free(r);
  }
  release(f);
}

void mul(benchmark::State& st, const vorna::ECURVE_PARAMS* (*get)()) {
  Fixture f = make(get());
  for (auto _ : st) {
    ECPOINT* r = vorna::ECPOINT_dup(f.p);
    if (!vorna::ECPOINT_mul(r, f.k)) st.SkipWithError("mul");
    vorna::ECPOINT_free(r);
  }
  release(f);
}

void peer_mul_base(benchmark::State& st, const vorna::ECURVE_PARAMS* (*get)()) {
  Fixture f = make(get());
  ::EC_POINT* r = ::EC_POINT_new(f.group);
  // The scalar stands in the generator's place and the point is null, so this computes k*G alone.
  // r is overwritten on each pass, so no allocation is timed here, unlike in mul_base.
  for (auto _ : st)
    if (!::EC_POINT_mul(f.group, r, f.ok, nullptr, nullptr, f.ctx)) st.SkipWithError("mul");
  ::EC_POINT_free(r);
  release(f);
}

void peer_mul(benchmark::State& st, const vorna::ECURVE_PARAMS* (*get)()) {
  Fixture f = make(get());
  ::EC_POINT* r = ::EC_POINT_new(f.group);
  // With a null generator scalar only the point term is left, k times 2G.
  for (auto _ : st)
    if (!::EC_POINT_mul(f.group, r, nullptr, f.op, f.ok, f.ctx)) st.SkipWithError("mul");
  ::EC_POINT_free(r);
  release(f);
}

// The name is only turned into a string, which is why it may contain hyphens, as in tc26-256-a.
#define CURVE_BENCH(name, get) \
  BENCHMARK_CAPTURE(mul_base, name, get)->Name("ECPOINT/MulBase/" #name);   \
  BENCHMARK_CAPTURE(peer_mul_base, name, get)->Name("libcrypto/ECPOINT/MulBase/" #name); \
  BENCHMARK_CAPTURE(mul, name, get)->Name("ECPOINT/Mul/" #name);            \
  BENCHMARK_CAPTURE(peer_mul, name, get)->Name("libcrypto/ECPOINT/Mul/" #name);

CURVE_BENCH(cp256a, vorna::ECGOST_get_cp256a)
CURVE_BENCH(tc26-256-a, vorna::ECGOST_get_gost3410_2012_256_paramSetA)
CURVE_BENCH(tc26-512-a, vorna::ECGOST_get_gost3410_2012_512_paramSetA)

}  // namespace

// The field product and inversion modulo p on working-form words.
namespace {

void field_mul(benchmark::State& state, const vorna::ECURVE_PARAMS* (*get)()) {
  ECURVE* c = vorna::ECURVE_init(get());
  vorna::ec_fe a, b;
  vorna::ec_fe_from_bn(c->fp, a, c->a);
  vorna::ec_fe_from_bn(c->fp, b, c->b);
  for (auto _ : state) {
    // The product goes back into a, so each multiplication waits for the one before it: the figure
    // is the latency of a chain, not the rate of independent products.
    vorna::ec_fe_mul(c->fp, a, a, b);
    benchmark::DoNotOptimize(a);
  }
  vorna::ECURVE_free(c);
}

void field_inv(benchmark::State& state, const vorna::ECURVE_PARAMS* (*get)()) {
  ECURVE* c = vorna::ECURVE_init(get());
  vorna::ec_fe a;
  vorna::ec_fe_from_bn(c->fp, a, c->b);
  for (auto _ : state) {
    // Inverting in place makes a alternate between b and its inverse, so the operand is nonzero on
    // each pass as long as b is.
    vorna::ec_fe_inv(c->fp, a, a);
    benchmark::DoNotOptimize(a);
  }
  vorna::ECURVE_free(c);
}

}  // namespace

BENCHMARK_CAPTURE(field_mul, cp256a, vorna::ECGOST_get_cp256a)->Name("ECFIELD/Mul/cp256a");
BENCHMARK_CAPTURE(field_mul, secp256r1, vorna::ECGOST_get_secp256r1)->Name("ECFIELD/Mul/secp256r1");
BENCHMARK_CAPTURE(field_mul, tc26_512_a, vorna::ECGOST_get_gost3410_2012_512_paramSetA)->Name("ECFIELD/Mul/tc26-512-a");
BENCHMARK_CAPTURE(field_inv, cp256a, vorna::ECGOST_get_cp256a)->Name("ECFIELD/Inv/cp256a");
BENCHMARK_CAPTURE(field_inv, tc26_512_a, vorna::ECGOST_get_gost3410_2012_512_paramSetA)->Name("ECFIELD/Inv/tc26-512-a");
