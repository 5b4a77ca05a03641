// The JDK's column of the verdict table: each line of standard input names a
// row (target|trusted...|untrusted...|crls..., files of the directory given
// as the argument); the JDK's PKIX CertPathValidator judges the path of the
// target and the untrusted certificates in that order against the trusted
// ones, with the CRLs in a CertStore, at 2030-01-01. One line out per row:
// VALID, the failure's getReason() and index, or the refusal's class.
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.security.cert.CertPathValidator;
import java.security.cert.CertPathValidatorException;
import java.security.cert.CertStore;
import java.security.cert.CertificateFactory;
import java.security.cert.CollectionCertStoreParameters;
import java.security.cert.PKIXParameters;
import java.security.cert.TrustAnchor;
import java.security.cert.X509CRL;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Date;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

public class PkixColumn {
  static CertificateFactory cf;
  static String dir;

  static Object load(String name) throws Exception {
    try (InputStream in = new FileInputStream(dir + "/" + name)) {
      return name.endsWith(".crl") ? cf.generateCRL(in) : cf.generateCertificate(in);
    }
  }

  static List<Object> all(String names) throws Exception {
    List<Object> out = new ArrayList<>();
    for (String n : names.trim().split(" +")) if (!n.isEmpty()) out.add(load(n));
    return out;
  }

  public static void main(String[] args) throws Exception {
    dir = args[0];
    cf = CertificateFactory.getInstance("X.509");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line; (line = in.readLine()) != null; ) {
      String[] f = line.split("\\|", -1);
      try {
        List<X509Certificate> path = new ArrayList<>();
        path.add((X509Certificate) load(f[0]));
        for (Object o : all(f[2])) path.add((X509Certificate) o);
        Set<TrustAnchor> anchors = new HashSet<>();
        for (Object o : all(f[1])) anchors.add(new TrustAnchor((X509Certificate) o, null));
        PKIXParameters p = new PKIXParameters(anchors);
        p.setDate(new Date(1893456000000L));
        p.setRevocationEnabled(true);
        p.addCertStore(CertStore.getInstance("Collection", new CollectionCertStoreParameters(all(f[3]))));
        CertPathValidator.getInstance("PKIX").validate(cf.generateCertPath(path), p);
        System.out.println("VALID");
      } catch (CertPathValidatorException e) {
        System.out.println(e.getReason() + " " + e.getIndex());
      } catch (Exception e) {
        System.out.println(e.getClass().getSimpleName());
      }
    }
  }
}
