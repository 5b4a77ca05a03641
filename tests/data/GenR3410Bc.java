// GOST R 34.10-94 key pairs made by Bouncy Castle on the CryptoPro sets it
// knows: one line per key, "set spki_hex x_hex" (x big-endian).
//   java -cp /usr/share/java/bcprov.jar tests/data/GenR3410Bc.java > tests/data/r3410_bc.txt
import java.security.KeyPairGenerator;
import java.security.KeyPair;
import java.security.Security;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jce.spec.GOST3410ParameterSpec;
import org.bouncycastle.jce.interfaces.GOST3410PrivateKey;
import org.bouncycastle.util.encoders.Hex;

public class GenR3410Bc {
  public static void main(String[] a) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    String[][] sets = {{"A", "1.2.643.2.2.32.2"}, {"B", "1.2.643.2.2.32.3"}, {"XchA", "1.2.643.2.2.33.1"}};
    System.out.println("# set spki x (Bouncy Castle GOST3410 key pairs)");
    for (String[] s : sets) {
      KeyPairGenerator g = KeyPairGenerator.getInstance("GOST3410", "BC");
      g.initialize(new GOST3410ParameterSpec(s[1]));
      KeyPair kp = g.generateKeyPair();
      GOST3410PrivateKey priv = (GOST3410PrivateKey) kp.getPrivate();
      System.out.println(s[0] + " " + Hex.toHexString(kp.getPublic().getEncoded()) + " " + priv.getX().toString(16));
    }
  }
}
