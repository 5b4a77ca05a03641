// The CMS object opening arbitrary enveloped messages with fixed keys: a
// CryptoPro 2001 key and an EC GOST key of the toolkit's own arc (both on
// CryptoPro A, fixed private values), the DSA and RSA keys of the test data.
// Every recipient form (key transport, key agreement, the explicit and the
// pseudo encodings) is reached; nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/obj_mac.hpp"
#include "core/startup.hpp"
#include "keystore/pkey.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/evp_pkey.hpp"

namespace {

// Kept for the whole run (never destroyed, so never reported as leaked).
std::vector<vorna::PKEY*>* g_keys = new std::vector<vorna::PKEY*>();

std::vector<unsigned char> data_file(const std::string& name) {
  std::string path = __FILE__;
  path.erase(path.find_last_of('/') + 1);
  std::ifstream f(path + "../tests/data/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void keep(vorna::EVP_PKEY* k) {
  if (k == nullptr) return;
  vorna::PKEY* p = vorna::PKEY_split(k, nullptr, -1);
  if (p != nullptr) g_keys->push_back(p);
  vorna::EVP_PKEY_free(k);
}

// An EC key of the given type on CryptoPro A with a fixed private value.
vorna::EVP_PKEY* ec_key(int type, unsigned char seed) {
  vorna::ECURVE* c = vorna::ECURVE_init(vorna::ECGOST_get_cp256a());
  vorna::ECGOST* e = c != nullptr ? vorna::ECGOST_new(c) : nullptr;
  vorna::ECURVE_free(c);
  if (e == nullptr) return nullptr;
  unsigned char d[32];
  for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(seed + 7 * i);
  d[0] &= 0x3F;
  ::BIGNUM* o = ::BN_bin2bn(d, sizeof d, nullptr);
  const bool set = o != nullptr && e->d != nullptr && vorna::bn_from_openssl(e->d, o) == 1;
  ::BN_free(o);
  if (!set || !vorna::BN_mask(e->d) || vorna::ECGOST_generate_pubkey(e) != 1) {
    vorna::ECGOST_free(e);
    return nullptr;
  }
  vorna::EVP_PKEY* k = vorna::EVP_PKEY_new();
  if (k != nullptr) vorna::EVP_PKEY_assign(k, type, e);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  keep(ec_key(vorna::NID_ECR3410_CP, 0x11));
  keep(ec_key(vorna::NID_ECR3410, 0x23));
  const std::vector<unsigned char> dsa = data_file("evp_pkey_dsa.der");
  const unsigned char* p = dsa.data();
  ::DSA* d = ::d2i_DSAPrivateKey(nullptr, &p, static_cast<long>(dsa.size()));
  if (d != nullptr) {
    vorna::EVP_PKEY* k = vorna::EVP_PKEY_new();
    vorna::EVP_PKEY_assign(k, vorna::NID_DSA, d);
    keep(k);
  }
  const std::vector<unsigned char> rsa = data_file("p7/rsa.key.pem");
  keep(vorna::EVP_PKEY_read_buffer(rsa.data(), static_cast<int>(rsa.size()), nullptr, nullptr, nullptr));
  vorna::ERR_clear_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (vorna::PKEY* key : *g_keys) {
    vorna::CMS* cms = vorna::CMS_new();
    if (cms == nullptr) return 0;
    vorna::CMS_update(cms, data, static_cast<int>(size));
    if (vorna::CMS_get_type(cms) != vorna::NID_envelopedData) {
      vorna::CMS_free(cms);
      break;
    }
    if (vorna::CMS_decrypt(cms, nullptr, key) == 1) vorna::BUFFER_free(vorna::CMS_get_content(cms));
    vorna::CMS_free(cms);
  }
  vorna::ERR_clear_error();
  return 0;
}
