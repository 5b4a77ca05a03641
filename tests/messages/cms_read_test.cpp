// Reading messages through the CMS object: recognition of openssl's
// messages of every type, verification of openssl cms -sign messages (GOST
// engine and RSA, in every form), the tamper table, the openings of digested
// and encrypted data, and the content handed back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/crl.hpp"
#include "certservices/x509_lu.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "messages/p7_io.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_lib.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::p7_file;
using test::p7_path;
using CmsPtr = test::Ptr<CMS, CMS_free>;
using CertPtr = test::Ptr<CERT, CERT_free>;
using PkeyPtr = test::Ptr<PKEY, PKEY_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;

// Must equal the text inside the fixtures byte for byte, the final newline included. Two tests
// also search a message for "content of", so that phrase has to stay in it.
const std::string kContent = "The content of the PKCS#7 test messages.\n";

Bytes bytes_of(const BUFFER* b) { return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length); }
// Builds the string from the stored length and not up to a zero byte, so embedded zeros are kept.
// Null gives an empty string, which then differs from kContent in the comparisons.
std::string text_of(const BUFFER* b) {
  return b == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length));
}

// An unreadable file gives no bytes and no error. The peer commands are therefore asserted to
// succeed before their output files are read.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The status stays -1 unless shell sets it, so a command that was not run is not taken for a
// success.
int run(const std::string& cmd, std::string* out = nullptr) {
  int status = -1;
  const std::string o = test::shell(cmd + " 2>&1", &status);
  if (out != nullptr) *out = o;
  return status;
}

