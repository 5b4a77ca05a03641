// The signature record and its three encodings: raw r then s, the CryptoPro
// form s then r, and a DER SEQUENCE of two INTEGERs.
#include <cstring>
#include <new>
#include <vector>

#include "core/err.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// Sets r from n big-endian bytes.
int set_be(BIGNUM* r, const unsigned char* in, long n) {
  ::BIGNUM* t = ::BN_bin2bn(in, static_cast<int>(n), nullptr);
  int ok = t != nullptr && bn_from_openssl(r, t);
  ::BN_clear_free(t);
  return ok;
}

// A number (absent reads as none) in minimal positive DER INTEGER content.
std::vector<unsigned char> int_content(const BIGNUM* a) {
  const int n = (BN_num_bits(a) + 7) / 8;
  // One spare zero octet is put in front: 0x80 stays as 00 80 so that it does not read as
  // negative, 0x7F shrinks to 7F, and zero remains a single 00.
  std::vector<unsigned char> v(static_cast<size_t>(n) + 1, 0);
  if (n > 0) BN_bn2bin_n(a, v.data() + 1, n);
  // A leading zero octet stays only before a set top bit, or for zero.
  if (n > 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
  return v;
}

// DER length in its shortest form: 70 gives 46, 134 gives 81 86 and 300 gives 82 01 2C. Two length
// octets reach up to 65535.
void put_len(std::vector<unsigned char>* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<unsigned char>(n));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<unsigned char>(n >> 8));
    out->push_back(static_cast<unsigned char>(n));
  }
}

// Reads a DER header of the given tag at *p within end; the content length
// through len. Definite minimal lengths only.
bool get_header(const unsigned char** p, const unsigned char* end, unsigned char tag, size_t* len) {
  const unsigned char* q = *p;
  if (end - q < 2 || q[0] != tag) return false;
  size_t n = q[1];
  q += 2;
  if (n & 0x80) {
    int k = static_cast<int>(n & 0x7F);
    // A count of 0 is the indefinite form, which DER forbids; more than two length octets are
    // refused as well.
    if (k == 0 || k > 2 || end - q < k) return false;
    n = 0;
    for (int i = 0; i < k; i++) n = n << 8 | *q++;
    // Refuses lengths that had a shorter form, such as 81 46 for 70 or 82 00 86 for 134.
    if (n < 0x80 || (k == 2 && n < 0x100)) return false;
  }
  // The content must lie within end, so callers can step over it without another test. *p moves
  // only on success.
  if (static_cast<size_t>(end - q) < n) return false;
  *p = q;
  *len = n;
  return true;
}

}  // namespace

// Every type not listed here, negative ones included, falls to form 2.
int ecgost_sig_form(int type) {
  switch (type) {
    case 0:
      return 0;
    case 273:
    case 388:
    case 389:
    case 394:
    case 395:
      return 1;
    default:
      return 2;
  }
}

ECGOST_SIG* ECGOST_SIG_new() {
  // The braces zero both numbers, so a new record holds null r and s until a decoder fills them.
  auto* s = new (std::nothrow) ECGOST_SIG{};
  if (s == nullptr) err(ECGOST_F_ECGOST_SIG_NEW, ERR_R_MALLOC_FAILURE);
  return s;
}

void ECGOST_SIG_free(ECGOST_SIG* sig) {
  if (sig == nullptr) return;
  BN_clear_free(sig->r);
  BN_clear_free(sig->s);
  delete sig;
}

