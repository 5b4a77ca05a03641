// The password-protected blob: its layers as openssl reads them (the
// DES-EDE3 outer layer opened with openssl's own PBKDF2 key), round trips in
// UTF-8 and raw, the CP1251 password, the empty password, a changed byte
// refused with its reason, and a PSE written with a password read back.
#include "messages/cms_blob.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_kek.hpp"
#include "messages/cms.hpp"
#include "messages/p7_asn1.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna::test {
// The helpers below sit in an unnamed namespace inside this one, so names such as open, text and
// tmp_dir stay local to this file and hide outer functions of the same name.
inline namespace cms_blob {
namespace {

using BufPtr = Ptr<BUFFER, BUFFER_free>;
using CmsPtr = Ptr<CMS, CMS_free>;

const std::string kSecret = "The masks of one PSE\x00\x01\xfe\xff";

// A null buffer gives empty Bytes, so a failed call shows up as a mismatch in the caller and not
// as a crash.
Bytes bytes_of(const BUFFER* b) { return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length); }

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Seals with the library's default key derivation, which the openssl test below pins at 2048
// iterations. The defaults give DER (form 1) and the password bytes as given (raw 1); form 2 gives
// PEM. The caller owns the result, which is null when sealing fails.
BufPtr seal(const std::string& data, int cipher, const std::string& pw, int form = 1, int raw = 1) {
  return BufPtr(_BUFFER_encrypt_ex(u8(data), static_cast<int>(data.size()), cipher, pw.c_str(),
                                   static_cast<int>(pw.size()), 0, 0, form, raw));
}

// The counterpart of seal: raw has to match the way the password was encoded at sealing, except
// where a test checks the fallback. The result is null on refusal, and the reason stays on the
// error queue until codes() takes it. The blob itself must not be null.
BufPtr open(const BUFFER* blob, const std::string& pw, int raw = 1) {
  return BufPtr(_BUFFER_decrypt_ex(blob->data, blob->length, pw.c_str(), static_cast<int>(pw.size()), 0, raw));
}

// Copies the bytes out, so text(open(...).get()) is still valid after the temporary buffer is
// freed. Null becomes "(null)", which differs from each plaintext used here, so a refused blob
// fails the comparison.
std::string text(const BUFFER* b) { return b == nullptr ? std::string("(null)") : std::string(b->data, b->data + b->length); }

// A private directory for files handed to openssl.
std::string tmp_dir() {
  // The static makes the lambda run once, so all callers share one directory. mkdtemp overwrites
  // the six X characters, which is why t is an array and not a pointer to a literal.
  static const std::string d = [] {
    char t[] = "/tmp/vorna_blob_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

// Rebuilds the key outside the library, opens the outer layer with it, then has openssl parse both
// layers. An error made alike in sealing and opening would pass the round trips below but not this
// test.
TEST(CmsBlob, OuterDesLayerOpensWithOpensslAndItsPbkdf2Key) {
  RandScope rnd;
  BufPtr blob = seal(kSecret, NID_DES_EDE3_CBC, "secret");
  ASSERT_TRUE(blob) << testing::PrintToString(codes());
  const std::string f = tmp_dir() + "/des3.p7";
  write_file(f, bytes_of(blob.get()));
  int st = -1;
  // 24 bytes are the three 8-byte keys of DES-EDE3. The salt and the count of 2048 have to equal
  // what sealing uses by default, since the blob is opened with this key alone.
  std::string key = shell("openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt pass:secret "
                          "-kdfopt hexsalt:0000000000000000 -kdfopt iter:2048 PBKDF2 2>&1",
                          &st);
  if (st != 0) VORNA_PEER_MISSING("openssl kdf");
  // openssl prints the key as hex pairs joined by colons, while -secretkey takes plain hex. 24
  // pairs, 23 colons and a newline make 72 characters, of which 48 remain.
  key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == ':' || c == '\n'; }), key.end());
  // Since stderr is merged into the output, a warning printed beside the key would also end up in
  // it; the length check catches that before the key is used.
  ASSERT_EQ(key.size(), 48u) << key;
  const std::string inner = f + ".inner";
  // The plaintext goes to a file because it is binary DER; only messages come back in out. Giving
  // the key directly keeps openssl from doing any password handling of its own.
  const std::string out = shell("openssl cms -EncryptedData_decrypt -binary -inform DER -in " + f +
                                    " -secretkey " + key + " -out " + inner + " 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << out;
  // The plaintext is a digestedData (version 0, RUS-HASH) of data.
  const std::string dump = shell("openssl cms -cmsout -print -inform DER -in " + inner + " 2>&1", &st);
  ASSERT_EQ(st, 0) << dump;
  EXPECT_NE(dump.find("contentType: pkcs7-digestData"), std::string::npos) << dump;
  EXPECT_NE(dump.find("version: 0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("eContentType: pkcs7-data"), std::string::npos) << dump;
  // The needle stops at eight bytes because openssl's dump puts a '-' and not a space between the
  // eighth and ninth byte of a row.
  EXPECT_NE(dump.find("54 68 65 20 6d 61 73 6b"), std::string::npos) << dump;  // "The mask"
  // The outer layer: encryptedData version 1 whose content is a digestedData.
  const std::string outer = shell("openssl cms -cmsout -print -inform DER -in " + f + " 2>&1", &st);
  EXPECT_NE(outer.find("contentType: pkcs7-encryptedData"), std::string::npos) << outer;
  EXPECT_NE(outer.find("version: 1"), std::string::npos) << outer;
  EXPECT_NE(outer.find("contentType: pkcs7-digestData"), std::string::npos) << outer;
  EXPECT_NE(outer.find("des-ede3-cbc"), std::string::npos) << outer;
}

// Only DES-EDE3 selects the other outer cipher in these tests: no cipher (0) and single DES both
// come out as RUS-GAMMAR, without an error.
TEST(CmsBlob, AnyOtherCipherSealsWithRusGammarAndPemOnRequest) {
  RandScope rnd;
  for (int nid : {NID_RUS_GAMMAR, 0, NID_DES_CBC}) {
    BufPtr blob = seal(kSecret, nid, "pw");
    ASSERT_TRUE(blob);
    const Bytes der = bytes_of(blob.get());
    // d2i_PKCS7 moves the pointer it is given past the parsed bytes, so it gets a copy and der
    // stays usable.
    const unsigned char* p = der.data();
    P7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    const PKCS7_ENC_CONTENT* enc = p7->d.encrypted->enc_data;
    EXPECT_EQ(OBJ_obj2nid(enc->algorithm->algorithm), NID_RUS_GAMMAR);
    EXPECT_EQ(OBJ_obj2nid(enc->content_type), NID_digestedData);
    EXPECT_EQ(::ASN1_INTEGER_get(p7->d.encrypted->version), 1);
  }
  BufPtr pem = seal(kSecret, NID_RUS_GAMMAR, "pw", 2);
  ASSERT_TRUE(pem);
  // rfind with position 0 can match only at the start, so this means "begins with" and not
  // "contains".
  EXPECT_EQ(text(pem.get()).rfind("-----BEGIN PKCS7-----", 0), 0u);
}

// A refused call leaves two entries, the cause and then the general 66, so the two sealing calls
// together leave four. codes() returns the queue and empties it, so the first call drops leftovers
// and the last comparison sees the decrypt entries alone.
TEST(CmsBlob, SealingRefusesMissingArguments) {
  codes();
  // Null data is refused even though the length says 3. The call goes through the wrapper, yet its
  // entries carry the same function code as those of the extended form below.
  EXPECT_EQ(_BUFFER_encrypt(nullptr, 3, 0, "pw", 2, 0, 0, 1), nullptr);
  EXPECT_EQ(_BUFFER_encrypt_ex(u8("abc"), 3, 0, nullptr, 0, 0, 0, 1, 0), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_CADB, CADB_F_BUFFER_ENCRYPT, ERR_R_INTERNAL_ERROR},
                                        {ERR_LIB_CADB, CADB_F_BUFFER_ENCRYPT, 66},
                                        {ERR_LIB_CADB, CADB_F_BUFFER_ENCRYPT, ERR_R_INTERNAL_ERROR},
                                        {ERR_LIB_CADB, CADB_F_BUFFER_ENCRYPT, 66}}));
  EXPECT_EQ(_BUFFER_decrypt_ex(u8("abc"), 3, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, ERR_R_INTERNAL_ERROR},
                                        {ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, 66}}));
}


