// A bidding page written in TypeScript against paxlet.d.ts: every operation
// with the types it takes and gives. The lines marked @ts-expect-error must
// be refused, so declarations that accepted anything would fail the check.
import paxlet, { PaxletError } from "paxlet";
import type { PaxletErrorCode, PaxletProbe } from "paxlet";

async function bid(text: string, file: string): Promise<string[]> {
  const seen: string[] = [];
  const probe: PaxletProbe = await paxlet.probe(2000);
  const present: boolean = await paxlet.isInstalled();
  if (!probe.allowed || !present) return seen;
  try {
    const selected: boolean = await paxlet.SelectSignCert("", "", "", "ORVA UKey");
    const subject: string = await paxlet.GetSignCertInfo("SubjectDN");
    const pinOk: boolean = await paxlet.ValidatePin("123456");
    const signature: string = await paxlet.SignMsgPKCS7(text, "SHA-256", false);
    const verified: boolean = await paxlet.VerifyMsgSignaturePKCS7Detached(signature, text);
    const fileSignature: string = await paxlet.SignFilePKCS7Detached(file, "SM3");
    const fileVerified: boolean = await paxlet.VerifyFileSignaturePKCS7Detached(fileSignature, file);
    const encryptSelected: boolean = await paxlet.SelectEncryptCert("", "", "", "");
    const certificateSet: boolean = await paxlet.SetEncryptCert("MIIB...");
    const encryptSubject: string = await paxlet.GetEncryptCertInfo("SubjectCN");
    const envelope: string = await paxlet.EncryptMsgCMSEnvelope(text, "SM4");
    const opened: string = await paxlet.DecryptMsgCMSEnvelope(envelope, "");
    const key: string = await paxlet.GenSymKey("SM4");
    const sealed: string = await paxlet.SymEncryptMessage(text, "SM4", key);
    const unsealed: string = await paxlet.SymDecryptMessage(sealed, "SM4", key);
    const fileSealed: boolean = await paxlet.SymEncryptFile(file, "SM4", key, file + ".enc");
    const fileUnsealed: boolean = await paxlet.SymDecryptFile(file + ".enc", "SM4", key, file + ".out");
    const seal: string = await paxlet.GetSealImage("");
    const description: string = await paxlet.GetLastErrorDesc();
    const byName: string | boolean = await paxlet.call("GetLastErrorDesc", []);
    seen.push(subject, signature, encryptSubject, opened, unsealed, seal, description, String(byName));
    if (!(selected && pinOk && verified && fileVerified && encryptSelected && certificateSet && fileSealed && fileUnsealed)) {
      seen.push("a step answered false");
    }
  } catch (e) {
    if (e instanceof PaxletError) {
      const code: PaxletErrorCode = e.code;
      seen.push(code === "HOST_ERROR" ? `${paxlet.hex(e.errorcode ?? 0)}: ${e.message} (${e.function})` : e.message);
    }
  }
  return seen;
}

async function refused(): Promise<void> {
  // @ts-expect-error: SignMsgPKCS7 takes three parameters
  await paxlet.SignMsgPKCS7("text", "SHA-256");
  // @ts-expect-error: withSource is a boolean
  await paxlet.SignMsgPKCS7("text", "SHA-256", "false");
  // @ts-expect-error: a signature is text, not a boolean
  const wrong: boolean = await paxlet.SignMsgPKCS7("text", "SHA-256", false);
  // @ts-expect-error: no such operation
  await paxlet.SignEverything();
  // @ts-expect-error: not one of the error codes
  const code: PaxletErrorCode = "SOMETHING_ELSE";
  // The classic script's global is the same object.
  const same: boolean = window.paxlet === paxlet;
  void [wrong, code, same];
}

void [bid, refused];
