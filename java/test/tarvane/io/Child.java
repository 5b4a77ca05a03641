package tarvane.io;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The program of the child JVMs that the tests start: cases that read the
 * natives' standard error, need their own environment (a SoftHSM2
 * configuration) or a fresh process. Each operation prints one result line.
 *
 * <pre>
 *   Child inserted PATH | logout PATH | read PATH | list PATH
 *   Child pin PIN | pin-null - | exists PATH | delete PATH   (pin: later logins answer PIN)
 *   Child memory DIR    (rss growth per native over 10,000 calls)
 * </pre>
 */
public final class Child {
    private Child() {}

    public static void main(String[] args) throws IOException {
        TokenFile f = new TokenFile();
        for (int i = 0; i + 1 < args.length; i += 2) {
            String op = args[i];
            String path = args[i + 1];
            switch (op) {
                case "inserted" -> System.out.println(op + " " + f.tokenIsInserted(path));
                case "logout" -> System.out.println(op + " " + f.tokenLogout(path));
                case "read" -> {
                    byte[] d = new TokenFileInputStream().tokenFileRead(path);
                    System.out.println(op + " " + (d == null ? "null" : d.length));
                }
                case "list" -> {
                    String[] names = f.tokenFileList(path);
                    if (names != null) Arrays.sort(names);
                    System.out.println(op + " " + (names == null ? "null" : String.join("|", names)));
                }
                case "pin" -> f.setPinSource(path::toCharArray);
                case "pin-null" -> f.setPinSource(() -> null);
                case "exists" -> System.out.println(op + " " + f.tokenFileExists(path));
                case "delete" -> System.out.println(op + " " + f.tokenFileDelete(path));
                case "memory" -> memory(Path.of(path));
                default -> throw new IllegalArgumentException(op);
            }
        }
    }

    interface Call {
        void run();
    }

    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmRSS");
    }

    /** 10,000 calls of each native after a warm-up; prints "rss NAME KIB". */
    static void memory(Path dir) throws IOException {
        TokenFile f = new TokenFile();
        TokenFileInputStream in = new TokenFileInputStream();
        TokenFileOutputStream out = new TokenFileOutputStream();
        String file = dir.resolve("data.bin").toString();
        String missing = dir.resolve("missing.bin").toString();
        String sub = dir.resolve("sub").toString();
        byte[] data = new byte[4096];
        Arrays.fill(data, (byte) 7);
        out.tokenFileWrite(file, data);
        f.tokenMkdir(sub);
        for (String n : new String[] {"a", "b", "c"}) out.tokenFileWrite(sub + "/" + n, data);
        Object[][] calls = {
            {"tokenIsDirectory", (Call) () -> f.tokenIsDirectory(sub)},
            {"tokenIsFile", (Call) () -> f.tokenIsFile(file)},
            {"tokenFileExists", (Call) () -> f.tokenFileExists(file)},
            {"tokenFileLength", (Call) () -> f.tokenFileLength(file)},
            {"tokenFileDelete", (Call) () -> f.tokenFileDelete(missing)},
            {"tokenMkdir", (Call) () -> f.tokenMkdir(sub)},
            {"tokenFileList", (Call) () -> f.tokenFileList(sub)},
            {"tokenIsInserted", (Call) () -> f.tokenIsInserted(file)},
            {"tokenLogout", (Call) () -> f.tokenLogout(file)},
            {"tokenFileRead", (Call) () -> in.tokenFileRead(file)},
            {"tokenFileWrite", (Call) () -> out.tokenFileWrite(file, data)},
            {"tokenPrivateFileWrite", (Call) () -> out.tokenPrivateFileWrite(file, data)},
        };
        for (Object[] c : calls) {
            Call call = (Call) c[1];
            for (int i = 0; i < 5000; i++) call.run();
            System.gc();
            long before = rssKiB();
            for (int i = 0; i < 10000; i++) call.run();
            System.gc();
            System.out.println("rss " + c[0] + " " + (rssKiB() - before));
        }
    }
}
