// Jacobian point formulas on fixed-width Montgomery words, shared by the
// point functions and the scalar-multiplication engines. Coordinates are in
// Montgomery form modulo p; Z = 0 is the point at infinity.
#pragma once

#include "publickey/ecurve.hpp"

namespace vorna {

struct ec_jac {
  ec_fe X, Y, Z;
};

// r := 2p. No branch: infinity and points of order 2 give Z = 0 by themselves.
void ec_jac_dbl(const ECURVE* c, ec_jac* r, const ec_jac* p, bool z_one);
// Runs of doublings in modified Jacobian coordinates, which carry W = a*Z^4:
// 4 products and 4 squares a doubling whatever a is. ec_jac_w_init sets W
// for p; ec_jac_dbl_w doubles p in place and updates W.
void ec_jac_w_init(const ECURVE* c, const ec_jac* p, uint64_t* W);
void ec_jac_dbl_w(const ECURVE* c, ec_jac* p, uint64_t* W);
// r := p + q for public points (branches on infinity and equal points).
void ec_jac_add_vt(const ECURVE* c, ec_jac* r, const ec_jac* p, const ec_jac* q, bool pz_one, bool qz_one);
// r := p + q in constant time, every exceptional case resolved by selection.
void ec_jac_add_ct(const ECURVE* c, ec_jac* r, const ec_jac* p, const ec_jac* q);
// r := p + (qx, qy) for an affine finite q, constant time.
void ec_jac_add_affine_ct(const ECURVE* c, ec_jac* r, const ec_jac* p, const uint64_t* qx, const uint64_t* qy);
// The same when the caller knows p != (qx, qy) (p may be infinity or the
// negative of q): no doubling is computed.
void ec_jac_add_affine_ct_distinct(const ECURVE* c, ec_jac* r, const ec_jac* p, const uint64_t* qx,
                                   const uint64_t* qy);
void ec_jac_set_infinity(const ECURVE* c, ec_jac* r);
// Affine Montgomery coordinates of a finite point (one inversion).
void ec_jac_to_affine(const ECURVE* c, uint64_t* x, uint64_t* y, const ec_jac* p);

// Loads a point into Montgomery Jacobian words (plain coordinates are
// converted, mont says they are Montgomery already); 0 when a coordinate is
// not a residue. z_one tells whether Z is one.
int ec_point_load(const ECPOINT* pt, ec_jac* j, bool mont, bool* z_one);
// Stores Montgomery Jacobian words into the point (plain when !mont); the
// point becomes projective. 1 or 0 (no memory).
int ec_point_store(ECPOINT* pt, const ec_jac* j, bool mont);

// Runs a scalar-multiplication engine; an allocation failure inside ends as
// the library's error ("memory alloc failure", then the ECGOST lib entry).
int ec_mul_guarded(int (*body)(ECPOINT*, const BIGNUM*), ECPOINT* p, const BIGNUM* k);

// A scalar's plain little-endian words (unmasked when masked), n words; 0 when
// it is negative or longer than n words.
int ec_scalar_words(const BIGNUM* k, uint64_t* w, int n);

// The constant-time cores on scalar words (the scalar is only read through
// arithmetic and masks). Comb: the table's multiples (built once, NULL on
// failure) and a scalar of ec_comb_scalar_words(t) words below 2^(w*count).
// Window: a scalar of ec_window_scalar_words(bits) words below 2^bits.
const uint64_t* ec_comb_table(const ECURVE* c, ECPOINT_FBW* t);
// The comb's digit width, rows and entries (each 16 words) for a table.
int ec_comb_window(const ECPOINT_FBW* t);
int ec_comb_rows(const ECPOINT_FBW* t);
int ec_comb_entries(const ECPOINT_FBW* t);
int ec_comb_scalar_words(const ECPOINT_FBW* t);
// Words of a table's Edwards comb (its constants, then 24 words an entry).
int ec_edwards_words(const ECPOINT_FBW* t);
void ec_comb_ct(const ECURVE* c, const ECPOINT_FBW* t, const uint64_t* comb, const uint64_t* kw, ec_jac* out);
int ec_window_scalar_words(int bits);
void ec_window_ct(const ECURVE* c, const ec_jac* base, const uint64_t* kw, int bits, ec_jac* out);

// A table's affine entries (aff), read with acquire: built now from its
// pending words when the table was attached before them. NULL when they
// cannot be built (the queue then says why).
const uint64_t* ec_fbw_entries(ECPOINT_FBW* t, const ECURVE* c);
// The entries when they exist, without building them (NULL otherwise).
const uint64_t* ec_fbw_built(const ECPOINT_FBW* t);
// Gives a point without a table one whose entries are built on its next use
// (the checks of ECPOINT_FBW_init on the point itself run now, with its
// errors); 1 when the point has a table afterwards.
int ec_fbw_attach(ECPOINT* p);

// r := a*G + b*Q for public scalars a and b (variable time), G the curve's
// base point and Q a point, both with tables covering the scalars; the
// sum comes out as a projective point. 0 (nothing queued) when a table is
// missing or too short, so that the caller takes the general path. A table
// of Q whose entries are not built yet serves its first use by signed
// digits on Q itself; the next use builds them.
int ec_mul2_public(ECPOINT* r, const BIGNUM* a, ECPOINT* Q, const BIGNUM* b);

}  // namespace vorna
