package tarvane.io;

import java.io.FileNotFoundException;
import java.io.InputStream;

/** A whole local file read through the library in one call, then served from memory. */
public class TokenFileInputStream extends InputStream {
    static {
        System.loadLibrary("vorna");
    }

    private final byte[] data;
    private int pos;

    /** An empty stream, for calling {@link #tokenFileRead} directly. */
    public TokenFileInputStream() {
        data = new byte[0];
    }

    public TokenFileInputStream(String path) throws FileNotFoundException {
        byte[] d = tokenFileRead(path);
        if (d == null) throw new FileNotFoundException(path);
        data = d;
    }

    /** The file's bytes, or null when it cannot be read. */
    public native byte[] tokenFileRead(String path);

    @Override
    public int read() {
        return pos < data.length ? data[pos++] & 0xFF : -1;
    }

    @Override
    public int read(byte[] b, int off, int len) {
        if (len == 0) return 0;
        if (pos >= data.length) return -1;
        int n = Math.min(len, data.length - pos);
        System.arraycopy(data, pos, b, off, n);
        pos += n;
        return n;
    }

    @Override
    public int available() {
        return data.length - pos;
    }
}