// One directory serves the whole process, created at first use. Tests keep apart by file name,
// with prefixes such as "bc_" for the Bouncy Castle messages.
const std::string& tmp_dir() {
  static const std::string d = [] {
    char t[] = "/tmp/vorna_cmsread_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

CERT* load_cert(const std::string& stem) {
  const Bytes der = p7_file(stem + ".der");
  return CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
}

PKEY* load_key(const std::string& stem) {
  test::KeyPtr evp = test::p7_key(stem);
  return evp ? PKEY_split(evp.get(), nullptr, -1) : nullptr;
}

// A parsing object fed the bytes (in two pieces) and recognised.
CmsPtr parse(const Bytes& msg, uint64_t flags = 0, int* type = nullptr) {
  CmsPtr cms(CMS_new());
  // The flags go in before the first byte, because they affect both feeding and recognition:
  // CMS_FLAG_CERTS_ONLY makes CMS_update refuse, and CMS_FLAG_DER_ONLY stops PEM from being
  // recognised.
  CMS_set_flags(cms.get(), flags);
  const int half = static_cast<int>(msg.size() / 2);
  EXPECT_EQ(CMS_update(cms.get(), msg.data(), half), 1);
  EXPECT_EQ(CMS_update(cms.get(), msg.data() + half, static_cast<int>(msg.size()) - half), 1);
  // This call turns the collected bytes into the tree and the signature, certificate and recipient
  // records. It must run even when the caller does not ask for the type, or the returned object
  // would have nothing to inspect.
  const int t = CMS_get_type(cms.get());
  if (type != nullptr) *type = t;
  return cms;
}

// A store trusting the named self-signed certificates.
StorePtr trusting(std::initializer_list<const char*> names) {
  StorePtr store(X509_STORE_new());
  X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
  for (const char* n : names) {
    CertPtr c(load_cert(n));
    // The function returns a value, so it records a failed load and goes on. The check below keeps
    // a null certificate out of the store.
    EXPECT_TRUE(c) << n;
    if (c) X509_STORE_add_CERT(store.get(), c.get());
  }
  return store;
}

// The store of the signed-message CA (tests/data/p7/chain): its root
// trusted, its CRL.
StorePtr chain_store() {
  // Holds the root and its CRL but no leaf. A signer's certificate therefore comes from the
  // message, or the test adds it to the store itself, as the counter-signature tests do.
  StorePtr store(X509_STORE_new());
  X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
  CertPtr root(load_cert("chain/root"));
  EXPECT_TRUE(root);
  if (root) X509_STORE_add_CERT(store.get(), root.get());
  X509_STORE_add_lookup(store.get(), X509_LOOKUP_local(), "crls", 0);
  const Bytes crl = p7_file("chain/root.crl");
  test::Ptr<CRL, CRL_free> c(CRL_read_buffer(1, crl.data(), static_cast<int>(crl.size()), 0));
  EXPECT_TRUE(c);
  if (c) X509_STORE_add_CRL(store.get(), c.get());
  return store;
}

// Returns the codes in the order they were recorded. Errors of counter-signatures sit in their own
// records and are not included.
std::vector<int> codes_of(const CMS_SIGNATURE* s) {
  std::vector<int> out;
  for (int i = 0; i < stack_num(s->errors); ++i) out.push_back(stack_value(s->errors, i)->error);
  return out;
}

// ---- recognising ----

struct TypeCase {
  const char* file;
  int type;
  int content_type;
  // 1 when the message carries no content, which is also the case for a message of certificates
  // alone.
  int detached;
  int signers;       // signature records
  int certificates;  // CERT views
  int recipients;
};

class CmsGetType : public ::testing::TestWithParam<TypeCase> {};

// Compares what recognition alone produces, before any verification or decryption. A recognised
// message must also leave the error queue empty.
TEST_P(CmsGetType, RecognisesOpensslMessages) {
  const TypeCase& c = GetParam();
  int type = -1;
  CmsPtr cms = parse(p7_file(c.file), 0, &type);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(cms->type, c.type);
  EXPECT_EQ(cms->content_type, c.content_type);
  EXPECT_EQ(cms->detached, c.detached);
  EXPECT_EQ(stack_num(cms->signatures), c.signers);
  EXPECT_EQ(stack_num(cms->certificates), c.certificates);
  EXPECT_EQ(stack_num(cms->recipients), c.recipients);
  EXPECT_EQ(codes(), std::vector<Code>{});
  for (int i = 0; i < stack_num(cms->signatures); ++i) {
    const CMS_SIGNATURE* s = stack_value(cms->signatures, i);
    // -1 means not checked yet, as opposed to 0 for a failed check and 1 for a passed one.
    // Recognition must not set either status.
    EXPECT_EQ(s->cert_status, -1);
    EXPECT_EQ(s->signature_status, -1);
  }
}

// certs.der is signedData without signers: no signature records, three certificates and detached
// set to 1. The enveloped rows have one recipient and no signature records.
const TypeCase kTypes[] = {
    {"sign_g256a.der", NID_signedData, NID_pkcs7_data, 0, 1, 1, 0},
    {"sign_rsa_detached.der", NID_signedData, NID_pkcs7_data, 1, 1, 1, 0},
    {"sign_g256a_keyid.der", NID_signedData, NID_pkcs7_data, 0, 1, 1, 0},
    {"certs.der", NID_signedData, NID_pkcs7_data, 1, 0, 3, 0},
    {"env_g256a.der", NID_envelopedData, NID_pkcs7_data, 0, 0, 0, 1},
    {"env_rsa_aes256.der", NID_envelopedData, NID_pkcs7_data, 0, 0, 0, 1},
    {"digest.der", NID_digestedData, NID_pkcs7_data, 0, 0, 0, 0},
    {"encrypted.der", NID_encryptedData, NID_pkcs7_data, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, CmsGetType, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& i) {
                           // Cuts the name at the first dot, since gtest does not allow one in a
                           // test name: sign_g256a.der becomes sign_g256a. Two fixtures that
                           // differ only after the dot would clash.
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

TEST(CmsGetType, SignerRecordsNameTheSignerAndCrlsBecomeViews) {
  CmsPtr cms = parse(p7_file("sign_g256a.der"));
  ASSERT_EQ(stack_num(cms->signatures), 1);
  const CMS_SIGNATURE* s = stack_value(cms->signatures, 0);
  ASSERT_NE(s->cert, nullptr);
  ASSERT_NE(s->issuer, nullptr);
  ASSERT_NE(s->serial_bytes, nullptr);
  EXPECT_EQ(hex(bytes_of(s->serial_bytes)), "6732353661");  // "g256a"
  // A signer is named either by issuer and serial number or by key identifier, and the members of
  // the form not used stay null. The second message below shows the reverse.
  EXPECT_EQ(s->ski, nullptr);
  CmsPtr keyid = parse(p7_file("sign_g256a_keyid.der"));
  const CMS_SIGNATURE* k = stack_value(keyid->signatures, 0);
  ASSERT_NE(k->ski_bytes, nullptr);
  EXPECT_EQ(k->ski_bytes->length, 20);
  EXPECT_EQ(k->issuer, nullptr);
  // The certificate is in this message, as the kTypes row for it shows, yet recognition does not
  // tie it to a signer named by key identifier. That is why verifying such a message reports -1
  // for both statuses.
  EXPECT_EQ(k->cert, nullptr);

  CmsPtr crl = parse(p7_file("crl.der"));
  EXPECT_EQ(crl->type, NID_signedData);
  EXPECT_EQ(stack_num(crl->crls), 1);
  EXPECT_EQ(crl->no_signers, 1);
}

TEST(CmsGetType, PemUnlessDerOnlyAndNoMessageLeavesNoError) {
  const Bytes der = p7_file("sign_g01a.der");
  // Declared outside the block so that the PEM text outlives the object it was made from.
  BufPtr pem;
  {
    CmsPtr cms = parse(der);
    ASSERT_EQ(cms->type, NID_signedData);
    pem.reset(CMS_get(cms.get(), 2));
    ASSERT_TRUE(pem);
  }
  int type = 0;
  CmsPtr from_pem = parse(bytes_of(pem.get()), 0, &type);
  EXPECT_EQ(type, NID_signedData);
  EXPECT_EQ(stack_num(from_pem->signatures), 1);
  CmsPtr der_only = parse(bytes_of(pem.get()), CMS_FLAG_DER_ONLY, &type);
  // type still held NID_signedData from the call before, so a zero here shows that recognition
  // really reported no message.
  EXPECT_EQ(type, 0);
  EXPECT_EQ(codes(), std::vector<Code>{});
  EXPECT_EQ(CMS_get_flags(der_only.get()), CMS_FLAG_DER_ONLY);

  // A well-formed SEQUENCE of three bytes that holds the INTEGER 5. Input that is valid DER but no
  // message gives type 0 and no error, unlike the object below that was fed nothing.
  CmsPtr junk = parse(Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, 0, &type);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(codes(), std::vector<Code>{});

  CmsPtr empty(CMS_new());
  EXPECT_EQ(CMS_get_type(empty.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 132, 12}, {33, 132, 33}}));
}

TEST(CmsGetType, WrongSignedDataVersionIsReportedAfterTheType) {
  Bytes msg = p7_file("sign_g256a.der");
  // version INTEGER 1 followed by the digest algorithms' SET.
  const std::string m(msg.begin(), msg.end());
  // 02 01 01 is the INTEGER 1 and 31 the tag of the SET after it. Searching for the four bytes
  // together avoids matching some other integer of value 1.
  const size_t at = m.find(std::string("\x02\x01\x01\x31", 4));
  ASSERT_NE(at, std::string::npos);
  // at + 2 is the value byte of the INTEGER. Replacing 1 by 2 leaves all lengths as they were, so
  // the message still parses and only the version is wrong.
  msg[at + 2] = 2;
  int type = 0;
  CmsPtr cms = parse(msg, 0, &type);
  EXPECT_EQ(type, NID_signedData);
  // The type is still returned, but no signature records are built. A caller that looks at the
  // type alone would miss the problem, which shows only in the error queue.
  EXPECT_EQ(stack_num(cms->signatures), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 132, 113}, {33, 132, 33}}));
}

