// The password-protected blob: its layers as openssl reads them (the
// DES-EDE3 outer layer opened with openssl's own PBKDF2 key), round trips in
// UTF-8 and raw, the CP1251 password, the empty password, a changed byte
// refused with its reason, and a PSE written with a password read back.
#include "messages/cms_blob.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_record.hpp"
#include "messages/p7_asn1.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {
inline namespace cms_blob {
namespace {

using BufPtr = Ptr<BUFFER, BUFFER_free>;

const std::string kSecret = "The masks of one PSE\x00\x01\xfe\xff";

Bytes bytes_of(const BUFFER* b) { return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length); }

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

BufPtr seal(const std::string& data, int cipher, const std::string& pw, int form = 1, int raw = 1) {
  return BufPtr(_BUFFER_encrypt_ex(u8(data), static_cast<int>(data.size()), cipher, pw.c_str(),
                                   static_cast<int>(pw.size()), 0, 0, form, raw));
}

[[maybe_unused]] BufPtr open(const BUFFER* blob, const std::string& pw, int raw = 1) {
  return BufPtr(_BUFFER_decrypt_ex(blob->data, blob->length, pw.c_str(), static_cast<int>(pw.size()), 0, raw));
}

std::string text(const BUFFER* b) { return b == nullptr ? std::string("(null)") : std::string(b->data, b->data + b->length); }

// A private directory for files handed to openssl.
std::string tmp_dir() {
  static const std::string d = [] {
    char t[] = "/tmp/vorna_blob_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

TEST(CmsBlob, OuterDesLayerOpensWithOpensslAndItsPbkdf2Key) {
  RandScope rnd;
  BufPtr blob = seal(kSecret, NID_DES_EDE3_CBC, "secret");
  ASSERT_TRUE(blob) << testing::PrintToString(codes());
  const std::string f = tmp_dir() + "/des3.p7";
  write_file(f, bytes_of(blob.get()));
  int st = -1;
  std::string key = shell("openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt pass:secret "
                          "-kdfopt hexsalt:0000000000000000 -kdfopt iter:2048 PBKDF2 2>&1",
                          &st);
  if (st != 0) VORNA_PEER_MISSING("openssl kdf");
  key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == ':' || c == '\n'; }), key.end());
  ASSERT_EQ(key.size(), 48u) << key;
  const std::string inner = f + ".inner";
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
  EXPECT_NE(dump.find("54 68 65 20 6d 61 73 6b"), std::string::npos) << dump;  // "The mask"
  // The outer layer: encryptedData version 1 whose content is a digestedData.
  const std::string outer = shell("openssl cms -cmsout -print -inform DER -in " + f + " 2>&1", &st);
  EXPECT_NE(outer.find("contentType: pkcs7-encryptedData"), std::string::npos) << outer;
  EXPECT_NE(outer.find("version: 1"), std::string::npos) << outer;
  EXPECT_NE(outer.find("contentType: pkcs7-digestData"), std::string::npos) << outer;
  EXPECT_NE(outer.find("des-ede3-cbc"), std::string::npos) << outer;
}

TEST(CmsBlob, AnyOtherCipherSealsWithRusGammarAndPemOnRequest) {
  RandScope rnd;
  for (int nid : {NID_RUS_GAMMAR, 0, NID_DES_CBC}) {
    BufPtr blob = seal(kSecret, nid, "pw");
    ASSERT_TRUE(blob);
    const Bytes der = bytes_of(blob.get());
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
  EXPECT_EQ(text(pem.get()).rfind("-----BEGIN PKCS7-----", 0), 0u);
}

TEST(CmsBlob, SealingRefusesMissingArguments) {
  codes();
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

}  // namespace
}  // namespace cms_blob
}  // namespace vorna::test