// One round trip. The raw flag is used for both sealing and opening, so the password reaches the
// key derivation in the same encoding each time. The name becomes the test's suffix, so it must be
// unique and hold only letters, digits and underscores.
struct Trip {
  const char* name;
  int cipher;
  const char* password;
  int raw;
};

class CmsBlobTrip : public ::testing::TestWithParam<Trip> {};

// Seals, opens with the same password, then tries a longer one. The queue must be empty after the
// success, so that the entries read later can come only from the refusal.
TEST_P(CmsBlobTrip, OpensWithThePasswordAndNoOther) {
  const Trip& t = GetParam();
  RandScope rnd;
  BufPtr blob = seal(kSecret, t.cipher, t.password, 1, t.raw);
  ASSERT_TRUE(blob) << testing::PrintToString(codes());
  BufPtr back = open(blob.get(), t.password, t.raw);
  ASSERT_TRUE(back) << testing::PrintToString(codes());
  EXPECT_EQ(text(back.get()), kSecret);
  EXPECT_TRUE(codes().empty());
  // Adding a letter gives a wrong password for the empty one too: "" becomes "x".
  EXPECT_FALSE(open(blob.get(), std::string(t.password) + "x", t.raw));
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  // A wrong key turns the inner encoding into noise, so which check stops it depends on the bytes:
  // mostly the noise is no digestedData, but should it parse as one, the digest does not match.
  // The reason is the entry before the last, because the general 66 is added after it.
  EXPECT_TRUE(q[q.size() - 2] == Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, CADB_R_DIGESTED_DATA_EXPECTED) ||
              q[q.size() - 2] == Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, CADB_R_INTEGRITY_CHECK_VALUE_FAILURE))
      << testing::PrintToString(q);
  EXPECT_EQ(q.back(), Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, 66));
}

