// subjectDirectoryAttributes (a SEQUENCE OF Attribute) and biometricInfo
// (RFC 3739).
#pragma once

#include "certmodel/x509v3_ext.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"

namespace vorna {

// ---- subjectDirectoryAttributes ----
using SUBJECT_DIRECTORY_ATTRIBUTES = Stack<X509_ATTRIBUTE>;
SUBJECT_DIRECTORY_ATTRIBUTES* SUBJECT_DIRECTORY_ATTRIBUTES_new();
void SUBJECT_DIRECTORY_ATTRIBUTES_free(SUBJECT_DIRECTORY_ATTRIBUTES* a);
// By the i2d convention, a NULL pp asks for the encoded size alone, so a caller can measure,
// allocate and call again; the second call writes at *pp and moves it past the bytes.
int i2d_sda(SUBJECT_DIRECTORY_ATTRIBUTES* a, unsigned char** pp);
// By the d2i convention, length is the number of bytes that may be read at *pp, and *pp moves past
// the value once it is decoded.
SUBJECT_DIRECTORY_ATTRIBUTES* d2i_sda(SUBJECT_DIRECTORY_ATTRIBUTES** a, const unsigned char** pp, long length);
// X509_ATTRIBUTES_add with the same arguments.
int SUBJECT_DIRECTORY_ATTRIBUTES_add_string(SUBJECT_DIRECTORY_ATTRIBUTES* list, int nid, const char* text, int length,
                                            int type, int flags);
int i2r_sda(const X509V3_EXT_METHOD* method, SUBJECT_DIRECTORY_ATTRIBUTES* list, ::BIO* out, int indent);

// ---- biometricInfo ----
inline constexpr int ASN1_F_D2I_BIOMETRIC_DATA = 170;
// Function numbers 171 to 174 fill the middle place of the setters' error entry: a failing
// BIOMETRIC_DATA_set_uri queues (34, 173, 12).
inline constexpr int X509V3_F_BIOMETRIC_DATA_SET_PREDEFINED_TYPE = 171;
inline constexpr int X509V3_F_BIOMETRIC_DATA_SET_DATA_ID = 172;
inline constexpr int X509V3_F_BIOMETRIC_DATA_SET_URI = 173;
inline constexpr int X509V3_F_BIOMETRIC_DATA_SET_DATA = 174;
inline constexpr int X509V3_F_BIOMETRIC_DATA_PUSH = 175;

// These are values of the integer in type.predefined, not of kind, although both use 0 and 1: a
// handwritten signature is kind 0 with the integer 1.
inline constexpr int BIOMETRIC_PICTURE = 0;
inline constexpr int BIOMETRIC_HANDWRITTEN_SIGNATURE = 1;

struct BIOMETRIC_DATA {
  // Selects the live union member, so it has to change together with the pointer; reading the
  // other member would treat an integer as an object or the reverse.
  int kind;  // 0 predefined type, 1 object identifier
  union {
    // Reaches the value whichever kind is set, for instance to test it for NULL.
    void* ptr;
    ::ASN1_INTEGER* predefined;  // kind 0
    ASN1_OBJECT* oid;            // kind 1
  } type;
  X509_ALGOR* hashAlgorithm;
  ::ASN1_OCTET_STRING* biometricDataHash;
  ::ASN1_IA5STRING* sourceDataUri;  // NULL when absent
};
using BIOMETRIC_INFO = Stack<BIOMETRIC_DATA>;

BIOMETRIC_DATA* BIOMETRIC_DATA_new();
void BIOMETRIC_DATA_free(BIOMETRIC_DATA* a);
int i2d_BIOMETRIC_DATA(BIOMETRIC_DATA* a, unsigned char** pp);
BIOMETRIC_DATA* d2i_BIOMETRIC_DATA(BIOMETRIC_DATA** a, const unsigned char** pp, long length);
BIOMETRIC_INFO* BIOMETRIC_INFO_new();
void BIOMETRIC_INFO_free(BIOMETRIC_INFO* a);
int i2d_BIOMETRIC_INFO(BIOMETRIC_INFO* a, unsigned char** pp);
BIOMETRIC_INFO* d2i_BIOMETRIC_INFO(BIOMETRIC_INFO** a, const unsigned char** pp, long length);

// Setters: 1, or 0 with (34, function, 12).
int BIOMETRIC_DATA_set_predefined_type(BIOMETRIC_DATA* bd, int type);
// Dotted digits only.
int BIOMETRIC_DATA_set_data_id(BIOMETRIC_DATA* bd, const char* oid);
// The digest of the NID's short name hashes the data.
int BIOMETRIC_DATA_set_data(BIOMETRIC_DATA* bd, int digest_nid, const unsigned char* data, int length);
int BIOMETRIC_DATA_set_uri(BIOMETRIC_DATA* bd, const char* uri);
// Takes the address of the caller's pointer, unlike the setters, so the call is able to change
// that pointer.
int BIOMETRIC_DATA_push(BIOMETRIC_INFO* info, BIOMETRIC_DATA** bd);
int i2r_bio_info(const X509V3_EXT_METHOD* method, BIOMETRIC_INFO* info, ::BIO* out, int indent);

// Rows 29 subjectDirectoryAttributes and 39 biometricInfo.
extern X509V3_EXT_METHOD v3_sda;
extern X509V3_EXT_METHOD v3_bio_info;

}  // namespace vorna
