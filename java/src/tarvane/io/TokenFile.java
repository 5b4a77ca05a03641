package tarvane.io;

/**
 * Files and directories named by a path: a local path, or a path beginning
 * with "pkcs11" that names an object on a PKCS#11 token. The tests, length,
 * directory creation and listing work on local files; existence and delete
 * also reach token objects, and {@link #tokenIsInserted} and
 * {@link #tokenLogout} act on the token itself.
 *
 * <p>Every native writes the library's diagnostics (the token error, if one
 * was recorded, and the queued errors) to standard error when it returns.
 *
 * <p>Threads: logins run under the library's token lock, the PIN callback
 * included. The PIN source may itself call natives on its own thread, but it
 * must never wait for a token call on another thread: that thread waits for
 * the lock the callback holds, and both hang.
 */
public class TokenFile {
    static {
        System.loadLibrary("vorna");
    }

    private volatile PinSource pins;

    /** A host object that refuses every login. */
    public TokenFile() {}

    /** A host object whose logins take the PIN from {@code pins}. */
    public TokenFile(PinSource pins) {
        this.pins = pins;
    }

    public void setPinSource(PinSource pins) {
        this.pins = pins;
    }

    /** Called by the library when a login needs the PIN. */
    private char[] callback() {
        PinSource p = pins;
        return p == null ? null : p.pin();
    }

    public native boolean tokenIsDirectory(String path);

    public native boolean tokenIsFile(String path);

    public native boolean tokenFileExists(String path);

    /** The size in bytes, -1 when the file cannot be examined, 0 when the path is unusable. */
    public native long tokenFileLength(String path);

    /** Removes an empty directory, or erases a file (overwritten with zeros first). */
    public native boolean tokenFileDelete(String path);

    public native boolean tokenMkdir(String path);

    /** The entry names of a local directory; null when it has none or is no directory. */
    public native String[] tokenFileList(String path);

    public native boolean tokenIsInserted(String path);

    public native boolean tokenLogout(String path);
}