// Both ciphers run with both raw settings. The empty password is tried once converted and once
// raw, each time under a different cipher.
const Trip kTrips[] = {
    {"rus_gammar_utf8", NID_RUS_GAMMAR, "secret", 0},
    {"rus_gammar_raw", NID_RUS_GAMMAR, "secret", 1},
    {"des3_utf8", NID_DES_EDE3_CBC, "secret", 0},
    {"des3_raw", NID_DES_EDE3_CBC, "secret", 1},
    {"empty_utf8", NID_RUS_GAMMAR, "", 0},
    {"empty_raw", NID_DES_EDE3_CBC, "", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, CmsBlobTrip, ::testing::ValuesIn(kTrips),
                         [](const ::testing::TestParamInfo<Trip>& i) { return std::string(i.param.name); });

// Opens one blob through three entry points that leave the password length or the iteration count
// to the library in different ways. All three must reach the same key, which pins the default
// count at the 2048 that the second call spells out.
TEST(CmsBlob, WrappersUseTheirDefaults) {
  RandScope rnd;
  BufPtr blob(BUFFER_encrypt(u8(kSecret), static_cast<int>(kSecret.size()), NID_RUS_GAMMAR, "pw", 0));
  ASSERT_TRUE(blob);
  BufPtr a(BUFFER_decrypt(blob->data, blob->length, "pw", 0));
  BufPtr b(_BUFFER_decrypt(blob->data, blob->length, "pw", 2, 2048));
  BufPtr c(BUFFER_decrypt_ex(blob->data, blob->length, "pw", 2, 0));
  EXPECT_EQ(text(a.get()), kSecret);
  EXPECT_EQ(text(b.get()), kSecret);
  EXPECT_EQ(text(c.get()), kSecret);
  // Another iteration count derives another key.
  EXPECT_FALSE(BufPtr(_BUFFER_decrypt(blob->data, blob->length, "pw", 2, 2047)));
  codes();
}

// The input character set for one scope.
class InputSet {
 public:
  // old_ is read in the initializer, before the body changes the setting. The destructor puts it
  // back even when an ASSERT leaves the test early, so later tests still find UTF-8.
  explicit InputSet(int code) : old_(X509_NAME_get_insymset()) { X509_NAME_set_insymset(code); }
  ~InputSet() { X509_NAME_set_insymset(old_); }

 private:
  int old_;
};

// The same password bytes give different keys depending on the input set and the raw flag. The
// inner block runs under UTF-8, where nothing is converted; after it, InputSet switches to CP1251
// and the two flags part ways.
TEST(CmsBlob, Cp1251PasswordOpensSealedConvertedOrRaw) {
  RandScope rnd;
  const std::string cp1251 = "\xef\xe0\xf0\xee\xeb\xfc";  // "пароль"
  // The same word takes two bytes a letter here, 12 against 6, so a key derived from one form
  // cannot open a blob sealed under the other.
  const std::string utf8 = "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";
  {
    // The library's own input set: the bytes are taken as they are, and the
    // blob opens with or without the raw flag.
    ASSERT_EQ(X509_NAME_get_insymset(), SYMSET_UTF8);
    BufPtr blob = seal(kSecret, NID_RUS_GAMMAR, cp1251, 1, 0);
    ASSERT_TRUE(blob);
    EXPECT_EQ(text(open(blob.get(), cp1251, 0).get()), kSecret);
    EXPECT_EQ(text(open(blob.get(), cp1251, 1).get()), kSecret);
  }
  InputSet in(SYMSET_CP1251);
  // With raw 0 the six CP1251 bytes are converted and the key comes from the UTF-8 form; with raw
  // 1, on the next line, it comes from the six bytes themselves.
  BufPtr converted = seal(kSecret, NID_RUS_GAMMAR, cp1251, 1, 0);
  BufPtr raw = seal(kSecret, NID_RUS_GAMMAR, cp1251, 1, 1);
  ASSERT_TRUE(converted && raw);
  EXPECT_EQ(text(open(converted.get(), cp1251, 0).get()), kSecret);
  EXPECT_EQ(text(open(converted.get(), utf8, 1).get()), kSecret);  // sealed in UTF-8
  // With the raw flag there is no second attempt: the CP1251 bytes are tried as they stand and do
  // not match the UTF-8 key.
  EXPECT_FALSE(open(converted.get(), cp1251, 1));
  // Clears the entries of the refusal above, so the empty queue checked at the end shows that the
  // fallback drops the errors of its first attempt.
  codes();
  EXPECT_EQ(text(open(raw.get(), cp1251, 0).get()), kSecret);  // UTF-8 fails, then as given
  EXPECT_TRUE(codes().empty());
}

// The offset of the encrypted content octets inside the blob.
size_t encrypted_offset(const BUFFER* blob) {
  // Parsing yields the content but not its position, so the octets are searched for in the whole
  // encoding. 0 means the blob did not parse or nothing was found; it is never a real offset,
  // because DER headers come first. The blob must be DER.
  const unsigned char* p = blob->data;
  P7Ptr p7(d2i_PKCS7(nullptr, &p, blob->length));
  if (!p7) return 0;
  const ::ASN1_STRING* enc = p7->d.encrypted->enc_data->enc_data;
  const Bytes all = bytes_of(blob);
  const Bytes needle(enc->data, enc->data + enc->length);
  auto it = std::search(all.begin(), all.end(), needle.begin(), needle.end());
  return it == all.end() ? 0 : static_cast<size_t>(it - all.begin());
}

// Flips one bit at a chosen depth and checks which of the two inner checks reports it. 200 equal
// bytes make the content long enough for offset 140 to fall inside it under both ciphers.
TEST(CmsBlob, ChangedBytesFailWithTheirReasons) {
  RandScope rnd;
  const std::string data(200, 'm');
  for (int cipher : {NID_RUS_GAMMAR, NID_DES_EDE3_CBC}) {
    SCOPED_TRACE(cipher);
    BufPtr blob = seal(data, cipher, "pw");
    ASSERT_TRUE(blob);
    const size_t at = encrypted_offset(blob.get());
    ASSERT_GT(at, 0u);
    struct Row {
      size_t offset;  // from the encrypted content's start
      int reason;
    };
    // A byte inside the sealed bytes: the digest no longer matches. A byte
    // of the inner encoding's first header: no digestedData.
    for (const Row& r : {Row{140, CADB_R_INTEGRITY_CHECK_VALUE_FAILURE}, Row{1, CADB_R_DIGESTED_DATA_EXPECTED}}) {
      // Each row damages its own buffer; changing blob itself would carry the first row's damage
      // into the second.
      BufPtr copy(BUFFER_fill(blob->data, blob->length));
      copy->data[at + r.offset] ^= 0x04;
      codes();
      EXPECT_FALSE(open(copy.get(), "pw"));
      const auto q = codes();
      ASSERT_GE(q.size(), 2u);
      EXPECT_EQ(q[q.size() - 2], Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, r.reason)) << testing::PrintToString(q);
      EXPECT_EQ(q.back(), Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, 66));
    }
  }
  // Not an encryptedData at all.
  const Bytes digested = p7_file("digest.der");
  EXPECT_FALSE(BufPtr(_decrypt(digested.data(), static_cast<int>(digested.size()), "pw", 2, 0)));
  const auto q = codes();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, CADB_R_ENCRYPTED_DATA_EXPECTED));
}

