#!/usr/bin/env bash
# Fails unless libvorna.so exports exactly the JNI natives listed here (beside
# the linker's own symbols): a missing native fails the Java side at its first
# call, and any other exported name could take over a name of another library
# in the JVM's process.
set -euo pipefail
lib=${1:?usage: check_exports.sh path/to/libvorna.so}
expected=(
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeAddCertificate
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeAddCertificateWithAttributes
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeCertificateAliases
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeDerive
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeDestroyEntry
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeErasePSE
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGenerateKeyPair
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetCertificate
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetCertificateWithAttributes
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetPublicKey
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativePrivateKeyAliases
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeReadPSE
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeReadRawPSE
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeRenamePrivateKey
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeSign
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeWritePSE
  Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeWriteRawPSE
  Java_tarvane_io_TokenFileInputStream_tokenFileRead
  Java_tarvane_io_TokenFileOutputStream_tokenFileWrite
  Java_tarvane_io_TokenFileOutputStream_tokenPrivateFileWrite
  Java_tarvane_io_TokenFile_tokenFileDelete
  Java_tarvane_io_TokenFile_tokenFileExists
  Java_tarvane_io_TokenFile_tokenFileLength
  Java_tarvane_io_TokenFile_tokenFileList
  Java_tarvane_io_TokenFile_tokenIsDirectory
  Java_tarvane_io_TokenFile_tokenIsFile
  Java_tarvane_io_TokenFile_tokenIsInserted
  Java_tarvane_io_TokenFile_tokenLogout
  Java_tarvane_io_TokenFile_tokenMkdir
)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | LC_ALL=C sort)
want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$actual" != "$want" ]; then
  echo "libvorna.so exports differ from the list of natives (< exported, > expected):"
  diff <(echo "$actual") <(echo "$want") || true
  exit 1
fi
echo "exports: exactly the ${#expected[@]} JNI natives"
