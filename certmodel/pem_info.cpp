// X509_INFO lists read from PEM (certificates, CRLs, private keys; a key
// block under a password is kept encrypted with its cipher and IV) and one
// written back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/pem.hpp"
#include "core/bio.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {
namespace {

// Maps a PEM label to the key type number kept in the EVP_PKEY. 0 means that the label is not a
// private key, and the read loop passes over such a block.
int key_type(const std::string& nm) {
  if (nm == PEM_STRING_RSA) return 6;
  if (nm == PEM_STRING_DSA) return 116;
  if (nm == PEM_STRING_R3410) return 177;
  if (nm == PEM_STRING_ECGOST) return 181;
  return 0;
}

// An item whose x_pkey is set counts as filled even when the key inside is still encrypted.
bool empty_info(const X509_INFO* xi) {
  return xi->x509 == nullptr && xi->crl == nullptr && xi->x_pkey == nullptr && xi->enc_data == nullptr;
}

// The cipher's short name when the PEM reader can read it back.
const char* writable_name(const EVP_CIPHER* enc) {
  const char* sn = enc == nullptr || enc->nid == NID_undef ? nullptr : OBJ_nid2sn(enc->nid);
  if (sn == nullptr || sn[0] == '\0') return nullptr;
  // The character set is the one PEM_get_EVP_CIPHER_INFO accepts for a cipher name. A name with a
  // lower-case letter would be cut short there and the block could not be read back.
  for (const char* c = sn; *c != '\0'; ++c)
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-')) return nullptr;
  return sn;
}

// The inverse of key_type. Type 6 and unknown types get the RSA label.
const char* key_label(int type) {
  switch (type) {
    case 116: return PEM_STRING_DSA;
    case 177: return PEM_STRING_R3410;
    case 181: return PEM_STRING_ECGOST;
    default: return PEM_STRING_RSA;
  }
}

}  // namespace

// Groups blocks into items: a block goes into the current item until its slot is taken, then that
// item is pushed and a new one started. Certificate, key, certificate gives two items: the first
// with certificate and key, the second with a certificate. The password arguments have no names
// because nothing is decrypted here.
Stack<X509_INFO>* PEM_X509_INFO_read_bio(::BIO* bp, Stack<X509_INFO>* sk, pem_password_cb, void*) {
  Stack<X509_INFO>* ret = sk != nullptr ? sk : stack_new<X509_INFO>();
  X509_INFO* xi = ret == nullptr ? nullptr : X509_INFO_new();
  if (xi == nullptr) {
    // A list passed in by the caller stays the caller's; only one made here is released.
    if (sk == nullptr) stack_pop_free(ret, X509_INFO_free);
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_READ_BIO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Items from this index on come from this call, so a failure can take them back and leave the
  // caller's earlier items in place.
  const int first_new = stack_num(ret);
  bool ok = true;
  for (;;) {
    char* nm = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!vorna::PEM_read_bio(bp, &nm, &header, &data, &len)) {
      const unsigned long e = ERR_peek_error();
      // Running out of begin lines is the normal end of the input, so the error is cleared and the
      // items read so far are kept.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
      } else if (e != 0) {
        ok = false;
      }
      break;
    }
    const std::string name(nm);
    const int kt = key_type(name);
    const bool cert = name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD;
    const bool crl = name == PEM_STRING_X509_CRL || name == "CRL";
    if (cert || crl || kt != 0) {
      // A new item when the slot of this kind is taken.
      const bool taken = cert ? xi->x509 != nullptr : crl ? xi->crl != nullptr
                                                          : xi->x_pkey != nullptr || xi->enc_data != nullptr;
      // If the push fails, xi still belongs to this function and is freed after the loop; if it
      // succeeds, the list owns the old item before xi is replaced.
      if (taken) {
        if (!stack_push(ret, xi)) {
          ok = false;
        } else if ((xi = X509_INFO_new()) == nullptr) {
          ok = false;
        }
      }
      const unsigned char* p = data;
      if (!ok) {
      } else if (cert) {
        ok = d2i_X509(&xi->x509, &p, len) != nullptr;
      } else if (crl) {
        ok = d2i_X509_CRL(&xi->crl, &p, len) != nullptr;
      } else {
        EVP_CIPHER_INFO ci;
        // The EVP_PKEY is made and given its type even for an encrypted key, because the writer
        // takes the PEM label from that type.
        ok = (xi->x_pkey = X509_PKEY_new()) != nullptr && (xi->x_pkey->dec_pkey = EVP_PKEY_new()) != nullptr &&
             vorna::PEM_get_EVP_CIPHER_INFO(header, &ci);
        if (ok) xi->x_pkey->dec_pkey->type = kt;
        if (ok && ci.cipher != nullptr) {
          // Kept as read: the caller decrypts it with PEM_do_header.
          xi->enc_cipher = ci;
          // The item takes over the buffer. Setting data to null below keeps the clean-up at the
          // end of the pass from wiping and freeing it.
          xi->enc_data = reinterpret_cast<char*>(data);
          xi->enc_len = static_cast<int>(len);
          data = nullptr;
        } else if (ok) {
          ok = d2i_PrivateKey(kt, &xi->x_pkey->dec_pkey, &p, len) != nullptr;
        }
      }
    }
    std::free(nm);
    std::free(header);
    if (data != nullptr) {
      // The buffer may hold an unencrypted private key, so it is wiped before it is freed. p was
      // moved by the decoder, while data still points to the start.
      secure_zero(data, static_cast<size_t>(len));
      std::free(data);
    }
    if (!ok) break;
  }
  // The last item has no later block to push it. An empty one is left out, so input without blocks
  // gives an empty list, not null.
  if (ok && xi != nullptr && !empty_info(xi)) {
    if (stack_push(ret, xi))
      xi = nullptr;
    else
      ok = false;
  }
  // After a push xi is null and the list is the owner; otherwise the item is released here.
  X509_INFO_free(xi);
  if (!ok) {
    while (stack_num(ret) > first_new) X509_INFO_free(stack_delete(ret, stack_num(ret) - 1));
    if (sk == nullptr) stack_pop_free(ret, X509_INFO_free);
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_READ_BIO, ERR_R_ASN1_LIB);
    return nullptr;
  }
  return ret;
}

