// Building and unpacking the parts of a PKCS#12 file: the empty PFX, safe
// bags of certificates, CRLs and keys, data and encryptedData safes, the
// authenticated safe, and the bag attributes.
#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "core/x509_attrib_add.hpp"
#include "messages/p7_der.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {

namespace {

// Builds the nested layers of a PKCS#12 file and takes them apart again. A writer starts with
// PKCS12_init, turns objects into safe bags, groups the bags into data or encryptedData
// ContentInfos, and hands the list of those to PKCS12_pack_authsafes; a reader goes the opposite
// way from PKCS12_unpack_authsafes. Grouping encodes the bags into bytes, so names and key
// identifiers have to be added to a bag before it is packed. Sources that are encoded stay with
// the caller, whereas PKCS12_MAKE_KEYBAG keeps the pointer it is given.
int obj_nid(const ASN1_OBJECT* o) { return o == nullptr ? NID_undef : OBJ_obj2nid(o); }

// This wrapper and the two after it give the SafeBag codec and destructor the void* signatures
// that PKCS12_i2d_encrypt and PKCS12_decrypt_d2i take for the elements of an encrypted bag list.
int i2d_bag(void* a, unsigned char** pp) { return i2d_PKCS12_SAFEBAG(static_cast<const PKCS12_SAFEBAG*>(a), pp); }
void* d2i_bag(void** a, const unsigned char** pp, long length) {
  return d2i_PKCS12_SAFEBAG(reinterpret_cast<PKCS12_SAFEBAG**>(a), pp, length);
}
void free_bag(void* a) { PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG*>(a)); }

// An OCTET STRING holding the encoding of obj.
::ASN1_STRING* encode_into_octets(void* obj, PKCS12_i2d_obj_fn i2d) {
  // The call without an output buffer only measures. A NULL obj gets -1 here, so it leaves by the
  // same path as an encoder error or an empty encoding.
  const int n = obj == nullptr ? -1 : i2d(obj, nullptr);
  if (n <= 0) return nullptr;
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (buf == nullptr) return nullptr;
  // The encoder advances the pointer it is given past the bytes it writes, so buf has to keep the
  // start for the string and for the frees.
  unsigned char* p = buf;
  // The string is given n as its length, so a second pass that returns another length would leave
  // bytes and length out of step.
  if (i2d(obj, &p) != n) {
    std::free(buf);
    return nullptr;
  }
  ::ASN1_STRING* oct = p7der::new_octets();
  // buf belongs to this function until ASN1_STRING_set0 hands it to the string, so this exit still
  // has to free it.
  if (oct == nullptr) {
    std::free(buf);
    return nullptr;
  }
  ::ASN1_STRING_set0(oct, buf, n);
  return oct;
}

// A data ContentInfo over oct (taken over).
PKCS7* data_content(::ASN1_STRING* oct) {
  PKCS7* p7 = PKCS7_new();
  // oct is freed on failure too, so a caller must not use or free it after the call, whatever the
  // result.
  if (p7 == nullptr) {
    vorna::ASN1_STRING_free(oct);
    return nullptr;
  }
  p7->type = OBJ_nid2obj(NID_pkcs7_data);
  // A NULL oct is not refused here: the result is then a ContentInfo with no data, which
  // PKCS12_init tests for separately.
  p7->d.data = oct;
  return p7;
}

// A value of the given string type with these bytes, or NULL.
::ASN1_STRING* string_of(int type, const unsigned char* p, int n) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  if (s == nullptr) return nullptr;
  if (::ASN1_STRING_set(s, p, n) != 1) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

// Wraps the bytes in a string of the given type and adds it as an attribute. On success the list
// owns the string; when the add fails it is still ours and is freed here.
int add_string_attr(Stack<X509_ATTRIBUTE>** attrs, int nid, int type, const unsigned char* p, int n) {
  ::ASN1_STRING* s = string_of(type, p, n);
  if (s == nullptr) return 0;
  if (X509_ATTRIBUTE_add(attrs, nid, type, s, 0) != 1) {
    vorna::ASN1_STRING_free(s);
    return 0;
  }
  return 1;
}

}  // namespace

