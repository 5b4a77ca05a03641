// DER codecs of PBEPARAM, PBE2PARAM and PBKDF2PARAM.
#include <climits>
#include <cstdlib>

#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

// libcrypto's INTEGER codec with its own queue left as it was; the frame
// pushes the toolkit's entry when it fails.
::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::d2i_ASN1_INTEGER(a, pp, length);
  ::ERR_pop_to_mark();
  return r;
}
// A NULL integer encodes to 0 bytes rather than an error, which is how i2d_PBKDF2PARAM leaves out
// an absent keylength.
int i2d_integer(const ::ASN1_INTEGER* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  ::ERR_set_mark();
  const int n = ::i2d_ASN1_INTEGER(a, pp);
  ::ERR_pop_to_mark();
  return n;
}

// Writes SEQUENCE { parts } where each part is measured first; -1 on failure.
template <int N>
int i2d_seq(const int (&len)[N], unsigned char** pp, int (*write)(const void*, unsigned char**, int), const void* obj) {
  long sum = 0;
  for (int l : len) {
    // With each part held to INT_MAX / 8, the four parts of the largest record here sum to at most
    // INT_MAX / 2, which fits even a 32-bit long. A negative length is an encoder's failure and
    // ends the call before anything is written.
    if (l < 0 || l > INT_MAX / 8) return -1;
    sum += l;
  }
  if (sum > INT_MAX / 2) return -1;
  const int total = asn1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  // A NULL pp or *pp asks for the size alone; no buffer is allocated for the caller.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  // The header already states the sum, so each part must write exactly the length measured for its
  // index. When a part fails here, the header and earlier parts are already in the caller's
  // buffer.
  for (int i = 0; i < N; ++i)
    if (write(obj, pp, i) < 0) return -1;
  return total;
}

}  // namespace

// ---- PBEPARAM ----

PBEPARAM* PBEPARAM_new() {
  // calloc leaves both members NULL, so PBEPARAM_free can be given a record in which just one of
  // the two allocations succeeded.
  auto* a = static_cast<PBEPARAM*>(std::calloc(1, sizeof(PBEPARAM)));
  if (a != nullptr) {
    a->salt = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    a->iter = ::ASN1_INTEGER_new();
    if (a->salt != nullptr && a->iter != nullptr) return a;
    PBEPARAM_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PBEPARAM_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PBEPARAM_free(PBEPARAM* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->salt);
  ::ASN1_INTEGER_free(a->iter);
  std::free(a);
}

int i2d_PBEPARAM(const PBEPARAM* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // An 8-byte salt takes 10 bytes with its tag and length, and an iteration count of 2048 takes 4
  // (two content bytes). The sum is 14, and the SEQUENCE header makes the total 16.
  const int len[2] = {vorna::i2d_ASN1_OCTET_STRING(a->salt, nullptr), i2d_integer(a->iter, nullptr)};
  return i2d_seq(len, pp,
                 [](const void* o, unsigned char** p, int i) {
                   const auto* x = static_cast<const PBEPARAM*>(o);
                   // The index order here must match the order of len above, since the lengths and
                   // the writes are paired by position.
                   return i == 0 ? vorna::i2d_ASN1_OCTET_STRING(x->salt, p) : i2d_integer(x->iter, p);
                 },
                 a);
}

PBEPARAM* d2i_PBEPARAM(PBEPARAM** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PBEPARAM, pp, length);
  // A record passed in through a is filled in place; otherwise a new one is made. made remembers
  // which, because on failure a new record is freed while the caller's stays allocated, possibly
  // with some members already changed.
  PBEPARAM* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PBEPARAM_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->salt) &&
                  f.member(d2i_integer, &ret->iter) && f.close();
  if (!ok) {
    if (made) PBEPARAM_free(ret);
    return nullptr;
  }
  // Reached after the SEQUENCE was closed without error, so a failed decode neither passes pp to
  // finish nor stores into *a.
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- PBE2PARAM ----

