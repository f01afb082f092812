/// <reference path="harbseal.d.ts" />
// Each line below the marker is a mistake --strict must refuse.
async function mistakes(pin: string, e: HarbsealError): Promise<void> {
  // --- every line from here on is an error ---
  await harbseal.sign({ type: "0", slot: "alice", pin });
  await harbseal.verify({ type: "0", slot: "alice", pin, data: "t", sign: "00", remoteDN: "01" });
  await harbseal.sign({ type: "1", slot: "alice", pin, data: "t" });
  await harbseal.encrypt({ type: "0", slot: "alice", data: "t" });
  await harbseal.xmlEnvelopingSign({ type: "2", slot: 0, pin });
  await harbseal.chgPwd({ type: "2", slot: 0, pin, newPin: "n" });
  await harbseal.smimeEncrypt({ type: "0", slot: "alice", pin, data: "t" });
  await harbseal.decrypt({ slot: 0, pin });
  await harbseal.cert({ type: "0", pin });
  await harbseal.list();
  await harbseal.echo({ data: 1 });
  await harbseal.origins({ action: "approve" });
  await harbseal.call("/ws/sign", { type: "0", slot: "alice", pin, date: "t" });
  await harbseal.digest({ algo: "md5", data: "t" });
  const wrongAnswer: string = (await harbseal.sign({ type: "0", slot: "a", pin, data: "t" })).verifyResult;
  const notACode: Harbseal.Code = "EM9999";
  const lower: typeof e.code = "timeout";
  const state: "ready" = (await harbseal.status()).state;
}