// Makes opening fail late, after the content has been decrypted, and then looks for the plaintext
// and the key in the memory released on the way out.
TEST(CmsBlob, FailedOpeningLeavesNeitherPlaintextNorKeyInReleasedMemory) {
  RandScope rnd;
  std::string data(200, 0);
  // 251 is prime, so no value repeats within the 200 bytes (3, 10, 17, and at i = 36, 255 wraps to
  // 4). A match on 32 of them therefore cannot be chance, as it could be with a constant fill.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
  BufPtr blob = seal(data, NID_RUS_GAMMAR, "pw");
  ASSERT_TRUE(blob);
  const size_t at = encrypted_offset(blob.get());
  ASSERT_GT(at, 0u);
  blob->data[at + 140] ^= 0x04;  // inside the sealed bytes, far from their start
  unsigned char key[EVP_MAX_KEY_LENGTH];
  int key_len = 0;
  // Derives the key that open will derive, with the same default count, and does so before the
  // allocator scope begins, so that blocks released here are not counted.
  ASSERT_EQ(CMS_passwd2key(NID_RUS_GAMMAR, "pw", 2, key, &key_len, 0), 1);
  {
    WipeAllocator wa;
    EXPECT_FALSE(open(blob.get(), "pw"));
    // The first 32 content bytes lie well before the damaged one, so they are decrypted correctly
    // and would be found if a buffer were released unwiped.
    EXPECT_EQ(wa.released_containing(data.data(), 32), 0u);
    EXPECT_EQ(wa.released_containing(key, static_cast<size_t>(key_len)), 0u);
  }
  codes();
}

