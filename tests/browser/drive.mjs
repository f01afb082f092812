// Drives Debian's chromium with playwright-core through the scenarios a job names and
// prints one JSON object with what each scenario saw. The Python tests set up the
// agent, the certificates and the pages, and judge the results.
// Usage: node drive.mjs JOB.json
import { readFileSync, writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

const job = JSON.parse(readFileSync(process.argv[2], "utf8"));

async function consolePage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  const response = await page.goto(job.consoleUrl);
  await page.waitForFunction(() => ["true", "unreachable"].includes(document.body.dataset.loaded),
    null, { timeout: 90000 });
  const cells = (id) => page.$$eval(`#${id} > tbody > tr`, (rows) =>
    rows.map((r) => Array.from(r.children, (c) => c.firstChild && c.firstChild.nodeType === 1 && c.firstChild.tagName === "TABLE"
      ? Array.from(c.querySelectorAll("tbody tr"), (x) => Array.from(x.children, (y) => y.textContent))
      : c.textContent)));
  const seen = await page.evaluate(() => ({
    doctype: document.doctype && document.doctype.name,
    charset: document.characterSet,
    title: document.title,
    loaded: document.body.dataset.loaded,
    status: document.getElementById("agent-status").textContent,
    version: document.getElementById("agent-version").textContent,
    middleware: document.getElementById("agent-middleware").textContent,
    crypto: document.getElementById("agent-crypto").textContent,
    forms: Array.from(document.querySelectorAll("#service-forms details"), (d) => d.querySelector("summary code").textContent),
    externalResources: performance.getEntriesByType("resource").map((e) => e.name)
  }));
  seen.readers = await cells("readers-table");
  seen.users = await cells("users-table");
  seen.partners = await cells("partners-table");

  // One service form used as a person would: the token fields, a data field, Send.
  await page.selectOption("#token-type", "0");
  await page.fill("#token-slot", job.user);
  await page.fill("#token-pin", job.pin);
  await page.click("#service-sign summary");
  await page.fill("#field-sign-data", "signed in the console");
  await page.click("#service-sign button");
  await page.waitForFunction(() => {
    const p = document.querySelector("#service-sign > p:last-of-type");
    return p && p.textContent.length > 0;
  }, null, { timeout: 60000 });
  seen.signForm = await page.$$eval("#service-sign pre, #service-sign > p:last-of-type", (n) => n.map((x) => x.textContent));

  // The own certificates of the first user, with the password of the token field.
  await page.click("#users-table tbody tr:first-child button");
  await page.waitForSelector("#users-table tbody tr:first-child dl", { timeout: 60000 });
  seen.ownCertificates = await page.$$eval("#users-table tbody tr:first-child dl dd", (n) => n.map((x) => x.textContent));

  seen.agentState = await page.$eval("#agent-state", (n) => n.textContent);
  seen.localNetworkAccess = await page.$eval("#agent-lna", (n) => n.textContent);

  // Every form open, so that everything the page has is checked. Playwright's
  // evaluate is not bound by the page's Content-Security-Policy.
  await page.$$eval("details", (all) => all.forEach((d) => { d.open = true; }));
  await page.evaluate(readFileSync(new URL("./node_modules/axe-core/axe.min.js", import.meta.url), "utf8"));
  seen.axe = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, first: v.nodes[0].target.join(" ") }));
  });
  seen.buttons = await page.$$eval("button", (all) => all.map((b) => b.getAttribute("aria-label") || b.textContent.trim()));
  seen.liveResults = await page.$$eval("#service-forms details", (all) =>
    all.filter((d) => d.querySelector("p[aria-live=polite]")).length);

  if (job.screenshot) await page.screenshot({ path: job.screenshot, fullPage: true });
  seen.headers = response.headers();
  seen.problems = problems;
  await page.close();
  return seen;
}

