// Verifying an attached 1 MiB message signed by openssl cms -sign with a
// GOST R 34.10-2012 (256-bit) key on the TC26 256 A curve (made at start by
// gen_signed_1mib_tca.sh, by the leaf of tests/data/p7/chain): CMS_update,
// CMS_get_type and CMS_verify against a store holding the one trusted root
// (and its CRL), beside libcrypto's ::CMS_verify of the same bytes and root
// with the GOST engine.
#include "bench/gost_peers.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/openssl.hpp"

#include "bench/script_output.hpp"
#include "certservices/x509_lu.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/startup.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"

namespace {

// Measures the full check of a signed message, from raw DER to a verdict on signature and
// certificate chain, in the toolkit and in libcrypto. A script supplies the message on the first
// call and both benchmarks then share the bytes; an empty result makes them skip. Each side builds
// its trust store once, before timing, and decodes the message anew in each iteration. The
// toolkit's store holds a CRL besides the root, while the libcrypto store gets the root alone.
const std::vector<unsigned char>& signed_1mib() {
  static const std::vector<unsigned char> der = vorna::bench::script_output(__FILE__, "gen_signed_1mib_tca.sh");
  return der;
}

// Resolves the name against this source file's directory, so the working directory does not
// matter. A file that cannot be opened yields an empty vector, not an exception.
std::vector<unsigned char> chain_file(const char* name) {
  std::string dir = __FILE__;
  dir.erase(dir.find_last_of('/') + 1);
  std::ifstream f(dir + "../../tests/data/p7/chain/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void BM_CmsVerify(benchmark::State& st) {
  static const bool started = (vorna::cadb_init(), true);
  (void)started;
  const auto& der = signed_1mib();
  const auto root = chain_file("root.der"), crl_der = chain_file("root.crl");
  vorna::CERT* cert = vorna::CERT_read_buffer(1, root.data(), static_cast<int>(root.size()), 0);
  vorna::CRL* crl = vorna::CRL_read_buffer(1, crl_der.data(), static_cast<int>(crl_der.size()), 0);
  // One test for the three inputs, made before the store exists, so this path has just the
  // certificate and CRL to release.
  if (der.empty() || cert == nullptr || crl == nullptr) {
    st.SkipWithError("openssl cms -sign failed or the root or its CRL does not read");
    vorna::CERT_free(cert);
    vorna::CRL_free(crl);
    return;
  }
  // The store is filled before the loop and reused by the iterations, so building it does not
  // count towards the time.
  vorna::X509_STORE* store = vorna::X509_STORE_new();
  vorna::X509_STORE_add_lookup(store, vorna::X509_LOOKUP_trusted(), "trusted", 1);
  vorna::X509_STORE_add_CERT(store, cert);
  vorna::X509_STORE_add_lookup(store, vorna::X509_LOOKUP_local(), "crls", 0);
  vorna::X509_STORE_add_CRL(store, crl);
  for (auto _ : st) {
    vorna::CMS* cms = vorna::CMS_new();
    // The bytes go in first, since the type is read from them. A return of 1 from the verification
    // is not taken as enough: there must be exactly one signature, and both its certificate and
    // signature status must be 1. The count is tested before element 0 is touched.
    const bool ok = vorna::CMS_update(cms, der.data(), static_cast<int>(der.size())) == 1 &&
                    vorna::CMS_get_type(cms) == vorna::NID_signedData &&
                    vorna::CMS_verify(cms, store, 0, 0) == 1 && vorna::stack_num(cms->signatures) == 1 &&
                    vorna::stack_value(cms->signatures, 0)->cert_status == 1 &&
                    vorna::stack_value(cms->signatures, 0)->signature_status == 1;
    // Freed before the result is examined, so success and failure share one release; ok already
    // holds what was needed from the object.
    vorna::CMS_free(cms);
    if (!ok) {
      st.SkipWithError("the message does not verify");
      break;
    }
  }
  // Uses the length of the whole encoded message, a little over the content's size.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(der.size()));
  vorna::X509_STORE_free(store);
  // Adding them to the store did not end this function's duty to release the certificate and the
  // CRL.
  vorna::CERT_free(cert);
  vorna::CRL_free(crl);
  // Leaves the error queue empty for whatever runs next in this process.
  vorna::ERR_clear_error();
}

// Decoding sits inside the loop, as it does on the toolkit's side, where feeding the bytes
// includes it.
void BM_LibcryptoCmsVerify(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  if (e == nullptr) {
    st.SkipWithError("no GOST engine");
    return;
  }
  // This program only: the engine's methods for libcrypto's verifier.
  ::ENGINE_set_default(e, ENGINE_METHOD_ALL);
  const auto& der = signed_1mib();
  const auto root = chain_file("root.der");
  const unsigned char* p = root.data();
  ::X509* cert = ::d2i_X509(nullptr, &p, static_cast<long>(root.size()));
  if (der.empty() || cert == nullptr) {
    st.SkipWithError("openssl cms -sign failed or the root does not read");
    ::X509_free(cert);
    return;
  }
  ::X509_STORE* store = ::X509_STORE_new();
  ::X509_STORE_add_cert(store, cert);
  for (auto _ : st) {
    ::BIO* in = ::BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    ::BIO* out = ::BIO_new(::BIO_s_mem());
    ::CMS_ContentInfo* ci = ::d2i_CMS_bio(in, nullptr);
    // With null for the certificates, the signer's is looked up in the message itself; null for
    // detached content means the content is the attached one, and it is written to out. A message
    // that did not decode counts as a failure without a verify call.
    const bool ok = ci != nullptr && ::CMS_verify(ci, nullptr, store, nullptr, out, CMS_BINARY) == 1;
    ::CMS_ContentInfo_free(ci);
    ::BIO_free(in);
    ::BIO_free(out);
    if (!ok) {
      st.SkipWithError("::CMS_verify failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(der.size()));
  ::X509_STORE_free(store);
  ::X509_free(cert);
}

}  // namespace

// Same name after the prefix, same unit, so the two rows compare directly.
BENCHMARK(BM_CmsVerify)->Name("CMS/Verify/tc26-256-a/1MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCmsVerify)->Name("libcrypto/CMS/Verify/tc26-256-a/1MiB")->Unit(benchmark::kMillisecond);
