package tarvane.io;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.DynamicTest.dynamicTest;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/** The twelve file natives in this JVM (run with -Xcheck:jni) and in child JVMs. */
class FileNativesTest {
    private final TokenFile f = new TokenFile();
    private final TokenFileInputStream in = new TokenFileInputStream();
    private final TokenFileOutputStream out = new TokenFileOutputStream();

    @TempDir
    Path tmp;

    private String p(String name) {
        return tmp.resolve(name).toString();
    }

    private static byte[] bytes(int n, long seed) {
        byte[] b = new byte[n];
        new Random(seed).nextBytes(b);
        return b;
    }

    private Set<String> listed(String dir) {
        String[] names = f.tokenFileList(dir);
        return names == null ? null : new TreeSet<>(Arrays.asList(names));
    }

    private Set<String> javaList(Path dir) throws IOException {
        try (Stream<Path> s = Files.list(dir)) {
            return s.map(x -> x.getFileName().toString()).collect(Collectors.toCollection(TreeSet::new));
        }
    }

    /** The edge cases of the file natives, one named case each. */
    @TestFactory
    List<DynamicTest> edgeCases() {
        List<DynamicTest> t = new ArrayList<>();
        t.add(dynamicTest("length of a missing file is -1, of an empty file 0", () -> {
            assertEquals(-1, f.tokenFileLength(p("missing")));
            Files.write(tmp.resolve("empty"), new byte[0]);
            assertEquals(0, f.tokenFileLength(p("empty")));
        }));
        t.add(dynamicTest("a missing file does not exist, is no file and no directory", () -> {
            assertFalse(f.tokenFileExists(p("missing")));
            assertFalse(f.tokenIsFile(p("missing")));
            assertFalse(f.tokenIsDirectory(p("missing")));
        }));
        t.add(dynamicTest("file and directory tests", () -> {
            Files.write(tmp.resolve("file"), new byte[3]);
            assertTrue(f.tokenIsFile(p("file")));
            assertFalse(f.tokenIsDirectory(p("file")));
            assertTrue(f.tokenIsDirectory(tmp.toString()));
            assertFalse(f.tokenIsFile(tmp.toString()));
            assertTrue(f.tokenFileExists(tmp.toString()));
        }));
        t.add(dynamicTest("a token path is no file, no directory, and has no length", () -> {
            assertFalse(f.tokenIsFile("pkcs11:\\nomodule\\x"));
            assertFalse(f.tokenIsDirectory("pkcs11:\\nomodule\\x"));
            assertEquals(-1, f.tokenFileLength("pkcs11:\\nomodule\\x"));
        }));
        t.add(dynamicTest("list of an empty directory is null", () -> {
            Files.createDirectory(tmp.resolve("empty-dir"));
            assertNull(f.tokenFileList(p("empty-dir")));
        }));
        t.add(dynamicTest("list of files a and b and subdirectory c holds the three names", () -> {
            Path d = Files.createDirectory(tmp.resolve("abc"));
            Files.write(d.resolve("a"), new byte[1]);
            Files.write(d.resolve("b"), new byte[1]);
            Files.createDirectory(d.resolve("c"));
            Files.write(d.resolve("c").resolve("inner"), new byte[1]);
            assertEquals(Set.of("a", "b", "c"), listed(d.toString()));
        }));
        t.add(dynamicTest("list of a regular file, a missing path or a token path is null", () -> {
            Files.write(tmp.resolve("plain"), new byte[1]);
            assertNull(f.tokenFileList(p("plain")));
            assertNull(f.tokenFileList(p("missing")));
            assertNull(f.tokenFileList("pkcs11:\\softhsm2"));
        }));
        t.add(dynamicTest("zero-length write to a new path makes an empty file and returns 0", () -> {
            assertEquals(0, out.tokenFileWrite(p("new/zero"), new byte[0]));
            assertTrue(Files.isRegularFile(tmp.resolve("new/zero")));
            assertEquals(0, Files.size(tmp.resolve("new/zero")));
        }));
        t.add(dynamicTest("write makes the missing parents with mode 0700", () -> {
            assertEquals(5, out.tokenFileWrite(p("x/y/z.bin"), new byte[5]));
            assertEquals("rwx------", java.nio.file.attribute.PosixFilePermissions.toString(
                    Files.getPosixFilePermissions(tmp.resolve("x/y"))));
        }));
        t.add(dynamicTest("delete of a non-empty directory fails and leaves it usable", () -> {
            Path d = Files.createDirectory(tmp.resolve("full"));
            Files.write(d.resolve("keep"), new byte[] {1});
            assertFalse(f.tokenFileDelete(d.toString()));
            assertArrayEquals(new byte[] {1}, Files.readAllBytes(d.resolve("keep")));
        }));
        t.add(dynamicTest("delete of an empty directory, of a 5000-byte file and of a missing file", () -> {
            Files.createDirectory(tmp.resolve("gone-dir"));
            assertTrue(f.tokenFileDelete(p("gone-dir")));
            assertFalse(Files.exists(tmp.resolve("gone-dir")));
            Files.write(tmp.resolve("five"), bytes(5000, 1));
            assertTrue(f.tokenFileDelete(p("five")));
            assertFalse(Files.exists(tmp.resolve("five")));
            assertTrue(f.tokenFileDelete(p("never")));
        }));
        t.add(dynamicTest("delete of a symbolic link leaves its target", () -> {
            Files.write(tmp.resolve("target"), new byte[] {9, 9});
            Files.createSymbolicLink(tmp.resolve("link"), tmp.resolve("target"));
            assertTrue(f.tokenFileDelete(p("link")));
            assertFalse(Files.exists(tmp.resolve("link"), java.nio.file.LinkOption.NOFOLLOW_LINKS));
            assertArrayEquals(new byte[] {9, 9}, Files.readAllBytes(tmp.resolve("target")));
        }));
        t.add(dynamicTest("mkdir makes x/y/z, accepts a directory, refuses a file", () -> {
            assertTrue(f.tokenMkdir(p("m/n/o")));
            assertTrue(Files.isDirectory(tmp.resolve("m/n/o")));
            assertTrue(f.tokenMkdir(p("m/n/o")));
            Files.write(tmp.resolve("m/file"), new byte[1]);
            assertFalse(f.tokenMkdir(p("m/file")));
        }));
        t.add(dynamicTest("presence of a local path is false, its logout true", () -> {
            assertFalse(f.tokenIsInserted(tmp.toString()));
            assertTrue(f.tokenLogout(tmp.toString()));
        }));
        t.add(dynamicTest("private and plain writes make identical files", () -> {
            byte[] d = bytes(777, 2);
            assertEquals(777, out.tokenFileWrite(p("plain.bin"), d));
            assertEquals(777, out.tokenPrivateFileWrite(p("private.bin"), d));
            assertArrayEquals(Files.readAllBytes(tmp.resolve("plain.bin")), Files.readAllBytes(tmp.resolve("private.bin")));
        }));
        t.add(dynamicTest("read of a missing file and of a directory is null", () -> {
            assertNull(in.tokenFileRead(p("missing")));
            assertNull(in.tokenFileRead(tmp.toString()));
        }));
        t.add(dynamicTest("write over a directory fails with 0", () -> {
            Files.createDirectory(tmp.resolve("a-dir"));
            assertEquals(0, out.tokenFileWrite(p("a-dir"), new byte[4]));
        }));
        return t;
    }