// The tree says how its parsed content is held, whatever flag word the
// object keeps: raw octets under an unknown type are freed as octets, and a
// signedData is never taken for octets.
TEST(CmsGetType, TheParsedTreeKeepsItsOwnRawContentBit) {
  // 30 80 and a0 80 open indefinite lengths that the two 0000 pairs close. Between them 04 03 is
  // an OCTET STRING of three bytes, the length expected in the tree below.
  const Bytes unknown = test::unhex("3080" "06092a864886f70d010700" "a080" "0403616263" "0000" "0000");
  int type = -1;
  CmsPtr raw = parse(unknown, 0, &type);
  EXPECT_EQ(type, 0);
  ASSERT_NE(raw->p7, nullptr);
  EXPECT_NE(raw->p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  // Clears the object's own flag word before raw goes out of scope. The tree must keep its bit,
  // since that bit says which member of the union has to be freed.
  CMS_set_flags(raw.get(), 0);
  EXPECT_NE(raw->p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  ASSERT_NE(raw->p7->d.data, nullptr);
  EXPECT_EQ(raw->p7->d.data->length, 3);

  // The opposite case: the caller asks for raw content, but the message is of a known type, so the
  // tree must not carry the bit. The object still reports the flag as it was set.
  CmsPtr sd = parse(p7_file("sign_g256a.der"), CMS_FLAG_RAW_CONTENT, &type);
  EXPECT_EQ(type, NID_signedData);
  EXPECT_EQ(sd->p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  CMS_set_flags(sd.get(), CMS_FLAG_RAW_CONTENT);
  EXPECT_EQ(sd->p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  EXPECT_EQ(CMS_get_flags(sd.get()), CMS_FLAG_RAW_CONTENT);

  // Nor does a message being built take the bit from its flag word.
  CmsPtr building(CMS_new());
  ASSERT_EQ(CMS_set_type(building.get(), NID_digestedData, CMS_FLAG_RAW_CONTENT), 1);
  EXPECT_EQ(building->p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  ASSERT_EQ(CMS_update(building.get(), "abc", 3), 1);
  ASSERT_EQ(CMS_final(building.get()), 1);
  test::Ptr<BUFFER, BUFFER_free> der(CMS_get(building.get(), 1));
  ASSERT_NE(der, nullptr);
  CmsPtr back = parse(Bytes(der->data, der->data + der->length), 0, &type);
  EXPECT_EQ(type, NID_digestedData);
  ERR_clear_error();
}

TEST(CmsGetType, SignerInfoGetters) {
  CmsPtr cms = parse(p7_file("sign_g512a.der"));
  EXPECT_EQ(CMS_get_signer_info_num(cms.get()), 1);
  EXPECT_NE(CMS_get_signer_info(cms.get(), 0), nullptr);
  // With one signer the valid index is 0, so 1 is already out of range and gives null with an
  // error entry.
  EXPECT_EQ(CMS_get_signer_info(cms.get(), 1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 322, 12}}));
  CmsPtr env = parse(p7_file("env_g512a.der"));
  EXPECT_EQ(CMS_get_signer_info_num(env.get()), -1);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 322, 12}}));
  // The getters serve a message that was read in. An object under construction has the right type
  // but is refused in the same way as an enveloped message.
  CmsPtr building(CMS_new());
  ASSERT_EQ(CMS_set_type(building.get(), NID_signedData, 0), 1);
  EXPECT_EQ(CMS_get_signer_info_num(building.get()), -1);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 322, 12}}));
}

TEST(CmsUpdate, CertsOnlyFlagRefusesFeeding) {
  CmsPtr cms(CMS_new());
  // The flag is set without CMS_set_type, so the object is still in its reading state. The flag
  // alone is enough to refuse the bytes.
  CMS_set_flags(cms.get(), CMS_FLAG_CERTS_ONLY);
  EXPECT_EQ(CMS_update(cms.get(), "x", 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 128, 12}, {33, 128, 33}}));
  CmsPtr attached = parse(p7_file("sign_g256a.der"));
  // This message carries its own content, so separate content is refused. It leaves one entry,
  // where the refusal above leaves two.
  EXPECT_EQ(CMS_update_detached(attached.get(), "x", 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 128, 33}}));
}

// ---- digested and encrypted data ----

TEST(CmsOpen, DigestedDataOpensAndAChangedByteFails) {
  Bytes msg = p7_file("digest.der");
  CmsPtr cms = parse(msg);
  // The digest has to be checked before the content can be taken: GetContentStates shows that
  // CMS_get_content returns null on a message that was not opened.
  ASSERT_EQ(CMS_verify_digested(cms.get()), 1) << ::testing::PrintToString(codes());
  BufPtr content(CMS_get_content(cms.get()));
  EXPECT_EQ(text_of(content.get()), kContent);

  const size_t at = std::string(msg.begin(), msg.end()).find("content of");
  ASSERT_NE(at, std::string::npos);
  // Flips the lowest bit of one content byte, turning "c" into "b". Lengths and structure stay
  // intact, so only the digest comparison can fail.
  msg[at] ^= 1;
  CmsPtr bad = parse(msg);
  EXPECT_EQ(CMS_verify_digested(bad.get()), 0);
  const std::vector<Code> q = codes();
  // The digest mismatch may have other entries around it, so it is searched for anywhere in the
  // queue. The last entry is fixed, because CMS_verify_digested adds its own after the inner ones.
  EXPECT_NE(std::find(q.begin(), q.end(), Code{33, 112, 132}), q.end()) << ::testing::PrintToString(q);
  EXPECT_EQ(q.back(), (Code{33, 134, 33}));
  // The wrong opening for the type.
  CmsPtr other = parse(p7_file("encrypted.der"));
  // Neither opening accepts encryptedData, and each leaves one entry that names itself, in the
  // order of the calls.
  EXPECT_EQ(CMS_verify_digested(other.get()), 0);
  EXPECT_EQ(CMS_uncompress(other.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 134, 33}, {33, 147, 33}}));
}

TEST(CmsOpen, EncryptedDataOpensWithItsKey) {
  CmsPtr cms = parse(p7_file("encrypted.der"));
  EXPECT_EQ(cms->cipher, OBJ_txt2nid("2.16.840.1.101.3.4.1.2"));  // aes-128-cbc
  const Bytes key = test::unhex("000102030405060708090A0B0C0D0E0F");
  // The key goes in after recognition, which has already set the cipher from the message, and
  // before decryption. The setter is the same one used when a message is built.
  ASSERT_EQ(CMS_encrypted_set_key(cms.get(), key.data(), static_cast<int>(key.size())), 1);
  ASSERT_EQ(CMS_decrypt_encrypted(cms.get()), 1) << ::testing::PrintToString(codes());
  BufPtr content(CMS_get_content(cms.get()));
  EXPECT_EQ(text_of(content.get()), kContent);
}