// Runs in the application page: the client from another origin.
async function clientScenario(p) {
  const out = {};
  // Four calls to an agent that never completes the handshake fill every slot; a fifth
  // call waits for one. Aborting the four rejects each with its signal's reason at once
  // and lets the fifth through long before the four would have timed out.
  // (Defined inside: the page gets this function's text alone.)
  async function abortScenario(p, client, failure) {
    const hung = harbseal.createClient({ url: p.hangUrl, timeout: 300000 });
    const controllers = [0, 1, 2, 3].map(() => new AbortController());
    const settled = controllers.map((c, i) => hung.echo({ data: "hung " + i }, { signal: c.signal })
      .then(() => ({ resolved: true }), (e) => ({ name: e && e.name, message: e && e.message,
        isDomException: e instanceof DOMException, isHarbsealError: e instanceof HarbsealError, same: e === reasons[i] })));
    const reasons = [new Error("the user went away"), undefined, "a plain reason", undefined];
    await new Promise((r) => setTimeout(r, 1000));
    const openBefore = window.socketStats.open;
    let fifthDone = false;
    const fifth = client.echo({ data: "fifth" }).then((d) => { fifthDone = true; return JSON.parse(d.echo).data; });
    await new Promise((r) => setTimeout(r, 1000));
    const fifthWaited = !fifthDone;
    controllers.forEach((c, i) => (reasons[i] === undefined ? c.abort() : c.abort(reasons[i])));
    const rejections = await Promise.all(settled);
    const fifthResult = await Promise.race([fifth, new Promise((r) => setTimeout(() => r("still waiting"), 30000))]);
    const early = new AbortController();
    early.abort();
    const abortedBefore = await failure(client.echo({ data: "never sent" }, { signal: early.signal }));
    return { openBefore, fifthWaited, rejections, fifthResult, abortedBefore: abortedBefore && abortedBefore.name };
  }
  const client = harbseal.createClient({ url: p.agentUrl });
  const failure = async (promise) => {
    try {
      await promise;
      return null;
    } catch (e) {
      return { isHarbsealError: e instanceof HarbsealError, isError: e instanceof Error, name: e.name, code: e.code,
        messages: e.messages, route: e.route, message: e.message, closeCode: e.closeCode, consoleUrl: e.consoleUrl,
        localMessage: e.localMessage };
    }
  };
  const token = { type: "0", slot: p.user, pin: p.pin };

  out.list = await client.list({ type: "0" });
  out.cert = await client.cert(token);
  out.sign = await client.sign({ ...token, data: p.data });
  out.verify = await client.verify({ ...token, data: p.data, sign: out.sign.signature, remoteDn: p.userSerial });
  out.p7Sign = await client.p7Sign({ ...token, data: p.data });
  out.p7Verify = await client.p7Verify({ ...token, sign: out.p7Sign.signature });
  out.wrongPin = await failure(client.sign({ ...token, pin: "not the password", data: p.data }));
  out.notImplemented = await failure(client.call("/ws/nothing", {}));

  // How the agent ends an exchange, seen by a plain WebSocket and by the client.
  out.plainClose = await new Promise((resolve) => {
    const ws = new WebSocket(p.agentUrl + "/ws/echo");
    let answer = null;
    ws.onopen = () => ws.send(JSON.stringify({ data: "close" }));
    ws.onmessage = (e) => { answer = e.data; };
    ws.onclose = (e) => resolve({ code: e.code, wasClean: e.wasClean, answer });
  });
  out.exchange = await client.exchange("/ws/echo", { data: "x" });
  out.notImplementedExchange = await client.exchange("/ws/nothing", {});

  // Twenty calls at once: all answer, never more than four sockets open.
  window.socketStats.maxOpen = window.socketStats.open;
  const started = performance.now();
  const answers = await Promise.all(Array.from({ length: 20 }, (_, i) => client.echo({ data: "parallel " + i })));
  out.parallel = {
    ms: performance.now() - started,
    echoes: answers.map((a) => JSON.parse(a.echo).data),
    maxOpen: window.socketStats.maxOpen
  };

  out.tooLarge = await failure(client.echo({ data: "a".repeat(102400) }));
  const dead = harbseal.createClient({ url: p.deadUrl, timeout: 20000 });
  out.unreachable = await failure(dead.version());

  // The message for the page's user, in the page's language or the one chosen; the
  // agent's own lines stay as they came.
  out.localMessages = {
    page: out.wrongPin.localMessage,
    chinese: (await failure(harbseal.createClient({ url: p.agentUrl, language: "zh-TW" })
      .sign({ ...token, pin: "not the password", data: p.data }))),
    unreachable: out.unreachable.localMessage
  };
  out.status = await client.status();
  out.deadStatus = await dead.status();
  out.deadStatus.error = out.deadStatus.error && out.deadStatus.error.code;
  out.permission = await client.localNetworkAccess();
  out.abort = await abortScenario(p, client, failure);
  return out;
}

