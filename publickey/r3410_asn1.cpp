// DER codecs of GOST R 34.10-94 keys and parameters.
#include "publickey/r3410_asn1.hpp"

#include <cstring>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/asn1_type.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "publickey/der_lite.hpp"
#include "publickey/dh.hpp"

namespace vorna {

namespace {

void asn1_err(int func, int reason) { VORNA_ERR(ERR_LIB_ASN1, func, reason); }

using namespace der_lite;

// Writes v as an INTEGER with a leading zero byte where the top bit would otherwise make it
// negative: 0x7F becomes 7F, 0x80 becomes 00 80, 0x1234 becomes 12 34 and 0x8000 becomes 00 80 00.
// v must fit in 16 bits, since higher bits are dropped.
void put_small(Der& d, unsigned v) {
  unsigned char c[3];
  int n = 0;
  if (v >= 0x8000) c[n++] = 0;
  if (v >= 0x80) c[n++] = static_cast<unsigned char>(v >> 8);
  c[n++] = static_cast<unsigned char>(v);
  if (n == 2 && c[0] == 0 && !(c[1] & 0x80)) {
    c[0] = c[1];
    n = 1;
  }
  put_tlv(d, 0x02, c, static_cast<size_t>(n));
}


// Reads an INTEGER into *out (made when NULL). 0: not an INTEGER; -1: the
// number could not be made; else 1 with the content length in *clen.
int get_integer(Reader& r, BIGNUM** out, long* clen = nullptr) {
  const unsigned char* c;
  long n;
  // Negative numbers and contents above kMaxIntBytes are refused. Empty content is accepted and
  // reads as zero.
  if (!r.get(0x02, &c, &n) || n > kMaxIntBytes || (n > 0 && (c[0] & 0x80) != 0)) return 0;
  // This is the encoded length, sign byte included: a 256-bit number with its top bit set counts
  // 33, not 32.
  if (clen != nullptr) *clen = n;
  ::ERR_set_mark();
  BnOsslPtr b(::BN_bin2bn(c, static_cast<int>(n), nullptr));
  ::ERR_pop_to_mark();
  if (b == nullptr) return -1;
  if (*out == nullptr && (*out = BN_new()) == nullptr) return -1;
  // An existing *out is filled in place, so a reused key keeps its BIGNUM objects.
  return bn_from_openssl(*out, b.get()) ? 1 : -1;
}

// The first content byte of an INTEGER (0 when empty); false: no INTEGER.
bool get_small(Reader& r, unsigned* v) {
  const unsigned char* c;
  long n;
  if (!r.get(0x02, &c, &n) || n > 3) return false;
  unsigned x = 0;
  // Content is read as big-endian, up to three bytes: 00 80 00 gives 0x8000, and empty content
  // gives 0.
  for (long i = 0; i < n; ++i) x = (x << 8) | c[i];
  *v = x;
  return true;
}

// Reads one OBJECT IDENTIFIER and returns its NID. An identifier that is well formed but unknown
// also gives 0, so callers must look at ok to detect a parse failure. The reader moves on only
// after success.
int get_oid_nid(Reader& r, bool* ok) {
  const unsigned char* start = r.p;
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &start, static_cast<long>(r.end - r.p));
  if (o == nullptr) {
    *ok = false;
    return 0;
  }
  const int nid = OBJ_obj2nid(o);
  ASN1_OBJECT_free(o);
  r.p = start;
  *ok = true;
  return nid;
}

// Chooses the key to decode into: the caller's when there is one, else a new one. made records
// which, and done needs it to settle ownership.
GOSTS* target(GOSTS** key, bool* made) {
  *made = key == nullptr || *key == nullptr;
  return *made ? GOSTS_new() : *key;
}

// Ends a decode begun with target. On failure only a key made here is freed; a reused key stays
// with the caller and may already hold some of the new numbers. On success a new key is also
// stored through key.
GOSTS* done(GOSTS** key, GOSTS* k, bool made, bool ok) {
  if (!ok) {
    if (made) GOSTS_free(k);
    return nullptr;
  }
  if (made && key != nullptr) *key = k;
  return k;
}

bool bad_input(const unsigned char* const* in, long len) { return in == nullptr || *in == nullptr || len <= 0; }

// The reason of a number reader's failure.
int num_reason(int r) { return r < 0 ? ASN1_R_R3410_BN_LIB : ASN1_R_R3410_NESTED; }

// The bit lengths are cached copies, so the decoders call this after reading p and q from the
// input.
void set_bits(GOSTS* k) {
  k->bits_p = BN_num_bits(k->p);
  k->bits_q = BN_num_bits(k->q);
}

// Appends the numbers in DER order p, q, a and leaves out those that are NULL.
bool put_pqa(Der& c, const GOSTS* key) {
  for (const BIGNUM* n : {key->p, key->q, key->a})
    if (n != nullptr && !put_integer(c, n)) return false;
  return true;
}

}  // namespace

