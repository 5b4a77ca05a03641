// PEM text from outside: blocks read one after another from a memory stream
// (the skip to the first begin line, the header rules, the CRL fast path),
// each header parsed and an encrypted body decrypted under a fixed password,
// then the typed, X509_INFO and wrapped-bytes readers over the same text. No
// crash, no overread, no leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "certmodel/pem.hpp"
#include "certmodel/pem_util.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

namespace {

int fixed_password(char* buf, int size, int, void*) {
  static const char kPass[] = "secret12";
  if (size < 8) return -1;
  std::memcpy(buf, kPass, 8);
  return 8;
}

::BIO* mem_of(const uint8_t* data, size_t size) {
  ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
  if (b != nullptr && size > 0) ::BIO_write(b, data, static_cast<int>(size));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::BIO* b = mem_of(data, size);
  for (int i = 0; i < 16; ++i) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (!vorna::PEM_read_bio(b, &name, &header, &body, &len)) break;
    vorna::EVP_CIPHER_INFO ci;
    if (vorna::PEM_get_EVP_CIPHER_INFO(header, &ci)) vorna::PEM_do_header(&ci, body, &len, fixed_password, nullptr);
    std::free(name);
    std::free(header);
    std::free(body);
  }
  ::BIO_free(b);

  b = mem_of(data, size);
  vorna::EVP_PKEY_free(vorna::PEM_read_bio_PrivateKey(b, nullptr, fixed_password, nullptr));
  ::BIO_free(b);
  b = mem_of(data, size);
  vorna::X509_free(vorna::PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  ::BIO_free(b);
  b = mem_of(data, size);
  vorna::X509_CRL_free(vorna::PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr));
  ::BIO_free(b);
  b = mem_of(data, size);
  vorna::Stack<vorna::X509_INFO>* sk = vorna::PEM_X509_INFO_read_bio(b, nullptr, nullptr, nullptr);
  vorna::stack_pop_free(sk, vorna::X509_INFO_free);
  ::BIO_free(b);
  // A length of 0 would read up to a NUL the input need not have.
  if (size > 0 && size < 0x10000000)
    vorna::BUFFER_free(vorna::BUFFER_read_pem(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                              reinterpret_cast<const unsigned char*>("secret12"), 8));
  vorna::CADB_clear_error();
  return 0;
}
