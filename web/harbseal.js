/*
 * harbseal.js: the browser client of the Harbseal local signing agent.
 *
 * One file, no build step. Load it as a classic script (a script element with
 * src="harbseal.js"), or from a module through harbseal.mjs beside it
 *     import { harbseal, HarbsealError } from "./harbseal.mjs";
 * Either way it defines `harbseal` (the client for wss://localhost:9991) and
 * `HarbsealError` on the global object; harbseal.d.ts describes both.
 *
 *     const data = await harbseal.sign({ type: "0", slot: "alice", pin, data: "text" });
 *     data.signature; data.signer;
 *
 * Every method opens one WebSocket to the agent, sends one JSON request and settles
 * with the "data" member of the answer. A failure rejects with a HarbsealError that
 * carries the agent's error code, its messages as an array, the route and a message
 * in the page's language (English or Traditional Chinese). At most
 * four exchanges are in flight per page; further calls wait in a queue, because
 * browsers open WebSockets to one host one at a time and slow down when many wait.
 */
(function (root) {
  "use strict";

  var VERSION = "1.2.2";
  if (root.harbseal && root.harbseal.clientVersion === VERSION) return;  // loaded twice

  // The agent reads a request of at most this many bytes (one WebSocket frame).
  var MAX_REQUEST_BYTES = 102400;
  var MAX_IN_FLIGHT = 4;
  var DEFAULT_URL = "wss://localhost:9991";
  var DEFAULT_TIMEOUT_MS = 60000;

  // One method per route of the agent, in the agent's order.
  var ROUTES = [
    ["echo", "/ws/echo"],
    ["list", "/ws/list"],
    ["time", "/ws/time"],
    ["cert", "/ws/cert"],
    ["sign", "/ws/sign"],
    ["verify", "/ws/verify"],
    ["selfVerify", "/ws/selfVerify"],
    ["encrypt", "/ws/encrypt"],
    ["decrypt", "/ws/decrypt"],
    ["digest", "/ws/digest"],
    ["qmP7Sign", "/ws/QM_P7Sign"],
    ["qmP7Verify", "/ws/QM_P7Verify"],
    ["qmEnvelope", "/ws/QM_Envelope"],
    ["qmDeEnvelope", "/ws/QM_DeEnvelope"],
    ["p7Sign", "/ws/P7_Sign"],
    ["p7SignDetach", "/ws/P7_Sign_Detach"],
    ["p7Verify", "/ws/P7_Verify"],
    ["p7VerifyDetach", "/ws/P7_Verify_Detach"],
    ["smimeSign", "/ws/SMIME_Sign"],
    ["smimeVerify", "/ws/SMIME_Verify"],
    ["smimeEncrypt", "/ws/SMIME_Encrypt"],
    ["smimeDecrypt", "/ws/SMIME_Decrypt"],
    ["xmlEnvelopingSign", "/ws/XML_EnvelopingSign"],
    ["xmlEnvelopedSign", "/ws/XML_EnvelopedSign"],
    ["xmlVerify", "/ws/XML_Verify"],
    ["version", "/ws/version"],
    ["listTpCert", "/ws/listTpCert"],
    ["listTpAuthCert", "/ws/listTpAuthCert"],
    ["importCert", "/ws/importCert"],
    ["listAllTpFileCert", "/ws/listAllTpFileCert"],
    ["listUserTpCert", "/ws/listUserTpCert"],
    ["delTpCert", "/ws/delTpCert"],
    ["verifyCert", "/ws/verifyCert"],
    ["qmLogin", "/ws/QM_Login"],
    ["chgPwd", "/ws/chgPwd"],
    ["origins", "/ws/origins"],
    ["status", "/ws/status"]
  ];

  // Codes of failures the client finds itself; the agent's own codes are "EM", "ES",
  // "EC" or "EH" and four digits.
  var CODES = {
    UNREACHABLE: "UNREACHABLE",         // no WebSocket could be opened
    LOCAL_NETWORK_ACCESS_DENIED: "LOCAL_NETWORK_ACCESS_DENIED", // the browser keeps the site off localhost
    TIMEOUT: "TIMEOUT",                 // no answer within the timeout
    NO_ANSWER: "NO_ANSWER",             // the connection ended without an answer
    TOO_LARGE: "TOO_LARGE",             // the request is over the agent's limit
    NOT_IMPLEMENTED: "NOT_IMPLEMENTED", // the agent does not offer the route
    BAD_ANSWER: "BAD_ANSWER",           // the answer is no JSON object
    FAILED: "FAILED"                    // "success" false without an error code
  };

  // What the WebSocket close codes the agent sends mean, when no answer came.
  var CLOSE_REASONS = {
    1002: "the agent could not read the request frame",
    1007: "the agent could not read the request as a JSON object",
    1008: "the agent gave up waiting for the request",
    1009: "the request is larger than the agent accepts (" + MAX_REQUEST_BYTES + " bytes)",
    1011: "the agent failed while serving the request"
  };

  // Every code with its message in English and in Traditional Chinese. Written by
  // scripts/web_messages.py from the tables of docs/protocol.md; do not edit here.
  // ORIGIN, PORT, CONSOLE and N stand for the page's origin, the agent's port, its
  // console page and the number the agent's own message gives.
  // BEGIN MESSAGES
  var MESSAGES = {
    UNREACHABLE: {"en": "Harbseal cannot be reached: the agent is not running on this computer, or this browser does not trust its certificate (a page cannot tell these apart). Open CONSOLE: if it does not load, start the agent; if the browser warns about the certificate, trust the agent's certificate.", "zh-Hant": "無法連線到 Harbseal：本機的 Harbseal 程式未執行，或瀏覽器不信任其憑證 (網頁無法分辨兩者)。請開啟 CONSOLE：若無法開啟，請啟動程式；若瀏覽器出現憑證警告，請信任本程式的憑證"},
    LOCAL_NETWORK_ACCESS_DENIED: {"en": "This browser does not let the site reach devices on the local network, Harbseal included. Allow \"Local network access\" in the site settings, then reload the page.", "zh-Hant": "瀏覽器不允許此網站存取區域網路裝置 (包括 Harbseal)。請在網站設定中允許「區域網路存取」，再重新載入網頁"},
    TIMEOUT: {"en": "Harbseal did not answer in time: it may be waiting for the card, or it has stopped.", "zh-Hant": "Harbseal 未在時限內回應：可能正在等待卡片，或已停止"},
    NO_ANSWER: {"en": "Harbseal closed the connection without an answer.", "zh-Hant": "Harbseal 未回應即關閉連線"},
    TOO_LARGE: {"en": "The request is larger than Harbseal accepts (102400 bytes).", "zh-Hant": "要求的資料超過 Harbseal 的上限 (102400 位元組)"},
    NOT_IMPLEMENTED: {"en": "This version of Harbseal does not offer the service.", "zh-Hant": "此版本的 Harbseal 不提供此服務"},
    BAD_ANSWER: {"en": "Harbseal's answer could not be read.", "zh-Hant": "無法解讀 Harbseal 的回應"},
    FAILED: {"en": "Harbseal refused the request without saying why (an answer with \"success\": false and no code).", "zh-Hant": "Harbseal 拒絕了此要求，但未說明原因"},
    EC0001: {"en": "The S/MIME envelope cannot be opened with the card.", "zh-Hant": "解密錯誤"},
    EM0004: {"en": "No user certificate folder of that name (slot), or no partner of that serial number (remoteDn).", "zh-Hant": "憑證不存在"},
    EM0005: {"en": "The signature does not verify.", "zh-Hant": "驗章失敗"},
    EM0006: {"en": "Pin is empty, or is not the password of the PKCS#12 file.", "zh-Hant": "憑證密碼錯誤"},
    EM0008: {"en": "Type other than \"0\"/\"2\"; a card service called with type \"0\", a password service with type \"2\"; a card that cannot be read.", "zh-Hant": "不支援此種憑證"},
    EM0009: {"en": "Sign is empty.", "zh-Hant": "簽章值為空"},
    EM0010: {"en": "The signed message does not parse.", "zh-Hant": "簽章格式解析錯誤"},
    EM0011: {"en": "The signing certificate has expired.", "zh-Hant": "憑證已過期"},
    EM0012: {"en": "The signing certificate is not valid yet.", "zh-Hant": "憑證尚未合法"},
    EM0014: {"en": "The user's signing (Auth) or encryption (Conf) file cannot be opened.", "zh-Hant": "憑證讀取錯誤"},
    EM0015: {"en": "Signing failed.", "zh-Hant": "簽章失敗"},
    EM0016: {"en": "The certificate chain does not verify against the partner store's CA certificates.", "zh-Hant": "憑證鍊驗證失敗"},
    EM0019: {"en": "The certificate may not sign (no digitalSignature).", "zh-Hant": "不合法的keyUsage"},
    EM0020: {"en": "The partner store TP.pfx is missing and cannot be copied into place, or cannot be opened.", "zh-Hant": "交易夥伴憑證不存在或無合法的交易夥伴憑證"},
    EM0022: {"en": "The XML is not well formed, has no root, or the signature cannot be processed.", "zh-Hant": "XML格式解析失敗"},
    EM0023: {"en": "No XML-DSig Signature element.", "zh-Hant": "簽章欄位不存在"},
    EM0025: {"en": "The PKCS#12 file holds no private key.", "zh-Hant": "憑證內無金鑰"},
    EM0029: {"en": "Algo is none of the accepted names.", "zh-Hant": "查無此演算法"},
    EM0031: {"en": "A PKCS#12 file cannot be written.", "zh-Hant": "建立憑證失敗"},
    EM0043: {"en": "The PKCS#12 file is damaged.", "zh-Hant": "憑證金鑰毀損"},
    EM0056: {"en": "The password change failed.", "zh-Hant": "更改密碼發生錯誤"},
    EM0060: {"en": "Data is empty.", "zh-Hant": "傳入資料長度為0"},
    EM0063: {"en": "Ciph (and sign) are empty.", "zh-Hant": "無被加密的資料欄"},
    EM0064: {"en": "Slot is no reader position.", "zh-Hant": "選取設備無效"},
    EM0065: {"en": "No card in the reader; the partner list cannot be built.", "zh-Hant": "選取設備無憑證"},
    EM0066: {"en": "No card reader (or no card module).", "zh-Hant": "找不到讀卡機設備"},
    EM0067: {"en": "The certificate folders cannot be listed.", "zh-Hant": "憑證使用者列表讀取失敗"},
    EM0068: {"en": "The PKCS#12 file is not readable.", "zh-Hant": "憑證無法讀取, 無讀取權限"},
    EM0069: {"en": "The PKCS#12 file cannot be opened.", "zh-Hant": "憑證無法讀取, 無法開啟檔案"},
    EM0070: {"en": "The PKCS#12 file holds no certificate.", "zh-Hant": "憑證讀取失敗，憑證尚未發回"},
    EM0071: {"en": "Encryption failed (for example data longer than the key allows).", "zh-Hant": "進行資料加密, 過程錯誤"},
    EM0072: {"en": "Wrong card PIN, one try left.", "zh-Hant": "登入失敗，密碼錯誤，剩餘一次機會"},
    EM0073: {"en": "Wrong card PIN, two tries left.", "zh-Hant": "登入失敗，密碼錯誤，剩餘兩次機會"},
    EM0074: {"en": "Wrong card PIN, card locked; PIN locked.", "zh-Hant": "登入失敗，已鎖卡"},
    EM0075: {"en": "The card refused the login otherwise.", "zh-Hant": "已鎖卡或其它錯誤, MOICA 錯誤"},
    EM0076: {"en": "The envelope's key block or content does not decrypt.", "zh-Hant": "解密失敗"},
    EM0077: {"en": "The card has no encryption certificate.", "zh-Hant": "進行資料加密, 但無有效金鑰"},
    EM0078: {"en": "The card refused the PIN's length.", "zh-Hant": "密碼長度不正確，請輸入 6~8 位數密碼"},
    EM0079: {"en": "The message carries no signer certificate.", "zh-Hant": "無法解析簽章者憑證"},
    EM0081: {"en": "A certificate cannot be read or described.", "zh-Hant": "憑證內容解析失敗"},
    EM0082: {"en": "The digest failed.", "zh-Hant": "雜湊值計算失敗"},
    EM0083: {"en": "RemoteDn is empty.", "zh-Hant": "交易夥伴憑證名稱為空值"},
    EM0084: {"en": "The partner certificates cannot be read.", "zh-Hant": "讀取交易夥伴憑證失敗"},
    EM0085: {"en": "The partner certificate may not encipher data.", "zh-Hant": "加密憑證的keyUsage不合法"},
    EM0086: {"en": "The partner's encryption certificate is not valid yet.", "zh-Hant": "加密憑證尚未合法"},
    EM0087: {"en": "The partner's encryption certificate has expired.", "zh-Hant": "加密憑證已過期"},
    EM0088: {"en": "The QM envelope cannot be made.", "zh-Hant": "產生數位信封失敗"},
    EM0089: {"en": "The user has no separate encryption (Conf) file.", "zh-Hant": "加密憑證不存在"},
    EM0090: {"en": "The QM envelope cannot be opened.", "zh-Hant": "數位信封拆解失敗"},
    EM0091: {"en": "RefId is empty.", "zh-Hant": "傳入 reference id 長度為零"},
    EM0092: {"en": "AuthCert and confCert are empty.", "zh-Hant": "傳入憑證資料長度為0"},
    EM0093: {"en": "The partner certificates cannot be imported.", "zh-Hant": "交易夥伴憑證匯入失敗"},
    EM0094: {"en": "The partner certificate cannot be removed.", "zh-Hant": "憑證刪除失敗"},
    EM0095: {"en": "NewPin is empty.", "zh-Hant": "新密碼長度為0"},
    EM0096: {"en": "A PKCS#12 file cannot be rewritten (no write permission).", "zh-Hant": "檔案無寫入權限"},
    ES0001: {"en": "The card cannot be opened (encrypt, decrypt).", "zh-Hant": "MoicaImple API啟用錯誤"},
    ES0003: {"en": "The card could not decrypt the cipher text.", "zh-Hant": "解密錯誤"},
    ES0007: {"en": "The card cannot be opened.", "zh-Hant": "MoicaImple API啟用錯誤1"},
    ES0008: {"en": "The card module cannot be loaded.", "zh-Hant": "讀取 CORVEXIA LIB 失敗"},
    EH0001: {"en": "The page's origin may not use the agent: approve ORIGIN on the console page CONSOLE (the second form for origins that cannot be approved, such as null).", "zh-Hant": "來源未獲准使用本程式: ORIGIN。請在主控台頁面 https://localhost:PORT/ 核准此來源，或執行 harbseal --allow-origin=ORIGIN"},
    EH0002: {"en": "Too many wrong PINs from this origin, or against this key from any caller: wait N seconds.", "zh-Hant": "密碼錯誤次數過多，請於 N 秒後再試"},
    EH0003: {"en": "/ws/origins called by another site's page.", "zh-Hant": "此功能僅供本程式的主控台頁面與本機程式使用"},
    EH0004: {"en": "Origin is no origin.", "zh-Hant": "來源格式不正確 (應為 scheme://host 或 scheme://host:port)"},
    EH0005: {"en": "Action is none of list, allow, revoke.", "zh-Hant": "不支援的操作 (可用 list、allow、revoke)"},
    EH0006: {"en": "The approvals cannot be saved.", "zh-Hant": "無法寫入來源核准檔"},
    EH0007: {"en": "The user cancelled the agent's PIN dialog, did not answer it within Pin.timeout, or too many requests of the caller were waiting for it; nothing was signed, decrypted or changed.", "zh-Hant": "使用者取消或未在時限內回應"},
    EH0008: {"en": "Wrong card PIN; the card module tells neither a status word nor PIN flags, so the tries left are unknown (a module's PIN flags give EM0072, EM0073 or EM0074 instead).", "zh-Hant": "登入失敗，密碼錯誤，剩餘次數不明"},
    EH0009: {"en": "/ws/importCert of a CA or self-signed certificate: the user adds it on the command line with harbseal --import-cert FILE, which shows its subject, issuer and SHA-256 fingerprint and imports it into the partner stores once the user answers y.", "zh-Hant": "此憑證為 CA 或自簽憑證，會成為信任錨，須經使用者確認: 請執行 harbseal --import-cert 檔案"},
    EH0010: {"en": "No card reader was found and the PC/SC service (pcscd) cannot be reached: the readers are behind it. Start it with sudo systemctl start pcscd.socket (harbseal --doctor says the same); given instead of EM0066.", "zh-Hant": "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo systemctl start pcscd.socket)"},
    EH0011: {"en": "The card's key for this route is an EC key, and the route's format takes RSA keys only: /ws/encrypt and /ws/decrypt (RSA PKCS#1 v1.5 with the encipherment pair) and /ws/QM_DeEnvelope (an RSA key block). Nothing was tried on the card and no PIN was used. EC card keys sign every other way (/ws/sign, CMS, S/MIME, QM_P7Sign); /ws/SMIME_Decrypt of an envelope for an EC certificate answers EC0001 (the card does not derive keys).", "zh-Hant": "此卡片的金鑰為橢圓曲線金鑰，此格式只能使用 RSA 金鑰"},
    EH0013: {"en": "At level B-T the configured time-stamp authority gave no usable time-stamp (not reached, refused, or its answer failed a check: imprint, nonce, signature, a critical timeStamping key usage, a chain to Timestamp.trust); nothing was signed. With Timestamp.policy optional the signature is answered without a time-stamp and timestamp carries this code.", "zh-Hant": "無法取得時戳"}
  };
  // END MESSAGES

  var LOCAL_NETWORK_ACCESS = "local-network-access";

  // The page's language among those the messages have: Traditional Chinese for pages
  // in any Chinese, English otherwise.
  function pageLanguage(chosen) {
    var lang = chosen;
    if (!lang && typeof document !== "undefined" && document.documentElement) lang = document.documentElement.lang;
    if (!lang && typeof navigator !== "undefined") lang = navigator.language;
    return /^zh/i.test(String(lang || "")) ? "zh-Hant" : "en";
  }

  function pageOrigin() {
    return typeof location !== "undefined" && location.origin ? location.origin : "";
  }

  function portOf(base) {
    var match = /^wss?:\/\/[^\/]*:(\d+)/i.exec(base);
    return match ? match[1] : base.indexOf("wss:") === 0 ? "443" : "80";
  }

  function localMessageOf(code, details, language) {
    var entry = MESSAGES[code] || MESSAGES.FAILED;
    var text = entry[language] || entry.en;
    var number = /\d+/.exec((details.messages || []).join(" "));
    return text.replace(/\bORIGIN\b/g, pageOrigin() || "ORIGIN")
      .replace(/\bPORT\b/g, portOf(details.base || DEFAULT_URL))
      .replace(/\bCONSOLE\b/g, details.consoleUrl || consoleUrlOf(details.base || DEFAULT_URL))
      .replace(/\bN\b/g, number ? number[0] : "N");
  }

  class HarbsealError extends Error {
    constructor(message, details) {
      super(message);
      details = details || {};
      this.name = "HarbsealError";
      this.code = details.code || CODES.FAILED;
      this.messages = details.messages || [];
      this.route = details.route || "";
      this.answer = details.answer || null;
      this.closeCode = details.closeCode === undefined ? null : details.closeCode;
      this.consoleUrl = details.consoleUrl || "";
      this.localMessage = details.localMessage ||
        localMessageOf(this.code, details, pageLanguage(details.language));
    }
  }

  // The answer's "messages" is a JSON list written as text; pages want the list.
  function messageList(text) {
    if (typeof text !== "string" || text === "") return [];
    try {
      var list = JSON.parse(text);
      if (Array.isArray(list)) return list.map(String);
    } catch (e) { /* not a list: keep the text as it is */ }
    return [text];
  }

  function utf8Length(text) {
    if (typeof TextEncoder !== "undefined") return new TextEncoder().encode(text).length;
    return unescape(encodeURIComponent(text)).length;
  }

  // The permissions that let a page reach the agent on localhost: Chromium asks for
  // "loopback-network" since it split local network access by target; the older
  // "local-network-access" still answers for it, and is all that older versions have.
  var ACCESS_PERMISSIONS = ["loopback-network", LOCAL_NETWORK_ACCESS];

  // The PermissionStatus of each of them the browser knows (none where it has none).
  function localNetworkAccessStatuses() {
    if (typeof navigator === "undefined" || !navigator.permissions || !navigator.permissions.query) {
      return Promise.resolve([]);
    }
    return Promise.all(ACCESS_PERMISSIONS.map(function (name) {
      try {
        return navigator.permissions.query({ name: name }).then(
          function (status) { return status; }, function () { return null; });
      } catch (e) {
        return null;
      }
    })).then(function (statuses) { return statuses.filter(Boolean); });
  }

  // One state of them all: refused by either is refused.
  function combinedState(statuses) {
    var states = statuses.map(function (s) { return s.state; });
    if (states.length === 0) return "unsupported";
    if (states.indexOf("denied") >= 0) return "denied";
    if (states.indexOf("granted") >= 0) return "granted";
    return "prompt";
  }

  /** "granted", "denied", "prompt", or "unsupported" where the browser has no such permission. */
  function localNetworkAccessState() {
    return localNetworkAccessStatuses().then(combinedState);
  }

  // Whether the browser may ask the user before this page reaches localhost: pages
  // served from the machine itself or from a private network are not asked.
  function pageMayBeAsked() {
    if (typeof location === "undefined") return false;
    var host = String(location.hostname || "").toLowerCase().replace(/^\[|\]$/g, "");
    return !(host === "" || host === "localhost" || /\.localhost$/.test(host) || /\.local$/.test(host) ||
      /^127\./.test(host) || host === "::1" || /^10\./.test(host) || /^192\.168\./.test(host) ||
      /^172\.(1[6-9]|2\d|3[01])\./.test(host) || /^169\.254\./.test(host) || /^f[cd]|^fe80:/.test(host));
  }

  // The page's queue: exchanges start in call order, at most MAX_IN_FLIGHT at once,
  // shared by every client of the page.
  var queue = [];
  var inFlight = 0;

  function pump() {
    while (inFlight < MAX_IN_FLIGHT && queue.length > 0) {
      var job = queue.shift();
      inFlight += 1;
      job.start(function () {
        inFlight -= 1;
        pump();
      });
    }
  }

  function consoleUrlOf(base) {
    return base.replace(/^ws(s?):/i, "http$1:").replace(/\/+$/, "") + "/";
  }

  function unreachableMessage(base, route) {
    var consoleUrl = consoleUrlOf(base);
    return "Harbseal cannot be reached at " + base + route + ": either the Harbseal agent is not running " +
      "on this computer, or this browser does not trust the agent's certificate. The browser does not let " +
      "a page tell these apart. Open " + consoleUrl + ": if it does not load, start the agent; if the " +
      "browser warns about the certificate, make it trust the agent's certificate, then reload this page.";
  }

  function deniedMessage(base, route) {
    return "This browser does not let " + (pageOrigin() || "this page") + " reach the Harbseal agent at " +
      base + route + ": the site's local network access permission is denied. Allow it in the site settings " +
      "(the icon left of the address, then \"Local network access\": Allow), then reload this page.";
  }

  function abortReason(signal) {
    if (signal.reason !== undefined) return signal.reason;
    if (typeof DOMException === "function") return new DOMException("The call was aborted.", "AbortError");
    var error = new Error("The call was aborted.");
    error.name = "AbortError";
    return error;
  }

  /**
   * Runs one exchange and settles with { text, answer, closeCode, wasClean } (answer
   * is null when the text is no JSON object). Rejects with a HarbsealError for
   * transport failures, and with the signal's reason when the call is aborted.
   */
  function exchangeOnce(base, route, text, timeoutMs, signal, language) {
    return new Promise(function (resolve, reject) {
      var settled = false;
      var socket = null;
      var opened = false;
      var answerText = null;
      var consoleUrl = consoleUrlOf(base);
      var release = null;
      var timer = null;
      var job = null;
      var prompt = null;

      function finish(error, value) {
        if (settled) return;
        settled = true;
        if (timer !== null) clearTimeout(timer);
        if (signal) signal.removeEventListener("abort", onAbort);
        stopWatchingPrompt();
        var index = queue.indexOf(job);
        if (index >= 0) queue.splice(index, 1);
        if (release) {
          var r = release;
          release = null;
          r();
        }
        if (error) reject(error); else resolve(value);
      }

      function fail(code, message, closeCode) {
        finish(new HarbsealError(message, {
          code: code, route: route, closeCode: closeCode, consoleUrl: consoleUrl, base: base, language: language
        }));
      }

      function closeSocket() {
        if (socket) try { socket.close(1000); } catch (e) { /* closing anyway */ }
      }

      // An aborted call is over at once: its slot goes to the next call while the
      // socket closes.
      function onAbort() {
        closeSocket();
        finish(abortReason(signal));
      }

      if (utf8Length(text) > MAX_REQUEST_BYTES) {
        fail(CODES.TOO_LARGE, "The request to " + route + " has " + utf8Length(text) +
          " bytes; the agent accepts at most " + MAX_REQUEST_BYTES + ".", null);
        return;
      }

      // The exchange is over when the connection has closed, so that a slot of the
      // queue is free only when its socket is gone.
      function answered(closeCode, wasClean) {
        var answer = null;
        try {
          var parsed = JSON.parse(answerText);
          if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) answer = parsed;
        } catch (e) { /* plain text, such as "Service not implemented:" */ }
        finish(null, { text: answerText, answer: answer, closeCode: closeCode, wasClean: wasClean });
      }

      function timedOut() {
        closeSocket();
        // An answer that came without the connection ending still counts.
        if (answerText !== null) { answered(null, false); return; }
        fail(CODES.TIMEOUT, "Harbseal did not answer " + route + " within " + timeoutMs +
          " ms. The agent may be busy (a card operation waits for the card) or stopped.", null);
      }

      // The user answered the browser's question: the call gets its whole time again.
      function onPromptAnswered() {
        stopWatchingPrompt();
        if (!settled) timer = setTimeout(onTimer, timeoutMs);
      }

      function stopWatchingPrompt() {
        if (prompt) prompt.forEach(function (s) { s.removeEventListener("change", onPromptAnswered); });
        prompt = null;
      }

      // While the browser asks the user whether this site may reach local network
      // devices, the socket waits for the answer; so does the call.
      function onTimer() {
        timer = null;
        if (opened || !socket || socket.readyState !== 0 || !pageMayBeAsked()) { timedOut(); return; }
        localNetworkAccessStatuses().then(function (statuses) {
          if (settled) return;
          if (combinedState(statuses) !== "prompt") { timedOut(); return; }
          prompt = statuses;
          prompt.forEach(function (s) { s.addEventListener("change", onPromptAnswered); });
        });
      }

      timer = setTimeout(onTimer, timeoutMs);
      if (signal) {
        if (signal.aborted) { onAbort(); return; }
        signal.addEventListener("abort", onAbort);
      }

      // A connection that never opened: the browser's local network access check
      // refused it, or nothing that the page could tell apart.
      function notOpened(closeCode) {
        localNetworkAccessState().then(function (state) {
          if (state === "denied") fail(CODES.LOCAL_NETWORK_ACCESS_DENIED, deniedMessage(base, route), closeCode);
          else fail(CODES.UNREACHABLE, unreachableMessage(base, route), closeCode);
        });
      }

      job = {
        start: function (done) {
          if (settled) { done(); return; }
          release = done;
          try {
            socket = new WebSocket(base + route);
          } catch (e) {
            fail(CODES.UNREACHABLE, unreachableMessage(base, route) + " (" + e.message + ")", null);
            return;
          }
          socket.onopen = function () {
            opened = true;
            socket.send(text);
          };
          socket.onmessage = function (event) {
            // One answer per connection; the agent closes after it.
            if (answerText === null) answerText = typeof event.data === "string" ? event.data : "";
          };
          socket.onerror = function () { /* the close event that follows says more */ };
          socket.onclose = function (event) {
            if (answerText !== null) {
              answered(event.code, event.wasClean);
            } else if (!opened) {
              notOpened(event.code);
            } else {
              fail(event.code === 1009 ? CODES.TOO_LARGE : CODES.NO_ANSWER,
                "Harbseal closed the connection of " + route + " without an answer: " +
                (CLOSE_REASONS[event.code] || "close code " + event.code) + ".", event.code);
            }
          };
        }
      };

      queue.push(job);
      pump();
    });
  }

  function createClient(options) {
    options = options || {};
    var base = String(options.url || DEFAULT_URL).replace(/\/+$/, "");
    var defaultTimeout = options.timeout || DEFAULT_TIMEOUT_MS;
    var language = options.language;

    function requestText(params) {
      return typeof params === "string" ? params : JSON.stringify(params || {});
    }

    function refusal(message, details) {
      details.base = base;
      details.language = language;
      return new HarbsealError(message, details);
    }

    var client = {
      clientVersion: VERSION,
      url: base,
      consoleUrl: consoleUrlOf(base),
      maxInFlight: MAX_IN_FLIGHT,
      maxRequestBytes: MAX_REQUEST_BYTES,
      routes: ROUTES.map(function (r) { return { method: r[0], route: r[1] }; }),
      codes: CODES,
      messages: MESSAGES,
      createClient: createClient,
      HarbsealError: HarbsealError,

      /** The raw exchange: { text, answer, closeCode, wasClean }, whatever the answer says. */
      exchange: function (route, params, callOptions) {
        callOptions = callOptions || {};
        return exchangeOnce(base, route, requestText(params),
          callOptions.timeout || defaultTimeout, callOptions.signal, language);
      },

      /** One call: the answer's "data", or a HarbsealError. */
      call: function (route, params, callOptions) {
        return client.exchange(route, params, callOptions).then(function (result) {
          var answer = result.answer;
          if (answer === null) {
            if (result.text.indexOf("Service not implemented:") === 0) {
              throw refusal("Harbseal does not offer " + route + " (" + result.text + ").", {
                code: CODES.NOT_IMPLEMENTED, route: route, messages: [result.text]
              });
            }
            throw refusal("Harbseal answered " + route + " with something that is no JSON object.", {
              code: CODES.BAD_ANSWER, route: route, messages: [result.text]
            });
          }
          var messages = messageList(answer.messages);
          if (answer.error || answer.success !== true) {
            var code = answer.error || CODES.FAILED;
            throw refusal("Harbseal refused " + route + ": " + code +
              (messages.length ? " " + messages.join(" / ") : ""), {
              code: code, route: route, messages: messages, answer: answer
            });
          }
          return answer.data || {};
        });
      },

      /** The page's local network access permission: "granted", "denied", "prompt" or "unsupported". */
      localNetworkAccess: localNetworkAccessState
    };

    ROUTES.forEach(function (r) {
      client[r[0]] = function (params, callOptions) { return client.call(r[1], params, callOptions); };
    });

    /**
     * What a page should tell its user, never a rejection (but for an abort):
     * { state, localNetworkAccess, agent, error }, state being "ready" (the agent
     * serves this page), "approve" (it runs but has not approved this origin), "allow"
     * (the browser keeps this site off local network devices) or "install" (no agent
     * answers: not installed, not running, or its certificate not trusted).
     */
    client.status = function (callOptions) {
      return localNetworkAccessState().then(function (before) {
        return client.call("/ws/status", {}, callOptions).then(function (agent) {
          return { state: agent.approved ? "ready" : "approve", localNetworkAccess: before, agent: agent, error: null };
        }, function (error) {
          if (!(error instanceof HarbsealError)) throw error;
          return localNetworkAccessState().then(function (after) {
            var denied = error.code === CODES.LOCAL_NETWORK_ACCESS_DENIED;
            return { state: denied ? "allow" : "install", localNetworkAccess: after, agent: null, error: error };
          });
        });
      });
    };
    return client;
  }

  root.HarbsealError = HarbsealError;
  root.harbseal = createClient();
})(typeof globalThis !== "undefined" ? globalThis : typeof self !== "undefined" ? self : this);
