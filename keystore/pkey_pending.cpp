// Weak defaults of functions whose modules are being built in other layers;
// each definition there replaces its line here.
#include <cstring>

#include "core/osrand.hpp"
#include "keystore/pkey_pending.hpp"
#include "publickey/x509_pubkey_conv.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING BUFFER* EVP_PKEY_get_finger_print(EVP_PKEY* key) {
  X509_PUBKEY* spki = nullptr;
  if (key == nullptr || !X509_PUBKEY_set(&spki, key)) return nullptr;
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const ::ASN1_STRING* bits = spki->public_key;
  const bool ok = EVP_DigestInit(&ctx, EVP_rus_hash()) &&
                  EVP_DigestUpdate(&ctx, ::ASN1_STRING_get0_data(bits), static_cast<size_t>(::ASN1_STRING_length(bits))) &&
                  EVP_DigestFinal(&ctx, md, &n);
  EVP_MD_CTX_cleanup(&ctx);
  X509_PUBKEY_free(spki);
  return ok ? BUFFER_fill(md, static_cast<int>(n)) : nullptr;
}

}  // namespace vorna
