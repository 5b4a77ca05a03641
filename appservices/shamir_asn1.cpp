// DER codecs of the parameters and share records, and the builders that
// turn a sharing into them.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "appservices/shamir_math.hpp"
#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "publickey/hmac.hpp"

namespace vorna {
namespace {


// Pushes one entry under the Shamir library code. Helpers such as int_from, int_size and write_seq
// don't call it; they signal failure by null or -1 and leave the report to their callers.
void put(int func, int reason) { VORNA_ERR(ERR_LIB_SHAMIR, func, reason); }

// Reads the fields of one definite-length SEQUENCE; a failing field pushes
// (76, func, 4) with the input's address and the field's offset.
class Fields {
 public:
  // A null start or a length of zero or less gives an empty range, so end_ never lies before
  // start_.
  Fields(int func, const unsigned char* start, long length)
      : func_(func), start_(start), p_(start), end_(start != nullptr && length > 0 ? start + length : start) {}

  bool open() {
    Asn1Header h;
    // A content length that runs past the input is refused here, which keeps the narrowed end_
    // inside the buffer. With 10 bytes left and a 2-byte header, a length of 8 passes and 9 does
    // not.
    if (start_ == nullptr || !asn1_read_header(p_, end_ - p_, &h) || !h.constructed || h.indefinite ||
        h.tag != V_ASN1_SEQUENCE || h.cls != V_ASN1_UNIVERSAL || h.length > (end_ - p_) - h.hlen)
      return fail();
    p_ += h.hlen;
    // From here on end_ is the end of the SEQUENCE and no longer that of the input. Bytes behind
    // the SEQUENCE are not an error; the decoders leave the caller's pointer on them.
    end_ = p_ + h.length;
    return true;
  }
  // One INTEGER (libcrypto's decoder: minimal encoding only).
  bool integer(::ASN1_INTEGER** slot) {
    // Set before any test, so a failure is reported at the start of this field.
    field_ = p_;
    if (p_ >= end_ || *p_ != V_ASN1_INTEGER) return fail();
    // The decoder moves q, and p_ follows only on success. The number goes straight into the
    // caller's slot, so the record that holds the slot owns it and has to be freed even when a
    // later field fails.
    const unsigned char* q = p_;
    ::ERR_set_mark();
    *slot = ::d2i_ASN1_INTEGER(nullptr, &q, end_ - p_);
    ::ERR_pop_to_mark();
    if (*slot == nullptr) return fail();
    p_ = q;
    return true;
  }
  template <class T>
  bool member(T* (*d2i)(T**, const unsigned char**, long), T** slot) {
    field_ = p_;
    const unsigned char* q = p_;
    // The null first argument makes the decoder create a new object, which the slot then owns.
    // Unlike integer(), this sets no error mark, so entries pushed by the decoder are not removed
    // here.
    if (p_ >= end_ || (*slot = d2i(nullptr, &q, end_ - p_)) == nullptr) return fail();
    p_ = q;
    return true;
  }
  // Nothing may follow the last field.
  bool close() {
    // Content left between the last field and the end of the SEQUENCE is reported at its first
    // byte.
    field_ = p_;
    return p_ == end_ || fail();
  }
  // Reports the field read last (after the field's own checks).
  bool fail() {
    // Only the first failure is pushed; later calls just return false, so one decode adds one
    // entry from here.
    if (!failed_) {
      failed_ = true;
      put(func_, ASN1_R_NESTED_ASN1_ERROR);
      char addr[32];
      char off[32];
      std::snprintf(addr, sizeof addr, "%" PRIuPTR, reinterpret_cast<uintptr_t>(start_));
      std::snprintf(off, sizeof off, "%ld", start_ != nullptr ? static_cast<long>(field_ - start_) : 0L);
      ERR_add_error_data(4, "address=", addr, " offset=", off);
    }
    return false;
  }
  const unsigned char* end() const { return end_; }
  // Marks the start of the field whose value check follows.
  void at(const unsigned char* f) { field_ = f; }
  const unsigned char* pos() const { return p_; }

