// Times as calendar text ("Dec 31 23:59:59 2049 GMT"), and the one-line name
// form written with ", " between components or broken into short lines.
//
// libcrypto has time printers of the same names over the same string types;
// call these as vorna::ASN1_TIME_print etc.
#pragma once

#include "certmodel/v3_crlent.hpp"
#include "certmodel/x509_name.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr char kBadTimeValue[] = "Bad time value";

// A UTCTime by ASN1_UTCTIME_print, a GeneralizedTime by
// ASN1_GENERALIZEDTIME_print_ex; another type writes "Bad time value", 0.
int ASN1_TIME_print(::BIO* bp, const ::ASN1_TIME* tm);
// 1, or "Bad time value" and 0 when the text is not a time. Seconds are read
// only when the text holds two digits for them.
int ASN1_UTCTIME_print(::BIO* bp, const ::ASN1_UTCTIME* tm);
// ASN1_GENERALIZEDTIME_print (certmodel/v3_crlent.hpp) with the fractional
// seconds after the seconds.
int ASN1_GENERALIZEDTIME_print_ex(::BIO* bp, const ::ASN1_GENERALIZEDTIME* tm);

// The one-line form without its first "/", later boundaries as ", ". 1, or 0
// with (11, 117, 7) when it cannot be made or written.
int X509_NAME_print_old(::BIO* bp, const X509_NAME* name);
// The one-line form in lines of 65 - indent characters (at least 1), each
// begun with a line feed and indent spaces. 1, or 0 with (11, 117, 7).
int X509_NAME_print64(::BIO* bp, const X509_NAME* name, int indent);

}  // namespace vorna
