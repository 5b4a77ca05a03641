// The maker of signed certificate revocation lists, which takes the issuer's
// key record.
#pragma once

#include <ctime>

#include "certmodel/crl.hpp"

namespace vorna {

struct PKEY;

// A new view of a list signed by the issuer's key: thisUpdate the given time
// or now; nextUpdate the given one when it lies after thisUpdate, else
// thisUpdate moved by days, hours and minutes when any is nonzero, else
// none. Times from 1950 to 2049 are UTCTime, others GeneralizedTime. The
// entries get unsigned serials and are written in serial order; the list is
// v2 when an entry has extensions or a list extension list (even an empty
// one) is given. NULL with (66, 157, 12 / 110 / 111 / 125) and (66, 157, 66).
CRL* CRL_make(const REVOKED_LIST* revoked, const CERT* issuer, const PKEY* pkey, int md_nid,
              const struct tm* this_update, const struct tm* next_update, int days, int hours, int minutes,
              V3EXTS* crl_exts);

}  // namespace vorna
