// The certificate reader in automatic mode (DER, PEM, bare base64) on
// arbitrary bytes, copied after the first byte to a block of exactly their
// size that must not change. A view that is read is written back as DER,
// PEM and text, copied, and its usage period and self-signature checked; its
// DER must read back to the same DER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "certmodel/cert_split.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

void run(const unsigned char* buf, long len) {
  CERT* c = CERT_read_buffer(0, buf, static_cast<int>(len), -1);
  if (c == nullptr) return;
  BUFFER* der = CERT_get(c, 1);
  BUFFER_free(CERT_get(c, 2));
  BUFFER_free(CERT_get(c, 5));
  CERT_is_private_key_valid(c);
  CERT_is_self_signed(c);
  if (der != nullptr) {
    CERT* again = CERT_read_buffer(1, der->data, der->length, -1);
    BUFFER* der2 = again != nullptr ? CERT_get(again, 1) : nullptr;
    if (again != nullptr &&
        (der2 == nullptr || der2->length != der->length || std::memcmp(der2->data, der->data, der->length) != 0)) {
      std::abort();
    }
    BUFFER_free(der2);
    CERT_free(again);
  }
  BUFFER_free(der);
  // A copy linked as the view's issuer goes with it.
  c->issuer_cert = CERT_dup(c);
  CERT_free(c);
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorna::fuzz::on_exact_copy(data, size, [](unsigned char, const unsigned char* buf, long len) {
    vorna::run(buf, len);
  });
}
