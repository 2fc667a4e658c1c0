// Runs the script of a challenge page the way a browser would: on "load",
// with the Web Crypto API, and prints the cookie it sets when it reloads.
//   node run_challenge.js <page.html> <protocol>
"use strict";
const fs = require("fs");
const vm = require("vm");
const { webcrypto } = require("crypto");

const html = fs.readFileSync(process.argv[2], "utf8");
const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];
let cookie = null;
let onLoad = null;
const browser = {
  crypto: webcrypto,
  TextEncoder,
  document: { set cookie(v) { cookie = v; } },
  location: { protocol: process.argv[3], reload() { console.log(cookie); } },
  window: { addEventListener(ev, fn) { if (ev === "load") onLoad = fn; } },
};
vm.createContext(browser);
vm.runInContext(script, browser);
onLoad();
