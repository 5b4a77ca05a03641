// The standard extension set, registered at start-up in table order. The
// modules of the other value types add their methods at their rows.
#include "certmodel/v3_akey.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

namespace vorna {

void X509V3_add_standard_extensions() {
  // A record that cannot be added leaves its entry and the next goes on.
  X509V3_EXT_add(&v3_alt[0]);                 // 8: subjectAltName
  X509V3_EXT_add(&v3_alt[1]);                 // 9: issuerAltName
  X509V3_EXT_add(&v3_skey_id);                // 15: subjectKeyIdentifier
  X509V3_EXT_add(&v3_akey_id);                // 16: authorityKeyIdentifier
  X509V3_EXT_add(&v3_akey_id_old);            // 17: authorityKeyIdentifier-deprecated
  X509V3_EXT_add(&v3_crl_certissuer);         // 31: certificateIssuer
  X509V3_EXT_add(&v3_md_prei_reg_cert);       // 37: registrationCertificate_MD_PREI
  X509V3_EXT_add(&v3_validata_prev_cert);     // 38: previousCertificate_VALIDATA
}

}  // namespace vorna
