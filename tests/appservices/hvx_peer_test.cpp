// Key handles read from certificates, and the signature, agreement and wrap
// handles against the engine's command line, libgcrypt, `openssl mac` and the
// RFC 7836 examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appservices/hvx_dh.hpp"
#include "appservices/hvx_sig.hpp"
#include "appservices/hvx_wrap.hpp"
#include "core/openssl.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/evp_cipher.hpp"
#include "tests/appservices/hvx_pkey_support.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/wipe_allocator.hpp"

#ifdef VORNA_HAVE_GCRYPT
#include <gcrypt.h>
#endif

namespace vorna {
namespace {

using test::Bytes;
using SignH = test::Ptr<HVX_SIGN_CTX, HVX_SignFree>;
using Agree = test::Ptr<HVX_KEYAGREE_CTX, HVX_KeyAgreeFree>;
using Wrap = test::Ptr<HVX_KEYWRAP_CTX, HVX_KeyWrapFree>;

// Works on its own copy, so the argument is left unchanged. It converts between the little-endian
// and big-endian forms of keys and private values.
Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The two halves exchanged.
Bytes swapped(const Bytes& b) {
  // The split point is half the size, so for the even lengths of signatures a second call restores
  // the original. The same function therefore serves both directions of the exchange with the
  // engine.
  const auto half = b.begin() + static_cast<long>(b.size() / 2);
  Bytes out(half, b.end());
  out.insert(out.end(), b.begin(), half);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A scratch directory removed at the end of the test.
struct Scratch {
  explicit Scratch(const std::string& name) : dir(test::temp_dir("hvx_peer_" + name)) {}
  ~Scratch() { std::filesystem::remove_all(dir); }
  // Writes the bytes to a file and returns its path. The stream is a temporary that closes at the
  // end of its statement, so the file is complete before a command reads it.
  std::string put(const std::string& name, const Bytes& b) const {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    return p;
  }
  // Gives a path inside the directory without creating anything, for files that a command is going
  // to write.
  std::string at(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Runs a shell command with its output discarded and is true when it exits with status 0. A
// command that could not be started counts as a failure as well.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The command's standard output with trailing blanks removed ("" on failure).
std::string output_of(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  std::array<char, 256> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The exit status is known only after the pipe is closed. Output already collected from a
  // failing command is thrown away, so callers need to test for the empty string alone.
  if (::pclose(p) != 0) return {};
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// Appends a DER length. Values below 0x80 take one byte and larger ones a 0x81 prefix, so 35
// becomes 23 and 200 becomes 81 C8. One length byte is written, which limits n to 255.
void der_len(Bytes& out, size_t n) {
  if (n >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(n));
}

// The engine's PKCS#8 (private value as an OCTET STRING of little-endian
// bytes) rewritten with the value as an INTEGER, the form this library reads.
Bytes integer_form(const Bytes& p8) {
  // i walks over the encoding. It starts at the length of the outer SEQUENCE, which takes one
  // byte, or two when it begins with 0x81.
  size_t i = 1;
  if (p8.size() < 4 || p8[0] != 0x30) return {};
  i += p8[i] == 0x81 ? 2 : 1;
  const size_t body = i;
  // Steps over two whole elements. The version 02 01 00 has n = 1, so i moves by 2 + 1 = 3. body
  // keeps the place where they began, as they are copied unchanged later.
  for (int skip = 0; skip < 2; skip++) {  // version, algorithm
    if (i + 2 > p8.size()) return {};
    const size_t n = p8[i + 1] == 0x81 ? p8[i + 2] : p8[i + 1];
    i += (p8[i + 1] == 0x81 ? 3 : 2) + n;
  }
  if (i + 2 > p8.size() || p8[i] != 0x04) return {};
  const size_t n = p8[i + 1];
  // The private value must be the last element and end exactly with the data; anything after it,
  // such as attributes, yields an empty result.
  if (i + 2 + n != p8.size()) return {};
  Bytes v(p8.rbegin(), p8.rbegin() + static_cast<long>(n));  // big-endian
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());  // minimal INTEGER
  // An INTEGER is signed, so a value with the top bit set needs a leading zero to stay positive. A
  // 32-byte value of that kind becomes 02 21 00 and the 32 bytes.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  Bytes integer{0x02};
  der_len(integer, v.size());
  integer.insert(integer.end(), v.begin(), v.end());
  Bytes inner(p8.begin() + static_cast<long>(body), p8.begin() + static_cast<long>(i));
  // The INTEGER goes inside an OCTET STRING, so its full size including the header is the length
  // here: 2 + 33 = 35 for a 32-byte value with a leading zero.
  inner.push_back(0x04);
  der_len(inner, integer.size());
  inner.insert(inner.end(), integer.begin(), integer.end());
  Bytes out{0x30};
  der_len(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

class HvxPeer : public ::testing::Test {
 protected:
  // Opens the PSE that private keys are read under and clears what this left in the error queue,
  // so that tests compare their own errors.
  void SetUp() override {
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  // A private-key handle read from the engine's PKCS#8 under the test PSE.
  test::KeyH private_key(const Bytes& engine_p8) {
    // An encoding that integer_form cannot parse comes back empty and is handed on as zero bytes.
    const Bytes enc = integer_form(engine_p8);
    test::KeyH k(HVX_PrivateKeyNew());
    // The bytes and the PSE are both set before the read. The chain stops at the first call that
    // fails.
    if (HVX_PrivateKeySetEncoded(k.get(), enc.data(), static_cast<int>(enc.size())) != 1 ||
        HVX_PrivateKeySetPSE(k.get(), pse_.get()) != 1 ||
        HVX_PrivateKeyRead(k.get()) != 1) {
      // The ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded with the queued codes and null is returned. Callers assert on the result.
      ADD_FAILURE() << ::testing::PrintToString(test::codes());
      return nullptr;
    }
    return k;
  }
  // Unlike private_key this records no failure itself; a null result is left for the caller to
  // judge.
  test::KeyH public_key(const Bytes& spki) {
    test::KeyH k(HVX_PublicKeyNew());
    if (HVX_PublicKeySetEncoded(k.get(), spki.data(), static_cast<int>(spki.size())) != 1 ||
        HVX_PublicKeyRead(k.get()) != 1)
      return nullptr;
    return k;
  }
  // Declared before pse_, so the generator is set up before the PSE is opened and removed after
  // the PSE has been closed, since members are destroyed in reverse order.
  test::RandScope rnd_;
  test::PseH pse_;
};

// ---- public keys of certificates ----

// The SubjectPublicKeyInfo bytes of a DER certificate, cut by libcrypto.
Bytes cert_spki(const Bytes& der) {
  const unsigned char* p = der.data();
  ::X509* x = ::d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  unsigned char* out = nullptr;
  // With out null the encoder allocates the buffer, which is released after the copy. The public
  // key structure still belongs to the certificate and goes with it.
  const int n = ::i2d_X509_PUBKEY(::X509_get_X509_PUBKEY(x), &out);
  Bytes r = n > 0 ? Bytes(out, out + n) : Bytes{};
  ::OPENSSL_free(out);
  ::X509_free(x);
  return r;
}

// The DER inside a one-block PEM text.
Bytes pem_body(const Bytes& pem) {
  std::string b64;
  // True between the BEGIN and END lines. Each line that starts with dashes switches it, and lines
  // outside the block are ignored.
  bool in = false;
  std::string line;
  for (unsigned char ch : pem) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    if (line.rfind("-----", 0) == 0) {
      in = !in;
    } else if (in) {
      b64 += line;
    }
    line.clear();
  }
  // Base64 yields three bytes for four characters, so a buffer as long as the text is more than
  // large enough.
  Bytes out(b64.size());
  const int n = ::EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as data, so one byte is taken off for each "=" at the end:
  // "QUI=" decodes to 3 bytes, of which 2 are real. The min keeps the iterator inside an empty
  // text.
  const size_t pad = static_cast<size_t>(std::count(b64.end() - std::min<long>(2, static_cast<long>(b64.size())), b64.end(), '='));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// name is the stem of the certificate and key files. type and bits are expected in the key record,
// and alg is the identifier that the handle interface reports.
struct CertCase {
  const char* name;
  int type, bits, alg;
};

class HvxPeerCert : public HvxPeer, public ::testing::WithParamInterface<CertCase> {};

// The engine's certificates give their key, by bytes and by path, which pairs
// with the engine's private key file.
TEST_P(HvxPeerCert, ReadsTheCertificatesKey) {
  const CertCase& c = GetParam();
  const std::string file = std::string(VORNA_TEST_DATA) + "/certs/" + c.name + ".der";
  const Bytes der = test::file_bytes(file);
  ASSERT_FALSE(der.empty());
  test::KeyH pub(HVX_PublicKeyNew());
  ASSERT_EQ(HVX_PublicKeySetEncoded(pub.get(), der.data(), static_cast<int>(der.size())), 1);
  ASSERT_EQ(HVX_PublicKeyReadCertificate(pub.get()), 1);
  ASSERT_NE(pub->pkey, nullptr);
  EXPECT_EQ(pub->pkey->type, c.type);
  EXPECT_EQ(pub->pkey->bits, c.bits);
  // The handle is the sole owner of the key record it has just read.
  EXPECT_EQ(pub->pkey->references, 1);
  EXPECT_EQ(HVX_PublicKeyGetAlgorithm(pub.get()), c.alg);
  // Form 3 of the encoded key must equal, byte for byte, the SubjectPublicKeyInfo that libcrypto
  // cuts from the same certificate.
  EXPECT_EQ(test::encoded(pub.get(), 3), cert_spki(der));

  // A second handle gets the file's path in place of its bytes; both routes must end in the same
  // key.
  test::KeyH by_path(HVX_PublicKeyNew());
  ASSERT_EQ(HVX_PublicKeySetPath(by_path.get(), file.c_str()), 1);
  ASSERT_EQ(HVX_PublicKeyReadCertificate(by_path.get()), 1);
  EXPECT_EQ(test::encoded(by_path.get(), 2), test::encoded(pub.get(), 2));

  auto priv = private_key(pem_body(test::data_file(std::string("certs/") + c.name + ".key.pem")));
  ASSERT_NE(priv, nullptr);
  // The certificate is thereby tied to its key file: a wrongly read public point would not pair
  // with the private value.
  EXPECT_EQ(HVX_IsKeyPair(priv.get(), pub.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, HvxPeerCert,
                         ::testing::Values(CertCase{"ee256a", 388, 256, 0x40003}, CertCase{"ca256b", 388, 256, 0x40003},
                                           CertCase{"ee512", 389, 512, 0x40004}),
                         [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

// The held key goes first: a certificate that does not read, or one with a
// key of another type, leaves the handle empty.
TEST_F(HvxPeer, CertificateReadDropsTheOldKeyFirst) {
  constexpr int F = HVX_F_PUBLIC_KEY_READ_CERTIFICATE;
  test::KeyH pub(HVX_PublicKeyNew());
  EXPECT_EQ(HVX_PublicKeyReadCertificate(pub.get()), 0);  // neither bytes nor path
  auto q = test::codes();
  // The code is searched for in the queue instead of comparing the whole list, because the number
  // of other entries does not matter here.
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(F, ERR_R_ILLEGAL_STATE)), q.end());

  auto k = test::generated(pse_.get(), 0x40003, 17);
  ASSERT_NE(k, nullptr);
  // This handle already holds a key, so the null record after the failed read shows that the old
  // key was dropped and not kept.
  test::KeyH held(HVX_KeyPairGetPublicKey(k.get()));
  // A certificate that carries an RSA key. The refusal is reported as an unknown algorithm, since
  // the key is of a type these handles do not take.
  const Bytes rsa = test::data_file("certs/eersa.der");
  ASSERT_EQ(HVX_PublicKeySetEncoded(held.get(), rsa.data(), static_cast<int>(rsa.size())), 1);
  EXPECT_EQ(HVX_PublicKeyReadCertificate(held.get()), 0);
  EXPECT_EQ(held->pkey, nullptr);
  q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(F, ERR_R_UNKNOWN_ALGORITHM)), q.end());
  EXPECT_EQ(HVX_IsKeyPair(k.get(), k.get()), 1);  // the shared record lives on in the pair

  Bytes cut = test::data_file("certs/ee256a.der");
  // Half a certificate cannot be parsed. This covers the read failing on the encoding itself,
  // where the RSA case failed on the key type.
  cut.resize(cut.size() / 2);
  test::KeyH again(HVX_KeyPairGetPublicKey(k.get()));
  ASSERT_EQ(HVX_PublicKeySetEncoded(again.get(), cut.data(), static_cast<int>(cut.size())), 1);
  EXPECT_EQ(HVX_PublicKeyReadCertificate(again.get()), 0);
  EXPECT_EQ(again->pkey, nullptr);
  EXPECT_EQ(HVX_PublicKeyReadCertificate(nullptr), 0);
  // A live handle of another kind, cast to the key type, must be refused in the same way as null.
  EXPECT_EQ(HVX_PublicKeyReadCertificate(reinterpret_cast<PKEY_CTX*>(pse_.get())), 0);
}

// ---- signatures through `openssl dgst` ----

struct DgstCase {
  // Names the test instance and its scratch directory. The algorithm and parameter set go to
  // genpkey, and md to dgst, so the digest has to be the one that belongs to the key.
  const char* name;
  const char* algorithm;  // genpkey -algorithm
  const char* paramset;
  const char* md;
};

class HvxPeerDgst : public HvxPeer, public ::testing::WithParamInterface<DgstCase> {};

// With the reversal flag our signature over the data, halves exchanged, is
// the engine's; the engine's signature passes our flagged check.
TEST_P(HvxPeerDgst, EngineSignsAndVerifiesOverTheData) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const DgstCase& c = GetParam();
  Scratch s(c.name);
  const std::string key = s.at("k.pem"), pub = s.at("pub.der"), der = s.at("k.der");
  ASSERT_TRUE(run(std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm + " -pkeyopt paramset:" +
                  c.paramset + " -out " + key));
  // The engine writes one key in three forms: PEM for its own signing, the public half in DER for
  // both sides, and below the PKCS#8 in DER that private_key converts.
  ASSERT_TRUE(run("openssl pkey -engine gost -in " + key + " -pubout -outform DER -out " + pub));
  ASSERT_TRUE(run("openssl pkey -engine gost -in " + key + " -outform DER -out " + der));
  const Bytes data = test::lcg_message(1000);
  const std::string in = s.put("data.bin", data);
  auto priv = private_key(test::file_bytes(der));
  auto pk = public_key(test::file_bytes(pub));
  ASSERT_NE(priv, nullptr);
  ASSERT_NE(pk, nullptr);

  // The engine's signature, ours to check.
  ASSERT_TRUE(run(std::string("openssl dgst -engine gost -") + c.md + " -sign " + key + " -out " + s.at("e.sig") +
                  " " + in));
  // The engine puts the two halves of a signature in the opposite order, so they are exchanged
  // before our check.
  const Bytes esig = swapped(test::file_bytes(s.at("e.sig")));
  SignH v(HVX_VerifyNew(pk.get()));
  ASSERT_NE(v, nullptr);
  // The flag is set before HVX_VerifyInit, and the signing side below keeps the same order.
  ASSERT_EQ(HVX_VerifyCtrl(v.get(), HVX_SIGN_CTRL_REVERSE), 1);
  ASSERT_EQ(HVX_VerifyInit(v.get()), 1);
  ASSERT_EQ(HVX_VerifyUpdate(v.get(), data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(HVX_VerifyFinal(v.get(), esig.data(), static_cast<int>(esig.size())), 1);
  // The same signature checked without the flag must fail, which shows that the flag takes part in
  // the result.
  SignH plain(HVX_VerifyNew(pk.get()));
  ASSERT_EQ(HVX_VerifyInit(plain.get()), 1);
  ASSERT_EQ(HVX_VerifyUpdate(plain.get(), data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(HVX_VerifyFinal(plain.get(), esig.data(), static_cast<int>(esig.size())), 0);
  ERR_clear_error();

  // Ours, the engine's to check.
  SignH sg(HVX_SignNew(priv.get()));
  ASSERT_EQ(HVX_SignCtrl(sg.get(), HVX_SIGN_CTRL_REVERSE), 1);
  ASSERT_EQ(HVX_SignInit(sg.get()), 1);
  ASSERT_EQ(HVX_SignUpdate(sg.get(), data.data(), static_cast<int>(data.size())), 1);
  // The buffer is sized by the handle's own answer, and len tells HVX_SignFinal how much room
  // there is.
  Bytes sig(static_cast<size_t>(HVX_SignGetSignatureLength(sg.get())));
  int len = static_cast<int>(sig.size());
  ASSERT_EQ(HVX_SignFinal(sg.get(), sig.data(), &len), 1);
  const std::string ours = s.put("o.sig", swapped(sig));
  const std::string verify = std::string("openssl dgst -engine gost -") + c.md + " -keyform DER -verify " + pub +
                             " -signature " + ours + " " + in;
  EXPECT_TRUE(run(verify));
  // One flipped bit must make the engine refuse. The changed signature overwrites the same file,
  // so the command string can be used again as it is.
  sig[3] ^= 1;
  s.put("o.sig", swapped(sig));
  EXPECT_FALSE(run(verify));
}

INSTANTIATE_TEST_SUITE_P(Table, HvxPeerDgst,
                         ::testing::Values(DgstCase{"gost2001_a", "gost2001", "A", "md_gost94"},
                                           DgstCase{"gost2012_256_tca", "gost2012_256", "TCA", "md_gost12_256"},
                                           DgstCase{"gost2012_256_b", "gost2012_256", "B", "md_gost12_256"},
                                           DgstCase{"gost2012_512_c", "gost2012_512", "C", "md_gost12_512"}),
                         [](const ::testing::TestParamInfo<DgstCase>& i) { return std::string(i.param.name); });

// ---- RFC 7836 A.2 ----

// The keys of the example as the engine's PKCS#8 (the private value as 64
// little-endian bytes) on id-tc26-gost-3410-12-512-paramSetA.
Bytes rfc_key(const std::string& d_le) {
  // Uses a PKCS#8 from the fixture file as a template: its last 64 bytes, the private value, are
  // replaced by d_le. The lengths inside stay right only because d_le is 64 bytes too.
  for (const auto& f : test::fixture_lines("pkcs8_engine.txt")) {
    if (f.size() != 5 || f[0] != "gost2012_512" || f[1] != "A") continue;
    Bytes p8 = test::unhex(f[2]);
    // Checks that the template really ends in an OCTET STRING of 64 bytes (04 40) before the tail
    // is cut off. An empty result makes the caller's key read fail.
    if (p8.size() < 66 || p8[p8.size() - 66] != 0x04 || p8[p8.size() - 65] != 0x40) return {};
    p8.resize(p8.size() - 64);
    const Bytes d = test::unhex(d_le);
    p8.insert(p8.end(), d.begin(), d.end());
    return p8;
  }
  return {};
}

TEST_F(HvxPeer, Rfc7836VkoExamplesReversed) {
  auto a = private_key(rfc_key("c992ef254b191b3fe2edf04c297861317fe7eab088f264dbdfadb85d15b6f8cc"
                               "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667"));
  auto b = private_key(rfc_key("48c31bf063f1ce162713276bb4af20cecc0999d07f93ef77874af4fb193c328b"
                               "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  test::KeyH pa(HVX_PrivateKeyGetPublicKey(a.get())), pb(HVX_PrivateKeyGetPublicKey(b.get()));
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  const Bytes ukm = test::unhex("1d80603c8544c727");
  const Bytes kek256 = test::unhex("c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
  const Bytes kek512 = test::unhex(
      "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
      "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf");
  // Both directions are computed, a with b's public key and b with a's. The two sides of an
  // agreement must reach the same secret.
  for (const auto& [own, peer] : {std::pair{a.get(), pb.get()}, std::pair{b.get(), pa.get()}}) {
    for (const auto& [id, want] : {std::pair{0x80003, kek256}, std::pair{0x80004, kek512}}) {
      SCOPED_TRACE(id);
      Agree g(HVX_KeyAgreeNew());
      ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(g.get(), own), 1);
      ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(g.get(), peer), 1);
      // The control answers with the value it set; 8 is also the number of bytes in ukm.
      ASSERT_EQ(HVX_KeyAgreeCtrl(g.get(), 0, 8), 8);
      test::Key k(HVX_KeyAgreeComputeSharedSecret(g.get(), id, ukm.data()));
      ASSERT_NE(k, nullptr);
      // The handle gives the key in the reverse of the byte order printed in the RFC. The values
      // are compared as hex so that a failure is readable.
      EXPECT_EQ(test::hex(test::key_bytes(k.get())), test::hex(reversed(want)));
    }
  }
}

// ---- wraps against libgcrypt and `openssl mac` ----

const Bytes kKek = test::unhex("8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0");
// The key that gets wrapped in every format below. Its bytes count up from 1, so reversed or
// shifted output is easy to recognise.
const Bytes kCek = test::unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const Bytes kUkm = test::unhex("a1a2a3a4a5a6a7a8");

// Wraps kCek under kek in the format id and returns the result cut to its length. A failing step
// gives an empty result, which then fails the caller's comparison. iv may be null for the simple
// format, which takes none.
Bytes hvx_wrap(int id, const Bytes& kek, const unsigned char* iv) {
  Wrap w(HVX_KeyWrapNew(id));
  auto k = test::key_of(kek);
  auto c = test::key_of(kCek);
  Bytes out(64);
  // Goes in as the room in out and comes back as the number of bytes written.
  int len = 64;
  if (w == nullptr || HVX_KeyWrapInit(w.get(), k.get()) != 1 || HVX_KeyWrap(w.get(), c.get(), iv, out.data(), &len) != 1)
    return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

#ifdef VORNA_HAVE_GCRYPT
constexpr char kSboxA[] = "1.2.643.2.2.31.1";

// GOST 28147-89 ECB of the data under the key, CryptoPro A S-box.
Bytes gcry_ecb(const Bytes& key, const Bytes& data) {
  gcry_cipher_hd_t h = nullptr;
  Bytes out(data.size());
  // The S-box is chosen before the key is set. The chain stops at the first error, and the close
  // below runs in either case.
  const bool ok = gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0) == 0 &&
                  gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(kSboxA), 0) == 0 && gcry_cipher_setkey(h, key.data(), key.size()) == 0 &&
                  gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size()) == 0;
  gcry_cipher_close(h);
  return ok ? out : Bytes{};
}

// The 4-byte imitovstavka of the data, its register started from iv when given.
Bytes gcry_imit(const Bytes& key, const Bytes* iv, const Bytes& data) {
  gcry_mac_hd_t h = nullptr;
  Bytes out(4);
  // Room in the buffer on the way in, bytes delivered on the way out; the chain below insists on
  // exactly 4.
  size_t n = out.size();
  bool ok = gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr) == 0 &&
            gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(kSboxA), 0) == 0 &&
            gcry_mac_setkey(h, key.data(), key.size()) == 0;
  // The starting value is set after the key. Without iv the step is left out and the register
  // starts from zero.
  if (ok && iv != nullptr) ok = gcry_mac_setiv(h, iv->data(), iv->size()) == 0;
  ok = ok && gcry_mac_write(h, data.data(), data.size()) == 0 && gcry_mac_read(h, out.data(), &n) == 0 && n == 4;
  gcry_mac_close(h);
  return ok ? out : Bytes{};
}

#endif

TEST(HvxPeerWrap, FormatsAgreeWithLibgcrypt) {
#ifdef VORNA_HAVE_GCRYPT
  test::RandScope rnd;
  // libgcrypt requires this call before its other functions, as it initialises the library.
  gcry_check_version(nullptr);
  // Simple: ECB of the key, then its MAC from a zero register.
  EXPECT_EQ(test::hex(hvx_wrap(HVX_WRAP_SIMPLE, kKek, nullptr)),
            test::hex(cat({gcry_ecb(kKek, kCek), gcry_imit(kKek, nullptr, kCek)})));
  // Without diversification: the KEK taken byte-reversed, the MAC register
  // started from the UKM.
  const Bytes rkek = reversed(kKek);
  // The output is the 8 bytes of the UKM, 32 of encrypted key and 4 of MAC, 44 in all. The simple
  // format above has no UKM in front and is 36 bytes long.
  EXPECT_EQ(test::hex(hvx_wrap(HVX_WRAP_RFC4357_SIMPLE, kKek, kUkm.data())),
            test::hex(cat({kUkm, gcry_ecb(rkek, kCek), gcry_imit(rkek, &kUkm, kCek)})));

  // TC26: the KEK from the HMAC-based derivation, computed by `openssl mac`.
  if (!test::have_gost_provider()) VORNA_PEER_MISSING("GOST provider");
  Scratch s("tc26");
  // The derivation's input is 6 fixed bytes, the 8 bytes of the UKM and 2 more fixed bytes, 16 in
  // all. It goes through a file because the command reads its data from one.
  const std::string in = s.put("kdf.in", cat({test::unhex("0126bdb87800"), kUkm, test::unhex("0100")}));
  const Bytes kp = test::unhex(output_of("openssl mac -provider gostprov -provider default -digest md_gost12_256 "
                                         "-macopt hexkey:" +
                                         test::hex(kKek) + " -in " + in + " HMAC"));
  // A failed command yields an empty string and so an empty key, which is caught here before it is
  // used as a cipher key.
  ASSERT_EQ(kp.size(), 32u);
  // Both the encryption and the MAC use the derived key kp; kKek itself served only as the HMAC
  // key.
  EXPECT_EQ(test::hex(hvx_wrap(HVX_WRAP_TC26, kKek, kUkm.data())),
            test::hex(cat({kUkm, gcry_ecb(kp, kCek), gcry_imit(kp, &kUkm, kCek)})));
  ERR_clear_error();
#else
  VORNA_PEER_MISSING("libgcrypt");
#endif
}

// The CMS format is the toolkit's CMS key wrap under the CryptoPro CFB
// cipher with the same IV.
TEST(HvxPeerWrap, CmsFormatIsTheCmsKeyWrap) {
  test::RandScope rnd;
  unsigned char out[64];
  // The size of out when the call starts, and the length of the wrapped key, 48, when it returns.
  int n = sizeof out;
  ASSERT_EQ(_CMS_gost_wrap(kKek.data(), kUkm.data(), kCek.data(), 32, out, &n, EVP_cp_gost28147_89_cfb()), 1);
  ASSERT_EQ(n, 48);
  EXPECT_EQ(test::hex(hvx_wrap(HVX_WRAP_CMS, kKek, kUkm.data())), test::hex(out, 48));
}

// ---- an enveloped message of `openssl cms` opened step by step ----

// One element of `openssl asn1parse` output.
struct Element {
  // offset is where the element's header begins, header is the size of tag and length bytes, and
  // length counts the contents. The contents therefore begin at offset + header.
  size_t offset, header, length;
  int depth;
  std::string what;  // the rest of the line
};

std::vector<Element> asn1parse(const std::string& file, const std::string& extra = "") {
  std::vector<Element> out;
  std::istringstream in(output_of("openssl asn1parse -inform DER -in " + file + " " + extra));
  std::string line;
  while (std::getline(in, line)) {
    Element e{};
    int n = 0;
    unsigned long off = 0, hl = 0, l = 0;
    // The trailing %n stores where the description starts and is not part of the count, so 4 is a
    // full match. "0:d=0 hl=2 l= 10 cons: SEQUENCE" gives offset 0, depth 0, header 2, length 10
    // and the rest from "cons:". Lines of another shape are skipped.
    if (std::sscanf(line.c_str(), " %lu:d=%d hl=%lu l=%lu %n", &off, &e.depth, &hl, &l, &n) < 4) continue;
    e.offset = off;
    e.header = hl;
    e.length = l;
    e.what = line.substr(static_cast<size_t>(n));
    out.push_back(e);
  }
  return out;
}

// Returns the element's contents without tag and length. e has to come from a parse of the same
// der, since its offsets are used unchecked.
Bytes contents(const Bytes& der, const Element& e) {
  return Bytes(der.begin() + static_cast<long>(e.offset + e.header),
               der.begin() + static_cast<long>(e.offset + e.header + e.length));
}

// The message for the 256-bit certificate, cut by asn1parse: the agreement
// with the ephemeral key gives the KEK, the CryptoPro unwrap under the S-box
// of the encryption parameters gives the content key, and a CFB handle the
// text.
TEST_F(HvxPeer, OpensTheEnginesEnvelopedMessage) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  Scratch s("cms");
  const std::string text = "A message to the holder of the certificate, longer than a block or two.";
  const std::string in = s.put("msg.txt", Bytes(text.begin(), text.end()));
  const std::string cert = std::string(VORNA_TEST_DATA) + "/certs/ee256a.der";
  // The certificate is converted to PEM because the cms command below is given the recipient in
  // that form.
  ASSERT_TRUE(run("openssl x509 -inform DER -in " + cert + " -out " + s.at("ee.pem")));
  const std::string env = s.at("env.der");
  ASSERT_TRUE(run("openssl cms -encrypt -engine gost -binary -gost89 -in " + in + " -outform DER -out " + env + " " +
                  s.at("ee.pem")));
  const Bytes der = test::file_bytes(env);
  const auto top = asn1parse(env);
  Bytes transport, iv, enc_text;
  // Picks three pieces by depth and type: the first OCTET STRING at depth 5 is the wrapped key,
  // the content cipher's IV stands two elements after its object identifier (the parameter
  // SEQUENCE lies between), and the primitive [0] at depth 4 is the encrypted text.
  for (size_t i = 0; i < top.size(); i++) {
    const Element& e = top[i];
    if (e.depth == 5 && e.what.rfind("prim: OCTET STRING", 0) == 0 && transport.empty()) transport = contents(der, e);
    if (e.what.find("OBJECT") != std::string::npos && e.what.find(":GOST 28147-89") != std::string::npos &&
        i + 2 < top.size() && iv.empty())
      iv = contents(der, top[i + 2]);
    if (e.depth == 4 && e.what.rfind("prim: cont [ 0 ]", 0) == 0) enc_text = contents(der, e);
  }
  ASSERT_EQ(iv.size(), 8u);
  // CFB adds no padding, so the encrypted text is as long as the message. Another size would mean
  // that the wrong element was picked.
  ASSERT_EQ(enc_text.size(), text.size());
  // The contents of that OCTET STRING are DER themselves, so they are written out and parsed
  // again.
  const std::string kt = s.put("kt.der", transport);
  const auto parts = asn1parse(kt);
  Bytes enc_cek, mac, ukm, spki;
  std::string sbox_name;
  for (const Element& e : parts) {
    if (e.what.rfind("prim: OCTET STRING", 0) == 0) {
      // The three strings are told apart by length alone: 32 bytes of encrypted key, 4 of MAC and
      // 8 of UKM.
      if (e.length == 32) enc_cek = contents(transport, e);
      if (e.length == 4) mac = contents(transport, e);
      if (e.length == 8) ukm = contents(transport, e);
    }
    if (e.depth == 2 && e.what.rfind("prim: OBJECT", 0) == 0) sbox_name = e.what.substr(e.what.find(':') + 1);
    if (e.depth == 2 && e.what.rfind("cons: cont [ 0 ]", 0) == 0) {
      // The header is copied along with the contents, because only its first byte has to change to
      // turn the tagged element into an ordinary SEQUENCE.
      spki.assign(transport.begin() + static_cast<long>(e.offset),
                  transport.begin() + static_cast<long>(e.offset + e.header + e.length));
      spki[0] = 0x30;  // [0] IMPLICIT SubjectPublicKeyInfo
    }
  }
  ASSERT_EQ(enc_cek.size(), 32u);
  ASSERT_EQ(mac.size(), 4u);
  ASSERT_EQ(ukm.size(), 8u);
  ASSERT_FALSE(spki.empty());
  // The engine names the TC26 set (id 37) for GOST 28147-89 in CMS.
  ASSERT_NE(sbox_name.find("TC26"), std::string::npos) << sbox_name;
  constexpr int kSbox = 37;

  auto own = private_key(pem_body(test::data_file("certs/ee256a.key.pem")));
  auto eph = public_key(spki);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(eph, nullptr);
  Agree g(HVX_KeyAgreeNew());
  // The recipient's private key and the sender's ephemeral public key give the same KEK that the
  // engine computed from the opposite halves.
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(g.get(), own.get()), 1);
  ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(g.get(), eph.get()), 1);
  test::Key kek(HVX_KeyAgreeComputeSharedSecret(g.get(), HVX_KA_VKO_2012_256, ukm.data()));
  ASSERT_NE(kek, nullptr);
  // The agreed key goes into the unwrap as it is (no reversal on this path,
  // unlike the engine's derive output).
  const Bytes kek_bytes = test::key_bytes(kek.get());
  Wrap w(HVX_KeyWrapNew(HVX_WRAP_RFC4357));
  ASSERT_EQ(HVX_KeyWrapInit(w.get(), kek.get()), 1);
  // The S-box is set before the unwrap, which has to use the one the engine wrapped with. The
  // control answers with the value set.
  ASSERT_EQ(HVX_KeyWrapCtrl(w.get(), HVX_KEYWRAP_CTRL_SET_SBOX, kSbox), kSbox);
  // The unwrap takes one block of 8 + 32 + 4 = 44 bytes, in the order UKM, encrypted key, MAC.
  const Bytes wrapped = cat({ukm, enc_cek, mac});
  test::Key cek(HVX_KeyUnwrap(w.get(), wrapped.data(), static_cast<int>(wrapped.size())));
  ASSERT_NE(cek, nullptr) << ::testing::PrintToString(test::codes());

  test::Cipher c(HVX_CipherNew(HVX_ALG_GOST28147, HVX_CIPHER_CFB));
  // The message text is encrypted under the same S-box, so it is set before the decryption starts.
  ASSERT_EQ(HVX_CipherCtrl(c.get(), 0, kSbox), kSbox);
  ASSERT_EQ(HVX_CipherInitDecrypt(c.get(), cek.get(), iv.data()), 1);
  Bytes plain = enc_text;
  int outl = 0;
  // With a null output pointer the data is changed in place: plain holds the encrypted text before
  // the call and the message after it.
  ASSERT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  // The KEK reversed, or another S-box, fails the MAC.
  for (const auto& [k, sbox] : {std::pair{reversed(kek_bytes), kSbox}, std::pair{kek_bytes, 32}}) {
    Wrap other(HVX_KeyWrapNew(HVX_WRAP_RFC4357));
    auto kk = test::key_of(k);
    ASSERT_EQ(HVX_KeyWrapInit(other.get(), kk.get()), 1);
    ASSERT_EQ(HVX_KeyWrapCtrl(other.get(), HVX_KEYWRAP_CTRL_SET_SBOX, sbox), sbox);
    EXPECT_EQ(HVX_KeyUnwrap(other.get(), wrapped.data(), static_cast<int>(wrapped.size())), nullptr);
  }
  ERR_clear_error();
}

// ---- locks and released memory ----

const char kDa[] =
    "c992ef254b191b3fe2edf04c297861317fe7eab088f264dbdfadb85d15b6f8cc"
    "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667";
// The private values of the RFC example once more, in the little-endian form that rfc_key takes.
// As named constants they can be used both to build the handles and to search the released memory.
const char kDb[] =
    "48c31bf063f1ce162713276bb4af20cecc0999d07f93ef77874af4fb193c328b"
    "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db";

// Handles that take a key handle count it under lock 10; a split private
// handle shares the PSE under lock 25 and the key record under lock 5.
TEST_F(HvxPeer, ReferencesChangeUnderTheirLocks) {
  auto k = test::generated(pse_.get(), 0x40003, 17);
  ASSERT_NE(k, nullptr);
  {
    // Starts after the key pair has been generated, so the locks recorded belong to the split
    // alone.
    test::LockRecorder rec;
    test::KeyH priv(HVX_KeyPairGetPrivateKey(k.get()));
    ASSERT_NE(priv, nullptr);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_PSE));
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_X509_PKEY));
    EXPECT_TRUE(rec.balanced());
    // The record is emptied, so the PSE lock seen below must come from the release of the split
    // handle.
    rec.clear();
    priv.reset();
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_PSE));
    EXPECT_TRUE(rec.balanced());
  }
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which);
    // The handle made in each round must raise this count by one while it lives.
    const int before = k->references;
    test::LockRecorder rec;
    if (which == 0) {
      SignH s(HVX_SignNew(k.get()));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(k->references, before + 1);
      EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_EVP_PKEY));
    } else {
      Agree g(HVX_KeyAgreeNew());
      ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(g.get(), k.get()), 1);
      EXPECT_EQ(k->references, before + 1);
      EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_EVP_PKEY));
    }
    // The signing or agreement handle has gone out of scope by now, so its reference must have
    // been returned.
    EXPECT_EQ(k->references, before);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_EVP_PKEY));
    EXPECT_TRUE(rec.balanced());
  }
}

