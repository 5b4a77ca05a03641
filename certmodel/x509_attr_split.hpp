// Request attribute sets as flat ATTRIBUTE lists (extension requests decoded
// into an extension list instead), a string value as text, and the serial
// number composed of four 32-bit values.
#pragma once

#include <cstdint>

#include "certmodel/x509_ext.hpp"
#include "core/buffer.hpp"
#include "core/util.hpp"
#include "core/x509_attrib.hpp"

namespace vorna {

inline constexpr int CADB_F_X509_ATTRIBUTES_SPLIT = 110;

// The first value of each attribute as text in the output character set
// (a UniversalString narrowed in a copy); extensionRequest (253) and 257 are
// decoded into *exts (stored only when one was decoded). The list, or NULL
// when no element was added; NULL with (66, 110, 100) when a value cannot be
// written, an element added or an extension list decoded.
ATTRIBUTE* X509_ATTRIBUTES_split(const Stack<X509_ATTRIBUTE>* attrs, X509_EXTENSIONS** exts);
// The string's value as text (BIO_write_asn1_string); NULL on failure.
BUFFER* ASN1_STRING_get_value(const ::ASN1_STRING* s);
// For each value: a byte with the count of its significant bytes (1 to 4),
// then those bytes, most significant first.
BUFFER* CERT_get_serial_number(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace vorna