TEST(CmsOpen, ThreeMebibytesAreSavedWhole) {
  Bytes big(3 * 1024 * 1024 + 17);
  // The product is formed first, then shifted right by 11 and cut to its low eight bits, so the
  // bytes start 0, 239, 222. The pattern needs no random source and makes lost or shifted
  // stretches show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
  CmsPtr b(CMS_new());
  ASSERT_EQ(CMS_set_type(b.get(), NID_digestedData, 0), 1);
  ASSERT_EQ(CMS_digested_set_md(b.get(), NID_SHA256), 1);
  ASSERT_EQ(CMS_update(b.get(), big.data(), static_cast<int>(big.size())), 1);
  ASSERT_EQ(CMS_final(b.get()), 1);
  BufPtr der(CMS_get(b.get(), 1));
  ASSERT_TRUE(der);
  CmsPtr cms = parse(bytes_of(der.get()));
  ASSERT_EQ(cms->type, NID_digestedData);
  ASSERT_EQ(CMS_verify_digested(cms.get()), 1) << ::testing::PrintToString(codes());
  BufPtr content(CMS_get_content(cms.get()));
  ASSERT_TRUE(content);
  // Compares to a single bool, so a mismatch prints one false and not two dumps of more than three
  // million bytes.
  EXPECT_EQ(bytes_of(content.get()) == big, true);
  // Taken twice: the saved content stays.
  BufPtr again(CMS_get_content(cms.get()));
  EXPECT_EQ(again ? again->length : 0, static_cast<int>(big.size()));
}

TEST(CmsOpen, GetContentStates) {
  CmsPtr building(CMS_new());
  ASSERT_EQ(CMS_set_type(building.get(), NID_signedData, 0), 1);
  // While a message is being built, null is an ordinary answer and leaves no error. For a message
  // that was read but not opened, null comes with two entries.
  EXPECT_EQ(CMS_get_content(building.get()), nullptr);
  EXPECT_EQ(codes(), std::vector<Code>{});
  CmsPtr unopened = parse(p7_file("digest.der"));
  EXPECT_EQ(CMS_get_content(unopened.get()), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 137, 12}, {33, 137, 33}}));
}

TEST(CmsOpen, DecryptRefusals) {
  CertPtr cert(load_cert("g256a"));
  PkeyPtr key(load_key("g256a"));
  CertPtr other(load_cert("g512a"));
  ASSERT_TRUE(cert && key && other);
  // The same object goes through three refusals, and its recipient record is read afterwards, so a
  // refused call must leave it intact.
  CmsPtr env = parse(p7_file("env_g256a.der"));
  EXPECT_EQ(CMS_decrypt(env.get(), cert.get(), nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 135, 12}, {33, 135, 33}}));
  // The certificate is not the recipient's and does not match the key either. Only the last entry
  // is compared, since the inner ones depend on where the attempt stops.
  EXPECT_EQ(CMS_decrypt(env.get(), other.get(), key.get()), 0);
  std::vector<Code> q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), (Code{33, 135, 33}));
  StorePtr store = trusting({"g256a"});
  EXPECT_EQ(CMS_decrypt_and_verify(env.get(), cert.get(), key.get(), store.get(), 0, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 143, 33}}));
  CmsPtr sig = parse(p7_file("sign_g256a.der"));
  // Decryption applies to enveloped data, so a signed message is refused even though the
  // certificate and key match.
  EXPECT_EQ(CMS_decrypt(sig.get(), cert.get(), key.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 135, 33}}));
  // The recipient record names the certificate.
  ASSERT_EQ(stack_num(env->recipients), 1);
  const CMS_RECIPIENT* r = stack_value(env->recipients, 0);
  EXPECT_EQ(r->kind, 0);
  EXPECT_EQ(hex(bytes_of(r->serial_bytes)), hex(bytes_of(cert->serial)));
  // X509_NAME_cmp returns 0 for equal names. Together with the serial number above, this ties the
  // record to exactly the recipient's certificate.
  EXPECT_EQ(X509_NAME_cmp(r->issuer, X509_get_issuer_name(cert->x509)), 0);
}

// ---- signed data ----

struct Status {
  // Both numbers are -1 for not checked, 0 for failed and 1 for passed. They are independent: a
  // signature can hold while the chain fails.
  int cert;
  int signature;
  std::vector<int> codes;
};

// Covers the signers of the message itself. Counter-signatures hang below these records, and the
// tests that need them walk down by hand.
std::vector<Status> statuses(const CMS* cms) {
  std::vector<Status> out;
  for (int i = 0; i < stack_num(cms->signatures); ++i) {
    const CMS_SIGNATURE* s = stack_value(cms->signatures, i);
    out.push_back({s->cert_status, s->signature_status, codes_of(s)});
  }
  return out;
}

// Each code is followed by a space, so a good chain with a failed signature and code 5 gives
// "{1,0,[5 ]}", and a full success gives "{1,1,[]}". The expected strings must keep that space.
std::string show(const std::vector<Status>& v) {
  std::string s;
  for (const Status& x : v) {
    s += "{" + std::to_string(x.cert) + "," + std::to_string(x.signature) + ",[";
    for (int c : x.codes) s += std::to_string(c) + " ";
    s += "]}";
  }
  return s;
}

// Verifies msg (with content when detached) and returns the signers' outcome.
std::string verify(const Bytes& msg, X509_STORE* store, uint64_t flags = 0, const std::string* detached = nullptr,
                   time_t when = 0, std::string* content = nullptr) {
  int type = 0;
  CmsPtr cms = parse(msg, flags, &type);
  // Each early failure returns a text of its own, so a failed comparison names the step that went
  // wrong. None of them can be mistaken for a status list, which starts with a brace unless it is
  // empty.
  if (type != NID_signedData) return "type " + std::to_string(type);
  // The content can be supplied only after recognition, when the object knows it is detached. From
  // then on CMS_update takes content and no longer message bytes.
  if (detached != nullptr && CMS_update(cms.get(), detached->data(), static_cast<int>(detached->size())) != 1)
    return "update_detached";
  // A return of 1 means that the check was carried out, not that the signatures are good. A bad
  // signature or chain shows up only in the records, so a caller has to read the statuses.
  if (CMS_verify(cms.get(), store, 0, when) != 1) return "verify " + ::testing::PrintToString(codes());
  const std::vector<Code> left = codes();
  // Failures recorded for a signer must not also stay in the error queue.
  if (!left.empty()) return "queue " + ::testing::PrintToString(left);
  if (content != nullptr) {
    BufPtr c(CMS_get_content(cms.get()));
    *content = text_of(c.get());
  }
  return show(statuses(cms.get()));
}