 private:
  int func_;
  const unsigned char* start_;
  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* field_ = nullptr;
  bool failed_ = false;
};

// A small nonnegative INTEGER in [lo, hi].
bool small_in(const ::ASN1_INTEGER* a, int64_t lo, int64_t hi, int64_t* v) {
  ::ERR_set_mark();
  // The call fails for a number that does not fit in 64 bits, so a huge INTEGER is refused and not
  // cut down to a value that might lie in the range. *v is looked at only after success.
  const int ok = ::ASN1_INTEGER_get_int64(v, a);
  ::ERR_pop_to_mark();
  return ok == 1 && *v >= lo && *v <= hi;
}

::ASN1_INTEGER* int_from(const ::BIGNUM* b) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::BN_to_ASN1_INTEGER(b, nullptr);
  ::ERR_pop_to_mark();
  return r;
}
::ASN1_INTEGER* int_from(long v) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::ASN1_INTEGER_new();
  if (r != nullptr && ::ASN1_INTEGER_set(r, v) != 1) {
    ::ASN1_INTEGER_free(r);
    // Null now stands for both a failed allocation and a failed set, so callers have one thing to
    // test.
    r = nullptr;
  }
  ::ERR_pop_to_mark();
  return r;
}

// Sizes of an INTEGER's DER; -1 when missing.
int int_size(const ::ASN1_INTEGER* a) { return a != nullptr ? ::i2d_ASN1_INTEGER(a, nullptr) : -1; }

// Writes the SEQUENCE of the given field sizes and writers.
template <class W>
int write_seq(const int* sizes, int n, unsigned char** pp, W&& write_fields) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    // A negative size means that a field is missing or cannot be encoded. The whole SEQUENCE is
    // given up before a byte is written.
    if (sizes[i] < 0) return -1;
    sum += sizes[i];
  }
  // Staying within half of the int range leaves room for the header, so the total still fits in an
  // int.
  if (sum > INT32_MAX / 2) return -1;
  const int total = asn1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  // Without a buffer the call only measures. A null *pp counts as no buffer too: nothing is
  // allocated, and the caller has to come back with room for total bytes.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  // Each writer moves *pp past its own output, so the fields follow one another without offsets.
  // The writers must cover the same fields as sizes, or the length in the header would be wrong.
  write_fields(pp);
  return total;
}

void wipe_free_int(::ASN1_INTEGER* a) { vorna::ASN1_STRING_free(a); }

}  // namespace

// ---- parameters ----

