package tarvane.crypto.pkcs11;

import tarvane.io.PinSource;

/**
 * PSEs, keys and certificates at a PSE location (a token path or a PSE
 * directory). After a failed native the library has called
 * {@link #setError} with the PKCS#11 code of the failure (5 when the token
 * reported none); read it with {@link #getLastError}.
 *
 * <p>Threads: logins run under the library's token lock, the PIN callback
 * included; the PIN source must never wait for a token call on another
 * thread.
 */
public class PKCS11Wrapper {
    static {
        System.loadLibrary("vorna");
    }

    private volatile PinSource pins;
    private volatile int lastError;

    public PKCS11Wrapper() {}

    public PKCS11Wrapper(PinSource pins) {
        this.pins = pins;
    }

    public void setPinSource(PinSource pins) {
        this.pins = pins;
    }

    /** The PKCS#11 code of the last failure, 0 when none was reported. */
    public int getLastError() {
        return lastError;
    }

    /** Called by the library when a login needs the PIN. */
    private char[] callback() {
        PinSource p = pins;
        return p == null ? null : p.pin();
    }

    /** Called by the library after a failed native. */
    private void setError(int code) {
        lastError = code;
    }

    public native byte[] nativeReadPSE(String path);

    public native byte[] nativeReadRawPSE(String path);

    public native boolean nativeWritePSE(String path, byte[] masterKey, byte[] masks, byte[] kek, byte[] rand);

    public native boolean nativeWriteRawPSE(String path, byte[] masterKey, byte[] masks, byte[] kek, byte[] rand);

    public native boolean nativeErasePSE(String path);

    public native byte[] nativeGetCertificate(String path);

    /** The attributes object has "getCategory" ()I and "setCategory" (I)V. */
    public native byte[] nativeGetCertificateWithAttributes(String path, Object attributes);

    public native boolean nativeAddCertificate(String path, byte[] der, boolean trusted);

    public native boolean nativeAddCertificateWithAttributes(String path, byte[] der, Object attributes);

    public native boolean nativeDestroyEntry(String path);

    public native String[] nativeCertificateAliases(String path);

    public native String[] nativePrivateKeyAliases(String path);

    public native boolean nativeRenamePrivateKey(String oldPath, String newPath);

    public native byte[] nativeGenerateKeyPair(String path, String algorithm, String paramSet);

    public native byte[] nativeGetPublicKey(String path);

    public native byte[] nativeSign(String path, byte[] hash);

    public native byte[] nativeDerive(String path, byte[] peerPublicKeyInfo, byte[] ukm);
}