PKCS12* PKCS12_init(int mode) {
  // Only the password-protected form with a plain data ContentInfo is built, and that is what the
  // authsafes functions below insist on.
  if (mode != NID_pkcs7_data) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_INIT, PKCS12_R_UNSUPPORTED_PKCS12_MODE);
    return nullptr;
  }
  // The checks run in order, so version is touched only once the record exists. The last one
  // catches a failed octet string, which data_content lets through. The empty string put in here
  // is what PKCS12_pack_authsafes later replaces.
  PKCS12* p12 = PKCS12_new();
  if (p12 == nullptr || ::ASN1_INTEGER_set(p12->version, 3) != 1 ||
      (p12->authsafes = data_content(p7der::new_octets())) == nullptr || p12->authsafes->d.data == nullptr) {
    PKCS12_free(p12);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_INIT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return p12;
}

// nid1 is the type of the inner value and nid2 the type of the bag around it: a certificate goes
// in as NID_x509Certificate inside NID_certBag. obj is only encoded, so the caller keeps it.
PKCS12_SAFEBAG* PKCS12_pack_safebag(void* obj, PKCS12_i2d_obj_fn i2d, int nid1, int nid2) {
  PKCS12_BAGS* bag = PKCS12_BAGS_new();
  PKCS12_SAFEBAG* safebag = bag != nullptr ? PKCS12_SAFEBAG_new() : nullptr;
  if (safebag == nullptr) {
    // The inner bag is not attached to anything yet, so it needs its own free.
    PKCS12_BAGS_free(bag);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PACK_SAFEBAG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bag->type = OBJ_nid2obj(nid1);
  safebag->type = OBJ_nid2obj(nid2);
  safebag->value.bag = bag;
  // The value members share storage, so writing through x509cert serves a CRL as well;
  // PKCS12_certbag2x509crl reads the same pointer as x509crl.
  if ((bag->value.x509cert = encode_into_octets(obj, i2d)) == nullptr) {
    // The inner bag is already attached and nid2 set, so for a certBag or crlBag this frees both
    // records.
    PKCS12_SAFEBAG_free(safebag);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PACK_SAFEBAG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return safebag;
}

PKCS12_SAFEBAG* PKCS12_x5092certbag(X509* x509) {
  return PKCS12_pack_safebag(
      x509, [](void* a, unsigned char** pp) { return i2d_X509(static_cast<X509*>(a), pp); }, NID_x509Certificate,
      NID_certBag);
}

PKCS12_SAFEBAG* PKCS12_x509crl2certbag(X509_CRL* crl) {
  return PKCS12_pack_safebag(
      crl, [](void* a, unsigned char** pp) { return i2d_X509_CRL(static_cast<X509_CRL*>(a), pp); }, NID_x509Crl,
      NID_crlBag);
}

X509* PKCS12_certbag2x509(const PKCS12_SAFEBAG* bag) {
  // The outer type is tested before value.bag is followed, because for other bag types the same
  // storage points to a different record. NULL therefore means either a bag of another kind or a
  // certificate that does not parse.
  if (bag == nullptr || obj_nid(bag->type) != NID_certBag || bag->value.bag == nullptr ||
      obj_nid(bag->value.bag->type) != NID_x509Certificate || bag->value.bag->value.x509cert == nullptr)
    return nullptr;
  const ::ASN1_STRING* s = bag->value.bag->value.x509cert;
  // d2i_X509 advances the pointer it gets, so it works on a local copy and the bag stays
  // unchanged. The certificate returned is a new object for the caller to free.
  const unsigned char* p = ::ASN1_STRING_get0_data(s);
  return d2i_X509(nullptr, &p, ::ASN1_STRING_length(s));
}

X509_CRL* PKCS12_certbag2x509crl(const PKCS12_SAFEBAG* bag) {
  // Same order of tests as in PKCS12_certbag2x509: type first, then the storage it selects.
  if (bag == nullptr || obj_nid(bag->type) != NID_crlBag || bag->value.bag == nullptr ||
      obj_nid(bag->value.bag->type) != NID_x509Crl || bag->value.bag->value.x509crl == nullptr)
    return nullptr;
  const ::ASN1_STRING* s = bag->value.bag->value.x509crl;
  const unsigned char* p = ::ASN1_STRING_get0_data(s);
  return d2i_X509_CRL(nullptr, &p, ::ASN1_STRING_length(s));
}

PKCS12_SAFEBAG* PKCS12_MAKE_KEYBAG(PKCS8_PRIV_KEY_INFO* p8) {
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_new();
  if (bag == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_MAKE_KEYBAG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bag->type = OBJ_nid2obj(NID_keyBag);
  // The bag takes p8 over, and PKCS12_SAFEBAG_free will free it with the bag. When this function
  // returns NULL, p8 still belongs to the caller.
  bag->value.keybag = p8;
  return bag;
}

PKCS12_SAFEBAG* PKCS12_MAKE_SHKEYBAG(int pbe_nid, const char* pass, int passlen, const unsigned char* salt,
                                     int saltlen, int iter, PKCS8_PRIV_KEY_INFO* p8) {
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_new();
  if (bag == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_MAKE_SHKEYBAG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bag->type = OBJ_nid2obj(NID_pkcs8ShroudedKeyBag);
  // Only the encrypted record goes into the bag; p8 itself is not attached, unlike in
  // PKCS12_MAKE_KEYBAG. Any failure of PKCS8_encrypt is reported under the malloc reason.
  if ((bag->value.shkeybag = PKCS8_encrypt(pbe_nid, nullptr, nullptr, pass, passlen, salt, saltlen, iter, p8)) ==
      nullptr) {
    PKCS12_SAFEBAG_free(bag);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_MAKE_SHKEYBAG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return bag;
}

PKCS8_PRIV_KEY_INFO* PKCS12_decrypt_skey(const PKCS12_SAFEBAG* bag, const char* pass, int passlen) {
  if (bag == nullptr || obj_nid(bag->type) != NID_pkcs8ShroudedKeyBag || bag->value.shkeybag == nullptr)
    return nullptr;
  const X509_SIG* sig = bag->value.shkeybag;
  // The algorithm record stored beside the ciphertext supplies the decryption parameters, so only
  // the password comes from the caller. The bag is left as it is and the key comes back as a
  // separate record.
  return static_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_decrypt_d2i(
      sig->algor,
      [](void** a, const unsigned char** pp, long n) -> void* {
        return d2i_PKCS8_PRIV_KEY_INFO(reinterpret_cast<PKCS8_PRIV_KEY_INFO**>(a), pp, n);
      },
      [](void* a) { PKCS8_PRIV_KEY_INFO_free(static_cast<PKCS8_PRIV_KEY_INFO*>(a)); }, pass, passlen, sig->digest,
      2));
}

PKCS7* PKCS12_pack_p7data(Stack<PKCS12_SAFEBAG>* sk) {
  ::ASN1_STRING* oct = sk == nullptr ? nullptr
                                     : encode_into_octets(sk, [](void* a, unsigned char** pp) {
                                         return i2d_PKCS12_SAFEBAGS(static_cast<Stack<PKCS12_SAFEBAG>*>(a), pp);
                                       });
  // data_content owns oct from here on and frees it on failure, so no cleanup is needed in this
  // function.
  PKCS7* p7 = oct != nullptr ? data_content(oct) : nullptr;
  if (p7 == nullptr) VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PACK_P7DATA, PKCS12_R_CANT_PACK_STRUCTURE);
  return p7;
}

PKCS7* PKCS12_pack_p7encdata(int pbe_nid, const char* pass, int passlen, const unsigned char* salt, int saltlen,
                             int iter, Stack<PKCS12_SAFEBAG>* bags) {
  auto fail = [](int reason) -> PKCS7* {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PACK_P7ENCDATA, reason);
    return nullptr;
  };
  if (bags == nullptr) return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  PKCS7* p7 = PKCS7_new();
  PKCS7_ENCRYPT* enc = p7 != nullptr ? PKCS7_ENCRYPT_new() : nullptr;
  if (enc == nullptr) {
    // p7 is NULL or still without content here. Once enc is attached below, freeing p7 is enough
    // on the later exits.
    PKCS7_free(p7);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  p7->type = OBJ_nid2obj(NID_encryptedData);
  p7->d.encrypted = enc;
  X509_ALGOR* pbe = PKCS5_pbe_set(pbe_nid, iter, salt, saltlen);
  if (pbe == nullptr) {
    PKCS7_free(p7);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  // PKCS7_ENCRYPT_new supplies a placeholder algorithm and content; each is freed before its
  // pointer is overwritten.
  X509_ALGOR_free(enc->enc_data->algorithm);
  // The record that drives the encryption is also the one stored in the file, so
  // PKCS12_unpack_p7encdata finds the same salt and iteration count in it.
  enc->enc_data->algorithm = pbe;
  vorna::ASN1_STRING_free(enc->enc_data->enc_data);
  enc->enc_data->enc_data =
      PKCS12_i2d_encrypt(pbe, &i2d_bag, pass, passlen, reinterpret_cast<::OPENSSL_STACK*>(bags), 1);
  if (enc->enc_data->enc_data == nullptr) {
    PKCS7_free(p7);
    return fail(PKCS12_R_ENCRYPT_ERROR);
  }
  return p7;
}

Stack<PKCS12_SAFEBAG>* PKCS12_unpack_p7data(PKCS7* p7) {
  // The type decides which member of d is in use, so it is tested before d.data.
  if (p7 == nullptr || obj_nid(p7->type) != NID_pkcs7_data || p7->d.data == nullptr) return nullptr;
  const unsigned char* p = ::ASN1_STRING_get0_data(p7->d.data);
  return d2i_PKCS12_SAFEBAGS(nullptr, &p, ::ASN1_STRING_length(p7->d.data));
}

Stack<PKCS12_SAFEBAG>* PKCS12_unpack_p7encdata(PKCS7* p7, const char* pass, int passlen) {
  if (p7_record_type(p7) != NID_encryptedData ||
      p7->d.encrypted->enc_data == nullptr || p7->d.encrypted->enc_data->enc_data == nullptr)
    return nullptr;
  PKCS7_ENC_CONTENT* ec = p7->d.encrypted->enc_data;
  return static_cast<Stack<PKCS12_SAFEBAG>*>(
      PKCS12_decrypt_d2i(ec->algorithm, &d2i_bag, &free_bag, pass, passlen, ec->enc_data, 3));
}

int PKCS12_pack_authsafes(PKCS12* p12, Stack<PKCS7>* safes) {
  // Expects a PFX from PKCS12_init or one read from a file, with a data ContentInfo already in
  // place. This exit queues no error.
  if (p12 == nullptr || p12->authsafes == nullptr || obj_nid(p12->authsafes->type) != NID_pkcs7_data) return 0;
  ::ASN1_STRING* oct = encode_into_octets(safes, [](void* a, unsigned char** pp) {
    return i2d_ASN1_SET(static_cast<Stack<PKCS7>*>(a), pp, &vorna::i2d_PKCS7, V_ASN1_SEQUENCE);
  });
  if (oct == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PACK_P7DATA, PKCS12_R_CANT_PACK_STRUCTURE);
    return 0;
  }
  // The old content goes only after the new encoding exists, so a failure above leaves p12 as it
  // was. A PKCS#12 MAC covers these bytes, so it has to be computed after this call.
  vorna::ASN1_STRING_free(p12->authsafes->d.data);
  p12->authsafes->d.data = oct;
  return 1;
}

Stack<PKCS7>* PKCS12_unpack_authsafes(const PKCS12* p12) {
  if (p12 == nullptr || p12->authsafes == nullptr || obj_nid(p12->authsafes->type) != NID_pkcs7_data ||
      p12->authsafes->d.data == nullptr)
    return nullptr;
  // Each call parses the content afresh, so the list returned is independent of p12 and belongs to
  // the caller.
  const unsigned char* p = ::ASN1_STRING_get0_data(p12->authsafes->d.data);
  return d2i_ASN1_SET(static_cast<Stack<PKCS7>**>(nullptr), &p, ::ASN1_STRING_length(p12->authsafes->d.data),
                      &vorna::d2i_PKCS7, &PKCS7_free, V_ASN1_SEQUENCE);
}

// ---- attributes ----

int PKCS12_add_friendlyname_asc(PKCS12_SAFEBAG* bag, const char* name, int namelen) {
  if (bag == nullptr || name == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_FRIENDLYNAME_ASC, PKCS12_R_INVALID_NULL_ARGUMENT);
    return 0;
  }
  // A length of zero or less means a NUL-terminated name. A positive length is taken as given.
  if (namelen < 1) namelen = static_cast<int>(std::strlen(name));
  unsigned char* uni = nullptr;
  int unilen = 0;
  if (asc2uni(name, namelen, &uni, &unilen) == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_FRIENDLYNAME_ASC, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const int r = PKCS12_add_friendlyname_uni(bag, uni, unilen);
  std::free(uni);
  return r;
}

int PKCS12_add_friendlyname_uni(PKCS12_SAFEBAG* bag, const unsigned char* name, int namelen) {
  // A NULL name is accepted with length 0 and gives an empty string.
  if (bag == nullptr || (name == nullptr && namelen > 0) || namelen < 0) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_FRIENDLYNAME_UNI, PKCS12_R_INVALID_NULL_ARGUMENT);
    return 0;
  }
  // The BMPString carries no terminator.
  if (namelen >= 2 && name[namelen - 1] == 0 && name[namelen - 2] == 0) namelen -= 2;
  if (!add_string_attr(&bag->attrib, NID_friendlyName, V_ASN1_BMPSTRING, name, namelen)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_FRIENDLYNAME_UNI, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// The identifier is stored as raw bytes, zeros included, so namelen is used as given and has no
// strlen fallback as the ASCII name has.
int PKCS12_add_localkeyid(PKCS12_SAFEBAG* bag, const unsigned char* name, int namelen) {
  if (bag == nullptr || name == nullptr || namelen < 0) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_LOCALKEYID, PKCS12_R_INVALID_NULL_ARGUMENT);
    return 0;
  }
  if (!add_string_attr(&bag->attrib, NID_localKeyID, V_ASN1_OCTET_STRING, name, namelen)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_ADD_LOCALKEYID, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int PKCS8_add_keyusage(PKCS8_PRIV_KEY_INFO* p8, int usage) {
  // Only the low eight bits survive: a usage of 0x180 is stored as the single byte 0x80.
  const unsigned char byte = static_cast<unsigned char>(usage & 0xff);
  if (p8 == nullptr || !add_string_attr(&p8->attributes, NID_keyUsage, V_ASN1_BIT_STRING, &byte, 1)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS8_F_PKCS8_ADD_KEYUSAGE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// Returns a value that still belongs to the attribute list, so the caller must not free it or use
// it after the list is gone.
ASN1_TYPE* PKCS12_get_attr_gen(const Stack<X509_ATTRIBUTE>* attrs, int attr_nid) {
  if (attrs == nullptr) return nullptr;
  for (int i = 0, n = stack_num(attrs); i < n; ++i) {
    const X509_ATTRIBUTE* a = stack_value(attrs, i);
    if (a == nullptr || obj_nid(a->object) != attr_nid) continue;
    if (a->single) return a->value.single;
    // The first attribute with the wanted type settles the result. If its set is empty the answer
    // is NULL, even when a later attribute has the same type.
    return stack_num(a->value.set) > 0 ? stack_value(a->value.set, 0) : nullptr;
  }
  return nullptr;
}

char* PKCS12_get_friendlyname(const PKCS12_SAFEBAG* bag, int* outlen) {
  ASN1_TYPE* t = bag != nullptr ? PKCS12_get_attr_gen(bag->attrib, NID_friendlyName) : nullptr;
  if (t == nullptr || t->type != V_ASN1_BMPSTRING || t->value.asn1_string == nullptr) return nullptr;
  char* s = uni2asc(::ASN1_STRING_get0_data(t->value.asn1_string), ::ASN1_STRING_length(t->value.asn1_string));
  // outlen is written only on success, so callers have to test the returned pointer before they
  // use the length.
  if (s != nullptr && outlen != nullptr) *outlen = static_cast<int>(std::strlen(s));
  return s;
}

const unsigned char* PKCS12_get_localkeyid(const PKCS12_SAFEBAG* bag, int* outlen) {
  ASN1_TYPE* t = bag != nullptr ? PKCS12_get_attr_gen(bag->attrib, NID_localKeyID) : nullptr;
  if (t == nullptr || t->type != V_ASN1_OCTET_STRING || t->value.asn1_string == nullptr) return nullptr;
  if (outlen != nullptr) *outlen = ::ASN1_STRING_length(t->value.asn1_string);
  // The pointer leads into the bag's own attribute, so it is valid only while the bag lives,
  // whereas PKCS12_get_friendlyname converts the name into a separate string.
  return ::ASN1_STRING_get0_data(t->value.asn1_string);
}

}  // namespace vorna