    /** Every native with a null path, and the writes with a null array, give their failure value. */
    @TestFactory
    List<DynamicTest> nullArguments() {
        return nativesGiving(null);
    }

    /** A path with U+0000 or a lone surrogate has no UTF-8 form: every native fails. */
    @TestFactory
    List<DynamicTest> unencodablePaths() {
        List<DynamicTest> t = new ArrayList<>();
        for (String bad : new String[] {"nul\u0000name", "lone\uD800", "lone\uDC00x"}) {
            String shown = bad.replace("\u0000", "U+0000").replace("\uD800", "U+D800").replace("\uDC00", "U+DC00");
            for (DynamicTest d : nativesGiving(bad)) {
                t.add(dynamicTest(shown + ": " + d.getDisplayName(), d.getExecutable()));
            }
        }
        return t;
    }

    private List<DynamicTest> nativesGiving(String path) {
        String q = path == null ? null : tmp + "/" + path;
        List<DynamicTest> t = new ArrayList<>();
        t.add(dynamicTest("tokenIsDirectory", () -> assertFalse(f.tokenIsDirectory(q))));
        t.add(dynamicTest("tokenIsFile", () -> assertFalse(f.tokenIsFile(q))));
        t.add(dynamicTest("tokenFileExists", () -> assertFalse(f.tokenFileExists(q))));
        t.add(dynamicTest("tokenFileLength", () -> assertEquals(0, f.tokenFileLength(q))));
        t.add(dynamicTest("tokenFileDelete", () -> assertFalse(f.tokenFileDelete(q))));
        t.add(dynamicTest("tokenMkdir", () -> assertFalse(f.tokenMkdir(q))));
        t.add(dynamicTest("tokenFileList", () -> assertNull(f.tokenFileList(q))));
        t.add(dynamicTest("tokenIsInserted", () -> assertFalse(f.tokenIsInserted(q))));
        t.add(dynamicTest("tokenLogout", () -> assertFalse(f.tokenLogout(q))));
        t.add(dynamicTest("tokenFileRead", () -> assertNull(in.tokenFileRead(q))));
        t.add(dynamicTest("tokenFileWrite", () -> assertEquals(0, out.tokenFileWrite(q, new byte[3]))));
        t.add(dynamicTest("tokenPrivateFileWrite", () -> assertEquals(0, out.tokenPrivateFileWrite(q, new byte[3]))));
        if (path == null) {
            t.add(dynamicTest("tokenFileWrite of a null array", () -> assertEquals(0, out.tokenFileWrite(p("n1"), null))));
            t.add(dynamicTest("tokenPrivateFileWrite of a null array",
                    () -> assertEquals(0, out.tokenPrivateFileWrite(p("n2"), null))));
        }
        return t;
    }