PBE2PARAM* PBE2PARAM_new() {
  auto* a = static_cast<PBE2PARAM*>(std::calloc(1, sizeof(PBE2PARAM)));
  if (a != nullptr) {
    a->keyfunc = X509_ALGOR_new();
    a->encryption = X509_ALGOR_new();
    if (a->keyfunc != nullptr && a->encryption != nullptr) return a;
    // One of the two identifiers may be NULL here, left so by calloc.
    PBE2PARAM_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PBE2PARAM_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PBE2PARAM_free(PBE2PARAM* a) {
  if (a == nullptr) return;
  X509_ALGOR_free(a->keyfunc);
  X509_ALGOR_free(a->encryption);
  std::free(a);
}

int i2d_PBE2PARAM(const PBE2PARAM* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Measured in the order keyfunc, encryption, the same order in which the callback below writes
  // them.
  const int len[2] = {i2d_X509_ALGOR(a->keyfunc, nullptr), i2d_X509_ALGOR(a->encryption, nullptr)};
  return i2d_seq(len, pp,
                 [](const void* o, unsigned char** p, int i) {
                   const auto* x = static_cast<const PBE2PARAM*>(o);
                   return i2d_X509_ALGOR(i == 0 ? x->keyfunc : x->encryption, p);
                 },
                 a);
}

PBE2PARAM* d2i_PBE2PARAM(PBE2PARAM** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PBE2PARAM, pp, length);
  PBE2PARAM* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PBE2PARAM_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // The chain stops at the first failing step, so encryption is not read when keyfunc cannot be
  // decoded.
  const bool ok = f.open() && f.member(&vorna::d2i_X509_ALGOR, &ret->keyfunc) &&
                  f.member(&vorna::d2i_X509_ALGOR, &ret->encryption) && f.close();
  if (!ok) {
    // As with PBEPARAM, a record supplied by the caller is left for the caller to free.
    if (made) PBE2PARAM_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- PBKDF2PARAM ----

PBKDF2PARAM* PBKDF2PARAM_new() {
  auto* a = static_cast<PBKDF2PARAM*>(std::calloc(1, sizeof(PBKDF2PARAM)));
  if (a != nullptr) {
    // Just the two mandatory members are allocated. keylength and prf stay NULL from calloc, which
    // means absent to both the encoder and the decoder's callers.
    a->salt = ASN1_TYPE_new();
    a->iter = ::ASN1_INTEGER_new();
    if (a->salt != nullptr && a->iter != nullptr) return a;
    PBKDF2PARAM_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PBKDF2PARAM_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PBKDF2PARAM_free(PBKDF2PARAM* a) {
  if (a == nullptr) return;
  ASN1_TYPE_free(a->salt);
  ::ASN1_INTEGER_free(a->iter);
  ::ASN1_INTEGER_free(a->keylength);
  X509_ALGOR_free(a->prf);
  std::free(a);
}

int i2d_PBKDF2PARAM(const PBKDF2PARAM* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // An absent member measures as 0 and adds nothing to the sum. An 8-byte OCTET STRING salt (10
  // bytes) and a count of 2048 (4 bytes) alone give a total of 16; a keylength of 32 adds 3 bytes
  // and makes it 19.
  const int len[4] = {i2d_ASN1_TYPE(a->salt, nullptr), i2d_integer(a->iter, nullptr), i2d_integer(a->keylength, nullptr),
                      a->prf == nullptr ? 0 : i2d_X509_ALGOR(a->prf, nullptr)};
  return i2d_seq(len, pp,
                 [](const void* o, unsigned char** p, int i) {
                   const auto* x = static_cast<const PBKDF2PARAM*>(o);
                   switch (i) {
                     case 0: return i2d_ASN1_TYPE(x->salt, p);
                     case 1: return i2d_integer(x->iter, p);
                     case 2: return i2d_integer(x->keylength, p);
                     // An absent prf has to return 0, because i2d_seq takes a negative result as
                     // failure.
                     default: return x->prf == nullptr ? 0 : i2d_X509_ALGOR(x->prf, p);
                   }
                 },
                 a);
}

PBKDF2PARAM* d2i_PBKDF2PARAM(PBKDF2PARAM** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PBKDF2PARAM, pp, length);
  PBKDF2PARAM* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PBKDF2PARAM_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_TYPE, &ret->salt) && f.member(d2i_integer, &ret->iter);
  // Both optional members are recognised by their tag: an INTEGER after the iteration count is
  // keylength, and a SEQUENCE is prf, so prf is found with or without keylength before it. more is
  // asked first because the content may already be used up. Testing in this order also fixes the
  // order in the encoding: an INTEGER that follows prf is not taken as keylength.
  if (ok && f.more() && f.next_is(V_ASN1_INTEGER, V_ASN1_UNIVERSAL)) ok = f.member(d2i_integer, &ret->keylength);
  if (ok && f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) ok = f.member(&vorna::d2i_X509_ALGOR, &ret->prf);
  if (ok) ok = f.close();
  if (!ok) {
    if (made) PBKDF2PARAM_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
