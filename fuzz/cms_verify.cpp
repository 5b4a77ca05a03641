// The CMS object reading arbitrary bytes: recognised, then opened by the
// operation of its type. Signed messages are verified against a fixed store
// trusting the test certificate g256a (a detached one with three bytes of
// content); digested and encrypted ones are opened (encrypted with a fixed
// key). Nothing may crash or leak, whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "certservices/x509_lu.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/startup.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"

namespace {

vorna::X509_STORE* g_store = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  g_store = vorna::X509_STORE_new();
  vorna::X509_STORE_add_lookup(g_store, vorna::X509_LOOKUP_trusted(), "trusted", 1);
  std::string path = __FILE__;
  path.erase(path.find_last_of('/') + 1);
  std::ifstream f(path + "../tests/data/p7/g256a.der", std::ios::binary);
  const std::vector<unsigned char> der{std::istreambuf_iterator<char>(f), {}};
  vorna::CERT* c = vorna::CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
  if (c != nullptr) vorna::X509_STORE_add_CERT(g_store, c);
  vorna::CERT_free(c);
  vorna::ERR_clear_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorna::CMS* cms = vorna::CMS_new();
  if (cms == nullptr) return 0;
  vorna::CMS_update(cms, data, static_cast<int>(size));
  switch (vorna::CMS_get_type(cms)) {
    case vorna::NID_signedData:
      if (cms->detached) vorna::CMS_update_detached(cms, "abc", 3);
      vorna::CMS_verify(cms, g_store, 0, 0);
      vorna::BUFFER_free(vorna::CMS_get_signatures(cms, 1));
      break;
    case vorna::NID_digestedData:
      vorna::CMS_verify_digested(cms);
      break;
    case vorna::NID_encryptedData: {
      static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
      vorna::CMS_encrypted_set_key(cms, key, sizeof key);
      vorna::CMS_decrypt_encrypted(cms);
      break;
    }
    default:
      break;
  }
  vorna::BUFFER_free(vorna::CMS_get_content(cms));
  vorna::CMS_free(cms);
  vorna::ERR_clear_error();
  return 0;
}
