// Domain parameters handed down a chain to keys that were certified without
// them.
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certservices/x509_vfy.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

int X509_get_pubkey_parameters(EVP_PKEY* key, Stack<X509>* chain) {
  // The keys are the certificates' cached ones, shared by every caller of the
  // same certificate: they are read and completed under lock 10, after they
  // were all decoded (decoding takes that lock itself).
  if (key != nullptr) {
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    if (!EVP_PKEY_missing_parameters(key)) return 1;
  }
  std::vector<EVP_PKEY*> keys;
  int result = 0;
  int from = -1;
  for (int i = 0, n = stack_num(chain); i < n; ++i) {
    EVP_PKEY* k = X509_get_pubkey(stack_value(chain, i));
    if (k == nullptr) {
      VORNA_ERR(ERR_LIB_X509, X509_F_X509_GET_PUBKEY_PARAMETERS, X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY);
      goto done;
    }
    keys.push_back(k);
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    if (!EVP_PKEY_missing_parameters(k)) {
      from = i;
      break;
    }
  }
  if (from < 0) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_GET_PUBKEY_PARAMETERS, X509_R_UNABLE_TO_FIND_PARAMETERS_IN_CHAIN);
    goto done;
  }
  {
    LockGuard g(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    result = 1;
    for (int i = from - 1; i >= 0; --i)
      if (EVP_PKEY_missing_parameters(keys[i]) && !EVP_PKEY_copy_parameters(keys[i], keys[from])) result = 0;
    if (key != nullptr && !EVP_PKEY_copy_parameters(key, keys[from])) result = 0;
  }
done:
  for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
  return result;
}

}  // namespace vorna
