// Bouncy Castle's GOST R 34.10 signer as a peer of the signature tests.
//   sign   p a b q gx gy d hash      -> "r s"
//   verify p a b q gx gy qx qy hash r s -> "ok" or "bad"
// Numbers in hex; the hash is handed to the signer as given.
import java.math.BigInteger;
import org.bouncycastle.crypto.params.ECDomainParameters;
import org.bouncycastle.crypto.params.ECPrivateKeyParameters;
import org.bouncycastle.crypto.params.ECPublicKeyParameters;
import org.bouncycastle.crypto.signers.ECGOST3410Signer;
import org.bouncycastle.math.ec.ECCurve;
import org.bouncycastle.util.encoders.Hex;

public class BcEcgost {
  static BigInteger n(String h) { return new BigInteger(h, 16); }

  public static void main(String[] a) {
    BigInteger q = n(a[4]);
    ECCurve curve = new ECCurve.Fp(n(a[1]), n(a[2]), n(a[3]), q, BigInteger.ONE);
    ECDomainParameters dp = new ECDomainParameters(curve, curve.createPoint(n(a[5]), n(a[6])), q);
    ECGOST3410Signer s = new ECGOST3410Signer();
    if (a[0].equals("sign")) {
      s.init(true, new ECPrivateKeyParameters(n(a[7]), dp));
      BigInteger[] rs = s.generateSignature(Hex.decode(a[8]));
      System.out.println(rs[0].toString(16) + " " + rs[1].toString(16));
    } else {
      s.init(false, new ECPublicKeyParameters(curve.createPoint(n(a[7]), n(a[8])), dp));
      System.out.println(s.verifySignature(Hex.decode(a[9]), n(a[10]), n(a[11])) ? "ok" : "bad");
    }
  }
}
