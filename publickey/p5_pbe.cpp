// The PBE look-up, PBES1 (RFC 2898 section 6.1), its AlgorithmIdentifier
// builder, EVP_BytesToKey and the password prompt with its terminal reader.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

// Turns passwords into cipher keys and IVs and reads passwords from the terminal.
// EVP_PBE_CipherInit looks up the generator for an algorithm identifier and lets it set up the
// cipher context. PKCS5_PBE_keyivgen has the form of such a generator and decodes the salt and
// iteration count in the layout that PKCS5_pbe_set encodes. EVP_BytesToKey derives a key and IV
// without any identifier. EVP_read_pw_string reads each entry through tty_read and falls back on
// the prompt kept in pw_prompt.
struct PbeFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct AlgorFree {
  void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};

constexpr int kPromptMax = 79;
// EVP_get_pw_prompt returns a pointer into this buffer, so text held through it changes with the
// next EVP_set_pw_prompt.
char pw_prompt[kPromptMax + 1] = {0};

}  // namespace

int EVP_PBE_CipherInit(const ASN1_OBJECT* pbe_obj, const char* pass, int passlen, ASN1_TYPE* param,
                       EVP_CIPHER_CTX* ctx, int en_de) {
  const int nid = pbe_obj == nullptr ? NID_undef : OBJ_obj2nid(pbe_obj);
  const EVP_PBE_CTL* rec = nid == NID_undef ? nullptr : EVP_PBE_find(nid);
  if (rec == nullptr || rec->keygen == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PBE_CIPHERINIT, EVP_R_UNKNOWN_PBE_ALGORITHM);
    // The text is attached to the most recent error entry, so it has to be added after VORNA_ERR.
    // A NULL pbe_obj is reported as "TYPE=NULL".
    char text[80] = "NULL";
    if (pbe_obj != nullptr) i2t_ASN1_OBJECT(text, sizeof text, pbe_obj);
    ERR_add_error_data(2, "TYPE=", text);
    return 0;
  }
  // The generator receives a non-null password and, for -1, the measured length.
  if (pass == nullptr) {
    pass = "";
    passlen = 0;
  } else if (passlen == -1) {
    passlen = static_cast<int>(std::strlen(pass));
  }
  if (rec->keygen(ctx, pass, passlen, param, rec->cipher, rec->md, en_de) != 1) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PBE_CIPHERINIT, EVP_R_KEYGEN_FAILURE);
    return 0;
  }
  return 1;
}

int PKCS5_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param, const EVP_CIPHER* cipher,
                       const EVP_MD* md, int en_de) {
  auto fail = [](int reason) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_PKCS5_PBE_KEYIVGEN, reason);
    return 0;
  };
  if (param == nullptr || param->type != V_ASN1_SEQUENCE || param->value.asn1_string == nullptr)
    return fail(EVP_R_DECODE_ERROR);
  // The string holds the complete DER SEQUENCE, tag and length included, just as PKCS5_pbe_set
  // stores it.
  const unsigned char* p = ::ASN1_STRING_get0_data(param->value.asn1_string);
  std::unique_ptr<PBEPARAM, PbeFree> pbe(d2i_PBEPARAM(nullptr, &p, ::ASN1_STRING_length(param->value.asn1_string)));
  if (pbe == nullptr) return fail(EVP_R_DECODE_ERROR);
  // The IV ends at byte 16 of the digest, so the digest needs at least 16 bytes and iv_len may not
  // exceed 16, or the offset would turn negative. The key is cut from the same digest and cannot
  // be longer than it.
  if (cipher == nullptr || md == nullptr || md->md_size < 16 || md->md_size > EVP_MAX_MD_SIZE ||
      cipher->key_len > md->md_size || cipher->iv_len > 16)
    return fail(EVP_R_UNSUPPORTED_KEYLENGTH);
  if (pass == nullptr) {
    pass = "";
    passlen = 0;
  } else if (passlen == -1) {
    passlen = static_cast<int>(std::strlen(pass));
  }
  const long iter = ::ASN1_INTEGER_get(pbe->iter);
  unsigned char t[EVP_MAX_MD_SIZE];
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  unsigned int n = 0;
  EVP_MD_CTX c;
  std::memset(&c, 0, sizeof c);
  bool ok = EVP_DigestInit(&c, md) && EVP_DigestUpdate(&c, pass, static_cast<size_t>(passlen)) &&
            EVP_DigestUpdate(&c, ::ASN1_STRING_get0_data(pbe->salt), static_cast<size_t>(::ASN1_STRING_length(pbe->salt))) &&
            EVP_DigestFinal(&c, t, &n);
  // The digest above was the first iteration, so a count of 2048 runs 2047 more here, and a count
  // of 1 or less adds none.
  for (long i = 1; ok && i < iter; ++i)
    ok = EVP_DigestInit(&c, md) && EVP_DigestUpdate(&c, t, n) && EVP_DigestFinal(&c, t, &n);
  if (ok) {
    std::memcpy(key, t, static_cast<size_t>(cipher->key_len));
    // With an 8-byte key and an 8-byte IV, the key takes digest bytes 0 to 7 and the IV bytes 8 to
    // 15.
    std::memcpy(iv, t + 16 - cipher->iv_len, static_cast<size_t>(cipher->iv_len));
    EVP_CipherInit(ctx, cipher, key, iv, en_de);
  }
  EVP_MD_CTX_cleanup(&c);
  secure_zero(t, sizeof t);
  secure_zero(key, sizeof key);
  secure_zero(iv, sizeof iv);
  return ok ? 1 : 0;
}

