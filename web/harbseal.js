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
    UNREACHABLE: "UNREACHABLE",         // no WebSocket could be opened, the browser does not say why
    NOT_TRUSTED: "NOT_TRUSTED",         // the browser does not trust the agent's certificate
    NOT_RUNNING: "NOT_RUNNING",         // nothing listens, and the browser would have said so of the certificate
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
    UNREACHABLE: {"en": "Harbseal cannot be reached: the agent is not running on this computer, or this browser does not trust its certificate (this browser does not let a page tell these apart). Open CONSOLE: if it does not load, start the agent; if the browser warns about the certificate, trust the agent's certificate.", "zh-Hant": "無法連線到 Harbseal：本機的 Harbseal 程式未執行，或瀏覽器不信任其憑證 (此瀏覽器不讓網頁分辨兩者)。請開啟 CONSOLE：若無法開啟，請啟動程式；若瀏覽器出現憑證警告，請信任本程式的憑證"},
    NOT_TRUSTED: {"en": "This browser does not trust Harbseal's certificate. Run harbseal --install-trust on this computer, restart the browser, then reload the page.", "zh-Hant": "瀏覽器不信任 Harbseal 的憑證。請在本機執行 harbseal --install-trust，重新啟動瀏覽器後再重新載入網頁"},
    NOT_RUNNING: {"en": "Harbseal is not running on this computer. Start it (systemctl --user start harbseal.socket, or run harbseal), then reload the page.", "zh-Hant": "本機的 Harbseal 程式未執行。請啟動程式 (systemctl --user start harbseal.socket 或執行 harbseal)，再重新載入網頁"},
    LOCAL_NETWORK_ACCESS_DENIED: {"en": "This browser does not let the site reach apps on this device, Harbseal included. In the site settings (the icon left of the address), set \"Apps on device\" to Allow (\"Local network\" is the row for other devices; older versions have one row, \"Local network access\"), then reload the page.", "zh-Hant": "瀏覽器不允許此網站存取本裝置上的應用程式 (包括 Harbseal)。請在網站設定 (網址左側的圖示) 中將「裝置上的應用程式」(Apps on device) 設為允許 (「區域網路」是其他裝置的設定；較舊版本只有一項「區域網路存取」)，再重新載入網頁"},
    TIMEOUT: {"en": "Harbseal did not answer in time: it may be waiting for the card, or it has stopped.", "zh-Hant": "Harbseal 未在時限內回應：可能正在等待卡片，或已停止"},
    NO_ANSWER: {"en": "Harbseal closed the connection without an answer.", "zh-Hant": "Harbseal 未回應即關閉連線"},
    TOO_LARGE: {"en": "The request is larger than Harbseal accepts (102400 bytes).", "zh-Hant": "要求的資料超過 Harbseal 的上限 (102400 位元組)"},
    NOT_IMPLEMENTED: {"en": "This version of Harbseal does not offer the service.", "zh-Hant": "此版本的 Harbseal 不提供此服務"},
    BAD_ANSWER: {"en": "Harbseal's answer could not be read.", "zh-Hant": "無法解讀 Harbseal 的回應"},
    FAILED: {"en": "Harbseal refused the request without saying why (an answer with \"success\": false and no code).", "zh-Hant": "Harbseal 拒絕了此要求，但未說明原因"},
    EC0001: {"en": "The card could not open this encrypted message.", "zh-Hant": "卡片無法解開此加密訊息"},
    EM0004: {"en": "The certificate was not found: check the certificate name, or the partner chosen.", "zh-Hant": "找不到憑證：請確認憑證名稱或所選的交易夥伴"},
    EM0005: {"en": "The signature is not valid.", "zh-Hant": "簽章驗證失敗"},
    EM0006: {"en": "The password is wrong, or none was given. Enter your certificate's password and try again.", "zh-Hant": "憑證密碼錯誤或未輸入，請輸入憑證密碼後再試一次"},
    EM0008: {"en": "This kind of certificate or card cannot be used for this action.", "zh-Hant": "此種憑證或卡片不能用於此操作"},
    EM0009: {"en": "No signature was given to check.", "zh-Hant": "未提供要驗證的簽章"},
    EM0010: {"en": "The signed data could not be read.", "zh-Hant": "無法解讀簽章資料"},
    EM0011: {"en": "The certificate has expired.", "zh-Hant": "憑證已過期"},
    EM0012: {"en": "The certificate is not valid yet.", "zh-Hant": "憑證尚未生效"},
    EM0014: {"en": "Your certificate file could not be opened.", "zh-Hant": "無法開啟您的憑證檔案"},
    EM0015: {"en": "Signing failed.", "zh-Hant": "簽章失敗"},
    EM0016: {"en": "The certificate was not issued by an authority Harbseal trusts.", "zh-Hant": "此憑證不是由 Harbseal 信任的憑證機構所簽發"},
    EM0019: {"en": "This certificate may not be used for signing.", "zh-Hant": "此憑證不能用於簽章"},
    EM0020: {"en": "The list of partner certificates is missing or cannot be opened.", "zh-Hant": "交易夥伴憑證清單不存在或無法開啟"},
    EM0022: {"en": "The XML document could not be read.", "zh-Hant": "無法解讀 XML 文件"},
    EM0023: {"en": "The XML document carries no signature.", "zh-Hant": "XML 文件中沒有簽章"},
    EM0025: {"en": "Your certificate file holds no key.", "zh-Hant": "您的憑證檔案中沒有金鑰"},
    EM0029: {"en": "The page asked for an algorithm Harbseal does not know.", "zh-Hant": "網頁要求的演算法不受支援"},
    EM0031: {"en": "The certificate file could not be saved.", "zh-Hant": "無法儲存憑證檔案"},
    EM0043: {"en": "Your certificate file is damaged.", "zh-Hant": "您的憑證檔案已損毀"},
    EM0056: {"en": "The password could not be changed.", "zh-Hant": "無法變更密碼"},
    EM0060: {"en": "The page sent no data to work on.", "zh-Hant": "網頁未傳送要處理的資料"},
    EM0063: {"en": "The page sent no encrypted data.", "zh-Hant": "網頁未傳送加密資料"},
    EM0064: {"en": "The card reader chosen is not there.", "zh-Hant": "找不到所選的讀卡機"},
    EM0065: {"en": "There is no card in the reader. Insert your card and try again.", "zh-Hant": "讀卡機中沒有卡片，請插入卡片後再試一次"},
    EM0066: {"en": "No card reader was found. Connect your card reader and try again.", "zh-Hant": "找不到讀卡機，請連接讀卡機後再試一次"},
    EM0067: {"en": "Your certificates could not be listed.", "zh-Hant": "無法列出您的憑證"},
    EM0068: {"en": "Your certificate file may not be read.", "zh-Hant": "您的憑證檔案沒有讀取權限"},
    EM0069: {"en": "Your certificate file could not be opened.", "zh-Hant": "無法開啟您的憑證檔案"},
    EM0070: {"en": "Your certificate file holds no certificate yet.", "zh-Hant": "您的憑證檔案中尚無憑證"},
    EM0071: {"en": "Encryption failed.", "zh-Hant": "加密失敗"},
    EM0072: {"en": "Wrong PIN. One try is left before the card locks.", "zh-Hant": "密碼錯誤，卡片鎖定前只剩一次機會"},
    EM0073: {"en": "Wrong PIN. Two tries are left before the card locks.", "zh-Hant": "密碼錯誤，卡片鎖定前還剩兩次機會"},
    EM0074: {"en": "Wrong PIN: the card is locked now. Its issuer's tools unlock it.", "zh-Hant": "密碼錯誤，卡片已鎖定，請使用發卡單位的工具解鎖"},
    EM0075: {"en": "The card refused the PIN.", "zh-Hant": "卡片拒絕了此密碼"},
    EM0076: {"en": "The encrypted message could not be opened.", "zh-Hant": "無法解開加密訊息"},
    EM0077: {"en": "The card has no certificate for encryption.", "zh-Hant": "卡片中沒有加密用的憑證"},
    EM0078: {"en": "The PIN has the wrong length: enter 6 to 8 digits.", "zh-Hant": "密碼長度不正確，請輸入 6~8 位數密碼"},
    EM0079: {"en": "The signed message does not say who signed it.", "zh-Hant": "簽章訊息中沒有簽章者的憑證"},
    EM0081: {"en": "A certificate could not be read.", "zh-Hant": "無法解讀憑證內容"},
    EM0082: {"en": "The data's digest could not be computed.", "zh-Hant": "無法計算雜湊值"},
    EM0083: {"en": "No partner was chosen.", "zh-Hant": "未選擇交易夥伴"},
    EM0084: {"en": "The partner certificates could not be read.", "zh-Hant": "無法讀取交易夥伴憑證"},
    EM0085: {"en": "The partner's certificate may not be used for encryption.", "zh-Hant": "交易夥伴的憑證不能用於加密"},
    EM0086: {"en": "The partner's encryption certificate is not valid yet.", "zh-Hant": "交易夥伴的加密憑證尚未生效"},
    EM0087: {"en": "The partner's encryption certificate has expired.", "zh-Hant": "交易夥伴的加密憑證已過期"},
    EM0088: {"en": "The encrypted message could not be made.", "zh-Hant": "無法產生數位信封"},
    EM0089: {"en": "You have no certificate for encryption.", "zh-Hant": "您沒有加密用的憑證"},
    EM0090: {"en": "The encrypted message could not be opened.", "zh-Hant": "無法拆解數位信封"},
    EM0091: {"en": "The page did not say which part of the document to sign.", "zh-Hant": "網頁未指定要簽章的文件部分"},
    EM0092: {"en": "The page sent no certificate to import.", "zh-Hant": "網頁未傳送要匯入的憑證"},
    EM0093: {"en": "The partner certificates could not be imported.", "zh-Hant": "無法匯入交易夥伴憑證"},
    EM0094: {"en": "The partner certificate could not be removed.", "zh-Hant": "無法刪除交易夥伴憑證"},
    EM0095: {"en": "No new password was given.", "zh-Hant": "未輸入新密碼"},
    EM0096: {"en": "Your certificate file may not be changed.", "zh-Hant": "您的憑證檔案沒有寫入權限"},
    ES0001: {"en": "The card could not be opened. Check that it is in the reader and try again.", "zh-Hant": "無法開啟卡片，請確認卡片已插入讀卡機後再試一次"},
    ES0003: {"en": "The card could not decrypt the data.", "zh-Hant": "卡片無法解密資料"},
    ES0007: {"en": "The card could not be opened. Check that it is in the reader and try again.", "zh-Hant": "無法開啟卡片，請確認卡片已插入讀卡機後再試一次"},
    ES0008: {"en": "The card software could not be loaded. Run harbseal --doctor on this computer to see what is missing.", "zh-Hant": "無法載入卡片軟體，請在本機執行 harbseal --doctor 查看缺少的項目"},
    EH0001: {"en": "Harbseal has not approved this site (ORIGIN). Approve it on the Harbseal console page, CONSOLE, then try again.", "zh-Hant": "Harbseal 尚未核准此網站 (ORIGIN)。請在 Harbseal 主控台頁面 CONSOLE 核准後再試一次"},
    EH0002: {"en": "Too many wrong PINs. Wait N seconds, then try again.", "zh-Hant": "密碼錯誤次數過多，請於 N 秒後再試"},
    EH0003: {"en": "Only Harbseal's own console page may change which sites are approved.", "zh-Hant": "只有 Harbseal 的主控台頁面可以變更核准的網站"},
    EH0004: {"en": "The site address is not valid.", "zh-Hant": "網站位址格式不正確"},
    EH0005: {"en": "The page asked for an action Harbseal does not know.", "zh-Hant": "網頁要求的操作不受支援"},
    EH0006: {"en": "The approval could not be saved.", "zh-Hant": "無法儲存核准設定"},
    EH0007: {"en": "Cancelled: the password dialog was closed, or not answered in time. Nothing was signed or changed.", "zh-Hant": "已取消：密碼視窗已關閉或未在時限內回應，未簽章也未變更任何資料"},
    EH0008: {"en": "Wrong PIN. The card does not tell how many tries are left.", "zh-Hant": "密碼錯誤，卡片未提供剩餘次數"},
    EH0009: {"en": "This is an authority's certificate: add it on this computer with harbseal --import-cert, which asks you to confirm it.", "zh-Hant": "此為憑證機構的憑證，請在本機執行 harbseal --import-cert 匯入並確認"},
    EH0010: {"en": "The smart card service of this computer is not running. Start it (sudo systemctl start pcscd.socket), then try again.", "zh-Hant": "本機的智慧卡服務未執行，請啟動 (sudo systemctl start pcscd.socket) 後再試一次"},
    EH0011: {"en": "This card's key cannot be used for this kind of encryption.", "zh-Hant": "此卡片的金鑰無法用於此種加密"},
    EH0012: {"en": "Harbseal could not show its password dialog on this computer. Run harbseal --doctor to see why, or let the page ask for the password.", "zh-Hant": "Harbseal 無法在本機顯示密碼輸入視窗，請執行 harbseal --doctor 查看原因，或在網頁中輸入密碼"},
    EH0013: {"en": "The signature could not be time-stamped, so nothing was signed. Try again later, or ask your administrator to check the time-stamp service.", "zh-Hant": "無法為簽章加上時戳，因此未完成簽章。請稍後再試，或請管理者檢查時戳服務"}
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

  // Firefox closes a connection whose certificate it does not trust with 1015 (TLS
  // handshake failure), and one that nothing answers with 1006. Chromium gives 1006
  // for both.
  var CLOSE_NOT_TRUSTED = 1015;

  function browserTellsTrustApart() {
    return typeof navigator !== "undefined" && /\bFirefox\//.test(String(navigator.userAgent || ""));
  }

  function notTrustedMessage(base, route) {
    return "This browser does not trust the certificate of the Harbseal agent at " + base + route +
      ". Run harbseal --install-trust on this computer (it adds the agent's local authority to the " +
      "browsers' certificate databases), restart the browser, then reload this page.";
  }

  function notRunningMessage(base, route) {
    return "The Harbseal agent is not running on this computer: nothing answers at " + base + route +
      ". Start it (systemctl --user start harbseal.socket, or run harbseal), then reload this page.";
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
      base + route + ": the site's permission to reach apps on this device is denied. Allow it in the site " +
      "settings (the icon left of the address, then \"Apps on device\": Allow; \"Local network\" is the row " +
      "for other devices), then reload this page.";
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

      // The browser asks its user whether this site may reach devices on this machine
      // (Chromium opens the connection, then asks). While it asks, the call waits:
      // its time starts again once the user has answered, and a connection that
      // failed meanwhile is tried once more when the answer is Allow.
      var granted = false;        // the permission turned to granted while the call waited
      var retried = false;
      var failedWhileAsked = null; // the close code of a connection that failed during the question

      function watchPrompt(statuses) {
        if (settled || prompt || combinedState(statuses) !== "prompt") return false;
        prompt = statuses;
        prompt.forEach(function (s) { s.addEventListener("change", onPromptAnswered); });
        return true;
      }

      function onPromptAnswered() {
        var state = combinedState(prompt);
        if (state === "prompt") return;
        stopWatchingPrompt();
        if (settled) return;
        if (timer !== null) clearTimeout(timer);
        timer = setTimeout(onTimer, timeoutMs);
        if (state === "granted") granted = true;
        if (failedWhileAsked !== null) {
          var closeCode = failedWhileAsked;
          failedWhileAsked = null;
          notOpened(closeCode);
        }
      }

      function stopWatchingPrompt() {
        if (prompt) prompt.forEach(function (s) { s.removeEventListener("change", onPromptAnswered); });
        prompt = null;
      }

      function onTimer() {
        timer = null;
        var waiting = failedWhileAsked !== null || (socket && socket.readyState === 0);
        if (opened || !waiting || !pageMayBeAsked()) { timedOut(); return; }
        if (prompt) return;  // still asked: the answer starts the time again
        localNetworkAccessStatuses().then(function (statuses) {
          if (!settled && !watchPrompt(statuses) && !prompt) timedOut();
        });
      }

      timer = setTimeout(onTimer, timeoutMs);
      if (signal) {
        if (signal.aborted) { onAbort(); return; }
        signal.addEventListener("abort", onAbort);
      }

      // A connection that never opened: the browser's local network access check
      // refused it, its user is still being asked, the certificate is not trusted
      // (where the browser tells), or nothing answers.
      function notOpened(closeCode) {
        localNetworkAccessStatuses().then(function (statuses) {
          if (settled) return;
          var state = combinedState(statuses);
          if (state === "denied") {
            fail(CODES.LOCAL_NETWORK_ACCESS_DENIED, deniedMessage(base, route), closeCode);
          } else if (state === "prompt" && pageMayBeAsked()) {
            failedWhileAsked = closeCode;
            watchPrompt(statuses);
          } else if (granted && !retried) {
            retried = true;
            connect();
          } else if (closeCode === CLOSE_NOT_TRUSTED) {
            fail(CODES.NOT_TRUSTED, notTrustedMessage(base, route), closeCode);
          } else if (browserTellsTrustApart()) {
            fail(CODES.NOT_RUNNING, notRunningMessage(base, route), closeCode);
          } else {
            fail(CODES.UNREACHABLE, unreachableMessage(base, route), closeCode);
          }
        });
      }

      function connect() {
        opened = false;
        try {
          socket = new WebSocket(base + route);
        } catch (e) {
          fail(CODES.UNREACHABLE, unreachableMessage(base, route) + " (" + e.message + ")", null);
          return;
        }
        var current = socket;
        socket.onopen = function () {
          opened = true;
          current.send(text);
        };
        socket.onmessage = function (event) {
          // One answer per connection; the agent closes after it.
          if (answerText === null) answerText = typeof event.data === "string" ? event.data : "";
        };
        socket.onerror = function () { /* the close event that follows says more */ };
        socket.onclose = function (event) {
          if (current !== socket) return;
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
        if (pageMayBeAsked() && !prompt) localNetworkAccessStatuses().then(watchPrompt);
      }

      job = {
        start: function (done) {
          if (settled) { done(); return; }
          release = done;
          connect();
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
     * serves this page), "ask" (it has not approved this origin, and the page's next
     * call asks its user in the agent's own dialog), "approve" (it has not approved
     * this origin and will not ask: the user approves it on the console page), "allow"
     * (the browser keeps this site off local network devices) or "install" (no agent
     * answers: not installed, not running, or its certificate not trusted; the
     * error's code tells which where the browser lets the page know).
     */
    client.status = function (callOptions) {
      return localNetworkAccessState().then(function (before) {
        return client.call("/ws/status", {}, callOptions).then(function (agent) {
          var state = agent.approved ? "ready" : agent.asks ? "ask" : "approve";
          return { state: state, localNetworkAccess: before, agent: agent, error: null };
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
