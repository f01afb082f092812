// The same client imported from the ES module beside harbseal.js.
import { harbseal, HarbsealError } from "./harbseal.mjs";
import client from "./harbseal.mjs";

export async function echo(): Promise<string> {
  try {
    return (await harbseal.echo({ data: "x" })).echo + (await client.time()).ts;
  } catch (e) {
    if (e instanceof HarbsealError) return e.code + e.localMessage;
    throw e;
  }
}

export function made(): HarbsealError {
  return new HarbsealError("m", { code: "TIMEOUT" });
}
