// CMS_add_recipient.
#include "messages/cms_recip.hpp"

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_lib.hpp"
#include "messages/pk7_recip.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// A nonzero reason is queued first as the specific cause. Reason 0 queues only the closing entry
// and is used when a called function failed.
int add_fail(int reason) {
  if (reason != 0) VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_CMS_ADD_RECIPIENT, reason);
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_CMS_ADD_RECIPIENT, ERR_R_MALLOC_FAILURE);
  return 0;
}

}  // namespace

int CMS_add_recipient(CMS* cms, const CERT* cert) {
  if (cms == nullptr || cms->p7 == nullptr || cert == nullptr || cert->x509 == nullptr)
    return add_fail(ERR_R_INTERNAL_ERROR);
  int kind = PKCS7_RECIP_KIND_STANDARD;
  // The explicit flag is tested first, so it wins when both flags are set.
  if ((cms->flags & CMS_FLAG_RECIP_EXPLICIT) != 0)
    kind = PKCS7_RECIP_KIND_EXPLICIT;
  else if ((cms->flags & CMS_FLAG_RECIP_PSEUDO) != 0)
    kind = PKCS7_RECIP_KIND_PSEUDO;
  if (PKCS7_add_recipient_ex(cms->p7, cert->x509, kind) == nullptr) return add_fail(0);
  // A certificate without readable key information gives NID_undef, which leaves the cipher as it
  // was.
  const X509_PUBKEY* pk = cert->x509->cert_info != nullptr ? cert->x509->cert_info->key : nullptr;
  const int alg = pk != nullptr && pk->algor != nullptr ? OBJ_obj2nid(pk->algor->algorithm) : NID_undef;
  // The cipher belongs to the whole message, so one such recipient switches it for the recipients
  // added earlier too.
  if (alg == NID_ECR3410_CP || alg == NID_R3410_CP) {
    const EVP_CIPHER* c = EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR_CP));
    if (c == nullptr || PKCS7_set_cipher(cms->p7, c) != 1) return add_fail(0);
  }
  return 1;
}

}  // namespace vorna
