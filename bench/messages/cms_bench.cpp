// Signing 1 MiB into an attached signed message with a GOST R 34.10-2012
// (256-bit) key on the TC26 256 A curve and a signingTime attribute, through
// the CMS object (type, signer, CMS_update, CMS_final, CMS_get), beside
// libcrypto's ::CMS_sign with the GOST engine's key (CMS_BINARY) and
// ::i2d_CMS_bio of the same certificate and key (tests/data/p7/g256tca: the TC26 256 A curve).
#include "bench/gost_peers.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/openssl.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/pkey.hpp"
#include "messages/cms.hpp"
#include "core/obj_mac.hpp"

namespace {

// Times the production of a DER signed message over the same 1 MiB of generated content by two
// routes, so the two throughputs can be compared. Certificate and key come from fixture files
// found relative to this source file's own path, and are loaded before the timed loop. The
// toolkit's route first has the key rewritten into the form its reader takes, and draws randomness
// from libcrypto through a method table installed around the loop. The other route reads the PEM
// as it stands, once the engine has been made libcrypto's default. In both loops an iteration
// builds, serialises and frees a whole message.
std::vector<unsigned char> file(const std::string& name) {
  std::string dir = __FILE__;
  dir.erase(dir.find_last_of('/') + 1);
  std::ifstream f(dir + "../../tests/data/p7/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The engine writes the GOST private value of its PKCS#8 as little-endian
// octets; the toolkit's reader takes the INTEGER form. Rewrites the DER of
// the PEM file (short-form inner lengths: a 256-bit key).
std::vector<unsigned char> integer_form_p8(const std::vector<unsigned char>& pem) {
  // Joins the base64 lines and drops those that start with '-', the PEM boundary lines, because
  // the block decoder below takes one unbroken run of characters.
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at && text[at] != '-') b64 += text.substr(at, end - at);
    at = end + 1;
  }
  std::vector<unsigned char> der(b64.size());
  int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // An outer length octet of 0x80 or more would be DER's long form, which the fixed offsets below
  // cannot step over, so such input gives an empty result.
  if (n <= 0 || der[1] >= 0x80) return {};
  // EVP_DecodeBlock counts padding as decoded bytes, so one is taken off for each '='. For
  // example, 96 characters ending in "==" decode to a reported 72, of which 70 are real.
  while (!b64.empty() && b64.back() == '=') { b64.pop_back(); --n; }
  der.resize(static_cast<size_t>(n));
  // SEQUENCE { INTEGER 0, AlgorithmIdentifier, OCTET STRING value }
  size_t p = 2 + 3;
  // p is 5: two octets of outer header, then the three of INTEGER 0. With an algorithm length of
  // 30, alg_end is 5 + 2 + 30 = 37, the offset of the OCTET STRING tag.
  const size_t alg_end = p + 2 + der[p + 1];
  // The outer header is left out of the copy because the total length may change; a new one is
  // written at the end.
  std::vector<unsigned char> body(der.begin() + 2, der.begin() + static_cast<long>(alg_end));
  size_t q = alg_end;
  if (der[q] != 0x04) return {};
  // Takes the contents without tag and length, then reverses them, since a DER INTEGER is
  // big-endian.
  std::vector<unsigned char> v(der.begin() + static_cast<long>(q + 2), der.begin() + static_cast<long>(q + 2 + der[q + 1]));
  std::reverse(v.begin(), v.end());
  while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
  // A DER INTEGER with its top bit set would read as negative, so a zero octet goes in front. The
  // loop above has already removed surplus zeros, which keeps the encoding minimal.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  const unsigned char ilen = static_cast<unsigned char>(v.size());
  // An OCTET STRING that wraps the INTEGER. A 32-byte value with its top bit set becomes 33 bytes,
  // so the inner length is 33 and the outer one 35, two more for the INTEGER's own header.
  body.insert(body.end(), {0x04, static_cast<unsigned char>(ilen + 2), 0x02, ilen});
  body.insert(body.end(), v.begin(), v.end());
  std::vector<unsigned char> out = {0x30, static_cast<unsigned char>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The toolkit's random service draws from libcrypto's generator here.
int os_rand_bytes(unsigned char* buf, int num) { return ::RAND_bytes(buf, num) == 1 ? num : 0; }
// The table fills just the slot that delivers bytes. That function reports the full count on
// success and 0 on failure, never a partial count.
const vorna::RAND_METHOD kOsRand = {nullptr, os_rand_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Built on the first call and shared afterwards, so both benchmarks sign identical bytes and
// generating them stays outside the timed loops.
const std::vector<unsigned char>& content() {
  static const std::vector<unsigned char> m = [] {
    std::vector<unsigned char> b(1 << 20);
    // The product is formed before the shift, and the cast keeps bits 13 to 20 of it. Index 0
    // gives 0 and index 1 gives 187, the same in each run.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    return b;
  }();
  return m;
}

// The library may enter this function several times while it settles the iteration count, so the
// one-time start-up sits in a static and the rest is set up and released per entry.
void BM_CmsSign(benchmark::State& st) {
  // The comma expression runs the initialiser for its effect and yields true for the static to
  // hold.
  static const bool started = (vorna::cadb_init(), true);
  (void)started;
  const auto cert_der = file("g256tca.der"), key_der = integer_form_p8(file("g256tca.key.pem"));
  vorna::CERT* cert = vorna::CERT_read_buffer(1, cert_der.data(), static_cast<int>(cert_der.size()), 0);
  vorna::PKEY* key = vorna::PKEY_read(key_der.data(), static_cast<int>(key_der.size()), nullptr, nullptr, 0);
  if (cert == nullptr || key == nullptr) {
    st.SkipWithError("fixture key or certificate does not read");
    vorna::CERT_free(cert);
    vorna::PKEY_free(key);
    return;
  }
  // Installed after the early return above, so that path has no method to take back; the null set
  // after the loop covers both normal and failed runs.
  vorna::RAND_set_rand_method(&kOsRand);
  const auto& m = content();
  for (auto _ : st) {
    vorna::CMS* cms = vorna::CMS_new();
    vorna::BUFFER* out = nullptr;
    // The order matters: type and signer are set before content is fed, and the message is closed
    // before it is fetched. The chain stops at the first failure, and out is assigned in the last
    // step, so a failed run has no buffer to free.
    if (vorna::CMS_set_type(cms, vorna::NID_signedData, vorna::CMS_FLAG_SIGNING_TIME) != 1 ||
        vorna::CMS_add_signature(cms, cert, key, 0) != 1 ||
        vorna::CMS_update(cms, m.data(), static_cast<int>(m.size())) != 1 || vorna::CMS_final(cms) != 1 ||
        (out = vorna::CMS_get(cms, 1)) == nullptr) {
      // Empties the error queue into the message, splitting each code into its top part and two
      // 12-bit fields: 0x0D0680A8 prints as 13/104/168.
      std::string why = "signing failed:";
      while (unsigned long e = vorna::ERR_get_error()) why += " " + std::to_string(e >> 24) + "/" + std::to_string((e >> 12) & 0xfff) + "/" + std::to_string(e & 0xfff);
      st.SkipWithError(why.c_str());
      vorna::CMS_free(cms);
      // Leaves by break rather than return, so the clean-up after the loop still runs.
      break;
    }
    benchmark::DoNotOptimize(out->data);
    vorna::BUFFER_free(out);
    vorna::CMS_free(cms);
  }
  // Counts the content signed, not the longer encoded message.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(m.size()));
  vorna::RAND_set_rand_method(nullptr);
  vorna::CERT_free(cert);
  vorna::PKEY_free(key);
}

// The key stays in its PEM form here. The engine has to be made the default before the PEM is
// read, because the reader finds the key's methods through the defaults.
void BM_LibcryptoCmsSign(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  if (e == nullptr) {
    st.SkipWithError("no GOST engine");
    return;
  }
  // This program only: the engine's key methods for libcrypto's readers.
  ::ENGINE_set_default(e, ENGINE_METHOD_ALL);
  const auto cert_der = file("g256tca.der"), key_pem = file("g256tca.key.pem");
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own.
  const unsigned char* p = cert_der.data();
  ::X509* cert = ::d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  ::BIO* kb = ::BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  ::EVP_PKEY* key = ::PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ::BIO_free(kb);
  if (cert == nullptr || key == nullptr) {
    st.SkipWithError("libcrypto does not read the fixture key or certificate");
    ::X509_free(cert);
    ::EVP_PKEY_free(key);
    return;
  }
  const auto& m = content();
  for (auto _ : st) {
    ::BIO* in = ::BIO_new_mem_buf(m.data(), static_cast<int>(m.size()));
    ::CMS_ContentInfo* ci = ::CMS_sign(cert, key, nullptr, in, CMS_BINARY);
    ::BIO* out = ::BIO_new(::BIO_s_mem());
    // Serialising to a memory BIO is part of the timed work, to match the finished buffer that the
    // toolkit's side returns.
    if (ci == nullptr || ::i2d_CMS_bio(out, ci) != 1) {
      st.SkipWithError("CMS_sign failed");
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
  ::EVP_PKEY_free(key);
}

}  // namespace

// The pair shares one name apart from the "libcrypto/" prefix, which lets the two results be
// matched.
BENCHMARK(BM_CmsSign)->Name("CMS/Sign/tc26-256-a/1MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCmsSign)->Name("libcrypto/CMS/Sign/tc26-256-a/1MiB")->Unit(benchmark::kMillisecond);
