// Types of harbseal.js, the browser client of the Harbseal local signing agent.
// harbseal.js defines `harbseal` and `HarbsealError` on the global object, whether it
// is loaded as a classic script or imported from a module (`import "./harbseal.js"`).
// Reference this file (/// <reference path="harbseal.d.ts" />) to use them typed.

declare namespace Harbseal {
  /** "0": the user's PKCS#12 files; "2": the smart card. */
  type TokenType = "0" | "2";

  /** The members a request may carry; each service reads the ones it names. */
  interface Request {
    type?: TokenType | string;
    /** Card reader position (number or digits) for type "2"; user certificate name for type "0". */
    slot?: string | number;
    data?: string;
    pin?: string;
    newPin?: string;
    sign?: string;
    algo?: string;
    ciph?: string;
    authCert?: string;
    confCert?: string;
    /** A partner certificate's serial number in upper-case hexadecimal ("serialNo"). */
    remoteDn?: string;
    refId?: string;
    sigId?: string;
    /** origins: "list" (also when absent), "allow" or "revoke". */
    action?: "list" | "allow" | "revoke";
    /** origins: the origin to allow or revoke, "https://app.example" or with a port. */
    origin?: string;
    [member: string]: unknown;
  }

  interface CallOptions {
    /** Milliseconds until the call rejects with code "TIMEOUT" (queue time included). */
    timeout?: number;
    signal?: AbortSignal;
  }

  interface ClientOptions {
    /** The agent's address, "wss://localhost:9991" by default. */
    url?: string;
    /** Default timeout of every call in milliseconds (60000). */
    timeout?: number;
  }

  /** The certificate information record ("certInfo"): all values are strings. */
  interface CertInfo {
    cardType?: string;
    serialNumber: string;
    serialNumberHex: string;
    sigAlogName: string;
    issuerCN?: string;
    issuerRevDN: string;
    notBeforeDate: string;
    notAfterDate: string;
    subjectCN?: string;
    subjectRevDN: string;
    ocsp?: string;
    citizenID?: string;
    companyID?: string;
    usageSignature: "0" | "1";
    filler: "OK";
  }

  /** A partner record of listTpCert, listTpAuthCert and listAllTpFileCert. */
  interface PartnerRecord {
    subject: string;
    subjectCn: string;
    serialNo: string;
    notBefore: string;
    notAfter: string;
    isCA: "true" | "false";
  }

  /** A certificate list record of listUserTpCert and qmLogin. */
  interface CertListRecord extends PartnerRecord {
    issuer: string;
    issuerCn: string;
    isConf: "true" | "false";
    isAuth: "true" | "false";
    usage: "" | "Signature" | "Encipherment" | "Signature, Encipherment";
  }

  /** A card reader of list({type: "2"}); the user certificate list gives {filename}. */
  interface Reader {
    readerName: string;
    isReady: "true" | "false";
    cardType: string;
    cardVender: string;
    cardATRId: string;
    moicaId: string;
  }

  interface Data {
    func?: string;
  }
  interface EchoData extends Data { echo: string; }
  interface ListData extends Data { deviceList: Array<Reader | { filename: string }>; }
  interface TimeData extends Data { ts: string; }
  interface VersionData extends Data { version: string; hiCOS: string; pkcs12: string; }
  interface CertData extends Data { certInfo?: CertInfo; certInfoConf?: CertInfo; certPem?: string; }
  interface SignData extends Data { signature: string; signer: string; certPem?: string; }
  interface VerifyData extends Data { verifyResult: true; singer: string; data: string; }
  /** What an XML signature covers: act only on signedXml (the referenced content as digested). */
  interface XmlVerifyData extends VerifyData { signedXml: string; coversDocument: "true" | "false"; }
  interface EncryptData extends Data { cipherText: string; receiver: string; }
  interface DecryptData extends Data { data: string; decryptResult: boolean; receiver: string; }
  interface DigestData extends Data { digest: string; algorithm: string; hashEng: "OPENSSL" | "MOICA"; }
  interface QmEnvelopeData extends Data { signature: string; sender: string; receiver: string; }
  interface QmDeEnvelopeData extends VerifyData { sender: string; receiver: string; }
  interface SmimeEncryptData extends Data { cipherText: string; }
  interface SmimeDecryptData extends Data { data: string; }
  interface CertListData extends Data { certList: PartnerRecord[]; }
  interface UserCertListData extends Data { certList: CertListRecord[]; }
  interface ImportCertData extends Data { addAuthCert?: "Success" | "Already Exist"; addConfCert?: "Success" | "Already Exist"; }
  interface DelTpCertData extends Data { remove: "true" | "false"; }
  interface VerifyCertData extends Data { istrust: "true"; }
  interface LoginData extends Data { certInfo: CertInfo; certInfoConf?: CertInfo; certList: CertListRecord[]; }
  /** The origins whose pages may use the agent (served to the agent's own pages and local programs). */
  interface OriginsData extends Data {
    approved: string[];
    pending: string[];
    configured: string[];
    own: string[];
    anyOrigin: boolean;
  }

