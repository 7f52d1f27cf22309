// The page library as an ES module:
//
//   import paxlet, { PaxletError } from "paxlet";
//
// It runs paxlet.js (which defines the global `paxlet` as a classic script
// does) and exports that same object.
import "./paxlet.js";

const paxlet = window.paxlet;
export const PaxletError = paxlet.PaxletError;
export default paxlet;
