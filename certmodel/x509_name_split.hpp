// A distinguished name as a flat ATTRIBUTE list: one node per entry with the
// entry's NID, its text in the process output character set and its string
// type.
#pragma once

#include "certmodel/x509_name.hpp"
#include "core/util.hpp"

namespace vorna {

inline constexpr int CADB_F_X509_NAME_SPLIT = 109;
inline constexpr int CADB_R_X509_NAME_SPLIT = 100;

// Entries in order; a UniversalString is narrowed first when every character
// fits one byte; the lines of a postalAddress are joined without separator
// under the type of the last line; an entry without bytes gets an empty text.
// NULL for a name without entries, and NULL with (66, 109, 100) when a value
// cannot be written or a node added (nothing is kept).
ATTRIBUTE* X509_NAME_split(const X509_NAME* name);

// The text of one string value as X509_NAME_split writes it, appended to out
// (a memory stream); the type that was written is stored in *type. 1 or 0.
int name_value_text(::BIO* out, const ::ASN1_STRING* s, int* type);
// The same text in character set `code` (1 keeps CP1251).
int name_value_text_ex(::BIO* out, const ::ASN1_STRING* s, int* type, int code);

}  // namespace vorna