    /** Arrays of 0 bytes, 1 byte and 64 MiB go out and come back unchanged. */
    @TestFactory
    List<DynamicTest> arraySizes() {
        List<DynamicTest> t = new ArrayList<>();
        for (int n : new int[] {0, 1, 64 << 20}) {
            t.add(dynamicTest(n + " bytes", () -> {
                byte[] d = bytes(n, n);
                String file = p("size-" + n);
                assertEquals(n, out.tokenFileWrite(file, d));
                assertEquals(n, f.tokenFileLength(file));
                assertArrayEquals(d, Files.readAllBytes(Path.of(file)));
                assertArrayEquals(d, in.tokenFileRead(file));
            }));
        }
        return t;
    }

    /** A path of exactly this many characters under the temporary directory. */
    private String pathOfLength(int total) {
        StringBuilder sb = new StringBuilder(tmp.toString());
        char c = 'a';
        while (sb.length() < total) {
            int left = total - sb.length() - 1;
            int seg = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
            sb.append('/').append(String.valueOf(c++).repeat(seg));
        }
        assertEquals(total, sb.length());
        return sb.toString();
    }

    @Test
    void pathOf1023CharactersWorksAnd1024IsRefused() {
        String ok = pathOfLength(1023);
        assertEquals(4, out.tokenFileWrite(ok, new byte[4]));
        assertArrayEquals(new byte[4], in.tokenFileRead(ok));
        assertTrue(f.tokenFileDelete(ok));
        String tooLong = pathOfLength(1024);
        assertEquals(0, out.tokenFileWrite(tooLong, new byte[4]));
        assertNull(in.tokenFileRead(tooLong));
        assertFalse(Files.exists(Path.of(tooLong)));
    }

    @Test
    void nameBeyondTheBasicPlaneIsStandardUtf8() throws IOException {
        String name = "smile-\uD83D\uDE00-\u0436.txt";
        assertEquals(2, out.tokenFileWrite(p(name), new byte[] {1, 2}));
        // The file system holds the four-byte UTF-8 form, which Java decodes back.
        assertEquals(Set.of(name), javaList(tmp));
        assertEquals(Set.of(name), listed(tmp.toString()));
        assertArrayEquals(new byte[] {1, 2}, in.tokenFileRead(p(name)));
        assertTrue(f.tokenIsFile(p(name)));
    }

