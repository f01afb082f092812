// Types of harbseal.mjs: the globals of harbseal.d.ts as a module's exports.
//     import { harbseal, HarbsealError } from "./harbseal.mjs";
/// <reference path="./harbseal.d.ts" />

declare const harbsealClient: Harbseal.Client;
declare const HarbsealErrorClass: typeof HarbsealError;
type HarbsealErrorClass = HarbsealError;

export { harbsealClient as harbseal, HarbsealErrorClass as HarbsealError };
export default harbsealClient;
