// Key identifiers, fingerprints and name digests against the digests the
// GOST engine computed over the same bytes (tests/data/finger_print).
#include "certmodel/finger_print.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "certmodel/cert_split.hpp"
#include "certmodel/t_text.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_split.hpp"
#include "core/charset.hpp"
#include "core/obj_mac.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/certmodel/name_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::unhex;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;

// One line of the expected values: the stem of a certificate file, then hex digests. ski and sha1
// are compared as written, the GOST columns after their bytes are reversed.
struct Row {
  std::string cert, ski, sha1, gost94, gost12, subj94, subj12;
};

// Reads the table that supplies the parameters of FingerPrintCert, so it runs before those tests
// do. Empty lines and lines starting with # are skipped. Columns are split at blanks and assigned
// by position, so their order in the file must match the reads below; columns missing from a short
// line stay empty.
std::vector<Row> rows() {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/finger_print/finger_print.txt");
  std::vector<Row> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Row r;
    s >> r.cert >> r.ski >> r.sha1 >> r.gost94 >> r.gost12 >> r.subj94 >> r.subj12;
    out.push_back(r);
  }
  return out;
}

// Reverses bytes, not characters: "a1b2c3" becomes "c3b2a1". The expected GOST values need this
// because they are written in the opposite byte order to the one the library returns.
std::string reversed(std::string h) {
  Bytes b = unhex(h);
  std::reverse(b.begin(), b.end());
  return hex(b);
}

// Gives a null buffer a text of its own, so a digest that failed is reported as a readable
// mismatch against the expected hex.
std::string hex_of(const BUFFER* b) { return b != nullptr ? hex(b->data, static_cast<size_t>(b->length)) : "(null)"; }

Bytes data_file(const std::string& name) {
  return test::read_file(std::string(VORNA_TEST_DATA) + "/finger_print/" + name);
}

// Returns the content of the public key's BIT STRING, without tag, length or the count of unused
// bits. The digests in the table are taken over exactly these bytes.
Bytes key_bits(X509* x) {
  const ::ASN1_STRING* bits = x->cert_info->key->public_key;
  return Bytes(bits->data, bits->data + bits->length);
}

class FingerPrintCert : public ::testing::TestWithParam<Row> {};

// Works in two stages. Digests of the key bits and of the subject name are first matched with the
// table, which proves that the input bytes are right; the fingerprints are then matched with
// FINGER_PRINT_get over those same bytes.
TEST_P(FingerPrintCert, KeyAndNameDigestsEqualTheEngine) {
  const Row& r = GetParam();
  test::X509Ptr x(test::decode_cert(test::cert_file(r.cert + ".der")));
  ASSERT_TRUE(x);
  test::PkeyPtr key(X509_get_pubkey(x.get()));
  ASSERT_TRUE(key);

  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_PKEY_get_keyid(key.get(), EVP_sha1(), id, &n), 1);
  EXPECT_EQ(hex(id, n), r.ski);

  // The digests of the bits as the engine computed them.
  const Bytes bits = key_bits(x.get());
  const int len = static_cast<int>(bits.size());
  // The temporary BufPtr lives until the end of the full expression, so the raw pointer stays
  // valid while hex_of reads it and the buffer is freed afterwards.
  EXPECT_EQ(hex_of(BufPtr(FINGER_PRINT_get(NID_SHA1, bits.data(), len)).get()), r.sha1);
  EXPECT_EQ(hex_of(BufPtr(FINGER_PRINT_get(NID_RUS_HASH_CP, bits.data(), len)).get()), reversed(r.gost94));
  EXPECT_EQ(hex_of(BufPtr(FINGER_PRINT_get(NID_GOST3411_12_256, bits.data(), len)).get()), reversed(r.gost12));

  // The key fingerprint is the "RUS-HASH" digest of those bits.
  BufPtr fp(EVP_PKEY_get_finger_print(key.get()));
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->length, 32);
  EXPECT_EQ(hex_of(fp.get()), hex_of(BufPtr(FINGER_PRINT_get(NID_RUS_HASH, bits.data(), len)).get()));

  // The name digest shows that the name's DER is the engine's; its
  // fingerprint is the "RUS-HASH" digest of that DER.
  X509_NAME* subject = X509_get_subject_name(x.get());
  // With 0 as second argument the name is digested as it stands; 1 asks for the canonical form.
  EXPECT_EQ(hex_of(BufPtr(X509_NAME_get_digest(subject, 0)).get()), reversed(r.subj94));
  const Bytes der = test::name_der(subject);
  const std::string name_fp =
      hex_of(BufPtr(FINGER_PRINT_get(NID_RUS_HASH, der.data(), static_cast<int>(der.size()))).get());
  EXPECT_EQ(hex_of(BufPtr(X509_NAME_finger_print(subject)).get()), name_fp);
  // Again, from the kept fingerprints; the issuer's name is another one.
  EXPECT_EQ(hex_of(BufPtr(X509_NAME_finger_print(subject)).get()), name_fp);
  const Bytes issuer = test::name_der(X509_get_issuer_name(x.get()));
  EXPECT_EQ(hex_of(BufPtr(X509_NAME_finger_print(X509_get_issuer_name(x.get()))).get()),
            hex_of(BufPtr(FINGER_PRINT_get(NID_RUS_HASH, issuer.data(), static_cast<int>(issuer.size()))).get()));
  EXPECT_EQ(codes(), std::vector<Code>{});
}

