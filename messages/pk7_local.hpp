// Small helpers shared by the message library's source files.
#ifndef VORNA_MESSAGES_PK7_LOCAL_HPP
#define VORNA_MESSAGES_PK7_LOCAL_HPP

#include <cstdlib>
#include <utility>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/bio_filters.hpp"
#include "messages/p7_asn1.hpp"
#include "messages/pk7_attr.hpp"
#include "publickey/evp.hpp"
#include "publickey/names.hpp"

namespace vorna::pk7_local {

inline void p7err(int func, int reason) { VORNA_ERR(ERR_LIB_PKCS7, func, reason); }

// The message's content type, its alternate type when the main one is unset.
inline int type_nid(const PKCS7* p7) {
  if (p7 == nullptr) return NID_undef;
  return OBJ_obj2nid(p7->type != nullptr ? p7->type : p7->alt_type);
}

// Inner content carried as raw octets.
inline bool octet_content(const PKCS7* inner) {
  if (inner == nullptr) return false;
  if ((inner->flags & PKCS7_FLAG_RAW_CONTENT) != 0) return true;
  const int n = type_nid(inner);
  return n == NID_pkcs7_data || n == NID_pkiData || n == NID_responseBody || n == NID_id_ct_TSTInfo;
}

// The digest an algorithm identifier names, NULL when there is none.
inline const EVP_MD* digest_of(const X509_ALGOR* a) {
  if (a == nullptr) return nullptr;
  const char* sn = OBJ_nid2sn(OBJ_obj2nid(a->algorithm));
  return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

// Appends b to the chain at *head.
inline void append(::BIO** head, ::BIO* b) {
  if (*head == nullptr)
    *head = b;
  else
    ::BIO_push(*head, b);
}

// Appends one digest filter per algorithm (one_md alone when given) to the
// chain at *head: 0, or the reason of the failure.
inline int append_digest_filters(::BIO** head, const X509_ALGOR* one_md, Stack<X509_ALGOR>* md_algs) {
  const int n_md = one_md != nullptr ? 1 : stack_num(md_algs);
  for (int i = 0; i < n_md; ++i) {
    const EVP_MD* md = digest_of(one_md != nullptr ? one_md : stack_value(md_algs, i));
    if (md == nullptr) return PKCS7_R_UNKNOWN_DIGEST_TYPE;
    ::BIO* b = ::BIO_new(BIO_f_md());
    if (b == nullptr) return PKCS7_R_BIO_LIB;
    append(head, b);
    if (BIO_set_md(b, md) != 1) return PKCS7_R_BIO_LIB;
  }
  return 0;
}

inline void reverse(unsigned char* p, unsigned int n) {
  for (unsigned int i = 0; i < n / 2; ++i) std::swap(p[i], p[n - 1 - i]);
}

// Key types whose signatures cover the digest in reversed byte order.
inline bool reversed_digest(int key_type) {
  return key_type == NID_ECR3410_CP || key_type == NID_R3410_CP || key_type == NID_id_tc26_gost3410_12_256 ||
         key_type == NID_id_tc26_gost3410_12_512;
}

// The signature method of a key type, or NULL to keep the digest.
inline const EVP_MD* signing_method(int key_type) {
  switch (key_type) {
    case NID_DSA:
      return EVP_dss1();
    case NID_R3410:
      return EVP_rus_hash();
    case NID_ECR3410:
      return EVP_ecgost();
    case NID_ECR3410_CP:
      return EVP_cp_r3410_2001();
    case NID_R3410_CP:
      return EVP_cp_r3410_94();
    case NID_id_tc26_gost3410_12_256:
      return EVP_tc26_gost3410_2012_256();
    case NID_id_tc26_gost3410_12_512:
      return EVP_tc26_gost3410_2012_512();
    default:
      return nullptr;
  }
}

// The digest context of the chain's filter for md_nid; 0, or a reason.
inline int find_digest(::BIO* chain, int md_nid, EVP_MD_CTX** found) {
  for (::BIO* b = chain; b != nullptr; b = ::BIO_next(b)) {
    b = ::BIO_find_type(b, BIO_TYPE_MD);
    if (b == nullptr) break;
    EVP_MD_CTX* ctx = nullptr;
    BIO_get_md_ctx(b, &ctx);
    if (ctx == nullptr) return PKCS7_R_INTERNAL_ERROR_102;
    if (ctx->digest != nullptr && ctx->digest->type == md_nid) {
      *found = ctx;
      return 0;
    }
  }
  return PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST;
}

// The error entries a call pushed after *this was made are dropped again.
class QueueRewind {
 public:
  QueueRewind() {
    ERR_STATE* es = ERR_get_state();
    top_ = es != nullptr ? es->top : -1;
    bottom_ = es != nullptr ? es->bottom : -1;
  }
  void rewind() const {
    ERR_STATE* es = ERR_get_state();
    if (es == nullptr || top_ < 0) return;
    if (es->bottom != bottom_) {  // the ring wrapped: nothing older is left to keep
      ERR_clear_error();
      return;
    }
    while (es->top != top_) {
      const int i = es->top;
      if (es->err_data[i] != nullptr && (es->err_data_flags[i] & ERR_TXT_MALLOCED) != 0) std::free(es->err_data[i]);
      es->err_data[i] = nullptr;
      es->err_data_flags[i] = 0;
      es->err_buffer[i] = 0;
      es->err_file[i] = nullptr;
      es->err_line[i] = -1;
      es->top = (i + ERR_NUM_ERRORS - 1) % ERR_NUM_ERRORS;
    }
  }

 private:
  int top_;
  int bottom_;
};

}  // namespace vorna::pk7_local

#endif  // VORNA_MESSAGES_PK7_LOCAL_HPP
