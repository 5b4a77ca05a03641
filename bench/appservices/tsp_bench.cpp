// A time-stamp authority's work per request: decode a fixed request
// (Streebog-256 imprint, nonce, certReq), fill the TSTInfo, sign with a
// tc26-256-A key and its certificate, encode the response. Beside it
// libcrypto's TS_RESP_create_response over a TS_RESP_CTX with the GOST
// engine's key and certificate (same policy, accuracy, ESS v1), then
// i2d_TS_RESP. Both use the fixtures of tests/data/tsp.
#include "bench/gost_peers.hpp"  // first: the engine interface before the wrapper header
#include "core/openssl.hpp"      // next: its macros removed before any toolkit header


#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appservices/tsp_sign.hpp"
#include "certmodel/cert_split.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/pkey.hpp"
#include "publickey/evp_pkey.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the path from the compiler's __FILE__, cutting at the last "bench/appservices/":
// /src/bench/appservices/tsp_bench.cpp gives /src/tests/data/tsp/ plus the name. The source must
// therefore stay under that directory, since erase throws when rfind finds nothing. A relative
// __FILE__ gives a path relative to the working directory.
std::string data_path(const std::string& name) {
  std::string f = __FILE__;
  f.erase(f.rfind("bench/appservices/"));
  return f + "tests/data/tsp/" + name;
}

// A file that can't be opened yields an empty vector, not an error; callers notice it later, when
// decoding fails.
Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Adapts libcrypto's result (1 for success) to a byte count: n when the buffer was filled,
// otherwise 0.
int os_bytes(unsigned char* b, int n) { return ::RAND_bytes(b, n) == 1 ? n : 0; }
const vorna::RAND_METHOD kRand = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Content length and header size of the DER element at p.
size_t tlv_len(const unsigned char* p, size_t* hdr) {
  // Below 0x80 the second octet is the length itself. Otherwise its low seven bits count the
  // big-endian length octets that follow: 82 01 0A gives a header of 4 and a length of 266. The
  // caller must ensure that the whole header is readable.
  if (p[1] < 0x80) {
    *hdr = 2;
    return p[1];
  }
  const int k = p[1] & 0x7F;
  size_t n = 0;
  for (int i = 0; i < k; ++i) n = (n << 8) | p[2 + i];
  *hdr = 2 + static_cast<size_t>(k);
  return n;
}
// Writes one length octet, preceded by 0x81 from 128 bytes up: 200 bytes of content become tag,
// 81, C8. Content must stay below 256 bytes, which holds for the short key structures built here.
Bytes tlv(unsigned char tag, const Bytes& c) {
  Bytes out{tag};
  if (c.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(c.size()));
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The engine's PKCS#8 holds the private value as little-endian octets; the
// toolkit's reader takes the INTEGER form.
vorna::PKEY* our_key() {
  const Bytes pem = slurp(data_path("tsa256.key.pem"));
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(at, end - at);
    // Drops the BEGIN and END lines and joins the rest, because EVP_DecodeBlock wants one unbroken
    // run of Base64.
    if (!l.empty() && l[0] != '-') b64 += l;
    at = end + 1;
  }
  Bytes der(b64.size());
  int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n <= 0) return nullptr;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' takes one off: 96 characters
  // ending in "==" decode to 72, of which 70 are real.
  while (!b64.empty() && b64.back() == '=') {
    b64.pop_back();
    --n;
  }
  der.resize(static_cast<size_t>(n));
  size_t h = 0;
  tlv_len(der.data(), &h);
  const unsigned char* p = der.data() + h;
  // The version is a three-byte INTEGER (tag, length, value), copied unchanged, as is the
  // algorithm identifier after it.
  const Bytes version(p, p + 3);
  p += 3;
  size_t ah = 0;
  const size_t alen = tlv_len(p, &ah);
  const Bytes algid(p, p + ah + alen);
  p += ah + alen;
  size_t oh = 0;
  const size_t olen = tlv_len(p, &oh);
  Bytes value(p + oh, p + oh + olen);
  // Reversal gives the big-endian order of a DER INTEGER, whose leading zeros are then trimmed to
  // the shortest form.
  std::reverse(value.begin(), value.end());
  while (value.size() > 1 && value[0] == 0) value.erase(value.begin());
  // DER integers are signed, so a set top bit would read as negative: a 32-byte value starting 9A
  // becomes 33 bytes starting 00 9A.
  if (value[0] & 0x80) value.insert(value.begin(), 0);
  Bytes body = version;
  body.insert(body.end(), algid.begin(), algid.end());
  const Bytes priv = tlv(0x04, tlv(0x02, value));
  body.insert(body.end(), priv.begin(), priv.end());
  const Bytes p8 = tlv(0x30, body);
  vorna::EVP_PKEY* evp = vorna::EVP_PKEY_read_buffer(p8.data(), static_cast<int>(p8.size()), nullptr, nullptr, nullptr);
  vorna::PKEY* key = evp != nullptr ? vorna::PKEY_split(evp, nullptr, -1) : nullptr;
  vorna::EVP_PKEY_free(evp);
  return key;
}