// BIO_NOCLOSE leaves fp open, so the caller can go on using it and must close it.
Stack<X509_INFO>* PEM_X509_INFO_read(FILE* fp, Stack<X509_INFO>* sk, pem_password_cb cb, void* u) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_READ, ERR_R_BUF_LIB);
    return nullptr;
  }
  Stack<X509_INFO>* r = PEM_X509_INFO_read_bio(b, sk, cb, u);
  ::BIO_free(b);
  return r;
}

// Writes the key first, then the certificate; a CRL in the item is not written. enc, kstr and the
// callback serve only a key held in the clear, since an encrypted one goes out as it was read.
int PEM_X509_INFO_write_bio(::BIO* bp, X509_INFO* xi, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,
                            pem_password_cb cb, void* u) {
  if (xi == nullptr) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_WRITE_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Checked before any output, so an unusable cipher leaves bp untouched.
  if (enc != nullptr && writable_name(enc) == nullptr) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_WRITE_BIO, PEM_R_UNSUPPORTED_CIPHER);
    return 0;
  }
  char buf[PEM_BUFSIZE];
  // PEM_proc_type and PEM_dek_info append at the terminating NUL, so the text must start out
  // empty.
  buf[0] = '\0';
  int ret = 0;
  bool ok = true;
  if (xi->x_pkey != nullptr) {
    const int type = xi->x_pkey->dec_pkey != nullptr ? xi->x_pkey->dec_pkey->type : 6;
    if (xi->enc_data != nullptr && xi->enc_len > 0) {
      const char* sn = writable_name(xi->enc_cipher.cipher);
      if (sn == nullptr) {
        VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_X509_INFO_WRITE_BIO, PEM_R_UNSUPPORTED_CIPHER);
        ok = false;
      } else {
        // The same minimum of 8 as in PEM_get_EVP_CIPHER_INFO, so the reader finds as many digits
        // as it expects: an iv_len of 16 gives 32 hex digits, an iv_len of 0 gives 16.
        const int ivlen = xi->enc_cipher.cipher->iv_len > 8 ? xi->enc_cipher.cipher->iv_len : 8;
        vorna::PEM_proc_type(buf, PEM_TYPE_ENCRYPTED);
        vorna::PEM_dek_info(buf, sn, ivlen, reinterpret_cast<const char*>(xi->enc_cipher.iv));
        // PEM_write_bio returns a count of characters, hence the test for more than 0 and not for
        // 1 as with the typed writers.
        ok = vorna::PEM_write_bio(bp, key_label(type), buf, reinterpret_cast<unsigned char*>(xi->enc_data),
                                  xi->enc_len) > 0;
      }
    } else if (xi->x_pkey->dec_pkey != nullptr) {
      // Written by the key's own type.
      ok = vorna::PEM_write_bio_PrivateKey(bp, xi->x_pkey->dec_pkey, enc, kstr, klen, cb, u) == 1;
    }
  }
  if (ok && xi->x509 != nullptr) ok = vorna::PEM_write_bio_X509(bp, xi->x509) == 1;
  if (ok) ret = 1;
  secure_zero(buf, sizeof buf);
  return ret;
}

}  // namespace vorna
