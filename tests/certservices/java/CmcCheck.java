// Reads management message bodies with Bouncy Castle's CMC classes and prints
// what it found, one line per item; writes bodies with them for the other
// direction.
//   java CmcCheck read pkidata|response FILE
//   java CmcCheck write DIR   (DIR/bc_response.der, DIR/bc_pkidata.der)
import java.io.PrintStream;
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Paths;

import org.bouncycastle.asn1.ASN1Encodable;
import org.bouncycastle.asn1.ASN1EncodableVector;
import org.bouncycastle.asn1.ASN1GeneralizedTime;
import org.bouncycastle.asn1.ASN1Integer;
import org.bouncycastle.asn1.ASN1OctetString;
import org.bouncycastle.asn1.ASN1Primitive;
import org.bouncycastle.asn1.ASN1Sequence;
import org.bouncycastle.asn1.ASN1Set;
import org.bouncycastle.asn1.DEROctetString;
import org.bouncycastle.asn1.DERSequence;
import org.bouncycastle.asn1.DERSet;
import org.bouncycastle.asn1.DERUTF8String;
import org.bouncycastle.asn1.cmc.BodyPartID;
import org.bouncycastle.asn1.cmc.CMCFailInfo;
import org.bouncycastle.asn1.cmc.CMCObjectIdentifiers;
import org.bouncycastle.asn1.cmc.CMCStatus;
import org.bouncycastle.asn1.cmc.CMCStatusInfo;
import org.bouncycastle.asn1.cmc.CMCStatusInfoBuilder;
import org.bouncycastle.asn1.cmc.CertificationRequest;
import org.bouncycastle.asn1.cmc.OtherMsg;
import org.bouncycastle.asn1.cmc.PKIData;
import org.bouncycastle.asn1.cmc.PKIResponse;
import org.bouncycastle.asn1.cmc.PendInfo;
import org.bouncycastle.asn1.cmc.RevokeRequest;
import org.bouncycastle.asn1.cmc.TaggedAttribute;
import org.bouncycastle.asn1.cmc.TaggedContentInfo;
import org.bouncycastle.asn1.cmc.TaggedRequest;
import org.bouncycastle.asn1.crmf.CertReqMsg;
import org.bouncycastle.util.encoders.Hex;

public class CmcCheck {
  static PrintStream out;

  static void attribute(TaggedAttribute a) throws Exception {
    out.println("attr " + a.getBodyPartID().getID() + " " + a.getAttrType().getId());
    ASN1Set values = a.getAttrValues();
    for (int i = 0; i < values.size(); i++) {
      ASN1Encodable v = values.getObjectAt(i);
      if (a.getAttrType().equals(CMCObjectIdentifiers.id_cmc_statusInfo)) {
        CMCStatusInfo s = CMCStatusInfo.getInstance(v);
        StringBuilder b = new StringBuilder("status " + ASN1Integer.getInstance(s.getCMCStatus().toASN1Primitive()).getValue());
        for (BodyPartID id : s.getBodyList()) b.append(" part ").append(id.getID());
        b.append(" text ").append(s.getStatusStringUTF8() == null ? "-" : s.getStatusStringUTF8().getString());
        if (s.hasOtherInfo()) {
          ASN1Primitive o = s.getOtherInfo().toASN1Primitive();
          b.append(s.getOtherInfo().isFailInfo() ? " fail " + ASN1Integer.getInstance(o).getValue() : " pend");
        }
        out.println(b);
      } else if (a.getAttrType().equals(CMCObjectIdentifiers.id_cmc_revokeRequest)) {
        RevokeRequest r = RevokeRequest.getInstance(v);
        out.println("revoke " + r.getName() + " serial " + r.getSerialNumber().toString(16) + " reason "
            + r.getReason().getValue() + " date "
            + (r.getInvalidityDate() == null ? "-" : r.getInvalidityDate().getTimeString()) + " secret "
            + (r.getPassphrase() == null ? "-" : Hex.toHexString(r.getPassphrase().getOctets())) + " comment "
            + (r.getCommentUTF8() == null ? "-" : r.getCommentUTF8().getString()));
      } else if (a.getAttrType().equals(CMCObjectIdentifiers.id_cmc_transactionId)) {
        out.println("transid " + ASN1Integer.getInstance(v).getValue().toString(16));
      } else if (v instanceof ASN1OctetString) {
        out.println("octets " + Hex.toHexString(((ASN1OctetString) v).getOctets()));
      } else {
        out.println("value " + Hex.toHexString(v.toASN1Primitive().getEncoded()));
      }
    }
  }

