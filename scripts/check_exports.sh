#!/usr/bin/env bash
# Fails when libvorna.so exports any defined name other than the JNI natives.
set -euo pipefail
lib=${1:?usage: check_exports.sh path/to/libvorna.so}
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(Java_tarvane_|_init$|_fini$|_edata$|_end$|__bss_start$)' || true)
if [ -n "$bad" ]; then
  echo "libvorna.so exports names other than the JNI natives:"
  echo "$bad"
  exit 1
fi
echo "exports: only JNI natives ($(nm -D --defined-only "$lib" | grep -c Java_tarvane_ || true))"
