// Names and string values written as text: a distinguished name on one line,
// and the bytes of an ASN.1 string in an output character set or as hex.
#pragma once

#include "certmodel/x509_name.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int X509_F_X509_NAME_PRINT = 117;

// indent spaces, then the entries as "sn=value", joined by "+" inside an RDN
// and ", " between RDNs; a value with a special character, a leading or
// trailing space or two spaces in a row is quoted. 1, or 0 when a value
// cannot be converted or a stream cannot be made.
int X509_NAME_print(::BIO* out, const X509_NAME* name, int indent);
// A string's bytes in the output character set (the text types as CP1251,
// UTF8String and BMPString converted first) or, for other types, as "%02X "
// pairs. 1, or 0 with (11, 117, 12).
int BIO_write_asn1_string(::BIO* out, int type, const unsigned char* data, int len);
int BIO_write_asn1_string_ex(::BIO* out, int type, const unsigned char* data, int len, int code);
// CP1251 text written in character set `code` (1, 2, 3 or 5). 1 when every
// byte was written (also for NULL text); 0 for a NULL stream, and 0 with
// (11, 117, 12) for another code or a failed conversion or write.
int BIO_write_attr(::BIO* out, const char* text, int len, int code);

}  // namespace vorna