// The self-signed signers of tests/data/p7 are no CA's: their signatures
// verify, their chains do not.
TEST(CmsVerify, OpensslFixturesOfEveryKey) {
  // Even with the signer's own certificate in the store, the expected result is {0,1,[6 ]}: the
  // signature passes and the chain fails with code 6.
  for (const char* k : {"g01a", "g256a", "g256tca", "g512a", "rsa"}) {
    StorePtr store = trusting({k});
    std::string content;
    EXPECT_EQ(verify(p7_file(std::string("sign_") + k + ".der"), store.get(), 0, nullptr, 0, &content),
              "{0,1,[6 ]}")
        << k;
    EXPECT_EQ(content, kContent) << k;
    EXPECT_EQ(verify(p7_file(std::string("sign_") + k + "_detached.der"), store.get(), 0, &kContent, 0, &content),
              "{0,1,[6 ]}")
        << k;
    EXPECT_EQ(content, kContent) << k;
  }
  // The contrast to the loop: this leaf was issued by the trusted root, so the chain passes as
  // well.
  StorePtr store = chain_store();
  EXPECT_EQ(verify(p7_file("chain/sign_rsa.der"), store.get()), "{1,1,[]}");
}

TEST(CmsVerify, DetachedNeedsItsContentFirst) {
  StorePtr store = chain_store();
  CmsPtr cms = parse(p7_file("chain/sign_g256a_detached.der"));
  ASSERT_EQ(cms->detached, 1);
  // Verifying before the content arrives is refused, but the object stays usable. The same object
  // then accepts the content and verifies.
  EXPECT_EQ(CMS_verify(cms.get(), store.get(), 0, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 134, 33}}));
  // The first 10 bytes go in through CMS_update_detached and the rest through CMS_update. Both
  // must add to the same content, or the digest would not match.
  ASSERT_EQ(CMS_update_detached(cms.get(), kContent.data(), 10), 1);
  ASSERT_EQ(CMS_update(cms.get(), kContent.data() + 10, static_cast<int>(kContent.size()) - 10), 1);
  ASSERT_EQ(CMS_verify(cms.get(), store.get(), 0, 0), 1);
  EXPECT_EQ(show(statuses(cms.get())), "{1,1,[]}");
  BufPtr content(CMS_get_content(cms.get()));
  EXPECT_EQ(text_of(content.get()), kContent);
  // A missing store is refused even on an object that has just verified, with one entry more than
  // the refusal for missing content.
  EXPECT_EQ(CMS_verify(cms.get(), nullptr, 0, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 134, 12}, {33, 134, 33}}));
}

TEST(CmsVerify, KeyIdSignerAndUnknownSignerAreRecordsNotErrors) {
  // The store and the message both hold the signer's certificate, yet it is not found by key
  // identifier. The outcome is "not checked" for both statuses and not a failure.
  StorePtr store = trusting({"g256a"});
  EXPECT_EQ(verify(p7_file("sign_g256a_keyid.der"), store.get()), "{-1,-1,[]}");
  // Neither in the message (flag 0x8 ignores it) nor in the store.
  StorePtr other = trusting({"g512a"});
  EXPECT_EQ(verify(p7_file("sign_g256a.der"), other.get(), CMS_FLAG_NO_MESSAGE_CERTS), "{-1,-1,[]}");
}

// The content bytes, a signed attribute, the signature: each change fails
// the signature; a signer out of its validity or not trusted fails the chain
// (code 6) while its signature still verifies.
TEST(CmsVerify, TamperTable) {
  StorePtr store = chain_store();
  StorePtr untrusted = trusting({"g256a"});
  const Bytes msg = p7_file("chain/sign_g256a_cades.der");
  EXPECT_EQ(verify(msg, store.get()), "{1,1,[]}");
  // This parsed copy only supplies the attribute and signature values whose bytes are searched for
  // in msg. It has to stay alive while si, time and ess point into it.
  CmsPtr tree = parse(msg);
  PKCS7_SIGNER_INFO* si = stack_value(PKCS7_get_signer_infos(tree->p7), 0);
  ASSERT_NE(si, nullptr);
  const std::string m(msg.begin(), msg.end());
  auto find = [&](const ::ASN1_STRING* s) {
    return s == nullptr ? std::string::npos
                        : m.find(std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length)));
  };
  const ASN1_TYPE* time = PKCS7_get_signed_attribute(si, NID_signingTime);
  const ASN1_TYPE* ess = PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificateV2);
  // Asserted before the table is built, because its offsets are computed through both pointers.
  ASSERT_TRUE(time != nullptr && ess != nullptr);
  struct Row {
    const char* name;
    size_t at;
    const char* want;
  };
  const size_t ess_at = find(ess->value.asn1_string);
  // The chain status stays 1 in each row, as the chain does not depend on the signed bytes.
  // Changing the certificate hash breaks the signature and the binding together, which adds code
  // 5.
  const Row rows[] = {
      {"content", m.find("content of"), "{1,0,[]}"},
      {"signing_time", find(time->value.asn1_string) + 3, "{1,0,[]}"},
      // The last byte of the signing-certificate value is a byte of certHash.
      {"cert_hash", ess_at == std::string::npos ? ess_at : ess_at + ess->value.asn1_string->length - 1,
       "{1,0,[5 ]}"},
      {"signature", find(si->enc_digest) + 5, "{1,0,[]}"},
  };
  for (const Row& r : rows) {
    ASSERT_NE(r.at, std::string::npos) << r.name;
    // Each row starts from a fresh copy, so one change never hides another. Flipping the lowest
    // bit leaves lengths alone, and a digit of the time stays a digit.
    Bytes bad = msg;
    bad[r.at] ^= 0x01;
    EXPECT_EQ(verify(bad, store.get()), r.want) << r.name;
  }
  // 2041-01-01: past the certificate's validity.
  EXPECT_EQ(verify(msg, store.get(), 0, nullptr, 2240611200), "{0,1,[6 ]}");
  // The leaf was issued by the root, while this store trusts only the self-signed certificate. The
  // outcome equals that of the expired case, so code 6 does not tell the two apart.
  EXPECT_EQ(verify(msg, untrusted.get()), "{0,1,[6 ]}");
}

