/*
 * harbseal.js: the browser client of the Harbseal local signing agent.
 *
 * One file, no build step. Load it as a classic script (a script element with
 * src="harbseal.js") or from a module
 *     import "./harbseal.js";
 * Either way it defines `harbseal` (the client for wss://localhost:9991) and
 * `HarbsealError` on the global object; harbseal.d.ts describes both.
 *
 *     const data = await harbseal.sign({ type: "0", slot: "alice", pin, data: "text" });
 *     data.signature; data.signer;
 *
 * Every method opens one WebSocket to the agent, sends one JSON request and settles
 * with the "data" member of the answer. A failure rejects with a HarbsealError that
 * carries the agent's error code, its messages as an array and the route. At most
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
    ["origins", "/ws/origins"]
  ];

  // Codes of failures the client finds itself; the agent's own codes are "EM", "ES",
  // "EC" or "EH" and four digits.
  var CODES = {
    UNREACHABLE: "UNREACHABLE",         // no WebSocket could be opened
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
    return "Harbseal cannot be reached at " + base + route + ". Check that: " +
      "(1) the Harbseal agent is running on this computer; " +
      "(2) this browser trusts the agent's certificate (open " + consoleUrl +
      ": the Harbseal console must load without a certificate warning); " +
      "(3) the browser allows this site to reach local network devices " +
      "(the local network access permission in the site settings); " +
      "(4) the agent accepts pages from this site's origin.";
  }

  /**
   * Runs one exchange and settles with { text, answer, closeCode, wasClean } (answer
   * is null when the text is no JSON object). Rejects with a HarbsealError for
   * transport failures only.
   */
  function exchangeOnce(base, route, text, timeoutMs, signal) {
    return new Promise(function (resolve, reject) {
      var settled = false;
      var socket = null;
      var opened = false;
      var answerText = null;
      var consoleUrl = consoleUrlOf(base);
      var release = null;
      var timer = null;
      var job = null;

      function finish(error, value) {
        if (settled) return;
        settled = true;
        if (timer !== null) clearTimeout(timer);
        if (signal) signal.removeEventListener("abort", onAbort);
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
          code: code, route: route, closeCode: closeCode, consoleUrl: consoleUrl
        }));
      }

      function onAbort() {
        if (socket) try { socket.close(1000); } catch (e) { /* closing anyway */ }
        fail(CODES.TIMEOUT, "The call of " + route + " was cancelled.", null);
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

      timer = setTimeout(function () {
        if (socket) try { socket.close(1000); } catch (e) { /* closing anyway */ }
        // An answer that came without the connection ending still counts.
        if (answerText !== null) { answered(null, false); return; }
        fail(CODES.TIMEOUT, "Harbseal did not answer " + route + " within " + timeoutMs +
          " ms. The agent may be busy (a card operation waits for the card) or stopped.", null);
      }, timeoutMs);
      if (signal) {
        if (signal.aborted) { onAbort(); return; }
        signal.addEventListener("abort", onAbort);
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
              fail(CODES.UNREACHABLE, unreachableMessage(base, route), event.code);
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

    function requestText(params) {
      return typeof params === "string" ? params : JSON.stringify(params || {});
    }

    var client = {
      clientVersion: VERSION,
      url: base,
      consoleUrl: consoleUrlOf(base),
      maxInFlight: MAX_IN_FLIGHT,
      maxRequestBytes: MAX_REQUEST_BYTES,
      routes: ROUTES.map(function (r) { return { method: r[0], route: r[1] }; }),
      codes: CODES,
      createClient: createClient,
      HarbsealError: HarbsealError,

      /** The raw exchange: { text, answer, closeCode, wasClean }, whatever the answer says. */
      exchange: function (route, params, callOptions) {
        callOptions = callOptions || {};
        return exchangeOnce(base, route, requestText(params),
          callOptions.timeout || defaultTimeout, callOptions.signal);
      },

      /** One call: the answer's "data", or a HarbsealError. */
      call: function (route, params, callOptions) {
        return client.exchange(route, params, callOptions).then(function (result) {
          var answer = result.answer;
          if (answer === null) {
            if (result.text.indexOf("Service not implemented:") === 0) {
              throw new HarbsealError("Harbseal does not offer " + route + " (" + result.text + ").", {
                code: CODES.NOT_IMPLEMENTED, route: route, messages: [result.text]
              });
            }
            throw new HarbsealError("Harbseal answered " + route + " with something that is no JSON object.", {
              code: CODES.BAD_ANSWER, route: route, messages: [result.text]
            });
          }
          var messages = messageList(answer.messages);
          if (answer.error || answer.success !== true) {
            var code = answer.error || CODES.FAILED;
            throw new HarbsealError("Harbseal refused " + route + ": " + code +
              (messages.length ? " " + messages.join(" / ") : ""), {
              code: code, route: route, messages: messages, answer: answer
            });
          }
          return answer.data || {};
        });
      }
    };

    ROUTES.forEach(function (r) {
      client[r[0]] = function (params, callOptions) { return client.call(r[1], params, callOptions); };
    });
    return client;
  }

  root.HarbsealError = HarbsealError;
  root.harbseal = createClient();
})(typeof globalThis !== "undefined" ? globalThis : typeof self !== "undefined" ? self : this);
