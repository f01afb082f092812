// harbseal.mjs: harbseal.js for ES modules.
//     import { harbseal, HarbsealError } from "./harbseal.mjs";
// It loads harbseal.js beside it, which also defines both on the global object.
import "./harbseal.js";

export const harbseal = globalThis.harbseal;
export const HarbsealError = globalThis.HarbsealError;
export default harbseal;