// Returns the length even without a buffer, so a first call can size it. *out must have room for
// all of it and is not advanced.
int i2d_ECGOST_SIG(const ECGOST_SIG* sig, unsigned char** out) {
  if (sig == nullptr || sig->r == nullptr || sig->s == nullptr) return 0;
  // The vectors may throw on allocation; the catch below turns that into an error code and a 0
  // result.
  try {
    std::vector<unsigned char> body, der;
    for (const BIGNUM* a : {sig->r, sig->s}) {
      std::vector<unsigned char> c = int_content(a);
      if (c.empty()) c.push_back(0);
      body.push_back(0x02);
      put_len(&body, c.size());
      body.insert(body.end(), c.begin(), c.end());
    }
    der.push_back(0x30);
    put_len(&der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    if (out != nullptr && *out != nullptr) std::memcpy(*out, der.data(), der.size());
    return static_cast<int>(der.size());
  } catch (const std::bad_alloc&) {
    err(ECGOST_F_I2D_ECGOST_SIG, ERR_R_MALLOC_FAILURE);
    return 0;
  }
}

int i2d_ECGOST_SIG_TLS(const ECGOST_SIG* sig, unsigned char** out, int len) {
  if (sig == nullptr || out == nullptr || *out == nullptr || len <= 0) return 0;
  // len is the width of one number, not of the buffer. With len = 32 a 257-bit value is refused,
  // and the caller must provide 64 bytes.
  if (BN_num_bits(sig->r) > 8 * len || BN_num_bits(sig->s) > 8 * len) return 0;
  BN_bn2bin_n(sig->r, *out, len);
  BN_bn2bin_n(sig->s, *out + len, len);
  return 2 * len;
}

ECGOST_SIG* d2i_ECGOST_SIG(ECGOST_SIG** sig, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    err(ECGOST_F_D2I_ECGOST_SIG, ECGOST_R_NESTED_ASN1);
    return nullptr;
  }
  const unsigned char* p = *in;
  const unsigned char* end = p + len;
  size_t n = 0;
  const unsigned char* ints[2];
  size_t lens[2];
  bool ok = get_header(&p, end, 0x30, &n);
  const unsigned char* seq_end = p + n;
  for (int i = 0; ok && i < 2; i++) {
    // Empty content is refused here because the sign and padding test below reads the first octet.
    ok = get_header(&p, seq_end, 0x02, &lens[i]) && lens[i] > 0;
    ints[i] = p;
    if (ok) p += lens[i];
  }
  // Nothing may follow the second INTEGER inside the SEQUENCE; bytes after the SEQUENCE are
  // tolerated and left for the caller, as *in stops at its end.
  ok = ok && p == seq_end;
  if (!ok) {
    err(ECGOST_F_D2I_ECGOST_SIG, ECGOST_R_NESTED_ASN1);
    return nullptr;
  }
  // Negative or padded INTEGERs are no signature numbers.
  for (int i = 0; i < 2; i++) {
    // Content 80 is negative and 00 7F is padded, so both fail; 00 80 and a lone 00 pass.
    if ((ints[i][0] & 0x80) || (lens[i] > 1 && ints[i][0] == 0 && (ints[i][1] & 0x80) == 0)) {
      err(ECGOST_F_D2I_ECGOST_SIG, ECGOST_LIB_BN);
      return nullptr;
    }
  }
  ECGOST_SIG* s = sig != nullptr && *sig != nullptr ? *sig : ECGOST_SIG_new();
  if (s == nullptr) return nullptr;
  if (s->r == nullptr) s->r = BN_new();
  if (s->s == nullptr) s->s = BN_new();
  if (s->r == nullptr || s->s == nullptr || !set_be(s->r, ints[0], static_cast<long>(lens[0])) ||
      !set_be(s->s, ints[1], static_cast<long>(lens[1]))) {
    err(ECGOST_F_D2I_ECGOST_SIG, ECGOST_LIB_BN);
    // Only a record made in this call is freed. A record passed in stays with the caller, though
    // its r may already be overwritten.
    if (sig == nullptr || s != *sig) ECGOST_SIG_free(s);
    return nullptr;
  }
  if (sig != nullptr) *sig = s;
  *in = seq_end;
  return s;
}

