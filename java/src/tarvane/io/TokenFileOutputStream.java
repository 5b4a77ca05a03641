package tarvane.io;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.util.Arrays;

/**
 * Collects bytes and writes them as one whole local file through the library
 * when closed. A private file is written with the library's private flag.
 */
public class TokenFileOutputStream extends OutputStream {
    static {
        System.loadLibrary("vorna");
    }

    private final String path;
    private final boolean privateFile;
    private final ByteArrayOutputStream pending = new ByteArrayOutputStream();
    private boolean closed;

    /** A stream with no file, for calling the natives directly. */
    public TokenFileOutputStream() {
        this(null, false);
    }

    public TokenFileOutputStream(String path, boolean privateFile) {
        this.path = path;
        this.privateFile = privateFile;
    }

    /** Writes the whole file (missing parent directories are made); the array's length, 0 on failure. */
    public native int tokenFileWrite(String path, byte[] data);

    public native int tokenPrivateFileWrite(String path, byte[] data);

    @Override
    public void write(int b) {
        pending.write(b);
    }

    @Override
    public void write(byte[] b, int off, int len) {
        pending.write(b, off, len);
    }

    @Override
    public void close() throws IOException {
        if (closed || path == null) return;
        closed = true;
        byte[] all = pending.toByteArray();
        try {
            int n = privateFile ? tokenPrivateFileWrite(path, all) : tokenFileWrite(path, all);
            if (n != all.length) throw new IOException("cannot write " + path);
        } finally {
            Arrays.fill(all, (byte) 0);
            pending.reset();
        }
    }
}