INSTANTIATE_TEST_SUITE_P(Certs, FingerPrintCert, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.cert; });

TEST(FingerPrint, FailuresQueueTheirEntries) {
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A key object that has been allocated but never given a key, so the failure differs from that
  // of a null pointer.
  test::PkeyPtr empty(EVP_PKEY_new());
  EXPECT_EQ(EVP_PKEY_get_keyid(nullptr, EVP_sha1(), id, &n), 0);
  EXPECT_EQ(EVP_PKEY_get_keyid(empty.get(), EVP_sha1(), id, &n), 0);
  EXPECT_EQ(EVP_PKEY_get_keyid(empty.get(), nullptr, id, &n), 0);
  const Code keyid{6, 123, 6};
  std::vector<Code> got = codes();
  ASSERT_FALSE(got.empty());
  // Counted instead of comparing the whole queue, because the layers below may add entries of
  // their own. Three failing calls must leave three of these.
  EXPECT_EQ(std::count(got.begin(), got.end(), keyid), 3);
  EXPECT_EQ(got.back(), keyid);

  EXPECT_EQ(EVP_PKEY_get_finger_print(nullptr), nullptr);
  // The identifier's entry comes first and the fingerprint's second, so a failure can be followed
  // from its cause outwards.
  EXPECT_EQ(codes(), (std::vector<Code>{keyid, {66, 237, 66}}));
  EXPECT_EQ(X509_NAME_finger_print(nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 237, 66}}));
  EXPECT_EQ(X509_NAME_get_digest(nullptr, 1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 237, 12}}));
  EXPECT_EQ(FINGER_PRINT_get(14, "a", 1), nullptr);
  EXPECT_EQ(FINGER_PRINT_get(NID_SHA1, "a", -1), nullptr);
  // A digest number it does not accept and a negative length end in the same entry, so the queue
  // does not tell them apart.
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 237, 66}, {66, 237, 66}}));
}

