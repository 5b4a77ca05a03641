// Enveloping 1 MiB with RUS-GAMMAR-CP (GOST 28147-89 CFB, CryptoPro
// parameters) for one GOST R 34.10-2012 (256-bit) recipient on the TC26 256
// A curve through the CMS object (type, recipient, cipher, CMS_update,
// CMS_final, CMS_get), beside libcrypto's ::CMS_encrypt with the GOST
// engine's gost89 to the same certificate (::CMS_add1_recipient_cert with
// CMS_KEY_PARAM, ::CMS_final) and ::i2d_CMS_bio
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

std::vector<unsigned char> fixture(const std::string& name) {
  std::string dir = __FILE__;
  dir.erase(dir.find_last_of('/') + 1);
  std::ifstream f(dir + "../../tests/data/p7/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

int os_rand(unsigned char* buf, int num) { return ::RAND_bytes(buf, num) == 1 ? num : 0; }
const vorna::RAND_METHOD kOsRandMethod = {nullptr, os_rand, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

const std::vector<unsigned char>& plain() {
  static const std::vector<unsigned char> m = [] {
    std::vector<unsigned char> b(1 << 20);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
    return b;
  }();
  return m;
}

void BM_CmsEncrypt(benchmark::State& st) {
  static const bool started = (vorna::cadb_init(), true);
  (void)started;
  const auto der = fixture("g256tca.der");
  vorna::CERT* cert = vorna::CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
  if (cert == nullptr) {
    st.SkipWithError("fixture certificate does not read");
    return;
  }
  vorna::RAND_set_rand_method(&kOsRandMethod);
  const auto& m = plain();
  for (auto _ : st) {
    vorna::CMS* cms = vorna::CMS_new();
    vorna::BUFFER* out = nullptr;
    if (vorna::CMS_set_type(cms, vorna::NID_envelopedData, 0) != 1 || vorna::CMS_add_recipient(cms, cert) != 1 ||
        vorna::CMS_set_cipher(cms, vorna::NID_RUS_GAMMAR_CP) != 1 ||
        vorna::CMS_update(cms, m.data(), static_cast<int>(m.size())) != 1 || vorna::CMS_final(cms) != 1 ||
        (out = vorna::CMS_get(cms, 1)) == nullptr) {
      std::string why = "enveloping failed:";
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
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(m.size()));
  vorna::RAND_set_rand_method(nullptr);
  vorna::CERT_free(cert);
}

void BM_LibcryptoCmsEncrypt(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  if (e == nullptr) {
    st.SkipWithError("no GOST engine");
    return;
  }
  // This program only: the engine's key methods for libcrypto's readers.
  ::ENGINE_set_default(e, ENGINE_METHOD_ALL);
  const ::EVP_CIPHER* gost89 = ::EVP_get_cipherbyname("gost89");
  const auto der = fixture("g256tca.der");
  const unsigned char* p = der.data();
  ::X509* cert = ::d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || gost89 == nullptr) {
    st.SkipWithError("libcrypto does not read the certificate or has no gost89");
    ::X509_free(cert);
    return;
  }
  const auto& m = plain();
  for (auto _ : st) {
    ::BIO* in = ::BIO_new_mem_buf(m.data(), static_cast<int>(m.size()));
    // The recipient added to a partial structure with CMS_KEY_PARAM (the
    // one-call form fails the engine's envelope control), then finished.
    ::CMS_ContentInfo* ci = ::CMS_encrypt(nullptr, in, gost89, CMS_BINARY | CMS_PARTIAL);
    const bool ok = ci != nullptr && ::CMS_add1_recipient_cert(ci, cert, CMS_KEY_PARAM) != nullptr &&
                    ::CMS_final(ci, in, nullptr, CMS_BINARY) == 1;
    ::BIO* out = ::BIO_new(::BIO_s_mem());
    if (!ok || ::i2d_CMS_bio(out, ci) != 1) {
      char why[256] = "CMS_encrypt failed: ";
      ::ERR_error_string_n(::ERR_peek_error(), why + 20, sizeof why - 20);
      st.SkipWithError(why);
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
  ::X509_free(cert);
}

}  // namespace

BENCHMARK(BM_CmsEncrypt)->Name("CMS/Encrypt/GOST28147-89/1MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCmsEncrypt)->Name("libcrypto/CMS/Encrypt/GOST28147-89/1MiB")->Unit(benchmark::kMillisecond);
