// Sign and verify handles (one record, tag 0x3AA05360) over the key handles.
// The key type picks a method, which fixes the digest and the signature
// length; signatures are r then s, each as many big-endian bytes as q. The
// digest value is made once, by the first final or by the caller, and used
// by every later final until the next initialisation.
#pragma once

#include "appservices/hvx_pkey.hpp"
#include "appservices/hvx_sym.hpp"

namespace vorna {

enum : int {
  HVX_F_SIGN_METHOD = 180,
  HVX_F_VERIFY_METHOD = 181,
  HVX_F_SIGN_CTX_INIT = 182,
  HVX_F_SIGN_NEW = 183,
  HVX_F_SIGN_GET_SIGNATURE_LENGTH = 184,
  HVX_F_SIGN_GET_DIGEST_ALGORITHM = 185,
  HVX_F_SIGN_INIT = 186,
  HVX_F_SIGN_UPDATE = 187,
  HVX_F_SIGN_FINAL = 188,
  HVX_F_SIGN_DIGEST = 189,
  HVX_F_VERIFY_INIT = 190,
  HVX_F_VERIFY_FINAL = 191,
  HVX_F_VERIFY_DIGEST = 192,
  HVX_F_SIGN_FREE = 193,
  HVX_F_SIGN_SET_DIGEST_ALGORITHM = 194,
  HVX_F_SIGN_CTRL = 195,
  HVX_F_VERIFY_CTX_INIT = 196,
  HVX_F_VERIFY_NEW = 197,
};

inline constexpr int HVX_SIGN_CTRL_REVERSE = 2;  // toggles the digest reversal
inline constexpr int HVX_SIGN_FLAG_REVERSE = 1;

struct HVX_SIGN_CTX;

struct HVX_SIGN_METHOD {
  int alg;
  int digests[5];  // zero after the last; the first is the default
  int signature_length;
  int (*sign)(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len);
  int (*verify)(HVX_SIGN_CTX* ctx, const unsigned char* sig, int len);
};

struct HVX_SIGN_CTX {
  uint64_t tag;  // HVX_SIGN_CTX_TAG
  const HVX_SIGN_METHOD* method;
  PKEY_CTX* key;  // one reference
  int digest_id;
  HVX_DIGEST_CTX* digest;
  BUFFER* digest_value;  // NULL until made
  int flags;             // HVX_SIGN_FLAG_*
};
using HVX_VERIFY_CTX = HVX_SIGN_CTX;

HVX_SIGN_CTX* HVX_SignNew(PKEY_CTX* key);
HVX_VERIFY_CTX* HVX_VerifyNew(PKEY_CTX* key);
int HVX_SignInit(HVX_SIGN_CTX* ctx);
int HVX_VerifyInit(HVX_VERIFY_CTX* ctx);
int HVX_SignUpdate(HVX_SIGN_CTX* ctx, const unsigned char* data, int len);
int HVX_VerifyUpdate(HVX_VERIFY_CTX* ctx, const unsigned char* data, int len);
// *len: the buffer's size in, the signature's length out.
int HVX_SignFinal(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len);
int HVX_SignDigest(HVX_SIGN_CTX* ctx, const unsigned char* dgst, int dlen, unsigned char* sig, int* len);
int HVX_VerifyFinal(HVX_VERIFY_CTX* ctx, const unsigned char* sig, int len);
int HVX_VerifyDigest(HVX_VERIFY_CTX* ctx, const unsigned char* dgst, int dlen, const unsigned char* sig, int len);
int HVX_SignSetDigestAlgorithm(HVX_SIGN_CTX* ctx, int id);
int HVX_VerifySetDigestAlgorithm(HVX_VERIFY_CTX* ctx, int id);
int HVX_SignGetDigestAlgorithm(HVX_SIGN_CTX* ctx);
int HVX_VerifyGetDigestAlgorithm(HVX_VERIFY_CTX* ctx);
int HVX_SignGetSignatureLength(HVX_SIGN_CTX* ctx);
int HVX_VerifyGetSignatureLength(HVX_VERIFY_CTX* ctx);
int HVX_SignCtrl(HVX_SIGN_CTX* ctx, int cmd);
int HVX_VerifyCtrl(HVX_VERIFY_CTX* ctx, int cmd);
int HVX_SignFree(HVX_SIGN_CTX* ctx);
int HVX_VerifyFree(HVX_VERIFY_CTX* ctx);

}  // namespace vorna
