// Types of harbseal.js, the browser client of the Harbseal local signing agent.
// harbseal.js defines `harbseal` and `HarbsealError` on the global object, whether it
// is loaded as a classic script or through harbseal.mjs. Reference this file
// (/// <reference path="harbseal.d.ts" />) to use the globals typed; modules import
// from "./harbseal.mjs", typed by harbseal.d.mts.

declare namespace Harbseal {
  /** "0": the user's PKCS#12 files; "2": the smart card. */
  type TokenType = "0" | "2";
  /** Card reader position (number or digits) for type "2"; user certificate folder name for type "0". */
  type Slot = string | number;

  /** The token a service works with, and its PIN or password. Without a pin (or with
   * an empty one) the agent asks its user in a dialog of its own (Pin.prompt). */
  interface Token<T extends TokenType = TokenType> {
    type: T;
    slot: Slot;
    pin?: string;
  }

  // One request type per route: the members the route reads, required when its
  // checks refuse a request without them.

  /** Routes that read nothing. */
  interface EmptyRequest { type?: TokenType; }
  interface EchoRequest { type?: TokenType; data?: string; }
  interface ListRequest { type: TokenType; }
  type CertRequest = Token;
  interface SignRequest extends Token { data: string; }
  interface VerifyRequest extends Token {
    data: string;
    /** Hexadecimal signature. */
    sign: string;
    /** A partner certificate's serial number in upper-case hexadecimal ("serialNo"). */
    remoteDn: string;
  }
  interface SelfVerifyRequest extends Token { data: string; sign: string; }
  /** The card always. */
  interface EncryptRequest { type?: "2"; slot: Slot; data: string; }
  /** The card always; the hexadecimal cipher text in sign or ciph. */
  type DecryptRequest = { type?: "2"; slot: Slot; pin?: string } &
    ({ sign: string; ciph?: string } | { ciph: string; sign?: string });
  /** With a named algorithm no token is used; without one, the certificate's own. */
  type DigestRequest =
    | { algo: "sha1" | "SHA1" | "sha256" | "SHA256"; data: string; type?: TokenType; slot?: Slot; pin?: string }
    | (Token & { algo?: "" | "cert" | "CERT" | "default" | "DEFAULT"; data: string });
  interface DataRequest extends Token { data: string; }
  interface SignedRequest extends Token { sign: string; }
  interface DetachedVerifyRequest extends Token { sign: string; data: string; }
  interface QmEnvelopeRequest extends Token { data: string; remoteDn: string; }
  interface SmimeEncryptRequest extends Token<"2"> { data: string; }
  type SmimeDecryptRequest = Token<"2"> & ({ sign: string; data?: string } | { data: string; sign?: string });
  /** XML signatures: the user's files only. */
  interface XmlSignRequest extends Token { data: string; }
  interface XmlEnvelopedSignRequest extends XmlSignRequest { refId: string; sigId?: string; }
  interface XmlVerifyRequest extends Token { sign: string; }
  interface UserFolderRequest { type: TokenType; slot: Slot; }
  /** At least one of the partner's certificates, in PEM. */
  type ImportCertRequest = UserFolderRequest &
    ({ authCert: string; confCert?: string } | { confCert: string; authCert?: string });
  interface PartnerRequest { type: TokenType; remoteDn: string; }
  type LoginRequest = Token;
  /** The user's files only. */
  interface ChangePasswordRequest extends Token<"0"> { newPin: string; }
  interface OriginsRequest {
    /** "list" (also when absent), "allow" or "revoke". */
    action?: "list" | "allow" | "revoke";
    /** The origin to allow or revoke, "https://app.example" or with a port. */
    origin?: string;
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
    /** The language of HarbsealError.localMessage ("zh-TW", "en"...): the page's lang when absent. */
    language?: string;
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
  /** What the agent tells the pages of every origin. */
  interface StatusData extends Data {
    name: string;
    version: string;
    approved: boolean;
    /** When not approved: whether the next call asks the user in the agent's dialog. */
    asks?: boolean;
  }
  interface CertData extends Data { certInfo?: CertInfo; certInfoConf?: CertInfo; certPem?: string; }
  interface SignData extends Data { signature: string; signer: string; certPem?: string; }
  /**
   * The time-stamp of a CMS or S/MIME signature, present when the agent's setting
   * Signature.level is B-T: the authority's time and subject when the signature carries
   * one; with Timestamp.policy optional, error "EH0013" and the reason when it does not.
   */
  type SignatureTimestamp = { time: string; tsa: string } | { error: "EH0013"; reason: string };
  interface CmsSignData extends SignData { timestamp?: SignatureTimestamp; }
  /** The XML signing routes name the signer "singer", as their verify answers do. */
  interface XmlSignData extends Data { signature: string; singer: string; timestamp?: SignatureTimestamp; }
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
    | "UNREACHABLE" | "NOT_TRUSTED" | "NOT_RUNNING" | "LOCAL_NETWORK_ACCESS_DENIED" | "TIMEOUT" | "NO_ANSWER" | "TOO_LARGE"
    | "NOT_IMPLEMENTED" | "BAD_ANSWER" | "FAILED";