// A message of our own whose contentType attribute names another type than
// its content: the digest matches, the signature fails.
TEST(CmsVerify, ContentTypeAttributeOfAnotherType) {
  test::RandScope rnd;
  CertPtr cert(load_cert("chain/leaf_g256a"));
  PkeyPtr key(load_key("g256a"));
  ASSERT_TRUE(cert && key);
  CmsPtr b(CMS_new());
  // CMS_FLAG_NO_CONTENT_TYPE keeps the object from writing the attribute itself, so the one added
  // below is the only contentType in the message.
  ASSERT_EQ(CMS_set_type(b.get(), NID_signedData, CMS_FLAG_NO_CONTENT_TYPE | CMS_FLAG_SIGNING_TIME), 1);
  ASSERT_EQ(CMS_add_signature(b.get(), cert.get(), key.get(), 0), 1);
  ASSERT_EQ(CMS_add_CERT(b.get(), cert.get()), 1);
  PKCS7_SIGNER_INFO* si = stack_value(PKCS7_get_signer_infos(b->p7), 0);
  // Added before CMS_final, so that it is signed along with the other attributes.
  ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_id_ct_TSTInfo)), 1);
  ASSERT_EQ(CMS_update(b.get(), "abc", 3), 1);
  ASSERT_EQ(CMS_final(b.get()), 1);
  BufPtr der(CMS_get(b.get(), 1));
  ASSERT_TRUE(der);
  StorePtr store = chain_store();
  EXPECT_EQ(verify(bytes_of(der.get()), store.get()), "{1,0,[]}");
}

// A signing-certificate attribute naming another certificate: the signature
// over the attributes holds, the binding does not.
TEST(CmsVerify, SigningCertificateOfAnotherCertificate) {
  test::RandScope rnd;
  CertPtr cert(load_cert("chain/leaf_g256a"));
  PkeyPtr key(load_key("g256a"));
  CertPtr other(load_cert("chain/leaf_g512a"));
  ASSERT_TRUE(cert && key && other);
  CmsPtr b(CMS_new());
  ASSERT_EQ(CMS_set_type(b.get(), NID_signedData, CMS_FLAG_SIGNING_CERT), 1);
  ASSERT_EQ(CMS_add_signature(b.get(), cert.get(), key.get(), 0), 1);
  ASSERT_EQ(CMS_add_CERT(b.get(), cert.get()), 1);
  PKCS7_SIGNER_INFO* si = stack_value(PKCS7_get_signer_infos(b->p7), 0);
  // Replaces the attribute written for the signer's own certificate. It has to come before
  // CMS_final, or the signature would cover the old value and the test would see a broken
  // signature instead of a wrong binding.
  ASSERT_EQ(PKCS7_add_signing_cert(si, other->x509), 1);
  ASSERT_EQ(CMS_update(b.get(), "abc", 3), 1);
  ASSERT_EQ(CMS_final(b.get()), 1);
  BufPtr der(CMS_get(b.get(), 1));
  StorePtr store = chain_store();
  // The chain passes and code 5 records the binding, but the signature status is still 0: a wrong
  // signing certificate counts as a failed signature.
  EXPECT_EQ(verify(bytes_of(der.get()), store.get()), "{1,0,[5 ]}");
  // With the signer's own certificate it verifies.
  CmsPtr good(CMS_new());
  ASSERT_EQ(CMS_set_type(good.get(), NID_signedData, CMS_FLAG_SIGNING_CERT | CMS_FLAG_SIGNING_TIME), 1);
  ASSERT_EQ(CMS_add_signature(good.get(), cert.get(), key.get(), 0), 1);
  ASSERT_EQ(CMS_add_CERT(good.get(), cert.get()), 1);
  ASSERT_EQ(CMS_update(good.get(), "abc", 3), 1);
  ASSERT_EQ(CMS_final(good.get()), 1);
  BufPtr ok(CMS_get(good.get(), 1));
  std::string content;
  EXPECT_EQ(verify(bytes_of(ok.get()), store.get(), 0, nullptr, 0, &content), "{1,1,[]}");
  EXPECT_EQ(content, "abc");
  // The signing time is recorded.
  CmsPtr cms = parse(bytes_of(ok.get()));
  ASSERT_NE(stack_value(cms->signatures, 0)->signing_time, nullptr);
  // tm_year counts from 1900, so 126 stands for 2026.
  EXPECT_GE(stack_value(cms->signatures, 0)->signing_time->tm_year, 126);
}

TEST(CmsVerify, SignaturesFormVerifiesDetached) {
  StorePtr store = chain_store();
  CmsPtr cms = parse(p7_file("chain/sign_rsa.der"));
  // Encodes the message with its signatures but without the content. The checks below look at both
  // sides: the original object must still give its content, and the new message must not contain
  // the text.
  BufPtr sig(CMS_get_signatures(cms.get(), 1));
  ASSERT_TRUE(sig);
  // The object keeps its content.
  BufPtr whole(CMS_get(cms.get(), 1));
  std::string content;
  EXPECT_EQ(verify(bytes_of(whole.get()), store.get(), 0, nullptr, 0, &content), "{1,1,[]}");
  EXPECT_EQ(content, kContent);
  const Bytes s = bytes_of(sig.get());
  EXPECT_EQ(std::string(s.begin(), s.end()).find("content of"), std::string::npos);
  CmsPtr d = parse(s);
  EXPECT_EQ(d->detached, 1);
  // The signatures still verify once the content is supplied separately, since they cover the same
  // bytes in either form.
  EXPECT_EQ(verify(s, store.get(), 0, &kContent), "{1,1,[]}");
  CmsPtr det = parse(p7_file("sign_rsa_detached.der"));
  // This message is detached already and has no content to leave out, so null and one error entry
  // come back.
  EXPECT_EQ(CMS_get_signatures(det.get(), 1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 322, 12}}));
}

// ---- openssl cms -sign messages made now, in every form ----

struct SignForm {
  const char* name;
  const char* options;
  bool detached;
};