X509_ALGOR* PKCS5_pbe_set(int alg, int iter, const unsigned char* salt, int saltlen) {
  auto fail = [](int reason) -> X509_ALGOR* {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS5_PBE_SET, reason);
    return nullptr;
  };
  if (saltlen < 0) return fail(ERR_R_INVALID_PARAMETER);
  std::unique_ptr<PBEPARAM, PbeFree> pbe(PBEPARAM_new());
  if (pbe == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  if (::ASN1_INTEGER_set(pbe->iter, iter < 1 ? PKCS5_DEFAULT_ITER : iter) != 1) return fail(ERR_R_MALLOC_FAILURE);
  // Length 0 becomes 8 even when salt is given, so such a caller must supply 8 readable bytes.
  if (saltlen == 0) saltlen = PKCS5_SALT_LEN;
  if (::ASN1_STRING_set(pbe->salt, nullptr, saltlen) != 1) return fail(ERR_R_MALLOC_FAILURE);
  // RAND_bytes counts as successful here when it returns the number of bytes asked for, not 1.
  if (salt != nullptr)
    std::memcpy(::ASN1_STRING_data(pbe->salt), salt, static_cast<size_t>(saltlen));
  else if (RAND_bytes(::ASN1_STRING_data(pbe->salt), saltlen) != saltlen)
    return fail(RAND_R_RAND_LIB);
  const int n = i2d_PBEPARAM(pbe.get(), nullptr);
  ::ASN1_STRING* s = n > 0 ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  if (s == nullptr || ::ASN1_STRING_set(s, nullptr, n) != 1) {
    vorna::ASN1_STRING_free(s);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  unsigned char* w = ::ASN1_STRING_data(s);
  i2d_PBEPARAM(pbe.get(), &w);
  std::unique_ptr<X509_ALGOR, AlgorFree> ret(X509_ALGOR_new());
  // s has no owner until ASN1_TYPE_set below, so it is freed by hand, while ret and pbe release
  // themselves.
  if (ret == nullptr || (ret->parameter = ASN1_TYPE_new()) == nullptr) {
    vorna::ASN1_STRING_free(s);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  ASN1_TYPE_set(ret->parameter, V_ASN1_SEQUENCE, s);
  ASN1_OBJECT_free(ret->algorithm);
  ret->algorithm = OBJ_nid2obj(alg);
  return ret.release();
}

int EVP_BytesToKey(const EVP_CIPHER* type, const EVP_MD* md, const unsigned char* salt, const unsigned char* data,
                   int datal, int count, unsigned char* key, unsigned char* iv) {
  if (type == nullptr) return 0;
  int nkey = type->key_len;
  int niv = type->iv_len;
  if (data == nullptr) return nkey;
  // A digest size of 0 would yield no bytes, and the loop below would never use up nkey and niv.
  if (md == nullptr || datal < 0 || md->md_size <= 0 || md->md_size > EVP_MAX_MD_SIZE) return 0;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int mds = 0;
  EVP_MD_CTX c;
  std::memset(&c, 0, sizeof c);
  bool ok = true;
  // Each round hashes the previous block (none in the first round), the data and the salt, then
  // rehashes the result count - 1 times. With a 16-byte digest, a 24-byte key and an 8-byte IV,
  // round one fills key bytes 0 to 15; round two gives 8 bytes to the key and its other 8 to the
  // IV.
  for (bool first = true; ok && (nkey > 0 || niv > 0); first = false) {
    ok = EVP_DigestInit(&c, md) && (first || EVP_DigestUpdate(&c, buf, mds)) &&
         EVP_DigestUpdate(&c, data, static_cast<size_t>(datal)) && (salt == nullptr || EVP_DigestUpdate(&c, salt, 8)) &&
         EVP_DigestFinal(&c, buf, &mds);
    for (int i = 1; ok && i < count; ++i)
      ok = EVP_DigestInit(&c, md) && EVP_DigestUpdate(&c, buf, mds) && EVP_DigestFinal(&c, buf, &mds);
    unsigned int i = 0;
    // A NULL key or iv still uses up its bytes, so the IV comes out the same whether or not the
    // key is wanted.
    for (; ok && nkey > 0 && i < mds; --nkey, ++i)
      if (key != nullptr) *key++ = buf[i];
    for (; ok && niv > 0 && i < mds; --niv, ++i)
      if (iv != nullptr) *iv++ = buf[i];
  }
  EVP_MD_CTX_cleanup(&c);
  secure_zero(buf, sizeof buf);
  return ok ? type->key_len : 0;
}

void EVP_set_pw_prompt(const char* prompt) {
  if (prompt == nullptr) {
    pw_prompt[0] = '\0';
    return;
  }
  std::strncpy(pw_prompt, prompt, kPromptMax);
  pw_prompt[kPromptMax] = '\0';
}

const char* EVP_get_pw_prompt() { return pw_prompt[0] == '\0' ? nullptr : pw_prompt; }

namespace {

// One line from the terminal without echo into buf (at most size - 1
// characters kept); false when reading fails.
bool tty_read(int fd, const char* prompt, char* buf, int size) {
  if (prompt != nullptr && ::write(fd, prompt, std::strlen(prompt)) < 0) return false;
  termios old{};
  const bool have_tc = ::tcgetattr(fd, &old) == 0;
  // TCSAFLUSH also discards input typed before echo went off. A descriptor without terminal
  // settings is read as it is.
  if (have_tc) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  int n = 0;
  bool ok = false;
  for (;;) {
    char ch = 0;
    const ssize_t r = ::read(fd, &ch, 1);
    if (r <= 0) break;
    if (ch == '\n' || ch == '\r') {
      ok = true;
      break;
    }
    // Characters beyond size - 1 are read and dropped up to the line end, so they cannot spill
    // into the next entry; a size of 8 keeps 7.
    if (n < size - 1) buf[n++] = ch;
    ch = 0;
  }
  buf[n] = '\0';
  if (have_tc) ::tcsetattr(fd, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the cursor is moved to a new line here.
  if (::write(fd, "\n", 1) < 0) ok = false;
  return ok;
}

}  // namespace

int EVP_read_pw_string(char* buf, int size, const char* prompt, int verify) {
  if (buf == nullptr || size < 1) return -1;
  buf[0] = '\0';
  if (prompt == nullptr) prompt = EVP_get_pw_prompt();
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ret = -1;
  if (tty_read(fd, prompt, buf, size)) {
    ret = 0;
    if (verify) {
      // The second buffer has the same size, so both entries are cut alike: two that differ only
      // beyond size - 1 characters compare equal.
      std::unique_ptr<char[]> again(new (std::nothrow) char[static_cast<size_t>(size)]);
      static const char kVerify[] = "Verifying - ";
      std::string vp = std::string(kVerify) + (prompt != nullptr ? prompt : "");
      if (again == nullptr || !tty_read(fd, vp.c_str(), again.get(), size)) {
        ret = -1;
      } else if (std::strcmp(buf, again.get()) != 0) {
        static const char kFail[] = "Verify failure\n";
        if (::write(fd, kFail, sizeof kFail - 1) < 0) ret = -1;
        ret = 1;
      }
      if (again != nullptr) secure_zero(again.get(), static_cast<size_t>(size));
    }
  }
  ::close(fd);
  // A mismatch (1) wipes buf just as a failure (-1) does, so the caller finds a password there
  // only when the result is 0.
  if (ret != 0) secure_zero(buf, static_cast<size_t>(size));
  return ret;
}

}  // namespace vorna
