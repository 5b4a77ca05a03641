// Request and SPKAC views of openssl-made fixtures: every input form and its
// kind, keys, names, attributes and requested extensions, the self-check,
// the writers, the checks by another request or a certificate, and the
// readers' bad inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "certmodel/finger_print.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/x509_cmp.hpp"
#include "publickey/evp_pkey.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/crl_view_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

// One key type of the request fixtures. The name selects the files, as in req_rsa.der, and also
// becomes the test's suffix.
struct Req {
  const char* name;
  int key_algorithm;
  int bits;
};

class Pkcs10Fixture : public ::testing::TestWithParam<Req> {};

TEST_P(Pkcs10Fixture, ReadsDerAndPem) {
  // Both encodings of one request must give the same view, so every check below runs on each.
  for (const char* ext : {".der", ".pem"}) {
    SCOPED_TRACE(ext);
    const Bytes in = test::view_file(std::string("req_") + GetParam().name + ext);
    test::Pkcs10Ptr p(PKCS10_read(in.data(), static_cast<int>(in.size())));
    ASSERT_TRUE(p) << ::testing::PrintToString(test::codes());
    // Success must leave the queue empty, including entries from forms that the reader may have
    // tried first.
    EXPECT_EQ(test::codes(), std::vector<Code>{});
    EXPECT_EQ(p->kind, PKCS10_KIND_PKCS10);
    // The encoded version number is zero-based, so 0 is the first version of the format.
    EXPECT_EQ(p->version, 0);
    EXPECT_EQ(p->key_algorithm, GetParam().key_algorithm);
    EXPECT_EQ(p->key_bits, GetParam().bits);
    EXPECT_EQ(p->signature_valid, 1);
    ASSERT_NE(p->subject, nullptr);
    EXPECT_EQ(p->subject->nid, NID_CN);
    EXPECT_STREQ(p->subject->value, "request view");
    ASSERT_NE(p->attributes, nullptr);
    EXPECT_EQ(p->attributes->nid, NID_challengePassword);
    EXPECT_STREQ(p->attributes->value, "view-secret");
    EXPECT_EQ(p->attributes->next, nullptr);  // extensionRequest went to the extensions
    ASSERT_NE(p->extensions, nullptr);
    // The two are keyUsage and subjectAltName, looked up below by NID rather than by position.
    EXPECT_EQ(stack_num(p->extensions), 2);
    const CADB_V3EXT* ku = CADB_V3EXT_ext_by_nid(p->extensions, NID_keyUsage);
    ASSERT_NE(ku, nullptr);
    EXPECT_EQ(ku->critical, 1);
    EXPECT_NE(CADB_V3EXT_ext_by_nid(p->extensions, NID_subjectAltName), nullptr);
    EXPECT_NE(p->key_fingerprint, nullptr);
    EXPECT_NE(p->subject_fingerprint, nullptr);
    // A request is signed with its own key, so checking it against itself has to succeed.
    EXPECT_EQ(PKCS10_verify_by_PKCS10(p.get(), p.get()), 1);

    test::BufPtr der(PKCS10_get(p.get(), CADB_FORMAT_DER));
    ASSERT_TRUE(der);
    // The DER written must equal the .der fixture byte for byte, also when the request was read
    // from PEM.
    EXPECT_EQ(Bytes(der->data, der->data + der->length), test::view_file(std::string("req_") + GetParam().name + ".der"));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, Pkcs10Fixture,
                         ::testing::Values(Req{"gost256", NID_id_tc26_gost3410_12_256, 256},
                                           Req{"gost512", NID_id_tc26_gost3410_12_512, 512},
                                           Req{"rsa", NID_RSAEncryption, 2048}, Req{"dsa", NID_DSA, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every input form, by each reader, with the kind it gives.
TEST(Pkcs10Read, FormsAndKinds) {
  const Bytes body = test::view_file("req_gost256.body");
  const Bytes quoted = test::view_file("req_gost256.quoted");
  const Bytes old_pem = test::view_file("req_gost256_new.pem");
  // Each case pairs an input with a reader, because the kind depends on both: the same body gives
  // 2 through PKCS10_read and 3 through PKCS10_MSIE_read. The lambdas capture nothing, so they
  // convert to the function pointer in read.
  struct Case {
    const char* name;
    const Bytes* data;
    PKCS10* (*read)(const Bytes&);
    int kind;  // 0: fails
  } cases[] = {
      {"new_label", &old_pem, [](const Bytes& b) { return PKCS10_read(b.data(), static_cast<int>(b.size())); }, 2},
      {"body", &body, [](const Bytes& b) { return PKCS10_read(b.data(), static_cast<int>(b.size())); }, 2},
      {"body_msie",
       &body,
       [](const Bytes& b) { return PKCS10_MSIE_read(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())); },
       3},
      {"body_buffer",
       &body,
       [](const Bytes& b) { return PKCS10_read_buffer(0, b.data(), static_cast<int>(b.size()), -1); },
       2},
      {"quoted", &quoted, [](const Bytes& b) { return PKCS10_read(b.data(), static_cast<int>(b.size())); }, 3},
      {"quoted_buffer",
       &quoted,
       [](const Bytes& b) { return PKCS10_read_buffer(0, b.data(), static_cast<int>(b.size()), -1); },
       0},
      {"body_as_pem",
       &body,
       [](const Bytes& b) { return PKCS10_read_buffer(2, b.data(), static_cast<int>(b.size()), -1); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Pkcs10Ptr p(c.read(*c.data));
    // A refused input must return null and also leave a reason; continue skips the checks that
    // would dereference p.
    if (c.kind == 0) {
      EXPECT_FALSE(p);
      EXPECT_FALSE(test::codes().empty());
      continue;
    }
    ASSERT_TRUE(p) << ::testing::PrintToString(test::codes());
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->signature_valid, 1);
    EXPECT_EQ(test::codes(), std::vector<Code>{});
  }
}

// A length of 0 reads up to the NUL only in direct MSIE calls; the other
// readers take the length as given, so an empty text fails and unterminated
// bytes are never scanned past their end.
TEST(Pkcs10Read, LengthZeroOnlyForDirectMsieCalls) {
  Bytes body = test::view_file("req_gost256.body");
  // The added NUL ends the text for the call with length 0; file contents carry none.
  body.push_back(0);
  const char* text = reinterpret_cast<const char*>(body.data());
  test::Pkcs10Ptr direct(PKCS10_MSIE_read(text, 0));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->kind, PKCS10_KIND_MSIE);
  // The text is not empty, yet the length of 0 is taken literally. Draining after each of these
  // calls ties each non-empty queue to its own call.
  EXPECT_EQ(PKCS10_read(text, 0), nullptr);
  EXPECT_FALSE(test::codes().empty());
  EXPECT_EQ(PKCS10_read_buffer(0, text, 0, -1), nullptr);
  EXPECT_FALSE(test::codes().empty());
  // Takes the NUL off again before the exact copy is made, so this read has only the length to
  // stop it.
  body.pop_back();
  test::HeapCopy exact(body);  // no NUL after the bytes
  test::Pkcs10Ptr p(PKCS10_read(exact.data(), static_cast<int>(exact.size())));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, PKCS10_KIND_PKCS10);
}

// A request whose signature does not verify but whose key is sound is read
// with signature_valid 0; a version 1 request is refused, and the queue
// holds the MSIE attempt's entries, not the version's.
TEST(Pkcs10Read, BadSignatureAndVersion) {
  Bytes der = test::view_file("req_gost256.der");
  Bytes flipped = der;
  // The signature is the last element of a request, so the fifth byte from the end lies inside its
  // 64 bytes. Flipping one bit there leaves the DER structure and the key intact and spoils only
  // the signature.
  flipped[flipped.size() - 5] ^= 0x01;
  test::Pkcs10Ptr p(PKCS10_read_buffer(1, flipped.data(), static_cast<int>(flipped.size()), -1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->signature_valid, 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{});

  // Version INTEGER 0 -> 1: the body starts 30 82 xx xx 30 81/82 .. 02 01 00.
  Bytes v1 = der;
  bool patched = false;
  // Starts at 4 to pass the outer header. The version is the first element inside the request
  // body, so the first 02 01 00 found is the version and no later bytes are touched. Changing the
  // value keeps all DER lengths valid.
  for (size_t i = 4; i + 3 < v1.size() && !patched; ++i) {
    if (v1[i] == 0x02 && v1[i + 1] == 0x01 && v1[i + 2] == 0x00) {
      v1[i + 2] = 0x01;
      patched = true;
    }
  }
  // Without this, a fixture in which the pattern was not found would be read unpatched.
  ASSERT_TRUE(patched);
  EXPECT_EQ(PKCS10_read_buffer(0, v1.data(), static_cast<int>(v1.size()), -1), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // Element 2 of a code is its reason. None may name the version, as the later MSIE attempt has
  // replaced those entries.
  for (const Code& c : q) EXPECT_NE(std::get<2>(c), CADB_R_INVALID_PKCS10_VERSION);
  EXPECT_EQ(q.back(), Code(66, CADB_F_PKCS10_READ_BUFFER, 66));
  // Split directly, the version is named.
  const unsigned char* pp = v1.data();
  // The parser accepts version 1; it is the split that refuses it.
  X509_REQ* req = d2i_X509_REQ(nullptr, &pp, static_cast<long>(v1.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(PKCS10_split(req, -1), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(66, CADB_F_PKCS10_SPLIT, CADB_R_INVALID_PKCS10_VERSION),
                                              Code(66, CADB_F_PKCS10_SPLIT, 66)}));
  // The failed split leaves req with the caller, so it is released here.
  X509_REQ_free(req);

  // The MSIE form of that request is tried once: the split's reason is
  // still queued (a second MSIE attempt would have cleared it).
  ::BIO* b64 = ::BIO_new(::BIO_f_base64());
  ::BIO* mem = ::BIO_new(::BIO_s_mem());
  ::BIO_push(b64, mem);
  // Writing into the base64 filter pushes encoded text on to the memory BIO below it.
  ASSERT_EQ(::BIO_write(b64, v1.data(), static_cast<int>(v1.size())), static_cast<int>(v1.size()));
  // The filter holds back an incomplete group until it is flushed; without this step the end of
  // the text could be missing.
  ASSERT_EQ(::BIO_ctrl(b64, 11 /* flush */, 0, nullptr), 1);
  char* text = nullptr;
  // text points into the memory BIO's own storage, so the chain is freed only after the read. The
  // length n goes along because that storage need not end in a NUL.
  const long n = ::BIO_ctrl(mem, 3 /* info: data */, 0, &text);
  EXPECT_EQ(PKCS10_MSIE_read(text, static_cast<int>(n)), nullptr);
  const auto msie = test::codes();
  // Searches the whole queue, since the readers above the split may add entries after it.
  EXPECT_NE(std::find(msie.begin(), msie.end(), Code(66, CADB_F_PKCS10_SPLIT, CADB_R_INVALID_PKCS10_VERSION)),
            msie.end());
  ::BIO_free_all(b64);
}

TEST(Pkcs10Get, Formats) {
  const Bytes der = test::view_file("req_rsa.der");
  test::Pkcs10Ptr p(PKCS10_read(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(p);
  test::BufPtr b64(PKCS10_get(p.get(), CADB_FORMAT_BASE64));
  ASSERT_TRUE(b64);
  const std::string line(reinterpret_cast<char*>(b64->data), static_cast<size_t>(b64->length));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The text is longer than what it decodes to, so its size is enough room for the output.
  Bytes decoded(line.size());
  const int n = ::EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(line.data()),
                                  static_cast<int>(line.size()));
  // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so n
  // can exceed the DER by one or two. For example, 4 characters with one '=' return 3 though only
  // 2 bytes are data. The resize below drops the surplus.
  ASSERT_GE(n, static_cast<int>(der.size()));
  decoded.resize(der.size());
  EXPECT_EQ(decoded, der);
  test::BufPtr pem(PKCS10_get(p.get(), CADB_FORMAT_PEM));
  ASSERT_TRUE(pem);
  // No length is passed here, so this check relies on a NUL after the PEM text; the next one
  // compares by length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pem->data)).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_EQ(test::view_file("req_rsa.pem"), Bytes(pem->data, pem->data + pem->length));
  test::BufPtr text(PKCS10_get(p.get(), CADB_FORMAT_TEXT));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text->data)).rfind("Certificate Request:", 0), 0u);
  EXPECT_EQ(PKCS10_get(nullptr, CADB_FORMAT_DER), nullptr);
  // The successful writes before it queued nothing, so the null request's entry is the only one.
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_X_GET, 12)});
}