ECGOST_SIG* d2i_ECGOST_SIG_TLS(ECGOST_SIG** sig, const unsigned char** in, long len) {
  // An odd length cannot be split into two equal halves. The upper bound also keeps each half
  // within the int that set_be converts to.
  if (in == nullptr || *in == nullptr || len <= 0 || len % 2 != 0 || len > 0x100000) {
    err(ECGOST_F_D2I_ECGOST_SIG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ECGOST_SIG* s = sig != nullptr && *sig != nullptr ? *sig : ECGOST_SIG_new();
  if (s == nullptr) return nullptr;
  if (s->r == nullptr) s->r = BN_new();
  if (s->s == nullptr) s->s = BN_new();
  // For 64 bytes r comes from bytes 0-31 and s from 32-63. Unlike the DER reader, this one does
  // not move *in.
  if (s->r == nullptr || s->s == nullptr || !set_be(s->r, *in, len / 2) || !set_be(s->s, *in + len / 2, len / 2)) {
    err(ECGOST_F_D2I_ECGOST_SIG, ECGOST_LIB_BN);
    if (sig == nullptr || s != *sig) ECGOST_SIG_free(s);
    return nullptr;
  }
  if (sig != nullptr) *sig = s;
  return s;
}

// Upper bound for the DER form. With L = 32 each INTEGER takes 2 + 33 = 35 octets, the body 70 and
// the whole 72; with L = 64 they are 67, 134 and 137, since the outer length then needs two
// octets.
int ECGOST_size(const ECGOST* key) {
  const int L = key != nullptr ? ecgost_order_len(key->curve) : 0;
  if (L <= 0) return 0;
  // SEQUENCE { INTEGER of L + 1 octets, twice }.
  const int i = 2 + (L + 1 >= 0x80 ? 1 : 0) + L + 1;
  const int body = 2 * i;
  return 1 + (body >= 0x80 ? 2 : 1) + body;
}

// Exact size of the fixed-width forms: two numbers of the order's length, so 64 bytes for L = 32.
int CP_ECGOST_size(const ECGOST* key) {
  const int L = key != nullptr ? ecgost_order_len(key->curve) : 0;
  return L > 0 ? 2 * L : 0;
}

R3410_SIG* R3410_SIG_new() {
  auto* s = new (std::nothrow) R3410_SIG{};
  if (s == nullptr) VORNA_ERR(ERR_LIB_R3410, R3410_F_SIG_NEW, ERR_R_MALLOC_FAILURE);
  return s;
}

void R3410_SIG_free(R3410_SIG* sig) {
  if (sig == nullptr) return;
  BN_clear_free(sig->r);
  BN_clear_free(sig->s);
  delete sig;
}

int i2d_CP_R3410_SIG(const R3410_SIG* sig, unsigned char** out, int n) {
  if (sig == nullptr || out == nullptr || *out == nullptr || n <= 0) return 0;
  if (BN_num_bits(sig->r) > 8 * n || BN_num_bits(sig->s) > 8 * n) return 0;
  // s is written first, the reverse of i2d_ECGOST_SIG_TLS; mixing up the two forms swaps the
  // numbers without any length error.
  BN_bn2bin_n(sig->s, *out, n);
  BN_bn2bin_n(sig->r, *out + n, n);
  return 2 * n;
}

R3410_SIG* d2i_CP_R3410_SIG(R3410_SIG** sig, const unsigned char** in, long len) {
  // Only two sizes are accepted, for numbers of 32 or 64 bytes; in 64 bytes s takes 0-31 and r
  // takes 32-63.
  if (in == nullptr || *in == nullptr || (len != 64 && len != 128)) {
    VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  R3410_SIG* s = sig != nullptr && *sig != nullptr ? *sig : R3410_SIG_new();
  if (s == nullptr) return nullptr;
  if (s->r == nullptr) s->r = BN_new();
  if (s->s == nullptr) s->s = BN_new();
  if (s->r == nullptr || s->s == nullptr || !set_be(s->s, *in, len / 2) || !set_be(s->r, *in + len / 2, len / 2)) {
    VORNA_ERR(ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE);
    if (sig == nullptr || s != *sig) R3410_SIG_free(s);
    return nullptr;
  }
  if (sig != nullptr) *sig = s;
  return s;
}

}  // namespace vorna