// openssl makes a detached signature unless -nodetach is given, so the detached field must agree
// with the options. With -noattr the signature covers the content directly and not the attributes,
// and -stream gives indefinite lengths.
const SignForm kForms[] = {
    {"attached", "-nodetach", false}, {"detached", "", true},           {"cades", "-nodetach -cades", false},
    {"stream", "-nodetach -stream", false}, {"noattr", "-nodetach -noattr", false},
    {"cades_detached", "-cades", true},
};
const char* const kKeys[] = {"g01a", "g256a", "g256tca", "g512a", "rsa"};

using FormCase = std::tuple<const char*, SignForm>;
// Five keys in six forms give 30 cases, each with its own file names.
class CmsVerifyOpenssl : public ::testing::TestWithParam<FormCase> {};

TEST_P(CmsVerifyOpenssl, StatusesOneAndOne) {
  const auto& [key, form] = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string base = tmp_dir() + "/" + key + "_" + form.name;
  test::write_file(base + ".txt", Bytes(kContent.begin(), kContent.end()));
  std::string out;
  // Only the RSA key needs a digest named. The GOST keys bring their own.
  const std::string md = std::string(key) == "rsa" ? " -md sha256" : "";
  // The leaf certificate is paired with the key file of the plain stem, so both certificates of a
  // stem, the self-signed one and the leaf, must hold the same public key.
  const std::string c = "openssl cms -sign -engine gost -binary -in " + base + ".txt -signer " +
                        p7_path("chain/leaf_" + std::string(key) + ".der") + " -inkey " + p7_path(std::string(key) + ".key.pem") + md +
                        " -outform DER -out " + base + ".p7 " + form.options;
  ASSERT_EQ(run(c, &out), 0) << c << "\n" << out;
  const Bytes msg = read_file(base + ".p7");
  StorePtr store = chain_store();
  std::string content;
  EXPECT_EQ(verify(msg, store.get(), 0, form.detached ? &kContent : nullptr, 0, &content), "{1,1,[]}");
  EXPECT_EQ(content, kContent);
  // The certificate taken from the store only.
  CertPtr leaf(load_cert("chain/leaf_" + std::string(key)));
  ASSERT_TRUE(leaf);
  // Added after the first verification, which therefore had to take the certificate from the
  // message. The second one ignores the message's certificates and must find the signer in the
  // store.
  X509_STORE_add_CERT(store.get(), leaf.get());
  EXPECT_EQ(verify(msg, store.get(), CMS_FLAG_NO_MESSAGE_CERTS, form.detached ? &kContent : nullptr), "{1,1,[]}");
}

INSTANTIATE_TEST_SUITE_P(Forms, CmsVerifyOpenssl, ::testing::Combine(::testing::ValuesIn(kKeys), ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<FormCase>& i) {
                           return std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

TEST(CmsVerifyOpensslKeyId, NoCertificateChecks) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string base = tmp_dir() + "/keyid";
  test::write_file(base + ".txt", Bytes(kContent.begin(), kContent.end()));
  std::string out;
  const std::string cmd = "openssl cms -sign -engine gost -binary -nodetach -keyid -cades -in " + base +
                          ".txt -signer " + p7_path("chain/leaf_g512a.der") + " -inkey " + p7_path("g512a.key.pem") +
                          " -outform DER -out " + base + ".p7";
  ASSERT_EQ(run(cmd, &out), 0) << out;
  StorePtr store = chain_store();
  std::string content;
  // The content is handed back although no signer was checked. Code that uses it must not take its
  // presence as proof of a valid signature.
  EXPECT_EQ(verify(read_file(base + ".p7"), store.get(), 0, nullptr, 0, &content), "{-1,-1,[]}");
  EXPECT_EQ(content, kContent);
}

TEST(CmsOpenOpenssl, DigestSha256AndEncryptedDes3) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string base = tmp_dir() + "/open";
  test::write_file(base + ".txt", Bytes(kContent.begin(), kContent.end()));
  std::string out;
  ASSERT_EQ(run("openssl cms -digest_create -md sha256 -binary -in " + base + ".txt -outform DER -out " + base +
                    ".dig",
                &out),
            0)
      << out;
  CmsPtr dig = parse(read_file(base + ".dig"));
  ASSERT_EQ(CMS_verify_digested(dig.get()), 1) << ::testing::PrintToString(codes());
  BufPtr c1(CMS_get_content(dig.get()));
  EXPECT_EQ(text_of(c1.get()), kContent);
  // 48 hex digits make the 24 bytes that triple DES needs. openssl gets the text itself and the
  // object gets the decoded bytes, so both sides work from this one constant.
  const char* key = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  ASSERT_EQ(run(std::string("openssl cms -EncryptedData_encrypt -des3 -binary -secretkey ") + key + " -in " + base +
                    ".txt -outform DER -out " + base + ".enc",
                &out),
            0)
      << out;
  CmsPtr enc = parse(read_file(base + ".enc"));
  EXPECT_EQ(enc->type, NID_encryptedData);
  const Bytes k = test::unhex(key);
  ASSERT_EQ(CMS_encrypted_set_key(enc.get(), k.data(), static_cast<int>(k.size())), 1);
  ASSERT_EQ(CMS_decrypt_encrypted(enc.get()), 1) << ::testing::PrintToString(codes());
  BufPtr c2(CMS_get_content(enc.get()));
  EXPECT_EQ(text_of(c2.get()), kContent);
}

// ---- Bouncy Castle's messages and counter-signatures ----

const char* kBcClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";

// tests/messages/java/CmsCheck.java compiled once; "" without javac or the jars.
const std::string& java_dir() {
  // Compiles at most once per process and remembers a failure as the empty string, so later tests
  // do not try again.
  static const std::string dir = [] {
    if (run("javac -version") != 0 ||
        run("test -r /usr/share/java/bcprov.jar -a -r /usr/share/java/bcpkix.jar -a -r /usr/share/java/bcutil.jar") != 0)
      return std::string();
    const std::string d = tmp_dir() + "/java";
    const std::string cmd = "mkdir -p " + d + " && javac -cp " + std::string(kBcClassPath) + " -d " + d +
                            " " VORNA_TEST_DATA "/../messages/java/CmsCheck.java";
    return run(cmd) == 0 ? d : std::string();
  }();
  return dir;
}