  /** The agent's codes (docs/protocol.md, "Error codes"). */
  type AgentCode =
    | "EC0001" | "EM0004" | "EM0005" | "EM0006" | "EM0008" | "EM0009" | "EM0010" | "EM0011"
    | "EM0012" | "EM0014" | "EM0015" | "EM0016" | "EM0019" | "EM0020" | "EM0022" | "EM0023"
    | "EM0025" | "EM0029" | "EM0031" | "EM0043" | "EM0056" | "EM0060" | "EM0063" | "EM0064"
    | "EM0065" | "EM0066" | "EM0067" | "EM0068" | "EM0069" | "EM0070" | "EM0071" | "EM0072"
    | "EM0073" | "EM0074" | "EM0075" | "EM0076" | "EM0077" | "EM0078" | "EM0079" | "EM0081"
    | "EM0082" | "EM0083" | "EM0084" | "EM0085" | "EM0086" | "EM0087" | "EM0088" | "EM0089"
    | "EM0090" | "EM0091" | "EM0092" | "EM0093" | "EM0094" | "EM0095" | "EM0096" | "ES0001"
    | "ES0003" | "ES0007" | "ES0008" | "EH0001" | "EH0002" | "EH0003" | "EH0004" | "EH0005"
    | "EH0006" | "EH0007" | "EH0008" | "EH0009" | "EH0010" | "EH0011" | "EH0012" | "EH0013";

  type Code = AgentCode | ClientCode;

  type LocalNetworkAccessState = "granted" | "denied" | "prompt" | "unsupported";

  /** What harbseal.status() found; `state` is what to tell the user. */
  interface Status {
    /** "ready": the agent serves this page; "ask": the next call asks the user in the agent's
     * dialog to approve this origin; "approve": the user must approve this origin on the console
     * page first; "allow": the browser keeps this site off apps on this device; "install": no
     * agent answers (error.code NOT_TRUSTED or NOT_RUNNING where the browser tells which). */
    state: "ready" | "ask" | "approve" | "allow" | "install";
    localNetworkAccess: LocalNetworkAccessState;
    agent: StatusData | null;
    error: HarbsealError | null;
  }

