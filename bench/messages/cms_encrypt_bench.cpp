// Enveloping 1 MiB with RUS-GAMMAR-CP (GOST 28147-89 CFB, CryptoPro
// parameters) for one GOST R 34.10-2012 (256-bit) recipient on the TC26 256
// A curve through the CMS object (type, recipient, cipher, CMS_update,
// CMS_final, CMS_get), beside libcrypto's ::CMS_encrypt with the GOST
// engine's gost89 to the same certificate and ::i2d_CMS_bio
// (tests/data/p7/g256tca).
#include "bench/gost_peers.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/openssl.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "messages/cms.hpp"
#include "messages/cms_recip.hpp"

namespace {

// Measures how fast 1 MiB of generated plaintext is turned into a DER enveloped message for one
// recipient certificate, by the toolkit and by libcrypto. Both benchmarks read the same
// certificate file, found relative to this source file, and share one plaintext buffer. Loading
// and parsing happen before the loop; an iteration then covers creating the message, encrypting,
// serialising and freeing. The toolkit's side needs its start-up and a random method in place
// first, the other side needs the engine as libcrypto's default.
std::vector<unsigned char> fixture(const std::string& name) {
  std::string dir = __FILE__;
  dir.erase(dir.find_last_of('/') + 1);
  std::ifstream f(dir + "../../tests/data/p7/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Reports the full count or 0, so a generator failure cannot pass for a short read.
int os_rand(unsigned char* buf, int num) { return ::RAND_bytes(buf, num) == 1 ? num : 0; }
const vorna::RAND_METHOD kOsRandMethod = {nullptr, os_rand, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Made once, on first use, and handed out by reference, so neither benchmark times its creation.
const std::vector<unsigned char>& plain() {
  static const std::vector<unsigned char> m = [] {
    std::vector<unsigned char> b(1 << 20);
    // Keeps bits 11 to 18 of the product, a fixed pattern: index 0 gives 0 and index 1 gives 239.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
    return b;
  }();
  return m;
}

void BM_CmsEncrypt(benchmark::State& st) {
  // A static initialiser, so start-up runs once however often the benchmark library enters the
  // function.
  static const bool started = (vorna::cadb_init(), true);
  (void)started;
  const auto der = fixture("g256tca.der");
  vorna::CERT* cert = vorna::CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
  if (cert == nullptr) {
    st.SkipWithError("fixture certificate does not read");
    return;
  }
  // Set after the certificate check, whose early return therefore leaves the random method
  // untouched.
  vorna::RAND_set_rand_method(&kOsRandMethod);
  const auto& m = plain();
  for (auto _ : st) {
    vorna::CMS* cms = vorna::CMS_new();
    vorna::BUFFER* out = nullptr;
    // Recipient and cipher are both chosen before the first content arrives, and the result is
    // fetched after the message is closed. Evaluation stops at the first step that fails; out is
    // then still null, and the failure path frees just the message object.
    if (vorna::CMS_set_type(cms, vorna::NID_envelopedData, 0) != 1 || vorna::CMS_add_recipient(cms, cert) != 1 ||
        vorna::CMS_set_cipher(cms, vorna::NID_RUS_GAMMAR_CP) != 1 ||
        vorna::CMS_update(cms, m.data(), static_cast<int>(m.size())) != 1 || vorna::CMS_final(cms) != 1 ||
        (out = vorna::CMS_get(cms, 1)) == nullptr) {
      std::string why = "enveloping failed:";
      // Reads codes until the queue returns 0, which also leaves no old errors behind for a later
      // benchmark to report.
      while (unsigned long e = vorna::ERR_get_error())
        why += " " + std::to_string(e >> 24) + "/" + std::to_string((e >> 12) & 0xfff) + "/" + std::to_string(e & 0xfff);
      st.SkipWithError(why.c_str());
      vorna::CMS_free(cms);
      break;
    }
    benchmark::DoNotOptimize(out->data);
    vorna::BUFFER_free(out);
    vorna::CMS_free(cms);
  }
  // The rate refers to plaintext bytes; the envelope's own overhead is not counted.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(m.size()));
  vorna::RAND_set_rand_method(nullptr);
  vorna::CERT_free(cert);
}

// Uses the engine twice: as the default source of key methods, and directly for the content
// cipher.
void BM_LibcryptoCmsEncrypt(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  if (e == nullptr) {
    st.SkipWithError("no GOST engine");
    return;
  }
  // This program only: the engine's key methods for libcrypto's readers.
  ::ENGINE_set_default(e, ENGINE_METHOD_ALL);
  // The lookup goes by numeric identifier, so the short name is translated first. A null result is
  // caught by the check below, together with the certificate's.
  const ::EVP_CIPHER* gost89 = ::ENGINE_get_cipher(e, ::OBJ_sn2nid("gost89"));
  const auto der = fixture("g256tca.der");
  const unsigned char* p = der.data();
  ::X509* cert = ::d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // libcrypto's stack of one certificate (the wrapper header keeps no
  // STACK_OF macros).
  ::OPENSSL_STACK* certs = ::OPENSSL_sk_new_null();
  // The push is tried last, when both pointers are known to be valid, and returns the new count,
  // so 0 or less means failure. The stack stores the bare pointer without taking a reference: the
  // certificate is freed separately from the stack, here and at the end.
  if (cert == nullptr || certs == nullptr || gost89 == nullptr || ::OPENSSL_sk_push(certs, cert) <= 0) {
    st.SkipWithError("libcrypto does not read the certificate or has no gost89");
    ::X509_free(cert);
    ::OPENSSL_sk_free(certs);
    return;
  }
  const auto& m = plain();
  for (auto _ : st) {
    ::BIO* in = ::BIO_new_mem_buf(m.data(), static_cast<int>(m.size()));
    ::CMS_ContentInfo* ci = ::CMS_encrypt(reinterpret_cast<struct ::stack_st_X509*>(certs), in, gost89, CMS_BINARY);
    ::BIO* out = ::BIO_new(::BIO_s_mem());
    // The encoder runs only if encryption gave a message. Both outcomes free the message and the
    // two BIOs, so nothing is carried into the next iteration.
    if (ci == nullptr || ::i2d_CMS_bio(out, ci) != 1) {
      st.SkipWithError("CMS_encrypt failed");
      ::CMS_ContentInfo_free(ci);
      ::BIO_free(in);
      ::BIO_free(out);
      break;
    }
    ::CMS_ContentInfo_free(ci);
    ::BIO_free(in);
    ::BIO_free(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(m.size()));
  ::OPENSSL_sk_free(certs);
  ::X509_free(cert);
}

}  // namespace

// Reported in milliseconds, since one iteration handles a whole mebibyte.
BENCHMARK(BM_CmsEncrypt)->Name("CMS/Encrypt/GOST28147-89/1MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCmsEncrypt)->Name("libcrypto/CMS/Encrypt/GOST28147-89/1MiB")->Unit(benchmark::kMillisecond);
