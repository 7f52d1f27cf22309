// Type declarations for paxlet.js (the global `paxlet`).

/** What failed: the host answered with a failure, or the path to it did. */
export type PaxletErrorCode =
  | "HOST_ERROR"          // PaxletHost answered with a failure: see errorcode
  | "ORIGIN_NOT_ALLOWED"  // this page's origin is not among the allowed sites
  | "MESSAGE_TOO_LARGE"   // the request is longer than a message may be (1 MiB)
  | "NOT_INSTALLED"       // the extension did not answer the probe
  | "HOST_UNAVAILABLE"    // PaxletHost could not be started (host manifest missing or wrong)
  | "HOST_DISCONNECTED"   // PaxletHost or the extension stopped while the call was in flight
  | "PAGE_CLOSED"
  | "BAD_REQUEST";        // wrong number or kind of arguments

export declare class PaxletError extends Error {
  readonly name: "PaxletError";
  readonly code: PaxletErrorCode;
  /** The host's error code (negative 32-bit), present when code is "HOST_ERROR". */
  readonly errorcode?: number;
  /** The command that failed. */
  readonly function?: string;
}

export interface PaxletProbe {
  installed: boolean;
  /** Whether this page's origin may use Paxlet. */
  allowed: boolean;
}

/** Info types of GetSignCertInfo and GetEncryptCertInfo (docs/selection.md). */
export type CertInfoType = string;

export interface Paxlet {
  readonly PaxletError: typeof PaxletError;
  /** Whether the extension answers on this page; resolves within timeout ms (default 1000). */
  probe(timeout?: number): Promise<PaxletProbe>;
  isInstalled(timeout?: number): Promise<boolean>;
  /** Any host command by name, with its parameters in the host's order. */
  call(name: string, params: Array<string | boolean>): Promise<string | boolean>;
  /** An error code as eight hexadecimal digits: hex(-2146893779) is "0x8009002D". */
  hex(code: number): string;

  SelectSignCert(subjectDN: string, issuerDN: string, serialNumber: string, sm2Providers: string): Promise<boolean>;
  GetSignCertInfo(infoType: CertInfoType): Promise<string>;
  ValidatePin(pin: string): Promise<boolean>;
  SignMsgPKCS7(message: string, hashAlgorithm: string, withSource: boolean): Promise<string>;
  VerifyMsgSignaturePKCS7Detached(signature: string, message: string): Promise<boolean>;
  SignFilePKCS7Detached(filePath: string, hashAlgorithm: string): Promise<string>;
  VerifyFileSignaturePKCS7Detached(signature: string, filePath: string): Promise<boolean>;
  SelectEncryptCert(subjectDN: string, issuerDN: string, serialNumber: string, sm2Providers: string): Promise<boolean>;
  SetEncryptCert(certificate: string): Promise<boolean>;
  GetEncryptCertInfo(infoType: CertInfoType): Promise<string>;
  EncryptMsgCMSEnvelope(message: string, algorithm: string): Promise<string>;
  DecryptMsgCMSEnvelope(envelope: string, sm2Providers: string): Promise<string>;
  GenSymKey(algorithm: string): Promise<string>;
  SymEncryptMessage(message: string, algorithm: string, key: string): Promise<string>;
  SymDecryptMessage(encryptedMessage: string, algorithm: string, key: string): Promise<string>;
  SymEncryptFile(sourcePath: string, algorithm: string, key: string, targetPath: string): Promise<boolean>;
  SymDecryptFile(sourcePath: string, algorithm: string, key: string, targetPath: string): Promise<boolean>;
  GetSealImage(moduleName: string): Promise<string>;
  GetLastErrorDesc(): Promise<string>;
}

declare global {
  const paxlet: Paxlet;
  interface Window {
    paxlet: Paxlet;
  }
}

/** The ES module entry (paxlet.mjs) exports the same object as its default. */
declare const paxletModule: Paxlet;
export default paxletModule;
