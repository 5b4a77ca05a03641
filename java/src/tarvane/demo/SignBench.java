package tarvane.demo;

import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.cryptopro.CryptoProObjectIdentifiers;
import org.bouncycastle.asn1.cryptopro.ECGOST3410NamedCurves;
import org.bouncycastle.asn1.rosstandart.RosstandartObjectIdentifiers;
import org.bouncycastle.crypto.AsymmetricCipherKeyPair;
import org.bouncycastle.crypto.generators.ECKeyPairGenerator;
import org.bouncycastle.crypto.params.ECKeyGenerationParameters;
import org.bouncycastle.crypto.params.ECNamedDomainParameters;
import org.bouncycastle.crypto.params.ParametersWithRandom;
import org.bouncycastle.crypto.signers.ECGOST3410_2012Signer;
import tarvane.crypto.pkcs11.PKCS11Wrapper;

/**
 * Signing speed in one JVM: the library's cached nativeSign with keys kept in
 * PSE directories beside Bouncy Castle's GOST R 34.10-2012 signer on the same
 * curve and hash, then nativeSign from one thread and from eight threads on
 * eight paths. Each figure follows a warm-up and is the median of timed
 * rounds, in signatures per second.
 *
 * <pre>
 *   java -Djava.library.path=BUILD -Dvorna.pse.maker=BUILD/vorna_demo_pse -cp ... tarvane.demo.SignBench WORKDIR
 * </pre>
 */
public final class SignBench {
    static final long ROUND_NANOS = Long.getLong("vorna.bench.round.ms", 1000) * 1_000_000L;
    static final int ROUNDS = Integer.getInteger("vorna.bench.rounds", 5);

    private SignBench() {}

    interface Op {
        boolean run();
    }

    /** Ops per second of op on `threads` threads (thread t runs ops[t]): median of the rounds after a warm-up. */
    static double measure(Op[] ops) throws InterruptedException {
        round(ops);
        double[] r = new double[ROUNDS];
        for (int i = 0; i < ROUNDS; i++) r[i] = round(ops);
        Arrays.sort(r);
        return r[ROUNDS / 2];
    }

    static double round(Op[] ops) throws InterruptedException {
        AtomicLong done = new AtomicLong();
        List<Thread> ts = new ArrayList<>();
        long start = System.nanoTime();
        long end = start + ROUND_NANOS;
        for (Op op : ops) {
            ts.add(new Thread(() -> {
                long n = 0;
                while (System.nanoTime() < end) {
                    if (!op.run()) throw new IllegalStateException("a signature failed");
                    n++;
                }
                done.addAndGet(n);
            }));
        }
        ts.forEach(Thread::start);
        for (Thread t : ts) t.join();
        return done.get() * 1e9 / (System.nanoTime() - start);
    }

