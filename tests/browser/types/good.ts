// Calls a page writes against the global harbseal.js: every line compiles under --strict.
/// <reference path="harbseal.d.ts" />

async function signAndCheck(pin: string, partner: string): Promise<string> {
  const token = { type: "0", slot: "alice", pin } as const;
  const signed = await harbseal.sign({ ...token, data: "text" });
  const checked = await harbseal.verify({ ...token, data: "text", sign: signed.signature, remoteDn: partner });
  const verified: true = checked.verifyResult;
  const card = await harbseal.cert({ type: "2", slot: 0, pin });
  const subject: string | undefined = card.certInfo?.subjectRevDN;
  await harbseal.encrypt({ slot: 0, data: "secret" });
  await harbseal.encrypt({ type: "2", slot: "1", data: "secret" });
  await harbseal.decrypt({ slot: 0, pin, ciph: "00FF" });
  await harbseal.digest({ algo: "sha256", data: "text" });
  await harbseal.digest({ ...token, data: "text" });
  const xmlSigner: string = (await harbseal.xmlEnvelopedSign({ ...token, data: "<a Id='x'/>", refId: "x" })).singer;
  await harbseal.smimeDecrypt({ type: "2", slot: 0, pin, sign: "MIME" });
  await harbseal.importCert({ type: "0", slot: "alice", authCert: "-----BEGIN CERTIFICATE-----" });
  await harbseal.chgPwd({ ...token, newPin: "new" });
  // Without a PIN: the agent asks its user in its own dialog.
  const asked = await harbseal.sign({ type: "2", slot: 0, data: "text" });
  await harbseal.decrypt({ slot: 0, ciph: "00FF" });
  const version: string = (await harbseal.version()).version;
  const when: string = (await harbseal.time()).ts;
  const users = await harbseal.list({ type: "0" });
  const partners = (await harbseal.listTpCert()).certList.map((p) => p.serialNo);
  const origins = await harbseal.origins({ action: "allow", origin: "https://app.example" });
  const viaCall = await harbseal.call("/ws/sign", { ...token, data: "text" });
  const other = await harbseal.call("/ws/notYetKnown", { anything: 1 });
  const raw = await harbseal.exchange("/ws/echo", "{}");
  const status = await harbseal.status({ timeout: 5000 });
  const show: "ready" | "ask" | "approve" | "allow" | "install" = status.state;
  const approved: boolean | undefined = status.agent?.approved;
  const asks: boolean | undefined = status.agent?.asks;
  const permission = await harbseal.localNetworkAccess();
  const client = harbseal.createClient({ url: "wss://localhost:9991", timeout: 1000, language: "zh-TW" });
  const controller = new AbortController();
  await client.echo({ data: "x" }, { signal: controller.signal });
  return [verified, subject, version, when, users.deviceList.length, partners, origins.approved, viaCall.signer,
    other, raw.closeCode, show, approved, permission, xmlSigner].join();
}

function explain(e: unknown): string {
  if (e instanceof HarbsealError) {
    const code: Harbseal.Code = e.code;
    if (e.code === "LOCAL_NETWORK_ACCESS_DENIED" || e.code === "EM0006") return e.localMessage;
    return code + e.messages.join() + e.route;
  }
  return String(e);
}

export { signAndCheck, explain };