// ---- Parameters ----

GOSTS* d2i_R3410params(GOSTS** key, const unsigned char** in, long len) {
  if (bad_input(in, len)) {
    asn1_err(ASN1_F_D2I_R3410PARAMS, ASN1_R_R3410_NESTED);
    return nullptr;
  }
  bool made = false;
  GOSTS* k = target(key, &made);
  if (k == nullptr) return nullptr;
  Reader r{*in, *in + len}, s;
  int reason = ASN1_R_R3410_NESTED;
  bool ok = r.sub(0x30, &s);
  // The numbers go straight into the key. The first failure stops the loop and picks the reason: a
  // parse error or a number that could not be made.
  for (BIGNUM** n : {&k->p, &k->q, &k->a}) {
    if (!ok) break;
    const int g = get_integer(s, n);
    if (g != 1) {
      ok = false;
      reason = num_reason(g);
    }
  }
  // After a come three accepted endings: nothing, an empty NULL, or a SEQUENCE of x0 and c. The
  // key's x0 and c are assigned in the last case alone.
  if (ok && s.more()) {
    if (s.peek() == 0x05) {
      const unsigned char* c;
      long n;
      ok = s.get(0x05, &c, &n) && n == 0;
    } else {
      Reader v;
      unsigned x0 = 0, c = 0;
      ok = s.sub(0x30, &v) && get_small(v, &x0) && get_small(v, &c) && !v.more();
      if (ok) {
        k->x0 = static_cast<uint16_t>(x0);
        k->c = static_cast<uint16_t>(c);
      }
    }
  }
  ok = ok && !s.more();
  if (!ok) {
    asn1_err(ASN1_F_D2I_R3410PARAMS, reason);
    return done(key, k, made, false);
  }
  set_bits(k);
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_R3410params(const GOSTS* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der c, d;
  if (!put_pqa(c, key)) {
    asn1_err(ASN1_F_I2D_R3410PARAMS, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // The validation pair is written when it is asked for and both values are nonzero; otherwise a
  // NULL takes its place, which d2i_R3410params accepts.
  if (key->write_validation != 0 && key->x0 != 0 && key->c != 0) {
    Der v;
    put_small(v, key->x0);
    put_small(v, key->c);
    wrap(c, 0x30, v);
  } else {
    put_tlv(c, 0x05, nullptr, 0);
  }
  wrap(d, 0x30, c);
  return emit(d, out);
}

GOSTS* d2i_CP_R3410params(GOSTS** key, const unsigned char** in, long len) {
  if (bad_input(in, len)) {
    asn1_err(ASN1_F_D2I_R3410PARAMS, ASN1_R_R3410_NESTED);
    return nullptr;
  }
  bool made = false;
  GOSTS* k = target(key, &made);
  if (k == nullptr) return nullptr;
  Reader r{*in, *in + len}, s;
  int reason = ASN1_R_R3410_NESTED;
  bool ok = r.sub(0x30, &s);
  // Two forms are told apart by the first tag. An OBJECT IDENTIFIER starts a list of parameter
  // sets: signature, hash and an optional cipher. Otherwise the numbers p, q and a are given
  // outright.
  if (ok && s.peek() == 0x06) {
    const int sign = get_oid_nid(s, &ok);
    int hash = 0, cipher = 0;
    ok = ok && s.more();
    if (ok) hash = get_oid_nid(s, &ok);
    if (ok && s.more()) cipher = get_oid_nid(s, &ok);
    // The signature set must lie between these two NIDs inclusive, so the check depends on the
    // sets being numbered in one run.
    ok = ok && !s.more() && sign >= NID_CryptoPro_GostR3410_94_A_ParamSet &&
         sign <= NID_CryptoPro_GostR3410_94_XchC_ParamSet;
    // The numbers of the named set are loaded first; the three identifiers are stored once that
    // has worked.
    if (ok && CP_R3410_nid2params(k, sign) != 1) {
      ok = false;
      reason = ASN1_R_R3410_BN_LIB;
    }
    if (ok) {
      k->sign_paramset = sign;
      k->hash_paramset = hash;
      k->cipher_paramset = cipher;
    }
  } else if (ok) {
    for (BIGNUM** n : {&k->p, &k->q, &k->a}) {
      if (!ok) break;
      const int g = get_integer(s, n);
      if (g != 1) {
        ok = false;
        reason = num_reason(g);
      }
    }
    ok = ok && !s.more();
    if (ok) {
      set_bits(k);
      // Given plain numbers, the set is looked up from them; the hash and cipher identifiers are
      // left as they were.
      k->sign_paramset = CP_R3410_params2nid(k);
    }
  }
  if (!ok) {
    asn1_err(ASN1_F_D2I_R3410PARAMS, reason);
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_CP_R3410params(const GOSTS* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der c, d;
  if (!put_oid(c, key->sign_paramset) || !put_oid(c, key->hash_paramset)) return 0;
  // A cipher set of 0 means none and is omitted, matching the optional third element in
  // d2i_CP_R3410params.
  if (key->cipher_paramset != 0 && !put_oid(c, key->cipher_paramset)) return 0;
  wrap(d, 0x30, c);
  return emit(d, out);
}

// Writes p, q and a outright, without set identifiers or a validation element. d2i_CP_R3410params
// reads this through its second form.
int i2d_CP_R3410parameters(const GOSTS* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der c, d;
  if (!put_pqa(c, key)) {
    asn1_err(ASN1_F_I2D_R3410PARAMS, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  wrap(d, 0x30, c);
  return emit(d, out);
}

namespace {

// Prints the numbers present in hex, one per line after indent spaces, and skips missing ones. A
// failure returns 0 but leaves the lines already printed.
int params_print(::BIO* bp, const GOSTS* key, int indent) {
  if (bp == nullptr || key == nullptr) return 0;
  const char* names[] = {"p:", "q:", "a:"};
  const BIGNUM* nums[] = {key->p, key->q, key->a};
  for (int i = 0; i < 3; ++i) {
    if (nums[i] == nullptr) continue;
    BnOsslPtr b(bn_to_openssl(nums[i], false));
    char* hex = b ? ::BN_bn2hex(b.get()) : nullptr;
    if (hex == nullptr) return 0;
    const int ok = ::BIO_printf(bp, "%*s%s %s\n", indent, "", names[i], hex) > 0;
    ::OPENSSL_free(hex);
    if (!ok) return 0;
  }
  return 1;
}

}  // namespace

// The entries are positional: print, encode, decode, free.
const R3410_PARAMS_METHOD r3410_params_meth = {params_print, i2d_R3410params, d2i_R3410params, GOSTS_free};

// ---- Public keys ----

GOSTS* d2i_R3410PublicKey(GOSTS** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len < 0) {
    asn1_err(ASN1_F_D2I_R3410PUBLICKEY, ASN1_R_R3410_PARSING);
    return nullptr;
  }
  bool made = false;
  GOSTS* k = target(key, &made);
  if (k == nullptr) return nullptr;
  // A length of 0 reads the SEQUENCE up to its own end.
  const long avail = len > 0 ? len : kMaxIntBytes * 8;
  Reader r{*in, *in + avail};
  int g = 0;
  // A bare INTEGER is y alone; a SEQUENCE holds y, p, q and a. The form found is kept in
  // write_params so that i2d_R3410PublicKey writes the same one again. A len of 0 goes straight to
  // the SEQUENCE form.
  if (len > 0 && r.peek() == 0x02) {
    g = get_integer(r, &k->y);
    if (g == 1) k->write_params = 0;
  } else {
    Reader s;
    g = r.sub(0x30, &s) ? 1 : 0;
    for (BIGNUM** n : {&k->y, &k->p, &k->q, &k->a})
      if (g == 1) g = get_integer(s, n);
    // Extra data after a makes the whole key a parse failure.
    if (g == 1 && s.more()) g = 0;
    if (g == 1) {
      k->write_params = 1;
      set_bits(k);
    }
  }
  if (g != 1) {
    asn1_err(ASN1_F_D2I_R3410PUBLICKEY, g < 0 ? ASN1_R_R3410_BN_LIB : ASN1_R_R3410_PARSING);
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_R3410PublicKey(const GOSTS* key, unsigned char** out) {
  if (key == nullptr || key->y == nullptr) return 0;
  int with_params;
  {
    // The flag is copied under the lock, which is released before the encoding work starts.
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    with_params = key->write_params;
  }
  Der d;
  bool ok;
  if (with_params) {
    Der c;
    ok = put_integer(c, key->y) && put_pqa(c, key);
    if (ok) wrap(d, 0x30, c);
  } else {
    ok = put_integer(d, key->y);
  }
  if (!ok) {
    asn1_err(ASN1_F_I2D_R3410PUBLICKEY, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  return emit(d, out);
}

GOSTS* d2i_CP_R3410PublicKey(GOSTS** key, const unsigned char** in, long len) {
  if (bad_input(in, len)) {
    asn1_err(ASN1_F_D2I_R3410PUBLICKEY, ASN1_R_R3410_PARSING);
    return nullptr;
  }
  Reader r{*in, *in + len};
  const unsigned char* c;
  long n;
  // The OCTET STRING is parsed before target is called, so a malformed input neither creates nor
  // changes a key.
  if (!r.get(0x04, &c, &n) || n > kMaxIntBytes) {
    asn1_err(ASN1_F_D2I_R3410PUBLICKEY, ASN1_R_R3410_PARSING);
    return nullptr;
  }
  bool made = false;
  GOSTS* k = target(key, &made);
  if (k == nullptr) return nullptr;
  std::vector<unsigned char> be(c, c + n);
  // The bytes arrive least significant first and BN_bin2bn wants the opposite: 01 02 03 becomes 03
  // 02 01, and the middle byte of an odd length stays in place.
  for (size_t i = 0; i < be.size() / 2; ++i) std::swap(be[i], be[be.size() - 1 - i]);
  ::ERR_set_mark();
  BnOsslPtr y(::BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
  ::ERR_pop_to_mark();
  if (!y || !dh_bn_replace(&k->y, y.get())) {
    asn1_err(ASN1_F_D2I_R3410PUBLICKEY, ASN1_R_R3410_BN_LIB);
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

// Writes y as an OCTET STRING of fixed width, least significant byte first. The result is 131
// bytes: 3 of header and 128 of content, so a shorter y is padded with zeros at the end. A y above
// 1024 bits is refused with 0.
int i2d_CP_R3410PublicKey(const GOSTS* key, unsigned char** out) {
  constexpr int kLen = 128;
  if (key == nullptr || key->y == nullptr || BN_num_bits(key->y) > 8 * kLen) return 0;
  if (out == nullptr || *out == nullptr) return kLen + 3;
  unsigned char be[kLen];
  std::memset(be, 0, sizeof be);
  // A zero y skips the conversion and keeps the cleared buffer.
  if (BN_num_bits(key->y) > 0 && BN_bn2bin_n(key->y, be, kLen) == 0) return 0;
  unsigned char* o = *out;
  o[0] = 0x04;
  // A length of 128 is too large for the one-byte form, which ends at 127, so 0x81 announces one
  // length byte after it.
  o[1] = 0x81;
  o[2] = kLen;
  for (int i = 0; i < kLen; ++i) o[3 + i] = be[kLen - 1 - i];
  *out += kLen + 3;
  return kLen + 3;
}

// ---- Private keys ----

GOSTS* d2i_R3410PrivateKey(GOSTS** key, const unsigned char** in, long len) {
  if (bad_input(in, len)) {
    asn1_err(ASN1_F_D2I_R3410PRIVATEKEY, ASN1_R_R3410_PARSING);
    return nullptr;
  }
  bool made = false;
  GOSTS* k = target(key, &made);
  if (k == nullptr) return nullptr;
  Reader r{*in, *in + len}, s;
  int reason = ASN1_R_R3410_PARSING;
  bool ok = r.sub(0x30, &s);
  if (ok) {
    const unsigned char* c;
    long n;
    ok = s.get(0x02, &c, &n);
    // One content byte is kept as the version; empty content counts as 0.
    if (ok) k->version = n > 0 ? c[0] : 0;
  }
  long qlen = 0;
  BIGNUM** nums[] = {&k->p, &k->q, &k->a, &k->y};
  for (int i = 0; ok && i < 4; ++i) {
    // The content length is collected for q alone (i == 1) and checked after the loop.
    const int g = get_integer(s, nums[i], i == 1 ? &qlen : nullptr);
    if (g != 1) {
      ok = false;
      reason = g < 0 ? ASN1_R_R3410_BN_LIB : ASN1_R_R3410_PARSING;
    }
  }
  // A q encoded in fewer than 32 bytes is refused.
  if (ok && qlen < 32) {
    ok = false;
    reason = ASN1_R_R3410_BN_LIB;
  }
  // A nested SEQUENCE holds x together with check; a plain INTEGER is x alone.
  if (ok && s.peek() == 0x30) {
    Reader o;
    ok = s.sub(0x30, &o);
    int g = ok ? get_integer(o, &k->x) : 0;
    if (g == 1) g = get_integer(o, &k->check);
    if (g != 1 || o.more()) {
      ok = false;
      reason = g < 0 ? ASN1_R_R3410_BN_LIB : ASN1_R_R3410_PARSING;
    }
  } else if (ok) {
    // A non-NULL check marks the paired form. An old one in a reused key must go, or the masking
    // step below would be skipped and the encoder would pair the new x with it.
    BN_clear_free(k->check);
    k->check = nullptr;
    const int g = get_integer(s, &k->x);
    if (g != 1) {
      ok = false;
      reason = g < 0 ? ASN1_R_R3410_BN_LIB : ASN1_R_R3410_PARSING;
    }
  }
  ok = ok && !s.more();
  // A plain private value never rests in clear: it is masked as soon as read.
  if (ok && k->check == nullptr && !BN_mask(k->x)) {
    ok = false;
    reason = ASN1_R_R3410_BN_LIB;
  }
  if (!ok) {
    asn1_err(ASN1_F_D2I_R3410PRIVATEKEY, reason);
    return done(key, k, made, false);
  }
  set_bits(k);
  *in = r.p;
  return done(key, k, made, true);
}

namespace {

// Writes x and check as the nested SEQUENCE that d2i_R3410PrivateKey recognises.
bool put_opaque(Der& d, const GOSTS* key) {
  Der c;
  if (!put_integer(c, key->x) || !put_integer(c, key->check)) return false;
  wrap(d, 0x30, c);
  return true;
}

}  // namespace

// Writes that pair on its own, without version or parameters. A key that has no check gives 0.
int i2d_R3410PrivateKey_opaque(const GOSTS* key, unsigned char** out) {
  if (key == nullptr || key->x == nullptr || key->check == nullptr) return 0;
  Der d;
  if (!put_opaque(d, key)) {
    asn1_err(ASN1_F_I2D_R3410PRIVATEKEY, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  return emit(d, out);
}

// Writes version, p, q, a and y, then x either plain or paired, depending on check. If any of the
// five numbers is missing the result is 0 with no error queued; -1 means the encoding failed.
int i2d_R3410PrivateKey(const GOSTS* key, unsigned char** out) {
  if (key == nullptr || key->p == nullptr || key->q == nullptr || key->a == nullptr || key->y == nullptr ||
      key->x == nullptr)
    return 0;
  Der c, d;
  // Seven bits keep the version to one non-negative content byte: 0x81 is written as 1.
  put_small(c, static_cast<unsigned>(key->version) & 0x7F);
  bool ok = put_integer(c, key->p) && put_integer(c, key->q) && put_integer(c, key->a) && put_integer(c, key->y);
  ok = ok && (key->check == nullptr ? put_integer(c, key->x) : put_opaque(c, key));
  if (!ok) {
    asn1_err(ASN1_F_I2D_R3410PRIVATEKEY, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  wrap(d, 0x30, c);
  return emit(d, out);
}

// Measures, encodes and sends the key in a single BIO_write, so a partial write counts as failure.
// Returns 1 or 0.
int i2d_R3410PrivateKey_bio(::BIO* bp, const GOSTS* key) {
  if (bp == nullptr) return 0;
  const int n = i2d_R3410PrivateKey(key, nullptr);
  if (n <= 0) return 0;
  Der buf;
  buf.v.resize(static_cast<size_t>(n));
  unsigned char* p = buf.v.data();
  if (i2d_R3410PrivateKey(key, &p) != n) return 0;
  return ::BIO_write(bp, buf.v.data(), n) == n ? 1 : 0;
}

GOSTS* d2i_R3410PrivateKey_bio(::BIO* bp, GOSTS** key) {
  return ASN1_d2i_bio<GOSTS, const unsigned char>(GOSTS_new, d2i_R3410PrivateKey, bp, key);
}

// The BIO borrows fp, which stays open for the caller after the BIO is freed.
int i2d_R3410PrivateKey_fp(FILE* fp, const GOSTS* key) {
  if (fp == nullptr) return 0;
  ::BIO* b = vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) return 0;
  const int ok = i2d_R3410PrivateKey_bio(b, key);
  ::BIO_free(b);
  return ok;
}

GOSTS* d2i_R3410PrivateKey_fp(FILE* fp, GOSTS** key) {
  return ASN1_d2i_fp<GOSTS, const unsigned char>(GOSTS_new, d2i_R3410PrivateKey, fp, key);
}

}  // namespace vorna