// The public-key block: heading, algorithm with its OID, the key part.
TEST(Pkcs10Print, PublicKeyBlock) {
  const Bytes der = test::view_file("req_rsa.der");
  test::Pkcs10Ptr p(PKCS10_read(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(p);
  test::BufPtr text(PKCS10_print_public_key(p.get()));
  ASSERT_TRUE(text) << ::testing::PrintToString(test::codes());
  const std::string s(reinterpret_cast<char*>(text->data), static_cast<size_t>(text->length));
  // The heading and the algorithm line must open the block, with the OID in dotted form after the
  // name.
  EXPECT_EQ(s.rfind("Subject Public Key Info:\n    Public Key Algorithm: rsaEncryption (1.2.840.113549.1.1.1)\n", 0), 0u)
      << s;
  EXPECT_NE(s.find("    RSA Public Key: (2048 bit)\n"), std::string::npos) << s;
  EXPECT_EQ(PKCS10_print_public_key(nullptr), nullptr);
}

// 64 signature bytes on lines of 18, 18, 18 and 10.
TEST(Pkcs10Print, SignatureBlock) {
  const Bytes der = test::view_file("req_gost256.der");
  test::Pkcs10Ptr p(PKCS10_read(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(p);
  test::BufPtr text(PKCS10_print_signature(p.get()));
  ASSERT_TRUE(text);
  const std::string s(reinterpret_cast<char*>(text->data), static_cast<size_t>(text->length));
  const std::string head = "Signature Algorithm: ";
  ASSERT_EQ(s.rfind(head, 0), 0u);
  std::vector<std::string> lines;
  // Starts at the newline that ends the heading, so only the hex lines are collected. Each line is
  // the text between two newlines, and the last newline has no successor and ends the loop.
  for (size_t at = s.find('\n'); at != std::string::npos;) {
    const size_t next = s.find('\n', at + 1);
    if (next == std::string::npos) break;
    lines.push_back(s.substr(at + 1, next - at - 1));
    at = next;
  }
  ASSERT_EQ(lines.size(), 4u);
  // A 4-space indent and three characters per byte, two digits and a colon: 4 + 54 = 58.
  EXPECT_EQ(lines[0].size(), 4 + 18 * 3u);
  // The last byte has no colon after it: 4 + 30 - 1 = 33 characters for the 10 bytes left over
  // from 64 - 3 * 18.
  EXPECT_EQ(lines[3].size(), 4 + 10 * 3u - 1);
  EXPECT_EQ(lines[0].substr(0, 4), "    ");
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(PKCS10_print_signature(nullptr), nullptr);
}

// The end-entity certificate of gen_crl_req.sh and its request share a key.
TEST(Pkcs10Pairs, ByCertificateAndRequest) {
  // Three parties are compared: the certificate and the request that share a key, the CA that
  // issued the certificate, and an unrelated RSA request.
  test::CertPtr ee(test::cert_from_pem(test::data_bytes("crl_gost256_ee.der")));
  test::CertPtr ca(test::cert_from_pem(test::data_bytes("crl_gost256_ca.der")));
  ASSERT_TRUE(ee && ca);
  const Bytes der = test::data_bytes("req_gost256_ext.der");
  test::Pkcs10Ptr mine(PKCS10_read(der.data(), static_cast<int>(der.size())));
  const Bytes rsa = test::view_file("req_rsa.der");
  test::Pkcs10Ptr other(PKCS10_read(rsa.data(), static_cast<int>(rsa.size())));
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(CERT_PKCS10_is_pair(ee.get(), mine.get()), 1);
  // One key, one fingerprint: the request's equals the certificate key's.
  EVP_PKEY* ee_key = X509_get_pubkey(ee->x509);
  test::BufPtr ee_fp(EVP_PKEY_get_finger_print(ee_key));
  // The key obtained from the certificate is the caller's to release; the fingerprint buffer does
  // not need it any more.
  EVP_PKEY_free(ee_key);
  ASSERT_TRUE(ee_fp);
  EXPECT_EQ(ee_fp->length, 32);
  EXPECT_EQ(BUFFER_cmp(ee_fp.get(), mine->key_fingerprint), 0);
  // A different key must give a different fingerprint, otherwise the equality above would show
  // little.
  EXPECT_NE(BUFFER_cmp(ee_fp.get(), other->key_fingerprint), 0);
  EXPECT_EQ(CERT_PKCS10_is_pair(ca.get(), mine.get()), 0);
  EXPECT_EQ(CERT_PKCS10_is_pair(ee.get(), other.get()), 0);
  EXPECT_EQ(CERT_PKCS10_is_pair(nullptr, mine.get()), 0);
  EXPECT_EQ(PKCS10_verify_by_CERT(mine.get(), ee.get()), 1);
  // Mismatches are compared with "not 1", which admits both a plain refusal and an error result.
  // Callers should likewise take only 1 as success.
  EXPECT_NE(PKCS10_verify_by_CERT(mine.get(), ca.get()), 1);
  EXPECT_NE(PKCS10_verify_by_PKCS10(other.get(), mine.get()), 1);
  EXPECT_EQ(PKCS10_verify_by_PKCS10(nullptr, mine.get()), 0);
  // The first certificate is checked with the key of the second, so the order matters: the CA
  // verifies the end entity, and the swapped call below must not succeed.
  EXPECT_EQ(CERT_verify_by_CERT(ee.get(), ca.get()), 1);
  EXPECT_NE(CERT_verify_by_CERT(ca.get(), ee.get()), 1);
  EXPECT_EQ(CERT_verify_by_CERT(ee.get(), nullptr), 0);
  // Kind 0 is neither of the two kinds the readers give. The same pair verified above, so the
  // refusal comes from the kind alone. This changes mine and therefore has to stay after all other
  // uses of it.
  mine->kind = 0;
  EXPECT_EQ(PKCS10_verify_by_CERT(mine.get(), ee.get()), 0);
  // Empties the queue, as the failed checks above may have left entries that the next test would
  // find.
  test::codes();
}

// One SPKAC fixture: the name selects the files, and the challenge is the text that was signed
// together with the key.
struct Spk {
  const char* name;
  const char* challenge;
  int key_algorithm;
};

class SpkacFixture : public ::testing::TestWithParam<Spk> {};

TEST_P(SpkacFixture, Base64AndRawDer) {
  // SPKAC_read is not told the encoding, so it has to recognise both forms by itself.
  for (const char* ext : {".b64", ".der"}) {
    SCOPED_TRACE(ext);
    const Bytes in = test::view_file(std::string("spkac_") + GetParam().name + ext);
    test::HeapCopy exact(in);
    test::SpkacPtr s(SPKAC_read(exact.data(), static_cast<int>(exact.size())));
    ASSERT_TRUE(s) << ::testing::PrintToString(test::codes());
    EXPECT_EQ(test::codes(), std::vector<Code>{});
    // Built from the buffer's length, so extra bytes after the challenge would fail the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->challenge->data), static_cast<size_t>(s->challenge->length)),
              GetParam().challenge);
    EXPECT_EQ(s->key_algorithm, GetParam().key_algorithm);
    EXPECT_EQ(s->signature_valid, 1);
    EXPECT_NE(s->key_fingerprint, nullptr);
    test::BufPtr der(SPKAC_get(s.get(), CADB_FORMAT_DER));
    ASSERT_TRUE(der);
    // Both outputs are compared with both fixtures for each input form, so reading one form and
    // writing the other is covered as well.
    EXPECT_EQ(Bytes(der->data, der->data + der->length), test::view_file(std::string("spkac_") + GetParam().name + ".der"));
    test::BufPtr b64(SPKAC_get(s.get(), CADB_FORMAT_BASE64));
    ASSERT_TRUE(b64);
    EXPECT_EQ(Bytes(b64->data, b64->data + b64->length), test::view_file(std::string("spkac_") + GetParam().name + ".b64"));
  }
  Bytes der = test::view_file(std::string("spkac_") + GetParam().name + ".der");
  // The signature ends the structure, so this bit lies inside it. The SPKAC still parses, and the
  // result is a view with signature_valid 0 and an empty queue, not a failed read.
  der[der.size() - 3] ^= 0x01;
  test::SpkacPtr bad(SPKAC_read(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->signature_valid, 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
}

INSTANTIATE_TEST_SUITE_P(Keys, SpkacFixture,
                         ::testing::Values(Spk{"gost256", "gost-challenge", NID_id_tc26_gost3410_12_256},
                                           Spk{"rsa", "rsa-challenge", NID_RSAEncryption}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpkacRead, BadInputsFailWithTheirEntries) {
  // Asterisks are not base64 characters, and 0x2A does not open a DER SEQUENCE. The valid small
  // SEQUENCE behind them must not be picked up.
  const Bytes not_b64 = {'*', '*', '*', 0x30, 0x03, 0x02, 0x01, 0x00};
  // Valid base64 of 11 bytes, so decoding succeeds and the failure comes from the SPKI parser,
  // with a different reason than the two cases before it.
  const std::string b64_junk = "aGVsbG8gd29ybGQ=";  // "hello world"
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Code> want;
  } cases[] = {
      {"empty", {}, {Code(66, CADB_F_SPKAC_READ_BUFFER, CADB_R_BASE64_DECODE_ERROR)}},
      {"neither", not_b64, {Code(66, CADB_F_SPKAC_READ_BUFFER, CADB_R_BASE64_DECODE_ERROR)}},
      {"base64_not_spkac", Bytes(b64_junk.begin(), b64_junk.end()),
       {Code(66, CADB_F_SPKAC_READ_BUFFER, CADB_R_SPKI_DECODE_ERROR)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::codes();
    test::HeapCopy exact(c.data);
    EXPECT_EQ(SPKAC_read(exact.data(), static_cast<int>(exact.size())), nullptr);
    const auto q = test::codes();
    ASSERT_FALSE(q.empty());
    // Only the last entry is compared, so lower-level entries queued ahead of it may change
    // without breaking the test.
    EXPECT_EQ(q.back(), c.want.back());
  }
  EXPECT_EQ(SPKAC_read(nullptr, 4), nullptr);
  EXPECT_EQ(SPKAC_get(nullptr, 6), nullptr);
  // One entry for two failed calls: SPKAC_get reports its null argument, while SPKAC_read returns
  // null for missing data without queuing anything.
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_X_GET, 12)});
  EXPECT_EQ(SPKAC_verify_by_CERT(nullptr, nullptr), 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

TEST(Pkcs10Read, BadInputsFailWithTheirEntries) {
  const Bytes der = test::view_file("req_gost256.der");
  // Nine bytes are missing from the end, so the outer SEQUENCE announces more content than is
  // there.
  const Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() - 9));
  const Bytes junk = {'"', '*', '*', '"'};
  struct Case {
    const char* name;
    PKCS10* (*read)(const Bytes&);
    const Bytes* data;
    Code last;
  } cases[] = {
      {"format7", [](const Bytes& b) { return PKCS10_read_buffer(7, b.data(), static_cast<int>(b.size()), -1); }, &der,
       Code(66, CADB_F_PKCS10_READ_BUFFER, CADB_R_ENCODE_TYPE)},
      {"truncated", [](const Bytes& b) { return PKCS10_read(b.data(), static_cast<int>(b.size())); }, &cut,
       Code(66, CADB_F_PKCS10_READ_BUFFER, 66)},
      {"junk", [](const Bytes& b) { return PKCS10_read(b.data(), static_cast<int>(b.size())); }, &junk,
       Code(66, CADB_F_PKCS10_READ_BUFFER, 12)},  // nothing left after the filter
      {"negative", [](const Bytes& b) { return PKCS10_read(b.data(), -1); }, &der,
       Code(66, CADB_F_PKCS10_READ_BUFFER, 12)},
      {"empty_msie", [](const Bytes&) { return PKCS10_MSIE_read("", 0); }, &der, Code(66, CADB_F_PKCS10_READ_BUFFER, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains what earlier steps left, so back() below belongs to the call under test.
    test::codes();
    test::HeapCopy exact(*c.data);
    const Bytes copy = exact.bytes();
    EXPECT_EQ(c.read(copy), nullptr);
    const auto q = test::codes();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), c.last);
  }
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  // The BIO readers check the format before they need any data, so an empty BIO is enough. The CRL
  // reader refuses 0 here, a value PKCS10_read_buffer accepts.
  EXPECT_EQ(PKCS10_read_bio(3, b), nullptr);
  EXPECT_EQ(CRL_read_bio(0, b), nullptr);
  ::BIO_free(b);
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(66, CADB_F_PKCS10_READ_BIO, CADB_R_ENCODE_TYPE),
                                              Code(66, CADB_F_CRL_READ_BIO, CADB_R_ENCODE_TYPE)}));
  // Null data returns null and leaves the queue empty, unlike the negative and zero lengths above,
  // which do queue an entry. A caller cannot count on a reason being there after every null
  // result.
  EXPECT_EQ(PKCS10_read(nullptr, 5), nullptr);
  EXPECT_EQ(PKCS10_read_buffer(0, nullptr, 5, -1), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
}

}  // namespace
}  // namespace vorna