SHAMIR_SHARED_SECRET_PARAMS* SHAMIR_SHARED_SECRET_PARAMS_new() {
  auto* p = static_cast<SHAMIR_SHARED_SECRET_PARAMS*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_PARAMS)));
  if (p == nullptr) {
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Zeroed at once, so that a field not created yet is null and not garbage when the record goes
  // to the free function.
  std::memset(p, 0, sizeof *p);
  // The fields get placeholders so that a new record passes the null checks of the encoder before
  // the caller fills it.
  p->version = int_from(0L);
  p->prime = int_from(0L);
  p->threshold = int_from(0L);
  p->secret_bits = int_from(0L);
  p->check_algorithm = X509_ALGOR_new();
  ::ERR_set_mark();
  p->check_value = ::ASN1_OCTET_STRING_new();
  ::ERR_pop_to_mark();
  // One test after all the calls covers each allocation, and the free function takes the record
  // with whatever fields were made.
  if (p->version == nullptr || p->prime == nullptr || p->threshold == nullptr || p->secret_bits == nullptr ||
      p->check_algorithm == nullptr || p->check_value == nullptr) {
    SHAMIR_SHARED_SECRET_PARAMS_free(p);
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return p;
}

// The record owns its six fields, so a pointer taken from one is dead after this call. The struct
// itself is cleansed before release, after its pointers have been used.
void SHAMIR_SHARED_SECRET_PARAMS_free(SHAMIR_SHARED_SECRET_PARAMS* p) {
  if (p == nullptr) return;
  wipe_free_int(p->version);
  wipe_free_int(p->prime);
  wipe_free_int(p->threshold);
  wipe_free_int(p->secret_bits);
  X509_ALGOR_free(p->check_algorithm);
  vorna::ASN1_STRING_free(p->check_value);
  ::OPENSSL_cleanse(p, sizeof *p);
  CRYPTO_free(p);
}

int i2d_SHAMIR_SHARED_SECRET_PARAMS(const SHAMIR_SHARED_SECRET_PARAMS* p, unsigned char** pp) {
  // The four INTEGERs need no test here, because int_size turns a missing one into -1 and
  // write_seq passes that on.
  if (p == nullptr || p->check_algorithm == nullptr || p->check_value == nullptr) return -1;
  const int sizes[] = {int_size(p->version),     int_size(p->prime),
                       int_size(p->threshold),   int_size(p->secret_bits),
                       i2d_X509_ALGOR(p->check_algorithm, nullptr), vorna::i2d_ASN1_OCTET_STRING(p->check_value, nullptr)};
  return write_seq(sizes, 6, pp, [&](unsigned char** w) {
    ::i2d_ASN1_INTEGER(p->version, w);
    ::i2d_ASN1_INTEGER(p->prime, w);
    ::i2d_ASN1_INTEGER(p->threshold, w);
    ::i2d_ASN1_INTEGER(p->secret_bits, w);
    i2d_X509_ALGOR(p->check_algorithm, w);
    vorna::i2d_ASN1_OCTET_STRING(p->check_value, w);
  });
}

// Decodes into a zeroed record, checks each range once the values it depends on are known, and
// hands the record over only after close() agrees. On failure the partial record is freed and both
// *a and *pp stay as they were. A null pp becomes a null start, which open() refuses, so the
// writes through pp at the end are reached only when it is not null.
SHAMIR_SHARED_SECRET_PARAMS* d2i_SHAMIR_SHARED_SECRET_PARAMS(SHAMIR_SHARED_SECRET_PARAMS** a,
                                                             const unsigned char** pp, long length) {
  constexpr int F = SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_PARAMS;
  Fields f(F, pp != nullptr ? *pp : nullptr, length);
  if (!f.open()) return nullptr;
  auto* r = static_cast<SHAMIR_SHARED_SECRET_PARAMS*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_PARAMS)));
  if (r == nullptr) {
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  int64_t k = 0, bits = 0;
  const unsigned char* prime_at = nullptr;
  bool ok = f.integer(&r->version);  // any version
  if (ok) {
    // The prime can be judged only after secret_bits, two fields later, so its position is kept
    // for the report.
    prime_at = f.pos();
    ok = f.integer(&r->prime);
  }
  // Threshold 0 to 255 (the reader refuses one below 2 with its own code).
  if (ok) {
    const unsigned char* at = f.pos();
    ok = f.integer(&r->threshold);
    if (ok && !small_in(r->threshold, 0, SHAMIR_MAX_THRESHOLD, &k)) {
      f.at(at);
      ok = f.fail();
    }
  }
  if (ok) {
    const unsigned char* at = f.pos();
    ok = f.integer(&r->secret_bits);
    // A secret is made of whole bytes: 260 bits are refused because 260 % 8 is 4.
    if (ok && (!small_in(r->secret_bits, 8 * SHAMIR_MIN_SECRET_BYTES, 8 * SHAMIR_MAX_SECRET_BYTES, &bits) ||
               bits % 8 != 0)) {
      f.at(at);
      ok = f.fail();
    }
  }
  // The prime: positive, at most 257 bits and above 2^secretBits.
  if (ok) {
    // The type test drops negative numbers, which libcrypto marks with a type of their own. The
    // length test spares the conversion of an oversized INTEGER: for 257 bits it allows (257 + 7)
    // / 8 + 1 = 34 bytes.
    bool good = r->prime->type == V_ASN1_INTEGER && ::ASN1_STRING_length(r->prime) <= (SHAMIR_MAX_PRIME_BITS + 7) / 8 + 1;
    if (good) {
      ::ERR_set_mark();
      BnOsslPtr p(::ASN1_INTEGER_to_BN(r->prime, nullptr));
      BnOsslPtr bound(::BN_new());
      // bound becomes 2^bits, so a prime above it has room for every secret of that many bits.
      // With secret_bits at 256 the prime must lie above 2^256 and still fit in 257 bits.
      good = p && bound && ::BN_set_bit(bound.get(), static_cast<int>(bits)) == 1 &&
             ::BN_num_bits(p.get()) <= SHAMIR_MAX_PRIME_BITS && ::BN_cmp(p.get(), bound.get()) > 0;
      ::ERR_pop_to_mark();
    }
    if (!good) {
      f.at(prime_at);
      ok = f.fail();
    }
  }
  ok = ok && f.member(d2i_X509_ALGOR, &r->check_algorithm) && f.member(d2i_ASN1_OCTET_STRING, &r->check_value) &&
       f.close();
  if (!ok) {
    SHAMIR_SHARED_SECRET_PARAMS_free(r);
    return nullptr;
  }
  // Parameters of the identifier are not used.
  if (r->check_algorithm->parameter != nullptr) {
    // Because they are dropped, encoding the record again can give shorter DER than was read;
    // don't expect the bytes to match.
    ASN1_TYPE_free(r->check_algorithm->parameter);
    r->check_algorithm->parameter = nullptr;
  }
  if (a != nullptr) {
    // The caller's old record is released only now, after full success. A null *a is fine, as the
    // free function returns at once.
    SHAMIR_SHARED_SECRET_PARAMS_free(*a);
    *a = r;
  }
  *pp = f.end();
  return r;
}

