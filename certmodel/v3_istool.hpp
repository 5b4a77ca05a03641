// The signing-tool extensions of Russian qualified certificates:
// subjectSignTool (a UTF8String) and issuerSignTool (four UTF8Strings).
// Setters take text in the process-wide input character set, the text slots
// hand it out in the output set.
#pragma once

#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_frame.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_ISSUER_SIGN_TOOL = 179;
inline constexpr int ASN1_F_ISSUER_SIGN_TOOL_NEW = 180;
inline constexpr int X509V3_F_S2I_ASN1_UTF8STRING = 176;
inline constexpr int X509V3_F_V3EXT_UTF8STRING_NEW = 177;
inline constexpr int X509V3_F_ISSUER_SIGN_TOOL_SET = 178;

struct ISSUER_SIGN_TOOL {
  ::ASN1_STRING* signTool;
  ::ASN1_STRING* cATool;
  ::ASN1_STRING* signToolCert;
  ::ASN1_STRING* cAToolCert;
};

::ASN1_STRING* d2i_ASN1_UTF8STRING(::ASN1_STRING** a, const unsigned char** pp, long length);
int i2d_ASN1_UTF8STRING(::ASN1_STRING* a, unsigned char** pp);
// The text converted from the input set to UTF-8 in a new UTF8String. NULL
// text (34, 177, 12); conversion or memory (34, 177, 33).
::ASN1_STRING* V3EXT_UTF8STRING_new(const char* text);
void V3EXT_UTF8STRING_free(::ASN1_STRING* a);
// The text's bytes as they are; NULL text (34, 176, 116).
::ASN1_STRING* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text);
// The UTF-8 bytes in the output set, a new text (::OPENSSL_free); NULL for a
// NULL or empty string.
char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* s);

// Four empty UTF8Strings; (13, 180, 33) when memory is short.
ISSUER_SIGN_TOOL* ISSUER_SIGN_TOOL_new();
void ISSUER_SIGN_TOOL_free(ISSUER_SIGN_TOOL* a);
int i2d_ISSUER_SIGN_TOOL(ISSUER_SIGN_TOOL* a, unsigned char** pp);
// All four strings, each a UTF8String, in order; function 179.
ISSUER_SIGN_TOOL* d2i_ISSUER_SIGN_TOOL(ISSUER_SIGN_TOOL** a, const unsigned char** pp, long length);
// All four texts required (34, 178, 12); each converted and stored in
// order; a failure queues (34, 177, 33), every failure ends with (34, 178,
// 11) and 0.
int ISSUER_SIGN_TOOL_set(ISSUER_SIGN_TOOL* ist, const char* sign_tool, const char* ca_tool,
                         const char* sign_tool_cert, const char* ca_tool_cert);
int i2r_istool(const X509V3_EXT_METHOD* method, ISSUER_SIGN_TOOL* ist, ::BIO* out, int indent);

// Rows 10 (subjectSignTool) and 40 (issuerSignTool).
extern X509V3_EXT_METHOD v3_subject_sign_tool;
extern X509V3_EXT_METHOD v3_issuer_sign_tool;

}  // namespace vorna
