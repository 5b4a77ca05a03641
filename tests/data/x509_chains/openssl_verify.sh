#!/bin/bash
# The openssl column of the verdict table: one `openssl verify -engine gost
# -attime 1893456000 -crl_check_all` run (2030-01-01), printing its "error N
# at D depth" lines.
#   bash openssl_verify.sh DIR TARGET "TRUSTED..." "UNTRUSTED..." "CRLS..."
set -u
d=$1 t=$2 tr=$3 un=$4 cr=$5
pem() { for f in $1; do case $f in *.crl) openssl crl -inform DER -in "$d/$f" ;; *) openssl x509 -inform DER -in "$d/$f" ;; esac; done; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
args=(-engine gost -attime 1893456000 -crl_check_all)
if [ -n "$tr" ]; then pem "$tr" > "$T/tr.pem"; args+=(-CAfile "$T/tr.pem"); else args+=(-no-CAfile -no-CApath -no-CAstore); fi
if [ -n "$un" ]; then pem "$un" > "$T/un.pem"; args+=(-untrusted "$T/un.pem"); fi
if [ -n "$cr" ]; then pem "$cr" > "$T/cr.pem"; args+=(-CRLfile "$T/cr.pem"); fi
pem "$t" > "$T/t.pem"
openssl verify "${args[@]}" "$T/t.pem" 2>&1 | grep -o "error [0-9]* at [0-9]* depth"
exit 0