// The DER under a PEM armour.
Bytes pem_body(const Bytes& pem) {
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  // Joins the lines that do not begin with a dash, which drops the BEGIN and END labels. A last
  // line without a newline ends at the end of the text.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at && text[at] != '-') b64 += text.substr(at, end - at);
    at = end + 1;
  }
  // Sized by the base64 text, which is more than enough, as four characters decode to three bytes.
  // The true length is set at the end.
  Bytes der(b64.size());
  const int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  if (n <= 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be cut off: "TQ=="
  // returns 3, has two padding signs and leaves 1 byte. Without the cut, the DER would end in
  // stray zeros.
  size_t pad = 0;
  while (pad < 2 && !b64.empty() && b64[b64.size() - 1 - pad] == '=') ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  return der;
}

// A message of Bouncy Castle's signed by key, with a chain of depth
// counter-signatures; empty on failure.
Bytes bc_signed(const std::string& key, int depth) {
  // The depth is part of the name, so the messages made for the same key with depths 2 and 5 do
  // not overwrite each other.
  const std::string base = tmp_dir() + "/bc_" + key + "_" + std::to_string(depth);
  test::write_file(base + ".txt", Bytes(kContent.begin(), kContent.end()));
  std::string key_file = p7_path(key + ".key.pem");
  if (key == "g01a") {
    // Bouncy Castle reads the 2001 private value only in the INTEGER form.
    key_file = base + ".key.der";
    test::write_file(key_file, test::engine_p8_to_integer_form(pem_body(p7_file(key + ".key.pem"))));
  }
  const std::string cmd = "java -cp " + java_dir() + ":" + kBcClassPath + " CmsCheck -sign " + base + ".p7 " +
                          p7_path("chain/leaf_" + key + ".der") + " " + key_file + " " + base + ".txt " + std::to_string(depth);
  std::string out;
  if (run(cmd, &out) != 0) {
    // Records the failure without leaving the test, since this function has to return a value. The
    // empty result then trips the caller's assertion.
    ADD_FAILURE() << cmd << "\n" << out;
    return {};
  }
  return read_file(base + ".p7");
}

class CmsVerifyBouncyCastle : public ::testing::TestWithParam<const char*> {};

TEST_P(CmsVerifyBouncyCastle, SignerAndCounterSignatures) {
  if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  const std::string key = GetParam();
  const Bytes msg = bc_signed(key, 2);
  ASSERT_FALSE(msg.empty());
  StorePtr store = chain_store();
  CertPtr leaf(load_cert("chain/leaf_" + key));
  ASSERT_TRUE(leaf);
  // The counter-signers' certificate: a counter-signature carries none.
  X509_STORE_add_CERT(store.get(), leaf.get());
  CmsPtr cms = parse(msg);
  ASSERT_EQ(cms->type, NID_signedData);
  ASSERT_EQ(CMS_verify(cms.get(), store.get(), 0, 0), 1) << ::testing::PrintToString(codes());
  // This string covers the outer signer only, so the two nested levels are checked one by one
  // below.
  EXPECT_EQ(show(statuses(cms.get())), "{1,1,[]}");
  BufPtr content(CMS_get_content(cms.get()));
  EXPECT_EQ(text_of(content.get()), kContent);
  const CMS_SIGNATURE* s = stack_value(cms->signatures, 0);
  // The message was made with depth 2: the signer carries c1, c1 carries c2, and c2 carries
  // nothing.
  ASSERT_EQ(stack_num(s->counter_signatures), 1);
  const CMS_SIGNATURE* c1 = stack_value(s->counter_signatures, 0);
  EXPECT_EQ(c1->cert_status, 1);
  EXPECT_EQ(c1->signature_status, 1);
  EXPECT_NE(c1->signing_time, nullptr);
  ASSERT_EQ(stack_num(c1->counter_signatures), 1);
  const CMS_SIGNATURE* c2 = stack_value(c1->counter_signatures, 0);
  EXPECT_EQ(c2->cert_status, 1);
  EXPECT_EQ(c2->signature_status, 1);
  EXPECT_EQ(stack_num(c2->counter_signatures), 0);
}

// g256tca is not in the list. cms_peer_test leaves that key out for Bouncy Castle as well.
INSTANTIATE_TEST_SUITE_P(Keys, CmsVerifyBouncyCastle, ::testing::Values("g256a", "g512a", "g01a", "rsa"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Counter-signatures nest down to four levels; the fourth, which carries a
// fifth, records code 3 and the fifth is not looked at.
TEST(CmsVerifyBouncyCastleDepth, FiveDeepChainStopsAtTheBound) {
  if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  const Bytes msg = bc_signed("g256a", 5);
  ASSERT_FALSE(msg.empty());
  StorePtr store = chain_store();
  CertPtr leaf(load_cert("chain/leaf_g256a"));
  ASSERT_TRUE(leaf);
  X509_STORE_add_CERT(store.get(), leaf.get());
  CmsPtr cms = parse(msg);
  // Reaching the bound does not make CMS_verify fail. It shows only in the record at the fourth
  // level, so a caller has to walk the tree to notice it.
  ASSERT_EQ(CMS_verify(cms.get(), store.get(), 0, 0), 1) << ::testing::PrintToString(codes());
  const CMS_SIGNATURE* s = stack_value(cms->signatures, 0);
  EXPECT_EQ(show(statuses(cms.get())), "{1,1,[]}");
  for (int level = 1; level <= 4; ++level) {
    ASSERT_EQ(stack_num(s->counter_signatures), 1) << level;
    // s moves down one level in each pass, so after the loop it is the record of the fourth
    // counter-signature.
    s = stack_value(s->counter_signatures, 0);
    EXPECT_EQ(s->cert_status, 1) << level;
    EXPECT_EQ(codes_of(s), level < 4 ? std::vector<int>{} : std::vector<int>{CMS_VERIFY_INTERNAL_ERROR}) << level;
    // Levels 1 to 3 pass in full. At level 4 the certificate still passes, but the signature
    // status is 0 because of what hangs below it.
    EXPECT_EQ(s->signature_status, level < 4 ? 1 : 0) << level;
  }
  // The fifth counter-signature is in the message but gets no record, so an empty list here does
  // not mean that nothing was nested deeper. The error code on the fourth record makes the
  // difference.
  EXPECT_EQ(stack_num(s->counter_signatures), 0);
}

}  // namespace
}  // namespace vorna
