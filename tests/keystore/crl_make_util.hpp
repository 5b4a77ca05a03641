// Key records of the CA keys of the CRL fixtures, for the maker tests.
#pragma once

#include <string>

#include "certmodel/x509_cmp.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkey.hpp"
#include "publickey/ecgost.hpp"
#include "tests/certmodel/crl_view_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"

namespace vorna::test {
inline namespace crl_make {

using RecPtr = Ptr<PKEY, PKEY_free>;

// The CA keys of the fixtures (GOST ones from the private values the engine
// printed) as key records.
inline PKEY* issuer_key(const std::string& name) {
  const CrlKey keys[] = {
      {"crl_gost256_ca", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a},
      {"crl_gost512_ca", NID_id_tc26_gost3410_12_512, ECGOST_get_gost3410_2012_512_paramSetA},
      {"crl_rsa_ca", NID_RSAEncryption, nullptr},
  };
  for (const CrlKey& k : keys) {
    if ("crl_" + name + "_ca" != k.stem) continue;
    EVP_PKEY* evp = crl_load_key(k);
    if (evp != nullptr && k.curve != nullptr) {
      // The parameter sets the certificate names for its key.
      CertPtr ca(cert_from_pem(data_bytes(std::string(k.stem) + ".der")));
      EVP_PKEY* pub = ca ? X509_get_pubkey(ca->x509) : nullptr;
      if (pub != nullptr) {
        evp->key.ecgost->sign_nid = pub->key.ecgost->sign_nid;
        evp->key.ecgost->hash_nid = pub->key.ecgost->hash_nid;
      }
      EVP_PKEY_free(pub);
    }
    PKEY* rec = evp != nullptr ? PKEY_split(evp, nullptr, -1) : nullptr;
    EVP_PKEY_free(evp);
    return rec;
  }
  return nullptr;
}

}  // namespace crl_make
}  // namespace vorna::test
