#include "certmodel/cert_split.hpp"

#include <cstdlib>

#include "certmodel/x509_key_usage.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
constexpr int kReasonCadb = 66;

}  // namespace

CERT* CERT_split(X509* x509, long) {
  if (x509 == nullptr || x509->cert_info == nullptr) {
    VORNA_ERR(kLibCadb, CADB_F_CERT_SPLIT, kReasonCadb);
    return nullptr;
  }
  auto* cert = static_cast<CERT*>(std::calloc(1, sizeof(CERT)));
  if (cert == nullptr) {
    VORNA_ERR(kLibCadb, CADB_F_CERT_SPLIT, ERR_R_MALLOC_FAILURE);
    VORNA_ERR(kLibCadb, CADB_F_CERT_SPLIT, kReasonCadb);
    return nullptr;
  }
  CRYPTO_add(&x509->references, 1, CRYPTO_LOCK_X509);
  cert->x509 = x509;
  if (x509->cert_info->extensions != nullptr) {
    V3EXTS* list = V3EXT_X509_EXTENSIONS_parse(x509);
    if (list != nullptr) cert->v3exts = CADB_V3EXT_parse_extensions(list);
    const bool ok = list != nullptr && cert->v3exts != nullptr;
    V3EXTS_free(list);
    if (!ok) {
      CERT_free(cert);
      VORNA_ERR(kLibCadb, CADB_F_CERT_SPLIT, kReasonCadb);
      return nullptr;
    }
  }
  return cert;
}

void CERT_free(CERT* cert) {
  if (cert == nullptr) return;
  CADB_V3EXT_free_extensions(cert->v3exts);
  X509_free(cert->x509);
  ::OPENSSL_cleanse(cert, sizeof *cert);
  std::free(cert);
}

unsigned long X509_get_key_usage(X509* cert) {
  if (cert == nullptr) return 0;
  CERT* view = CERT_split(cert, -1);
  if (view == nullptr) return 0;
  const CADB_V3EXT* ku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_keyUsage);
  const unsigned long word = ku == nullptr ? 0xFFFFFFFFUL : static_cast<unsigned long>(ku->value.word);
  CERT_free(view);
  return word;
}

int X509_check_ext_key_usage(X509* cert, int nid) {
  int ok = 0;
  if (cert != nullptr) {
    if (CERT* view = CERT_split(cert, -1); view != nullptr) {
      const CADB_V3EXT* eku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_extendedKeyUsage);
      if (eku == nullptr) {
        ok = 1;
      } else if (eku->parsed) {
        const auto* oids = static_cast<const CADB_OIDS*>(eku->value.ptr);
        for (int i = 0, n = stack_num(oids); !ok && i < n; ++i) {
          const int have = stack_value(oids, i)->nid;
          ok = have == nid || have == NID_anyExtendedKeyUsage;
        }
      }
      CERT_free(view);
    }
  }
  if (!ok) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509_CHECK_EXT_KEY_USAGE, X509V3_R_FAILED);
  return ok;
}

}  // namespace vorna