  /** Each route's request and answer data. */
  interface Routes {
    "/ws/echo": [EchoRequest, EchoData];
    "/ws/list": [ListRequest, ListData];
    "/ws/time": [EmptyRequest, TimeData];
    "/ws/cert": [CertRequest, CertData];
    "/ws/sign": [SignRequest, SignData];
    "/ws/verify": [VerifyRequest, VerifyData];
    "/ws/selfVerify": [SelfVerifyRequest, VerifyData];
    "/ws/encrypt": [EncryptRequest, EncryptData];
    "/ws/decrypt": [DecryptRequest, DecryptData];
    "/ws/digest": [DigestRequest, DigestData];
    "/ws/QM_P7Sign": [DataRequest, SignData];
    "/ws/QM_P7Verify": [SignedRequest, VerifyData];
    "/ws/QM_Envelope": [QmEnvelopeRequest, QmEnvelopeData];
    "/ws/QM_DeEnvelope": [SignedRequest, QmDeEnvelopeData];
    "/ws/P7_Sign": [DataRequest, CmsSignData];
    "/ws/P7_Sign_Detach": [DataRequest, CmsSignData];
    "/ws/P7_Verify": [SignedRequest, VerifyData];
    "/ws/P7_Verify_Detach": [DetachedVerifyRequest, VerifyData];
    "/ws/SMIME_Sign": [DataRequest, CmsSignData];
    "/ws/SMIME_Verify": [SignedRequest, VerifyData];
    "/ws/SMIME_Encrypt": [SmimeEncryptRequest, SmimeEncryptData];
    "/ws/SMIME_Decrypt": [SmimeDecryptRequest, SmimeDecryptData];
    "/ws/XML_EnvelopingSign": [XmlSignRequest, XmlSignData];
    "/ws/XML_EnvelopedSign": [XmlEnvelopedSignRequest, XmlSignData];
    "/ws/XML_Verify": [XmlVerifyRequest, XmlVerifyData];
    "/ws/version": [EmptyRequest, VersionData];
    "/ws/listTpCert": [EmptyRequest, CertListData];
    "/ws/listTpAuthCert": [EmptyRequest, CertListData];
    "/ws/importCert": [ImportCertRequest, ImportCertData];
    "/ws/listAllTpFileCert": [EmptyRequest, CertListData];
    "/ws/listUserTpCert": [UserFolderRequest, UserCertListData];
    "/ws/delTpCert": [PartnerRequest, DelTpCertData];
    "/ws/verifyCert": [PartnerRequest, VerifyCertData];
    "/ws/QM_Login": [LoginRequest, LoginData];
    "/ws/chgPwd": [ChangePasswordRequest, Data];
    "/ws/origins": [OriginsRequest, OriginsData];
    "/ws/status": [EmptyRequest, StatusData];
  }
  type Route = keyof Routes;

  /** A route's method; the request may be left out when the route needs no member. */
  type Method<Req, D> = {} extends Req
    ? (params?: Req, options?: CallOptions) => Promise<D>
    : (params: Req, options?: CallOptions) => Promise<D>;
  type Params<R extends Route> = Parameters<Method<Routes[R][0], Routes[R][1]>>;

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

    /** Each code's message in English and Traditional Chinese (HarbsealError.localMessage). */
    readonly messages: { readonly [K in Code]: { readonly en: string; readonly "zh-Hant": string } };

    /** The raw exchange, whatever the answer says; rejects only when no answer came. */
    exchange(route: string, params?: object | string, options?: CallOptions): Promise<ExchangeResult>;
    /** The answer's data, or a HarbsealError. */
    call<R extends Route>(route: R, ...args: Params<R>): Promise<Routes[R][1]>;
    /** A route this client does not know: the request and the data untyped. */
    call<R extends string>(route: R extends Route ? never : R, params?: object | string,
                           options?: CallOptions): Promise<Record<string, unknown>>;

    /** The agent's name and version, whether it serves this page, and the local network access state. */
    status(options?: CallOptions): Promise<Status>;
    /** The page's local network access permission. */
    localNetworkAccess(): Promise<LocalNetworkAccessState>;