// Builds both layers by hand with a right key and a right digest, so the type of the innermost
// content is the one thing left to refuse.
TEST(CmsBlob, DigestedDataOfAnotherTypeIsRefused) {
  RandScope rnd;
  CmsPtr inner(CMS_new());
  ASSERT_EQ(CMS_set_type(inner.get(), NID_digestedData, 0), 1);
  ASSERT_EQ(CMS_set_content_type(inner.get(), NID_id_ct_TSTInfo), 1);
  ASSERT_EQ(CMS_update(inner.get(), "abc", 3), 1);
  ASSERT_EQ(CMS_final(inner.get()), 1);
  BufPtr der(CMS_get(inner.get(), 1));
  ASSERT_TRUE(der);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  int key_len = 0;
  CmsPtr outer(CMS_new());
  ASSERT_EQ(CMS_set_type(outer.get(), NID_encryptedData, 0), 1);
  // The outer layer has to announce digestedData, or opening would stop at the earlier check with
  // another reason.
  ASSERT_EQ(CMS_set_content_type(outer.get(), NID_digestedData), 1);
  ASSERT_EQ(CMS_passwd2key(NID_RUS_GAMMAR, "pw", 2, key, &key_len, 0), 1);
  ASSERT_EQ(CMS_encrypted_set_key(outer.get(), key, key_len), 1);
  // The complete DER of the inner message is the plaintext of the outer one, the same nesting that
  // seal produces.
  ASSERT_EQ(CMS_update(outer.get(), der->data, der->length), 1);
  ASSERT_EQ(CMS_final(outer.get()), 1);
  BufPtr blob(CMS_get(outer.get(), 1));
  ASSERT_TRUE(blob);
  codes();
  EXPECT_FALSE(open(blob.get(), "pw"));
  const auto q = codes();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], Code(ERR_LIB_CADB, CADB_F_BUFFER_DECRYPT, CADB_R_DATA_EXPECTED));
}

