// The byte interface: secrets, parameters and shares as bytes and DER.
#include <cstring>

#include "appservices/shamir_math.hpp"
#include "core/err.hpp"
#include "core/rand.hpp"
#include "core/obj.hpp"
#include "keystore/cadb_err.hpp"
#include "publickey/hmac.hpp"

namespace vorna {
namespace {


// Queues an error under the CADB library. The reason defaults to an internal error, so callers
// name ERR_R_MALLOC_FAILURE where memory is the known cause.
void put(int func, int reason = ERR_R_INTERNAL_ERROR) { VORNA_ERR(ERR_LIB_CADB, func, reason); }

// The free function is a template argument, so the deleter holds no state, and unique_ptr does not
// call it for a null pointer.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using ParamsPtr = std::unique_ptr<SHAMIR_SHARED_SECRET_PARAMS, Free<SHAMIR_SHARED_SECRET_PARAMS_free>>;
using PointPtr = std::unique_ptr<SHAMIR_SHARED_SECRET_POINT, Free<SHAMIR_SHARED_SECRET_POINT_free>>;
using SharingPtr = std::unique_ptr<SHAMIR_SHARED_SECRET, Free<SHAMIR_SHARED_SECRET_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_clear_free>>;

// The DER of a record in a new BUFFER; NULL (reason 33 under func) when
// memory is short.
template <class T>
BUFFER* to_buffer(const T* rec, int (*i2d)(const T*, unsigned char**), int func) {
  // Sizing pass: with no output pointer the encoder returns just the length.
  const int n = i2d(rec, nullptr);
  if (n <= 0) {
    put(func);
    return nullptr;
  }
  BUFFER* b = BUFFER_fill(nullptr, n);
  if (b == nullptr) {
    put(func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The encoder advances the pointer it is given, so it gets a copy and b->data stays at the
  // start.
  unsigned char* w = b->data;
  if (i2d(rec, &w) != n) {
    BUFFER_free(b);
    put(func);
    return nullptr;
  }
  return b;
}

// A toolkit number with the value of a libcrypto INTEGER.
BIGNUM* number_of(const ::ASN1_INTEGER* a) {
  ::ERR_set_mark();
  BnOsslPtr b(::ASN1_INTEGER_to_BN(a, nullptr));
  ::ERR_pop_to_mark();
  // No error is queued here; callers treat null as a failure and report it under their own
  // function code.
  if (!b) return nullptr;
  BIGNUM* r = BN_new();
  if (r != nullptr && bn_from_openssl(r, b.get()) != 1) {
    BN_clear_free(r);
    r = nullptr;
  }
  return r;
}

}  // namespace

// The prime is asked for one bit wider than the secret, so a secret of the given length is smaller
// than it: 32 bytes ask for 257 bits, while the secret is at most 2^256 - 1. The caller owns the
// result and releases it with SHARED_SECRET_free.
SHAMIR_SHARED_SECRET* SHARED_SECRET_init(const unsigned char* secret, int length, int threshold) {
  constexpr int F = CADB_F_SHARED_SECRET_GENERATE;
  if (length < SHAMIR_MIN_SECRET_BYTES || length > SHAMIR_MAX_SECRET_BYTES) {
    put(F);
    return nullptr;
  }
  BnOsslPtr p = shamir::fresh();
  if (!p || !shamir::generate_prime(p.get(), 8 * length + 1)) {
    put(F);
    return nullptr;
  }
  unsigned char bytes[SHAMIR_MAX_SECRET_BYTES];
  // Failures from here on are carried in ok instead of returning at once, so that the wipe of
  // bytes below runs on every path.
  bool ok = true;
  if (secret != nullptr) {
    std::memcpy(bytes, secret, static_cast<size_t>(length));
  } else {
    // Drawn until nonzero; a working generator is done at the first draw.
    ok = false;
    // A failed fill ends the loop with ok still false, as do 64 draws that are all zero.
    for (int i = 0; i < 64 && !ok; ++i) {
      if (!rand_fill(bytes, length)) break;
      for (int j = 0; j < length; ++j) ok = ok || bytes[j] != 0;
    }
  }
  // A secret of zero bytes only is refused, also when the caller supplied it. The test of ok keeps
  // the loop away from bytes that a failed fill never wrote.
  bool zero = true;
  for (int j = 0; ok && j < length; ++j) zero = zero && bytes[j] == 0;
  BnOsslPtr v = shamir::fresh();
  if (ok && !zero && v) {
    ::ERR_set_mark();
    ok = ::BN_bin2bn(bytes, length, v.get()) != nullptr;
    ::ERR_pop_to_mark();
  } else {
    ok = false;
  }
  ::OPENSSL_cleanse(bytes, sizeof bytes);
  BnPtr pn(BN_new()), sn(BN_new());
  ok = ok && pn && sn && bn_from_openssl(pn.get(), p.get()) == 1 && bn_from_openssl(sn.get(), v.get()) == 1;
  // A threshold below 2 is raised to 2, because with 1 the polynomial is constant and a single
  // share would equal the secret.
  SharingPtr s(ok ? SHAMIR_SHARED_SECRET_new(pn.get(), threshold < 2 ? 2 : threshold) : nullptr);
  if (!s || SHAMIR_SHARED_SECRET_init(s.get(), sn.get()) != 1) {
    put(F);
    return nullptr;
  }
  // The number drops leading zero bytes, so the length is kept beside it; a 32-byte secret stores
  // 256.
  s->secret_bits = 8 * length;
  return s.release();
}

// The digest passed here is the one SHARED_SECRET_get_secret pairs with NID_hmacWithR3411.
BUFFER* SHARED_SECRET_get_params(SHAMIR_SHARED_SECRET* s) {
  constexpr int F = CADB_F_SHARED_SECRET_GET_PARAMS;
  ParamsPtr rec(SHAMIR_SHARED_SECRET_PARAMS_to_asn1(s, EVP_rus_hash()));
  if (!rec) {
    put(F);
    return nullptr;
  }
  return to_buffer<SHAMIR_SHARED_SECRET_PARAMS>(rec.get(), i2d_SHAMIR_SHARED_SECRET_PARAMS, F);
}

BUFFER* SHARED_SECRET_get_point(SHAMIR_SHARED_SECRET* s) {
  constexpr int F = CADB_F_SHARED_SECRET_GET_POINT;
  // BnPtr frees with BN_clear_free, so the coordinates of the share are cleared on every way out.
  BnPtr x(BN_new()), y(BN_new());
  if (!x || !y) {
    put(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (SHAMIR_SHARED_SECRET_get_point(s, x.get(), y.get()) != 1) {
    put(F);
    return nullptr;
  }
  PointPtr rec(SHAMIR_SHARED_SECRET_POINT_to_asn1(x.get(), y.get()));
  if (!rec) {
    put(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return to_buffer<SHAMIR_SHARED_SECRET_POINT>(rec.get(), i2d_SHAMIR_SHARED_SECRET_POINT, F);
}

SHAMIR_SHARED_SECRET* SHARED_SECRET_read_params(const unsigned char* der, int length) {
  constexpr int F = CADB_F_SHARED_SECRET_READ_PARAMS;
  const unsigned char* q = der;
  ParamsPtr rec(der != nullptr && length > 0 ? d2i_SHAMIR_SHARED_SECRET_PARAMS(nullptr, &q, length) : nullptr);
  // The decoder moves q past what it read; trailing bytes leave q short of the end and the input
  // is refused.
  if (!rec || q != der + length) {
    put(F);
    return nullptr;
  }
  // The sizes once more, before anything is allocated for them.
  int64_t k = 0, bits = 0;
  ::ERR_set_mark();
  const bool sizes = ::ASN1_INTEGER_get_int64(&k, rec->threshold) == 1 &&
                     ::ASN1_INTEGER_get_int64(&bits, rec->secret_bits) == 1;
  ::ERR_pop_to_mark();
  // These bounds also make the casts of k and bits to int below lossless. A size of 260 bits fails
  // because it is not a whole number of bytes.
  if (!sizes || k < 2 || k > SHAMIR_MAX_THRESHOLD || bits < 8 * SHAMIR_MIN_SECRET_BYTES ||
      bits > 8 * SHAMIR_MAX_SECRET_BYTES || bits % 8 != 0) {
    put(F);
    return nullptr;
  }
  BnPtr p(number_of(rec->prime));
  SharingPtr s(p ? SHAMIR_SHARED_SECRET_new(p.get(), static_cast<int>(k)) : nullptr);
  if (!s) {
    put(F);
    return nullptr;
  }
  s->secret_bits = static_cast<int>(bits);
  // An algorithm that is not supported is not refused here; it shows in SHARED_SECRET_get_secret,
  // where no digest matches it.
  s->check_nid = OBJ_obj2nid(rec->check_algorithm->algorithm);
  ::ERR_set_mark();
  // A copy is needed because rec frees its own value when the function returns.
  s->check_value = ::ASN1_STRING_dup(rec->check_value);
  ::ERR_pop_to_mark();
  if (s->check_value == nullptr) {
    put(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return s.release();
}

// The sharing stays with the caller on success and failure alike; it is handed on only once the
// whole input has been decoded and both numbers converted.
int SHARED_SECRET_read_point(SHAMIR_SHARED_SECRET* s, const unsigned char* der, int length) {
  constexpr int F = CADB_F_SHARED_SECRET_ADD_POINT;
  const unsigned char* q = der;
  PointPtr rec(der != nullptr && length > 0 ? d2i_SHAMIR_SHARED_SECRET_POINT(nullptr, &q, length) : nullptr);
  if (!rec || q != der + length) {
    put(F);
    return 0;
  }
  BnPtr x(number_of(rec->x)), y(number_of(rec->y));
  if (!x || !y || SHAMIR_SHARED_SECRET_add_point(s, x.get(), y.get()) != 1) {
    put(F);
    return 0;
  }
  return 1;
}

// Rebuilds the number, restores it to its original width and accepts it only if its HMAC equals
// the check value from the parameters. Shares that combine to another number therefore give null
// instead of a wrong secret.
BUFFER* SHARED_SECRET_get_secret(SHAMIR_SHARED_SECRET* s) {
  constexpr int F = CADB_F_SHARED_SECRET_GET_SECRET;
  BnPtr v(BN_new());
  if (!v || SHAMIR_SHARED_SECRET_get_secret(s, v.get()) != 1) {
    put(F);
    return nullptr;
  }
  // Only a sharing read from parameters carries a check algorithm.
  const EVP_MD* md = s->check_nid == NID_hmacWithSHA1 ? EVP_sha1() : s->check_nid == NID_hmacWithR3411 ? EVP_rus_hash() : nullptr;
  const int n = s->secret_bits / 8;
  // The field is wider than the secret, so a wrong combination can give a number that does not
  // fit: 2^256 needs 257 bits and is refused for a 32-byte secret.
  if (md == nullptr || s->check_value == nullptr || n < SHAMIR_MIN_SECRET_BYTES || n > SHAMIR_MAX_SECRET_BYTES ||
      BN_num_bits(v.get()) > s->secret_bits) {
    put(F);
    return nullptr;
  }
  unsigned char bytes[SHAMIR_MAX_SECRET_BYTES];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  std::memset(bytes, 0, sizeof bytes);
  // The width n matters because the HMAC and the returned buffer both cover n bytes, leading zeros
  // included.
  BN_bn2bin_n(v.get(), bytes, n);
  // The secret is both key and message. The lengths are compared first, so the comparison does not
  // read past the end of the stored value.
  bool ok = HMAC(md, bytes, n, bytes, static_cast<size_t>(n), mac, &mac_len) != nullptr &&
            static_cast<int>(mac_len) == ::ASN1_STRING_length(s->check_value) &&
            ::CRYPTO_memcmp(mac, ::ASN1_STRING_get0_data(s->check_value), mac_len) == 0;
  // Must come before the wipe below, which clears bytes.
  BUFFER* out = ok ? BUFFER_fill(bytes, n) : nullptr;
  ::OPENSSL_cleanse(bytes, sizeof bytes);
  ::OPENSSL_cleanse(mac, sizeof mac);
  if (out == nullptr) put(F, ok ? ERR_R_MALLOC_FAILURE : ERR_R_INTERNAL_ERROR);
  return out;
}

void SHARED_SECRET_free(SHAMIR_SHARED_SECRET* s) { SHAMIR_SHARED_SECRET_free(s); }

}  // namespace vorna