  /** The agent's whole answer. */
  interface Answer {
    data?: Data & Record<string, unknown>;
    error?: string;
    /** A JSON list written as text; HarbsealError.messages has it as an array. */
    messages?: string;
    success: boolean;
    transaction: string;
  }

  interface ExchangeResult {
    text: string;
    answer: Answer | null;
    closeCode: number | null;
    wasClean: boolean;
  }

  type ClientCode =
    | "UNREACHABLE" | "TIMEOUT" | "NO_ANSWER" | "TOO_LARGE"
    | "NOT_IMPLEMENTED" | "BAD_ANSWER" | "FAILED";

  type Method<D> = (params?: Request, options?: CallOptions) => Promise<D>;

  interface Client {
    readonly clientVersion: string;
    readonly url: string;
    /** The agent's console page (https), which also shows whether its certificate is trusted. */
    readonly consoleUrl: string;
    readonly maxInFlight: number;
    readonly maxRequestBytes: number;
    readonly routes: ReadonlyArray<{ method: string; route: string }>;
    readonly codes: { readonly [K in ClientCode]: K };
    createClient(options?: ClientOptions): Client;
    HarbsealError: typeof HarbsealError;

    /** The raw exchange, whatever the answer says; rejects only when no answer came. */
    exchange(route: string, params?: Request | string, options?: CallOptions): Promise<ExchangeResult>;
    /** The answer's data, or a HarbsealError. */
    call<D = Data & Record<string, unknown>>(route: string, params?: Request | string, options?: CallOptions): Promise<D>;

    echo: Method<EchoData>;
    list: Method<ListData>;
    time: Method<TimeData>;
    cert: Method<CertData>;
    sign: Method<SignData>;
    verify: Method<VerifyData>;
    selfVerify: Method<VerifyData>;
    encrypt: Method<EncryptData>;
    decrypt: Method<DecryptData>;
    digest: Method<DigestData>;
    qmP7Sign: Method<SignData>;
    qmP7Verify: Method<VerifyData>;
    qmEnvelope: Method<QmEnvelopeData>;
    qmDeEnvelope: Method<QmDeEnvelopeData>;
    p7Sign: Method<SignData>;
    p7SignDetach: Method<SignData>;
    p7Verify: Method<VerifyData>;
    p7VerifyDetach: Method<VerifyData>;
    smimeSign: Method<SignData>;
    smimeVerify: Method<VerifyData>;
    smimeEncrypt: Method<SmimeEncryptData>;
    smimeDecrypt: Method<SmimeDecryptData>;
    xmlEnvelopingSign: Method<SignData>;
    xmlEnvelopedSign: Method<SignData>;
    xmlVerify: Method<XmlVerifyData>;
    version: Method<VersionData>;
    listTpCert: Method<CertListData>;
    listTpAuthCert: Method<CertListData>;
    importCert: Method<ImportCertData>;
    listAllTpFileCert: Method<CertListData>;
    listUserTpCert: Method<UserCertListData>;
    delTpCert: Method<DelTpCertData>;
    verifyCert: Method<VerifyCertData>;
    qmLogin: Method<LoginData>;
    chgPwd: Method<Data>;
    origins: Method<OriginsData>;
  }
}

/** A call that failed: the agent's error code (or a client code), its messages and the route. */
declare class HarbsealError extends Error {
  constructor(message: string, details?: Partial<Pick<HarbsealError,
    "code" | "messages" | "route" | "answer" | "closeCode" | "consoleUrl">>);
  readonly name: "HarbsealError";
  /** "EM0006" and the like from the agent, or one of Harbseal.ClientCode. */
  readonly code: string;
  /** The answer's "messages" as an array (empty when there were none). */
  readonly messages: string[];
  /** The route called, such as "/ws/sign". */
  readonly route: string;
  /** The agent's whole answer, when one came. */
  readonly answer: Harbseal.Answer | null;
  /** The WebSocket close code, when the connection ended without an answer. */
  readonly closeCode: number | null;
  /** The agent's console page, for the user to check the agent and its certificate. */
  readonly consoleUrl: string;
}

declare var harbseal: Harbseal.Client;