  static void request(TaggedRequest r) throws Exception {
    if (r.getTagNo() == TaggedRequest.TCR) {
      ASN1Sequence tcr = ASN1Sequence.getInstance(r.getValue());
      CertificationRequest req = CertificationRequest.getInstance(tcr.getObjectAt(1));
      out.println("tcr " + BodyPartID.getInstance(tcr.getObjectAt(0)).getID() + " " + req.getSubject() + " key "
          + req.getSubjectPublicKeyAlgorithm().getAlgorithm().getId());
    } else {
      CertReqMsg m = CertReqMsg.getInstance(r.getValue());
      out.println("crm " + m.getCertReq().getCertReqId().getValue() + " pop "
          + (m.getPop() == null ? "-" : Integer.toString(m.getPop().getType())) + " key "
          + (m.getCertReq().getCertTemplate().getPublicKey() == null ? "-"
              : m.getCertReq().getCertTemplate().getPublicKey().getAlgorithm().getAlgorithm().getId()));
    }
  }

  public static void main(String[] args) throws Exception {
    out = new PrintStream(System.out, true, "UTF-8");
    if (args[0].equals("read")) {
      byte[] der = Files.readAllBytes(Paths.get(args[2]));
      if (args[1].equals("pkidata")) {
        PKIData d = PKIData.getInstance(ASN1Primitive.fromByteArray(der));
        for (TaggedAttribute a : d.getControlSequence()) attribute(a);
        for (TaggedRequest r : d.getReqSequence()) request(r);
        out.println("cms " + d.getCmsSequence().length + " other " + d.getOtherMsgSequence().length);
      } else {
        PKIResponse d = PKIResponse.getInstance(ASN1Primitive.fromByteArray(der));
        ASN1Sequence c = d.getControlSequence();
        for (int i = 0; i < c.size(); i++) attribute(TaggedAttribute.getInstance(c.getObjectAt(i)));
        out.println("cms " + d.getCmsSequence().size() + " other " + d.getOtherMsgSequence().size());
      }
      return;
    }
    // Bodies for the toolkit to read.
    PendInfo pend = new PendInfo(new byte[] {1, 2}, new ASN1GeneralizedTime("20260101000000Z"));
    CMCStatusInfo status = new CMCStatusInfoBuilder(CMCStatus.pending, new BodyPartID(1))
        .setStatusString("\u0436\u0434\u0438\u0442\u0435").setOtherInfo(pend).build();
    CMCStatusInfo failed = new CMCStatusInfoBuilder(CMCStatus.failed, new BodyPartID(2))
        .setOtherInfo(CMCFailInfo.badRequest).build();
    TaggedAttribute st = new TaggedAttribute(new BodyPartID(1), CMCObjectIdentifiers.id_cmc_statusInfo, new DERSet(status));
    TaggedAttribute fl = new TaggedAttribute(new BodyPartID(2), CMCObjectIdentifiers.id_cmc_statusInfo, new DERSet(failed));
    TaggedAttribute sn = new TaggedAttribute(new BodyPartID(3), CMCObjectIdentifiers.id_cmc_senderNonce,
        new DERSet(new DEROctetString(new byte[] {1, 2, 3})));
    TaggedAttribute rn = new TaggedAttribute(new BodyPartID(3), CMCObjectIdentifiers.id_cmc_recipientNonce,
        new DERSet(new DEROctetString(new byte[] {4, 5})));
    TaggedAttribute id = new TaggedAttribute(new BodyPartID(4), CMCObjectIdentifiers.id_cmc_identification,
        new DERSet(new DERUTF8String("alice")));
    TaggedAttribute tx = new TaggedAttribute(new BodyPartID(5), CMCObjectIdentifiers.id_cmc_transactionId,
        new DERSet(new ASN1Integer(new BigInteger("1a2b3c", 16))));
    ASN1EncodableVector controls = new ASN1EncodableVector();
    for (TaggedAttribute a : new TaggedAttribute[] {st, fl, sn, rn, id}) controls.add(a);
    DERSequence response = new DERSequence(new ASN1Encodable[] {new DERSequence(controls), new DERSequence(), new DERSequence()});
    PKIResponse.getInstance(response);  // Bouncy Castle's own view accepts it
    Files.write(Paths.get(args[1], "bc_response.der"), response.getEncoded("DER"));
    PKIData data = new PKIData(new TaggedAttribute[] {id, tx, sn}, new TaggedRequest[0], new TaggedContentInfo[0],
        new OtherMsg[0]);
    Files.write(Paths.get(args[1], "bc_pkidata.der"), data.getEncoded("DER"));
  }
}
