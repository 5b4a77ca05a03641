// SafeContents from arbitrary bytes sorted into a context and turned into
// entries (shrouded keys kept encrypted), then written back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "messages/p12_ctx.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap bounds the work per input and keeps the size well inside the range of the cast to
  // long.
  if (size > 16384) return 0;
  const std::vector<unsigned char> in(data, data + size);
  const unsigned char* p = in.data();
  vorna::Stack<vorna::PKCS12_SAFEBAG>* bags = vorna::d2i_PKCS12_SAFEBAGS(nullptr, &p, static_cast<long>(in.size()));
  // Inputs share one process, so errors queued by a failed decode are cleared on this early exit
  // too.
  if (bags == nullptr) {
    vorna::ERR_clear_error();
    return 0;
  }
  vorna::P12_CTX* ctx = vorna::P12_CTX_new();
  // Entries are built only after the bags were taken in, but neither outcome stops the run: the
  // write below also meets a context left empty or partly filled.
  if (vorna::P12_CTX_get_bags(ctx, bags) == 1) vorna::P12_CTX_get_info(ctx, vorna::P12_FLAG_KEEP_ENCRYPTED);
  vorna::P12_CTX_set_nid_cert(ctx, 0);
  vorna::P12_CTX_set_mac_md(ctx, nullptr);
  ::BIO* out = ::BIO_new(::BIO_s_mem());
  vorna::P12_CTX_write_bio(out, ctx);
  ::BIO_free(out);
  vorna::P12_CTX_free(ctx);
  // The context was filled from bags, so bags is released only after it.
  vorna::PKCS12_SAFEBAGS_free(bags);
  vorna::ERR_clear_error();
  return 0;
}