// The fixed request: Streebog-256 imprint of a short text, a 64-bit nonce,
// certReq.
Bytes fixed_request() {
  using namespace vorna;
  MESSAGE_IMPRINT* mi = MESSAGE_IMPRINT_new();
  MESSAGE_IMPRINT_init(mi, "1.2.643.7.1.1.2.2");
  MESSAGE_IMPRINT_update(mi, "time stamp me\n", 14);
  MESSAGE_IMPRINT_final(mi);
  int n = 0;
  // Encoders are called twice: with a null buffer to learn the size, then to fill it.
  MESSAGE_IMPRINT_encode(mi, nullptr, &n);
  Bytes mid(static_cast<size_t>(n));
  MESSAGE_IMPRINT_encode(mi, mid.data(), &n);
  MESSAGE_IMPRINT_free(mi);
  TIME_STAMP_REQ* req = TIME_STAMP_REQ_new();
  // n still holds the imprint's length here; the request's own size query below overwrites it.
  TIME_STAMP_REQ_set_message_imprint(req, mid.data(), n);
  const unsigned char nonce[] = {0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83};
  TIME_STAMP_REQ_set_nonce(req, nonce, sizeof nonce);
  TIME_STAMP_REQ_set_cert_req(req, 1);
  TIME_STAMP_REQ_encode(req, nullptr, &n);
  Bytes der(static_cast<size_t>(n));
  TIME_STAMP_REQ_encode(req, der.data(), &n);
  TIME_STAMP_REQ_free(req);
  return der;
}

void TspRespond(benchmark::State& st) {
  using namespace vorna;
  static const bool started = (cadb_init(), true);
  (void)started;
  // The random source is swapped for the run and put back at the end. Failures break out of the
  // loop instead of returning, so the restore is still reached.
  const vorna::RAND_METHOD* saved = vorna::RAND_get_rand_method();
  vorna::RAND_set_rand_method(&kRand);
  const Bytes cder = slurp(data_path("tsa256.der"));
  CERT* cert = CERT_read_buffer(1, cder.data(), static_cast<int>(cder.size()), 0);
  PKEY* key = our_key();
  const Bytes q = fixed_request();
  if (cert == nullptr || key == nullptr) {
    st.SkipWithError("fixtures of tests/data/tsp not readable");
  } else {
    for (auto _ : st) {
      TIME_STAMP_REQ* req = TIME_STAMP_REQ_decode(q.data(), static_cast<int>(q.size()));
      TIME_STAMP_TOKEN* tok = TIME_STAMP_TOKEN_new();
      int n = 0;
      TIME_STAMP_REQ_get_message_imprint(req, nullptr, &n);
      Bytes mi(static_cast<size_t>(n));
      TIME_STAMP_REQ_get_message_imprint(req, mi.data(), &n);
      unsigned char serial[16];
      os_random_bytes(serial, sizeof serial);
      int cr = 0;
      TIME_STAMP_REQ_get_cert_req(req, &cr);
      // The chain stops at the first failure. Signing comes last because the signature covers the
      // fields set before it.
      bool ok = TIME_STAMP_TOKEN_set_policy(tok, "1.2.3.4.1", -1) && TIME_STAMP_TOKEN_set_message_imprint(tok, mi.data(), n) &&
                TIME_STAMP_TOKEN_set_serial_number(tok, serial, sizeof serial) &&
                TIME_STAMP_TOKEN_set_accuracy(tok, 1, 500, 100) && TIME_STAMP_TOKEN_copy_nonce(tok, req) &&
                TIME_STAMP_TOKEN_set_gen_time(tok, nullptr) &&
                TIME_STAMP_TOKEN_sign(tok, cert, key, cr ? TSP_SIGN_ADD_SIGNER_CERT : 0);
      int tl = 0;
      // After a failure tl stays 0 and the later steps are skipped, leaving empty buffers and a
      // single check at the end.
      ok = ok && TIME_STAMP_TOKEN_encode(tok, nullptr, &tl);
      Bytes token(static_cast<size_t>(tl));
      ok = ok && TIME_STAMP_TOKEN_encode(tok, token.data(), &tl);
      TIME_STAMP_RESP* resp = TIME_STAMP_RESP_new();
      ok = ok && TIME_STAMP_RESP_set_status(resp, TSP_STATUS_GRANTED) && TIME_STAMP_RESP_set_token(resp, token.data(), tl);
      int rl = 0;
      ok = ok && TIME_STAMP_RESP_encode(resp, nullptr, &rl);
      Bytes out(static_cast<size_t>(rl));
      ok = ok && TIME_STAMP_RESP_encode(resp, out.data(), &rl);
      benchmark::DoNotOptimize(out.data());
      TIME_STAMP_RESP_free(resp);
      TIME_STAMP_TOKEN_free(tok);
      TIME_STAMP_REQ_free(req);
      // Checked only after the frees, so a failed iteration releases its objects too.
      if (!ok) {
        st.SkipWithError("signing failed");
        break;
      }
    }
  }
  CERT_free(cert);
  PKEY_free(key);
  vorna::RAND_set_rand_method(saved);
}