// The fingerprint kept beside a certificate's key record is the key's own,
// and new bits decoded into the record are fingerprinted anew.
TEST(FingerPrint, KeptKeyFingerprintFollowsTheBits) {
  test::X509Ptr a(test::decode_cert(test::cert_file("ca256a.der")));
  test::X509Ptr b(test::decode_cert(test::cert_file("carsa.der")));
  ASSERT_TRUE(a && b);
  X509_PUBKEY* spki = a->cert_info->key;
  // Asks for the fingerprint with the record's own key object, the case in which a kept value may
  // be used. The record pointer is captured by reference and read again at each call, so the same
  // lambda serves after the decoding below.
  auto kept = [&] {
    test::PkeyPtr key(vorna::X509_PUBKEY_get(spki));
    return hex_of(BufPtr(X509_PUBKEY_get_finger_print(spki, key.get())).get());
  };
  // The reference value, computed from the key with no record involved.
  auto own = [](X509* x) {
    test::PkeyPtr key(X509_get_pubkey(x));
    return hex_of(BufPtr(EVP_PKEY_get_finger_print(key.get())).get());
  };
  const std::string first = kept();
  EXPECT_EQ(first, own(a.get()));
  EXPECT_EQ(kept(), first);
  // Another key object than the record's is fingerprinted itself.
  test::PkeyPtr other(X509_get_pubkey(b.get()));
  // The record already has a fingerprint of its own key at this point; handing that out for
  // another key would be wrong.
  EXPECT_EQ(hex_of(BufPtr(X509_PUBKEY_get_finger_print(spki, other.get())).get()), own(b.get()));

  // The first call, with a null output, only returns the length. The second writes and moves w
  // past the end, so reading has to start again from der.data().
  Bytes der(static_cast<size_t>(i2d_X509_PUBKEY(b->cert_info->key, nullptr)));
  unsigned char* w = der.data();
  ASSERT_EQ(i2d_X509_PUBKEY(b->cert_info->key, &w), static_cast<int>(der.size()));
  const unsigned char* r = der.data();
  // Decodes the second certificate's key into the first one's record in place, and the returned
  // pointer must be the same since the certificate still owns that record. If the old fingerprint
  // were kept, the next check would see the value in first.
  ASSERT_EQ(d2i_X509_PUBKEY(&spki, &r, static_cast<long>(der.size())), spki);
  EXPECT_EQ(kept(), own(b.get()));
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// Flattens the linked list into one string, each attribute as nid/type=value; so that a single
// comparison covers count, order, types and values. The explicit length keeps zero bytes inside a
// value.
std::string attributes(const ATTRIBUTE* a) {
  std::string out;
  for (; a != nullptr; a = a->next)
    out += std::to_string(a->nid) + "/" + std::to_string(a->type) + "=" + std::string(a->value, a->length) + ";";
  return out;
}

// A certificate view's name fields are the name's split, text and
// fingerprint, for an issuer equal to the subject as for any other, and
// its key fingerprint the key's own.
TEST(FingerPrint, CertificateViewsHoldTheirNamesAndKey) {
  for (const char* file : {"ca256a.der", "ee256a.der", "carsa.der"}) {
    SCOPED_TRACE(file);
    test::X509Ptr x(test::decode_cert(test::cert_file(file)));
    ASSERT_TRUE(x);
    test::Ptr<CERT, CERT_free> view(CERT_split(x.get(), 0));
    ASSERT_TRUE(view);
    // Pairs each name with the view's three fields for it, so subject and issuer pass through the
    // same checks.
    const struct {
      X509_NAME* name;
      const ATTRIBUTE* split;
      const BUFFER* text;
      const BUFFER* finger;
    } names[] = {{X509_get_subject_name(x.get()), view->subject, view->subject_text, view->subject_fingerprint},
                 {X509_get_issuer_name(x.get()), view->issuer, view->issuer_text, view->issuer_fingerprint}};
    for (const auto& n : names) {
      // Split anew from the name, independently of the view, as the value to compare with.
      test::Ptr<ATTRIBUTE, ATTRIBUTE_free> split(X509_NAME_split(n.name));
      EXPECT_EQ(attributes(n.split), attributes(split.get()));
      EXPECT_EQ(hex_of(n.text), hex_of(BufPtr(X509_NAME_buffer_print(n.name)).get()));
      EXPECT_EQ(hex_of(n.finger), hex_of(BufPtr(X509_NAME_finger_print(n.name)).get()));
    }
    test::PkeyPtr key(X509_get_pubkey(x.get()));
    EXPECT_EQ(hex_of(view->key_fingerprint), hex_of(BufPtr(EVP_PKEY_get_finger_print(key.get())).get()));
  }
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(FingerPrint, HexJoinsLowerCasePairs) {
  BufPtr h(FINGER_PRINT_get_hex(NID_SHA1, "abc", 3));
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->data), h->length),
            "a9:99:3e:36:47:06:81:6a:ba:3e:25:71:78:50:c2:6c:9c:d0:d8:9d");
  BufPtr h64(FINGER_PRINT_get_hex(NID_SHA512, "abc", 3));
  ASSERT_TRUE(h64);
  // 64 digest bytes give 128 hex digits and 63 colons, 191 in all. The zero at index 191 lies
  // outside the length and lets the data be read as a C string.
  EXPECT_EQ(h64->length, 191);
  EXPECT_EQ(h64->data[191], 0);
}

// The canonical digest of a name equals the engine's digest of a name written
// in the canonical order and types, whatever the given order, string types
// and output character set; other attributes are dropped.
TEST(FingerPrint, CanonicalDigestEqualsTheEngine) {
  // The lambda names the file's bytes once, so begin and end come from the same vector. Trimming
  // removes the blanks around the hex before its bytes are reversed.
  const std::string want = reversed(test::trim(
      [] { Bytes b = data_file("canonical.md_gost94"); return std::string(b.begin(), b.end()); }()));
  NamePtr canon(test::decode_name(data_file("canonical.der")));
  NamePtr shuffled(test::decode_name(data_file("shuffled.der")));
  ASSERT_TRUE(canon && shuffled);
  // The output character set outlasts this test, so it is saved here and put back after the loop.
  // The loop uses EXPECT, which does not return early; an ASSERT there could skip the restore.
  const int saved = X509_NAME_get_outsymset();
  for (int code : {SYMSET_CP1251, SYMSET_UTF8, SYMSET_KOI8R}) {
    SCOPED_TRACE(code);
    X509_NAME_set_outsymset(code);
    EXPECT_EQ(hex_of(BufPtr(X509_NAME_get_digest(canon.get(), 0)).get()), want);
    EXPECT_EQ(hex_of(BufPtr(X509_NAME_get_digest(canon.get(), 1)).get()), want);
    EXPECT_EQ(hex_of(BufPtr(X509_NAME_get_digest(shuffled.get(), 1)).get()), want);
    // Digested as given, the shuffled name must differ; otherwise the match above would say
    // nothing about reordering.
    EXPECT_NE(hex_of(BufPtr(X509_NAME_get_digest(shuffled.get(), 0)).get()), want);
  }
  X509_NAME_set_outsymset(saved);
  // Fingerprints follow the name's own DER, so two names with equal canonical digests still have
  // different fingerprints.
  EXPECT_NE(hex_of(BufPtr(X509_NAME_finger_print(shuffled.get())).get()),
            hex_of(BufPtr(X509_NAME_finger_print(canon.get())).get()));
  EXPECT_EQ(codes(), std::vector<Code>{});
}

}  // namespace
}  // namespace vorna