// Writes a PSE under a password, opens its masks file as a plain blob, then reads the PSE back
// with the right and with a wrong password.
TEST(CmsBlob, PseWrittenWithAPasswordReadsBack) {
  RandScope rnd;
  char t[] = "/tmp/vorna_blob_pse_XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = std::string(t) + "/pse";
  using CtxPtr = Ptr<PSE_CTX, PSE_CTX_free>;
  Bytes secret(32, 0x3C), wrap(36);
  {
    CtxPtr c(PSE_CTX_new());
    ASSERT_EQ(PSE_CTX_set_path(c.get(), dir.c_str(), 0), 1);
    ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
    ASSERT_EQ(PSE_CTX_set_passwd(c.get(), "pse password", 0), 1);
    ASSERT_EQ(PSE_CTX_write(c.get()), 1) << testing::PrintToString(codes());
    // Wrapping a secret under the fresh PSE gives a witness: only a PSE with the same keys can
    // unwrap it after reading. The wrapped form needs 36 bytes, four more than the secret.
    ASSERT_NE(PSE_wrap(PSE_CTX_get_pse(c.get()), secret.data(), wrap.data(), 32), nullptr);
  }
  // The masks file is a blob under the password.
  std::ifstream f(dir + "/masks.db3", std::ios::binary);
  const Bytes stored((std::istreambuf_iterator<char>(f)), {});
  // A file that is missing or cannot be opened reads as empty, so this also proves that the write
  // produced masks.db3.
  ASSERT_GT(stored.size(), 40u);
  BufPtr masks(BUFFER_decrypt(stored.data(), static_cast<int>(stored.size()), "pse password", 0));
  EXPECT_TRUE(masks);
  {
    // A new context starts without the writer's state, so what it unwraps with must come from the
    // files. The password has to be set before the read.
    CtxPtr r(PSE_CTX_new());
    ASSERT_EQ(PSE_CTX_set_path(r.get(), dir.c_str(), 0), 1);
    ASSERT_EQ(PSE_CTX_set_passwd(r.get(), "pse password", 0), 1);
    ASSERT_EQ(PSE_CTX_read(r.get()), 1) << testing::PrintToString(codes());
    Bytes out(32);
    ASSERT_NE(PSE_unwrap(PSE_CTX_get_pse(r.get()), wrap.data(), out.data(), 32), nullptr);
    EXPECT_EQ(out, secret);
  }
  {
    CtxPtr w(PSE_CTX_new());
    ASSERT_EQ(PSE_CTX_set_path(w.get(), dir.c_str(), 0), 1);
    ASSERT_EQ(PSE_CTX_set_passwd(w.get(), "another", 0), 1);
    EXPECT_EQ(PSE_CTX_read(w.get()), 0);
  }
  codes();
  std::filesystem::remove_all(t);
}

}  // namespace
}  // namespace cms_blob
}  // namespace vorna::test