    /** A dependent chain of multiplications, its result kept in its own slot. */
    static boolean spin(long[] sink, int slot) {
        long x = sink[slot] + slot + 1;
        for (int i = 0; i < 20000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
        sink[slot] = x;
        return true;
    }

    static void print(String name, double opsPerSec) {
        System.out.printf("%-44s %12.0f ops/s%n", name, opsPerSec);
    }

    static String pse(Path work, String name, String alg, String params) throws Exception {
        Path dir = work.resolve(name);
        KeysJob.makePse(dir);
        PKCS11Wrapper w = new PKCS11Wrapper();
        Main.check(w.nativeGenerateKeyPair(dir.toString(), alg, params) != null, "generate a key in " + dir);
        return dir.toString();
    }

    static ECGOST3410_2012Signer bcSigner(ASN1ObjectIdentifier curve) {
        ECNamedDomainParameters dp = new ECNamedDomainParameters(curve, ECGOST3410NamedCurves.getByOIDX9(curve));
        ECKeyPairGenerator g = new ECKeyPairGenerator();
        g.init(new ECKeyGenerationParameters(dp, new SecureRandom()));
        AsymmetricCipherKeyPair kp = g.generateKeyPair();
        ECGOST3410_2012Signer s = new ECGOST3410_2012Signer();
        s.init(true, new ParametersWithRandom(kp.getPrivate(), new SecureRandom()));
        return s;
    }

    public static void main(String[] args) throws Exception {
        Path work = Path.of(args.length > 0 ? args[0] : Files.createTempDirectory("vorna-bench").toString());
        int cores = Runtime.getRuntime().availableProcessors();
        System.out.println("JVM " + System.getProperty("java.vm.version") + ", " + cores + " cores; " + ROUNDS
                + " rounds of " + ROUND_NANOS / 1_000_000 + " ms after one warm-up round");
        byte[] h256 = Gost.streebog256("benchmark message".getBytes());
        byte[] h512 = Gost.streebog512("benchmark message".getBytes());
        byte[] n256h = Gost.forNative(h256);
        byte[] n512h = Gost.forNative(h512);
        String[] paths = new String[8];
        for (int i = 0; i < 8; i++) paths[i] = pse(work, "pse" + i, "GOSTR3410-2012-256", "GOSTR3410-2012-256-A");
        String p512 = pse(work, "pse512", "GOSTR3410-2012-512", "GOSTR3410-2012-512-A");
        PKCS11Wrapper w = new PKCS11Wrapper();

        double n256 = measure(new Op[] {() -> w.nativeSign(paths[0], n256h) != null});
        ECGOST3410_2012Signer bc256 = bcSigner(CryptoProObjectIdentifiers.gostR3410_2001_CryptoPro_A);
        double b256 = measure(new Op[] {() -> bc256.generateSignature(h256) != null});
        print("JavaSign/nativeSign/2012-256", n256);
        print("JavaSign/BouncyCastle/2012-256", b256);

        double n512 = measure(new Op[] {() -> w.nativeSign(p512, n512h) != null});
        ECGOST3410_2012Signer bc512 = bcSigner(RosstandartObjectIdentifiers.id_tc26_gost_3410_12_512_paramSetA);
        double b512 = measure(new Op[] {() -> bc512.generateSignature(h512) != null});
        print("JavaSign/nativeSign/2012-512", n512);
        print("JavaSign/BouncyCastle/2012-512", b512);

        double t1 = measure(new Op[] {() -> w.nativeSign(paths[0], n256h) != null});
        Op[] eight = new Op[8];
        for (int i = 0; i < 8; i++) {
            String p = paths[i];
            PKCS11Wrapper own = new PKCS11Wrapper();
            eight[i] = () -> own.nativeSign(p, n256h) != null;
        }
        double t8 = measure(eight);
        print("JavaSign/nativeSign/2012-256/threads:1", t1);
        print("JavaSign/nativeSign/2012-256/threads:8", t8);

        // The ceiling on this machine as it is loaded now: a loop that shares
        // nothing, on one thread and on eight.
        long[] sink = new long[8 * 16];
        Op[] spin1 = {() -> spin(sink, 0)};
        Op[] spin8 = new Op[8];
        for (int i = 0; i < 8; i++) {
            int slot = i * 16;
            spin8[i] = () -> spin(sink, slot);
        }
        double s1 = measure(spin1);
        double s8 = measure(spin8);
        print("JavaSpin/threads:1", s1);
        print("JavaSpin/threads:8", s8);

        System.out.printf("ratio nativeSign/BouncyCastle: 2012-256 %.1fx, 2012-512 %.1fx (goal 20x)%n", n256 / b256,
                n512 / b512);
        double goal = cores >= 8 ? 6 : 0.75 * cores;
        System.out.printf("ratio threads:8/threads:1: %.2fx (goal %.2fx on %d cores; a loop sharing nothing: %.2fx)%n",
                t8 / t1, goal, cores, s8 / s1);
    }
}
