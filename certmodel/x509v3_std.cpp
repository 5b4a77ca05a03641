// The standard extension set, registered at start-up in table order. The
// modules of the other value types add their methods at their rows.
#include "certmodel/v3_akey.hpp"
#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3_dirattr.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_istool.hpp"
#include "certmodel/v3_ncons.hpp"
#include "certmodel/v3_pkey_period.hpp"
#include "certmodel/v3_sxnet.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

namespace vorna {

void X509V3_add_standard_extensions() {
  // A record that cannot be added leaves its entry and the next goes on.
  for (int i = 0; i < 7; ++i) X509V3_EXT_add(&v3_ns_ia5_list[i]);  // 1-7: nsBaseUrl .. nsComment
  X509V3_EXT_add(&v3_alt[0]);                 // 8: subjectAltName
  X509V3_EXT_add(&v3_alt[1]);                 // 9: issuerAltName
  X509V3_EXT_add(&v3_subject_sign_tool);      // 10: subjectSignTool
  X509V3_EXT_add(&v3_bcons);                  // 11: basicConstraints
  X509V3_EXT_add(&v3_nscert);                 // 12: nsCertType
  X509V3_EXT_add(&v3_key_usage);              // 13: keyUsage
  X509V3_EXT_add(&v3_ext_ku);                 // 14: extendedKeyUsage
  X509V3_EXT_add(&v3_skey_id);                // 15: subjectKeyIdentifier
  X509V3_EXT_add(&v3_akey_id);                // 16: authorityKeyIdentifier
  X509V3_EXT_add(&v3_akey_id_old);            // 17: authorityKeyIdentifier-deprecated
  X509V3_EXT_add(&v3_pkey_usage_period);      // 18: privateKeyUsagePeriod
  X509V3_EXT_add(&v3_crl_num);                // 19: crlNumber
  X509V3_EXT_add(&v3_sxnet);                  // 20: SXNetID
  X509V3_EXT_add(&v3_crl_reason);             // 21: CRLReason
  X509V3_EXT_add(&v3_cpols);                  // 22: certificatePolicies
  X509V3_EXT_add(&v3_crld);                   // 23: crlDistributionPoints
  X509V3_EXT_add(&v3_inhibit_anyp);           // 24: inhibitAnyPolicy
  X509V3_EXT_add(&v3_freshest_crl);           // 25: freshestCRL
  X509V3_EXT_add(&v3_policy_mappings);        // 26: policyMappings
  X509V3_EXT_add(&v3_policy_constraints);     // 27: policyConstraints
  X509V3_EXT_add(&v3_name_constraints);       // 28: nameConstraints
  X509V3_EXT_add(&v3_sda);                    // 29: subjectDirectoryAttributes
  X509V3_EXT_add(&v3_delta_crl);              // 30: deltaCRL
  X509V3_EXT_add(&v3_crl_certissuer);         // 31: certificateIssuer
  X509V3_EXT_add(&v3_crl_invdate);            // 32: invalidityDate
  X509V3_EXT_add(&v3_crl_hold);               // 33: holdInstructionCode
  X509V3_EXT_add(&v3_idp);                    // 34: issuingDistributionPoint
  X509V3_EXT_add(&v3_info);                   // 35: authorityInfoAccess
  X509V3_EXT_add(&v3_sinfo);                  // 36: subjectInfoAccess
  X509V3_EXT_add(&v3_md_prei_reg_cert);       // 37: registrationCertificate_MD_PREI
  X509V3_EXT_add(&v3_validata_prev_cert);     // 38: previousCertificate_VALIDATA
  X509V3_EXT_add(&v3_bio_info);               // 39: biometricInfo
  X509V3_EXT_add(&v3_issuer_sign_tool);       // 40: issuerSignTool
  X509V3_EXT_add(&v3_ocsp_nocheck);           // 41: id-pkix-ocsp-nocheck
  X509V3_EXT_add(&v3_ms_certtype);            // 42: MicrosoftEnrollCerttypeExtension
}

}  // namespace vorna
