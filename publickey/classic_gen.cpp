/*
 * Runs libcrypto's RSA and DSA generation behind calls that return a new object, or NULL on
 * failure. The caller's callback and its argument travel in a Forward on the stack, which
 * forward() recovers from the BN_GENCB during generation. Errors libcrypto queues while generating
 * are popped back to a mark, so the return value alone reports such a failure.
 */
#include "publickey/classic_gen.hpp"

namespace vorna {
namespace {

struct Forward {
  classic_gen_cb cb;
  void* arg;
};

int forward(int p, int n, ::BN_GENCB* gen) {
  auto* f = static_cast<Forward*>(::BN_GENCB_get_arg(gen));
  if (f->cb != nullptr) f->cb(p, n, f->arg);
  // A result of 0 would make libcrypto abandon the generation; the old callback returns nothing,
  // so it cannot cancel.
  return 1;
}

}  // namespace

::RSA* RSA_generate_key(int bits, unsigned long e, classic_gen_cb cb, void* cb_arg) {
  Forward f{cb, cb_arg};
  ::BN_GENCB* gen = ::BN_GENCB_new();
  ::BIGNUM* pub = ::BN_new();
  ::RSA* rsa = ::RSA_new();
  bool ok = gen != nullptr && pub != nullptr && rsa != nullptr && ::BN_set_word(pub, e) == 1;
  if (ok) {
    ::BN_GENCB_set(gen, forward, &f);
    ::ERR_set_mark();
    ok = ::RSA_generate_key_ex(rsa, bits, pub, gen) == 1;
    ::ERR_pop_to_mark();
  }
  ::BN_free(pub);
  ::BN_GENCB_free(gen);
  // Failed allocations come here too, as libcrypto's free functions accept NULL.
  if (!ok) {
    ::RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

::DSA* DSA_generate_parameters(int bits, unsigned char* seed, int seed_len, int* counter_ret, unsigned long* h_ret,
                               classic_gen_cb cb, void* cb_arg) {
  Forward f{cb, cb_arg};
  ::BN_GENCB* gen = ::BN_GENCB_new();
  ::DSA* dsa = ::DSA_new();
  bool ok = gen != nullptr && dsa != nullptr;
  if (ok) {
    ::BN_GENCB_set(gen, forward, &f);
    ::ERR_set_mark();
    ok = ::DSA_generate_parameters_ex(dsa, bits, seed, seed_len, counter_ret, h_ret, gen) == 1;
    ::ERR_pop_to_mark();
  }
  ::BN_GENCB_free(gen);
  if (!ok) {
    ::DSA_free(dsa);
    return nullptr;
  }
  return dsa;
}

int DSA_generate_key(::DSA* dsa) {
  if (dsa == nullptr) return 0;
  ::ERR_set_mark();
  // The leading :: is required, as libcrypto's function has the same name and parameter as this
  // one.
  const int ok = ::DSA_generate_key(dsa);
  ::ERR_pop_to_mark();
  return ok == 1 ? 1 : 0;
}

}  // namespace vorna
