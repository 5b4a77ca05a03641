// The parsed view of a certificate: a reference on the certificate and the
// read-only views of its extensions.
#pragma once

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/x509.hpp"

namespace vorna {

inline constexpr int CADB_F_CERT_SPLIT = 148;
inline constexpr int X509V3_F_X509_CHECK_EXT_KEY_USAGE = 167;

struct CERT {
  X509* x509;             // one reference held
  CADB_V3EXTS* v3exts;    // NULL when the certificate has no extensions
};

// flags: -1 for every part. NULL with (66, 148, 66) for a NULL certificate,
// one without body, or a part (an extension view) that cannot be built.
CERT* CERT_split(X509* x509, long flags);
// Releases the views and the certificate reference; NULL is ignored.
void CERT_free(CERT* cert);

// 1 when the certificate has no extendedKeyUsage, or when it lists nid or
// anyExtendedKeyUsage; every 0 queues (34, 167, 11).
int X509_check_ext_key_usage(X509* cert, int nid);

}  // namespace vorna