// Shared by all runs of the benchmark and never reset, so serials keep rising across them.
long next_serial = 1;
::ASN1_INTEGER* serial_cb(::TS_RESP_CTX*, void*) {
  ::ASN1_INTEGER* s = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(s, next_serial++);
  return s;
}

void LibcryptoTsRespond(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  // Registered once per process, before the PEM key is read, since libcrypto needs the engine's
  // methods to decode a GOST key.
  static const bool registered = e != nullptr && ::ENGINE_register_pkey_asn1_meths(e) == 1 &&
                                 ::ENGINE_register_pkey_meths(e) == 1 && ::ENGINE_register_digests(e) == 1;
  if (!registered) {
    st.SkipWithError("GOST engine not available");
    return;
  }
  ::BIO* kb = ::BIO_new_file(data_path("tsa256.key.pem").c_str(), "r");
  ::BIO* cb = ::BIO_new_file(data_path("tsa256.pem").c_str(), "r");
  ::EVP_PKEY* pkey = kb != nullptr ? ::PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  ::X509* x = cb != nullptr ? ::PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  ::BIO_free(kb);
  ::BIO_free(cb);
  const ::EVP_MD* md = ::ENGINE_get_digest(e, ::OBJ_txt2nid("1.2.643.7.1.1.2.2"));
  ::TS_RESP_CTX* ctx = ::TS_RESP_CTX_new();
  ::ASN1_OBJECT* policy = ::OBJ_txt2obj("1.2.3.4.1", 1);
  bool ok = pkey != nullptr && x != nullptr && md != nullptr && ctx != nullptr &&
            ::TS_RESP_CTX_set_signer_cert(ctx, x) == 1 && ::TS_RESP_CTX_set_signer_key(ctx, pkey) == 1 &&
            ::TS_RESP_CTX_set_signer_digest(ctx, md) == 1 && ::TS_RESP_CTX_set_def_policy(ctx, policy) == 1 &&
            ::TS_RESP_CTX_add_md(ctx, md) == 1 && ::TS_RESP_CTX_set_accuracy(ctx, 1, 500, 100) == 1 &&
            ::TS_RESP_CTX_set_ess_cert_id_digest(ctx, ::EVP_sha1()) == 1;
  if (ok) ::TS_RESP_CTX_set_serial_cb(ctx, serial_cb, nullptr);
  const Bytes q = fixed_request();
  if (!ok) st.SkipWithError("TS_RESP_CTX set-up failed");
  for (auto _ : st) {
    // Leaves the loop rather than the function, so the frees below also run after a failed set-up.
    if (!ok) break;
    ::BIO* in = ::BIO_new_mem_buf(q.data(), static_cast<int>(q.size()));
    ::TS_RESP* resp = ::TS_RESP_create_response(ctx, in);
    // A null pointer makes i2d_TS_RESP allocate the output, hence the OPENSSL_free in each
    // iteration.
    unsigned char* der = nullptr;
    const int n = resp != nullptr ? ::i2d_TS_RESP(resp, &der) : -1;
    benchmark::DoNotOptimize(der);
    // libcrypto can return a response that carries a rejection, so a non-null pointer is not
    // enough; status 0 means granted.
    const bool granted =
        resp != nullptr && ::ASN1_INTEGER_get(::TS_STATUS_INFO_get0_status(::TS_RESP_get_status_info(resp))) == 0;
    ::OPENSSL_free(der);
    ::TS_RESP_free(resp);
    ::BIO_free(in);
    if (n <= 0 || !granted) {
      st.SkipWithError("TS_RESP_create_response failed");
      break;
    }
  }
  ::TS_RESP_CTX_free(ctx);
  ::ASN1_OBJECT_free(policy);
  ::X509_free(x);
  ::EVP_PKEY_free(pkey);
}

}  // namespace

BENCHMARK(TspRespond)->Name("TSP/Respond")->Unit(benchmark::kMicrosecond);
BENCHMARK(LibcryptoTsRespond)->Name("libcrypto/TS/Respond")->Unit(benchmark::kMicrosecond);