    echo: Method<Routes["/ws/echo"][0], Routes["/ws/echo"][1]>;
    list: Method<Routes["/ws/list"][0], Routes["/ws/list"][1]>;
    time: Method<Routes["/ws/time"][0], Routes["/ws/time"][1]>;
    cert: Method<Routes["/ws/cert"][0], Routes["/ws/cert"][1]>;
    sign: Method<Routes["/ws/sign"][0], Routes["/ws/sign"][1]>;
    verify: Method<Routes["/ws/verify"][0], Routes["/ws/verify"][1]>;
    selfVerify: Method<Routes["/ws/selfVerify"][0], Routes["/ws/selfVerify"][1]>;
    encrypt: Method<Routes["/ws/encrypt"][0], Routes["/ws/encrypt"][1]>;
    decrypt: Method<Routes["/ws/decrypt"][0], Routes["/ws/decrypt"][1]>;
    digest: Method<Routes["/ws/digest"][0], Routes["/ws/digest"][1]>;
    qmP7Sign: Method<Routes["/ws/QM_P7Sign"][0], Routes["/ws/QM_P7Sign"][1]>;
    qmP7Verify: Method<Routes["/ws/QM_P7Verify"][0], Routes["/ws/QM_P7Verify"][1]>;
    qmEnvelope: Method<Routes["/ws/QM_Envelope"][0], Routes["/ws/QM_Envelope"][1]>;
    qmDeEnvelope: Method<Routes["/ws/QM_DeEnvelope"][0], Routes["/ws/QM_DeEnvelope"][1]>;
    p7Sign: Method<Routes["/ws/P7_Sign"][0], Routes["/ws/P7_Sign"][1]>;
    p7SignDetach: Method<Routes["/ws/P7_Sign_Detach"][0], Routes["/ws/P7_Sign_Detach"][1]>;
    p7Verify: Method<Routes["/ws/P7_Verify"][0], Routes["/ws/P7_Verify"][1]>;
    p7VerifyDetach: Method<Routes["/ws/P7_Verify_Detach"][0], Routes["/ws/P7_Verify_Detach"][1]>;
    smimeSign: Method<Routes["/ws/SMIME_Sign"][0], Routes["/ws/SMIME_Sign"][1]>;
    smimeVerify: Method<Routes["/ws/SMIME_Verify"][0], Routes["/ws/SMIME_Verify"][1]>;
    smimeEncrypt: Method<Routes["/ws/SMIME_Encrypt"][0], Routes["/ws/SMIME_Encrypt"][1]>;
    smimeDecrypt: Method<Routes["/ws/SMIME_Decrypt"][0], Routes["/ws/SMIME_Decrypt"][1]>;
    xmlEnvelopingSign: Method<Routes["/ws/XML_EnvelopingSign"][0], Routes["/ws/XML_EnvelopingSign"][1]>;
    xmlEnvelopedSign: Method<Routes["/ws/XML_EnvelopedSign"][0], Routes["/ws/XML_EnvelopedSign"][1]>;
    xmlVerify: Method<Routes["/ws/XML_Verify"][0], Routes["/ws/XML_Verify"][1]>;
    version: Method<Routes["/ws/version"][0], Routes["/ws/version"][1]>;
    listTpCert: Method<Routes["/ws/listTpCert"][0], Routes["/ws/listTpCert"][1]>;
    listTpAuthCert: Method<Routes["/ws/listTpAuthCert"][0], Routes["/ws/listTpAuthCert"][1]>;
    importCert: Method<Routes["/ws/importCert"][0], Routes["/ws/importCert"][1]>;
    listAllTpFileCert: Method<Routes["/ws/listAllTpFileCert"][0], Routes["/ws/listAllTpFileCert"][1]>;
    listUserTpCert: Method<Routes["/ws/listUserTpCert"][0], Routes["/ws/listUserTpCert"][1]>;
    delTpCert: Method<Routes["/ws/delTpCert"][0], Routes["/ws/delTpCert"][1]>;
    verifyCert: Method<Routes["/ws/verifyCert"][0], Routes["/ws/verifyCert"][1]>;
    qmLogin: Method<Routes["/ws/QM_Login"][0], Routes["/ws/QM_Login"][1]>;
    chgPwd: Method<Routes["/ws/chgPwd"][0], Routes["/ws/chgPwd"][1]>;
    origins: Method<Routes["/ws/origins"][0], Routes["/ws/origins"][1]>;
  }
}

/** A call that failed: the agent's error code (or a client code), its messages and the route. */
declare class HarbsealError extends Error {
  constructor(message: string, details?: Partial<Pick<HarbsealError,
    "code" | "messages" | "route" | "answer" | "closeCode" | "consoleUrl" | "localMessage">>);
  readonly name: "HarbsealError";
  /** "EM0006" and the like from the agent, or one of Harbseal.ClientCode. */
  readonly code: Harbseal.Code;
  /** What went wrong, for the page's user, in the page's language (English or Traditional Chinese). */
  readonly localMessage: string;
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