    @Test
    void nonUtf8NameIsSkipped() throws Exception {
        Path d = Files.createDirectory(tmp.resolve("mixed"));
        Files.write(d.resolve("good"), new byte[1]);
        Process sh = new ProcessBuilder("sh", "-c", "touch \"$1/$(printf 'bad\\377name')\"", "sh", d.toString())
                .inheritIO().start();
        assertEquals(0, sh.waitFor());
        assertEquals(2, new java.io.File(d.toString()).list().length);
        assertEquals(Set.of("good"), listed(d.toString()));
        ChildJvm c = ChildJvm.run("list", d.toString());
        assertEquals("list good\n", c.out);
        assertTrue(c.err.lines().anyMatch(l -> l.contains(":tokenFileList:")), c.err);
    }

    @Test
    void streamsRoundTrip() throws IOException {
        byte[] d = bytes(10000, 3);
        try (TokenFileOutputStream o = new TokenFileOutputStream(p("s/stream.bin"), true)) {
            o.write(d, 0, 5000);
            o.write(d, 5000, 5000);
        }
        try (TokenFileInputStream i = new TokenFileInputStream(p("s/stream.bin"))) {
            assertArrayEquals(d, i.readAllBytes());
        }
    }

    @Test
    void missingFileReadPrintsTheQueue() throws Exception {
        ChildJvm c = ChildJvm.run("read", p("missing"));
        assertEquals("read null\n", c.out);
        // Queue lines: thread:error:code:library:function:reason:file:line:data
        List<String> lines = c.err.lines().filter(l -> l.matches("\\d+:error:[0-9A-F]{8}:.*:.*:\\d+:.*")).toList();
        assertTrue(lines.stream().anyMatch(l -> l.contains(":tokenFileRead:internal error:")), c.err);
        assertFalse(c.err.contains("token error:"), c.err);
    }

    @Test
    void eightThreadsOnOwnAndSharedFiles() throws Exception {
        String shared = p("shared.bin");
        Files.createDirectory(tmp.resolve("threads"));
        ExecutorService pool = Executors.newFixedThreadPool(8);
        List<Future<?>> jobs = new ArrayList<>();
        for (int th = 0; th < 8; th++) {
            final int id = th;
            jobs.add(pool.submit(() -> {
                TokenFile tf = new TokenFile();
                TokenFileInputStream ti = new TokenFileInputStream();
                TokenFileOutputStream to = new TokenFileOutputStream();
                byte[] mine = bytes(1000 + id, id);
                String own = p("threads/own-" + id);
                for (int i = 0; i < 300; i++) {
                    assertEquals(mine.length, to.tokenFileWrite(own, mine));
                    assertArrayEquals(mine, ti.tokenFileRead(own));
                    assertEquals(mine.length, tf.tokenFileLength(own));
                    assertTrue(tf.tokenFileList(p("threads")) != null);
                    if (i % 3 == 0) assertTrue(tf.tokenFileDelete(own));
                    // The shared file races: a read may see another thread's
                    // write or a half-written file, never a crash.
                    to.tokenPrivateFileWrite(shared, mine);
                    byte[] got = ti.tokenFileRead(shared);
                    assertTrue(got == null || got.length <= 1007);
                    tf.tokenFileExists(shared);
                    tf.tokenIsInserted(shared);
                    tf.tokenLogout(shared);
                }
                return null;
            }));
        }
        for (Future<?> j : jobs) j.get();
        pool.shutdown();
        assertTrue(pool.awaitTermination(1, TimeUnit.MINUTES));
    }

    @Test
    void residentSizeStaysFlatOver10000CallsPerNative() throws Exception {
        Path d = Files.createDirectory(tmp.resolve("memory"));
        ChildJvm c = ChildJvm.run(java.util.Map.of(),
                List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"), "memory", d.toString());
        Function<String, String[]> split = l -> l.split(" ");
        List<String[]> rows = c.out.lines().filter(l -> l.startsWith("rss ")).map(split).toList();
        assertEquals(12, rows.size(), c.out);
        for (String[] r : rows) {
            assertTrue(Long.parseLong(r[2]) < 1024, r[1] + " grew by " + r[2] + " KiB");
        }
    }
}