// Runs in a page that chromium treats as a public site: what the client reports.
async function publicScenario(p) {
  const client = harbseal.createClient({ url: p.agentUrl });
  const out = { permissionBefore: await client.localNetworkAccess() };
  const failure = async (promise) => {
    try { await promise; return null; } catch (e) {
      return { code: e.code, message: e.message, localMessage: e.localMessage, route: e.route };
    }
  };
  out.status = await client.status();
  out.status.error = out.status.error && out.status.error.code;
  out.calls = {};
  const token = { type: "0", slot: p.user, pin: p.pin };
  out.calls.version = await failure(client.version());
  out.calls.list = await failure(client.list({ type: "0" }));
  out.calls.sign = await failure(client.sign({ ...token, data: p.data }));
  out.permissionAfter = await client.localNetworkAccess();
  return out;
}

// Runs in the application page: QM envelope and XML signatures. Each pair is tried
// on its own, so that one failing says what the other did.
async function messageScenario(p) {
  const out = {};
  const client = harbseal.createClient({ url: p.agentUrl });
  const token = { type: "0", slot: p.user, pin: p.pin };
  const pair = async (first, second) => {
    try {
      out[first[0]] = await first[1]();
      out[second[0]] = await second[1](out[first[0]]);
    } catch (e) {
      out[first[0]] = out[first[0]] || { failure: e.code + ": " + e.message };
      out[second[0]] = { failure: e.code + ": " + e.message };
    }
  };
  await pair(["qmEnvelope", () => client.qmEnvelope({ ...token, data: p.data, remoteDn: p.confSerial })],
    ["qmDeEnvelope", (made) => client.qmDeEnvelope({ ...token, sign: made.signature })]);
  await pair(["qmP7Sign", () => client.qmP7Sign({ ...token, data: p.data })],
    ["qmP7Verify", (made) => client.qmP7Verify({ ...token, sign: made.signature })]);
  await pair(["xmlSign", () => client.xmlEnvelopingSign({ ...token, data: p.xml })],
    ["xmlVerify", (made) => client.xmlVerify({ ...token, sign: made.signature })]);
  return out;
}

// Twenty echo calls at once, as raw WebSockets (what a page did without the client)
// and through the client, each `rounds` times: milliseconds of each round.
async function parallelBench(p) {
  const plainRound = () => Promise.all(Array.from({ length: 20 }, (_, i) => new Promise((resolve, reject) => {
    const ws = new WebSocket(p.agentUrl + "/ws/echo");
    ws.onopen = () => ws.send(JSON.stringify({ data: "p" + i }));
    ws.onclose = (e) => (e.code === 1000 || e.code === 1006 ? resolve() : reject(new Error("close " + e.code)));
  })));
  const client = harbseal.createClient({ url: p.agentUrl });
  const clientRound = () => Promise.all(Array.from({ length: 20 }, (_, i) => client.echo({ data: "c" + i })));
  const time = async (round) => { const t = performance.now(); await round(); return performance.now() - t; };
  const result = { plain: [], client: [] };
  for (let i = 0; i < p.rounds; i += 1) {
    result.plain.push(await time(plainRound));
    result.client.push(await time(clientRound));
  }
  return result;
}

// Runs in a public site's page while the browser asks the user about local network
// access (a permission stub in "prompt", answered "granted" after 2.5 s) and the
// agent's socket stays connecting: the call's 1 s timeout must not run out before the
// user has answered.
async function promptScenario(p) {
  const status = new EventTarget();
  status.state = "prompt";
  navigator.permissions.query = async () => status;
  const started = performance.now();
  let answeredAt = null;
  setTimeout(() => {
    status.state = "granted";
    answeredAt = performance.now() - started;
    status.dispatchEvent(new Event("change"));
  }, 2500);
  const hung = harbseal.createClient({ url: p.hangUrl, timeout: 1000 });
  const failure = await hung.echo({ data: "x" }).then(() => null, (e) => ({ code: e.code, ms: performance.now() - started }));
  return { failure, answeredAt, host: location.hostname };
}

// Runs in a public site's page whose first connection to the agent fails while the
// browser asks the user (a permission stub in "prompt", answered "granted" after
// 1.5 s; `p.flakyUrl` drops its first connection): the call is tried once more.
async function retryScenario(p) {
  const status = new EventTarget();
  status.state = "prompt";
  navigator.permissions.query = async () => status;
  setTimeout(() => {
    status.state = "granted";
    status.dispatchEvent(new Event("change"));
  }, 1500);
  const client = harbseal.createClient({ url: p.flakyUrl });
  return client.echo({ data: "after the question" }).then((data) => ({ echo: data.echo, created: window.socketStats.created }),
    (e) => ({ failure: e.code }));
}

