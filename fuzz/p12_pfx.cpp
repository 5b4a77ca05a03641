// PKCS#12 files from arbitrary bytes, under a fixed password: the one-call
// parse, and the context's reader with the MAC check skipped and shrouded
// keys kept encrypted, and PFX objects read with the container store's flags
// and with full key records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "messages/n_pfx.hpp"
#include "messages/p12_ctx.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::vector<unsigned char> in(data, data + size);
  const unsigned char* p = in.data();
  vorna::PKCS12* p12 = vorna::d2i_PKCS12(nullptr, &p, static_cast<long>(in.size()));
  if (p12 != nullptr) {
    vorna::EVP_PKEY* key = nullptr;
    vorna::X509* cert = nullptr;
    vorna::Stack<vorna::X509>* ca = nullptr;
    if (vorna::PKCS12_parse(p12, "fuzz", &key, &cert, &ca) == 1) {
      vorna::EVP_PKEY_free(key);
      vorna::X509_free(cert);
      vorna::stack_pop_free(ca, &vorna::X509_free);
    }
    vorna::PKCS12_free(p12);
  }
  ::BIO* b = ::BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
  vorna::P12_CTX* ctx = vorna::P12_CTX_new();
  vorna::P12_CTX_set_default_password(ctx, "fuzz", 0);
  vorna::P12_CTX_read_bio(b, ctx, vorna::P12_FLAG_NO_MAC_CHECK | vorna::P12_FLAG_KEEP_ENCRYPTED);
  vorna::P12_CTX_free(ctx);
  ::BIO_free(b);
  for (int flags : {vorna::PFX_FLAG_NO_MAC_CHECK | vorna::PFX_FLAG_LIGHT_KEYS | vorna::PFX_FLAG_KEEP_ENCRYPTED,
                    vorna::PFX_FLAG_NO_MAC_CHECK}) {
    vorna::PFX* pfx = vorna::PFX_read_ex(in.data(), static_cast<int>(in.size()), "fuzz", 0, nullptr, flags);
    vorna::BUFFER_free(vorna::PFX_get(pfx));
    vorna::PFX_free(pfx);
  }
  vorna::ERR_clear_error();
  return 0;
}