// ---- shares ----

SHAMIR_SHARED_SECRET_POINT* SHAMIR_SHARED_SECRET_POINT_new() {
  auto* p = static_cast<SHAMIR_SHARED_SECRET_POINT*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_POINT)));
  if (p == nullptr) {
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The block is not zeroed, which works because all three fields are assigned before the test
  // that may free the record. A new field has to be assigned before that test as well.
  p->version = int_from(0L);
  p->x = int_from(0L);
  p->y = int_from(0L);
  if (p->version == nullptr || p->x == nullptr || p->y == nullptr) {
    SHAMIR_SHARED_SECRET_POINT_free(p);
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return p;
}

void SHAMIR_SHARED_SECRET_POINT_free(SHAMIR_SHARED_SECRET_POINT* p) {
  if (p == nullptr) return;
  wipe_free_int(p->version);
  wipe_free_int(p->x);
  wipe_free_int(p->y);
  ::OPENSSL_cleanse(p, sizeof *p);
  CRYPTO_free(p);
}

int i2d_SHAMIR_SHARED_SECRET_POINT(const SHAMIR_SHARED_SECRET_POINT* p, unsigned char** pp) {
  if (p == nullptr) return -1;
  const int sizes[] = {int_size(p->version), int_size(p->x), int_size(p->y)};
  return write_seq(sizes, 3, pp, [&](unsigned char** w) {
    ::i2d_ASN1_INTEGER(p->version, w);
    ::i2d_ASN1_INTEGER(p->x, w);
    ::i2d_ASN1_INTEGER(p->y, w);
  });
}

// Follows the same steps as the parameter decoder, but takes x and y with any value. The record
// carries no prime to compare them with; SHAMIR_SHARED_SECRET_add_point does the range and
// duplicate checks.
SHAMIR_SHARED_SECRET_POINT* d2i_SHAMIR_SHARED_SECRET_POINT(SHAMIR_SHARED_SECRET_POINT** a,
                                                           const unsigned char** pp, long length) {
  Fields f(SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_POINT, pp != nullptr ? *pp : nullptr, length);
  if (!f.open()) return nullptr;
  auto* r = static_cast<SHAMIR_SHARED_SECRET_POINT*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_POINT)));
  if (r == nullptr) {
    put(SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // When one field fails, those after it are still null, so the partial record can go to the free
  // function.
  std::memset(r, 0, sizeof *r);
  if (!f.integer(&r->version) || !f.integer(&r->x) || !f.integer(&r->y) || !f.close()) {
    SHAMIR_SHARED_SECRET_POINT_free(r);
    return nullptr;
  }
  if (a != nullptr) {
    SHAMIR_SHARED_SECRET_POINT_free(*a);
    *a = r;
  }
  *pp = f.end();
  return r;
}

// ---- builders ----

SHAMIR_SHARED_SECRET_POINT* SHAMIR_SHARED_SECRET_POINT_to_asn1(const BIGNUM* x, const BIGNUM* y) {
  constexpr int F = SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_TO_ASN1;
  if (x == nullptr || y == nullptr) {
    put(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BnOsslPtr xo(bn_to_openssl(x, false)), yo(bn_to_openssl(y, true));
  auto* r = static_cast<SHAMIR_SHARED_SECRET_POINT*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_POINT)));
  if (r != nullptr) {
    r->version = int_from(0L);
    // A failed conversion becomes a null field, so the test below covers conversions and
    // allocations alike and reports both as a malloc failure.
    r->x = xo ? int_from(xo.get()) : nullptr;
    r->y = yo ? int_from(yo.get()) : nullptr;
  }
  if (r == nullptr || r->version == nullptr || r->x == nullptr || r->y == nullptr) {
    SHAMIR_SHARED_SECRET_POINT_free(r);
    put(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

// Builds a version 0 record from a sharing whose polynomial is known. The check value is an HMAC
// with the secret as both key and message, so whoever rebuilds the secret can compute it again and
// compare. The sharing is only read, and the caller owns the result.
SHAMIR_SHARED_SECRET_PARAMS* SHAMIR_SHARED_SECRET_PARAMS_to_asn1(const SHAMIR_SHARED_SECRET* s, const EVP_MD* md) {
  constexpr int F = SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_TO_ASN1;
  // The check value needs the secret, so the coefficients must be known.
  if (s == nullptr || s->prime == nullptr || s->coefficients == nullptr || s->coefficients[0] == nullptr ||
      !(s->flags & SHAMIR_FLAG_COEFFICIENTS) || s->secret_bits < 8 * SHAMIR_MIN_SECRET_BYTES ||
      s->secret_bits > 8 * SHAMIR_MAX_SECRET_BYTES || s->secret_bits % 8 != 0 ||
      BN_num_bits(s->coefficients[0]) > s->secret_bits) {
    put(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // Only the type of md counts: SHA-1 selects SHA-1, and everything else, null included, selects
  // EVP_rus_hash. Hash and identifier are picked by the same flag, so the algorithm written to the
  // record names the HMAC that was computed.
  const bool sha1 = md != nullptr && md->type == EVP_sha1()->type;
  const EVP_MD* hmd = sha1 ? EVP_sha1() : EVP_rus_hash();
  const int nid = sha1 ? NID_hmacWithSHA1 : NID_hmacWithR3411;

  // The HMAC covers n bytes whatever the size of the number, so its input length depends on
  // secret_bits alone. For 256 bits n is 32. The range check above also keeps n within the buffer.
  const int n = s->secret_bits / 8;
  unsigned char secret[SHAMIR_MAX_SECRET_BYTES];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  std::memset(secret, 0, sizeof secret);
  BN_bn2bin_n(s->coefficients[0], secret, n);
  // The result is kept and tested later, so the secret is wiped on both paths before anything else
  // is done.
  const bool mac_ok = HMAC(hmd, secret, n, secret, static_cast<size_t>(n), mac, &mac_len) != nullptr;
  ::OPENSSL_cleanse(secret, sizeof secret);

  auto* r = static_cast<SHAMIR_SHARED_SECRET_PARAMS*>(CRYPTO_malloc(sizeof(SHAMIR_SHARED_SECRET_PARAMS)));
  if (r != nullptr) {
    std::memset(r, 0, sizeof *r);
    BnOsslPtr p(bn_to_openssl(s->prime, false));
    r->version = int_from(0L);
    r->prime = p ? int_from(p.get()) : nullptr;
    r->threshold = int_from(static_cast<long>(s->threshold));
    r->secret_bits = int_from(static_cast<long>(s->secret_bits));
    r->check_algorithm = X509_ALGOR_new();
    if (r->check_algorithm != nullptr) {
      // The object set by X509_ALGOR_new is released before its pointer is replaced. A null from
      // OBJ_nid2obj is caught by the final test.
      ASN1_OBJECT_free(r->check_algorithm->algorithm);
      r->check_algorithm->algorithm = OBJ_nid2obj(nid);
    }
    ::ERR_set_mark();
    r->check_value = ::ASN1_OCTET_STRING_new();
    // A failed HMAC is handled like a missing field: the string is freed and set to null, so the
    // final test sees it.
    if (r->check_value != nullptr && (!mac_ok || ::ASN1_STRING_set(r->check_value, mac, static_cast<int>(mac_len)) != 1)) {
      ::ASN1_STRING_free(r->check_value);
      r->check_value = nullptr;
    }
    ::ERR_pop_to_mark();
  }
  ::OPENSSL_cleanse(mac, sizeof mac);
  if (r == nullptr || r->version == nullptr || r->prime == nullptr || r->threshold == nullptr ||
      r->secret_bits == nullptr || r->check_algorithm == nullptr || r->check_algorithm->algorithm == nullptr ||
      r->check_value == nullptr) {
    SHAMIR_SHARED_SECRET_PARAMS_free(r);
    // mac_ok tells the causes apart: with a good HMAC the null field is put down to memory,
    // otherwise to an internal error.
    put(F, mac_ok ? ERR_R_MALLOC_FAILURE : ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return r;
}

}  // namespace vorna