// Runs in a page of an origin the agent has not approved, whose agent asks its user
// about new origins in a dialog: the status before and after the first call.
async function askScenario(p) {
  const client = harbseal.createClient({ url: p.agentUrl });
  const before = await client.status();
  const echo = await client.echo({ data: "asked" }).then((data) => data.echo, (e) => e.code);
  const after = await client.status();
  return { before: { state: before.state, agent: before.agent }, echo, after: after.state };
}

// A page that signs without ever handling the user's password: it sends no "pin",
// and the agent asks the user in its own dialog. What the page sent and received is
// returned, for the test to look for the password in.
async function noPinScenario(p) {
  const sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    sent.push(String(data));
    return send.call(this, data);
  };
  const client = harbseal.createClient({ url: p.agentUrl });
  const sign = await client.sign({ type: "0", slot: p.user, data: p.data });
  const p7Sign = await client.p7Sign({ type: "0", slot: p.user, data: p.data, pin: "" });
  return { sign, p7Sign, sent };
}

const SCENARIOS = {
  clientScenario, messageScenario, parallelBench, publicScenario, promptScenario, retryScenario, askScenario, noPinScenario
};

// A page of the application's server that chromium is to treat as a public site:
// its local network access checks then apply to it, as to a real portal's pages.
const appPort = new URL(job.appUrl).port;
const args = job.publicSite ? [`--ip-address-space-overrides=127.0.0.1:${appPort}=public`] : [];
// A public site's name for the application's server, whose plain http page counts
// as secure, as a real portal's https page does.
if (job.portalHost) {
  args.push(`--host-resolver-rules=MAP ${job.portalHost} 127.0.0.1`,
    `--unsafely-treat-insecure-origin-as-secure=http://${job.portalHost}:${appPort}`);
  job.appUrl = job.appUrl.replace("127.0.0.1", job.portalHost);
}
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  env: { ...process.env, HOME: job.home },
  args,
  timeout: 120000
});
const results = { browserVersion: browser.version() };
try {
  const context = await browser.newContext();
  const appOrigin = new URL(job.appUrl).origin;
  if (job.permission === "granted") {
    // What the user's "Allow" in the prompt gives the site.
    await context.grantPermissions(["local-network-access"], { origin: appOrigin });
  } else if (job.permission === "denied") {
    // What "Block" gives it: the permission for reaching this machine's own services.
    const page = await context.newPage();
    const target = await (await context.newCDPSession(page)).send("Target.getTargetInfo");
    await (await browser.newBrowserCDPSession()).send("Browser.setPermission", {
      permission: { name: "loopback-network" }, setting: "denied", origin: appOrigin,
      browserContextId: target.targetInfo.browserContextId
    });
    await page.close();
  }
  for (const step of job.steps) {
    if (step === "console") {
      results.console = await consolePage(context);
    } else if (step === "consoleAgentGone") {
      // The console page loaded, then the agent stops (the test stops it when the
      // marker file appears): the page must not keep showing what the agent said.
      const page = await context.newPage();
      await page.goto(job.consoleUrl);
      await page.waitForFunction(() => document.body.dataset.loaded === "true", null, { timeout: 90000 });
      const shown = () => page.evaluate(() => ({
        rows: document.querySelectorAll("main tbody tr").length,
        version: document.getElementById("agent-version").textContent,
        status: document.getElementById("agent-status").textContent,
        state: document.getElementById("agent-state").textContent,
        loaded: document.body.dataset.loaded
      }));
      const before = await shown();
      writeFileSync(job.stopMarker, "stop");
      await page.waitForFunction(() => document.body.dataset.loaded === "gone", null, { timeout: 90000 });
      results.agentGone = { before, after: await shown() };
      await page.close();
    } else if (step === "module") {
      const page = await context.newPage();
      await page.goto(job.moduleUrl + "?agent=" + encodeURIComponent(job.params.agentUrl));
      await page.waitForFunction(() => window.moduleResult, null, { timeout: 60000 });
      results.module = await page.evaluate(() => window.moduleResult);
      await page.close();
    } else {
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(String(e)));
      await page.goto(job.appUrl);
      results[step] = await page.evaluate(SCENARIOS[step], job.params);
      results[step].pageLanguage = await page.evaluate(() => document.documentElement.lang);
      results[step].problems = problems;
      await page.close();
    }
  }
} catch (e) {
  results.failure = String(e && e.stack || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results) + "\n");