// The key file given to a handle, the private value and the agreed key are
// not left in memory the handles give back.
TEST_F(HvxPeer, FreedHandlesKeepNoKeyBytes) {
  const Bytes da = test::unhex(kDa), db = test::unhex(kDb);
  const Bytes ukm = test::unhex("1d80603c8544c727");
  // Reversed from the RFC's order into the order in which the handle delivers the key.
  const Bytes kek = reversed(test::unhex("c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221"));
  test::WipeAllocator wa;
  {
    auto a = private_key(rfc_key(kDa));
    auto b = private_key(rfc_key(kDb));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    test::KeyH pb(HVX_PrivateKeyGetPublicKey(b.get()));
    test::KeyH split(HVX_KeyPairGetPrivateKey(a.get()));
    Agree g(HVX_KeyAgreeNew());
    ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(g.get(), split.get()), 1);
    ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(g.get(), pb.get()), 1);
    test::Key out(HVX_KeyAgreeComputeSharedSecret(g.get(), 0x80003, ukm.data()));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(test::key_bytes(out.get()), kek);
    // Signing through the split handle adds a second use of the private value to the agreement.
    // The key has 512 bits, so the hash is 64 bytes and the signature 128.
    SignH s(HVX_SignNew(split.get()));
    Bytes sig(128);
    int len = 128;
    const Bytes h(64, 0x5a);
    ASSERT_EQ(HVX_SignDigest(s.get(), h.data(), 64, sig.data(), &len), 1);
  }
  // Each value is 64 bytes and 32 are searched for. The first search covers the first half in
  // little-endian order, and the reversed copy starts with the other half, so between them they
  // touch both halves.
  for (const Bytes* secret : {&da, &db}) {
    EXPECT_EQ(wa.released_containing(secret->data(), 32), 0u);
    const Bytes be = reversed(*secret);
    EXPECT_EQ(wa.released_containing(be.data(), 32), 0u);
  }
  // The agreed key is looked for in both byte orders, as the computation may have held it in
  // either one.
  EXPECT_EQ(wa.released_containing(kek.data(), 32), 0u);
  const Bytes kek_le = reversed(kek);
  EXPECT_EQ(wa.released_containing(kek_le.data(), 32), 0u);
}

}  // namespace
}  // namespace vorna
