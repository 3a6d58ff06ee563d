// Runs a viewer script of this folder (werift_viewer.js,
// datachannel_viewer.js) as a process of its own and follows what it
// prints: its POST's reply first, then its counts.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");
const readline = require("node:readline");

// Polls check() every 100 ms until it returns a truthy value, which it
// returns; throws after timeoutMs with what, and the last value seen.
async function waitFor(what, timeoutMs, check) {
  const deadline = Date.now() + timeoutMs;
  let value;
  for (;;) {
    value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms (last: ${JSON.stringify(value)})`);
    await new Promise(r => setTimeout(r, 100));
  }
}

// script: a file name in this folder; args: its options. Resolves once
// the viewer has its POST's reply: { reply, latest(), send(line), kill(),
// exited }. reply: { status, text, location }; latest(): the last counts
// ({ packets, frames, state }), or null before the first.
async function startViewer(script, args) {
  const child = spawn(process.execPath, [path.join(__dirname, script), ...args],
                      { stdio: ["pipe", "pipe", "inherit"], env: process.env });
  let latest = null;
  let replied;
  const reply = new Promise((resolve, reject) => {
    replied = resolve;
    child.on("exit", code => reject(new Error(`${script} ended (${code}) before its POST was answered`)));
  });
  readline.createInterface({ input: child.stdout }).on("line", line => {
    let message;
    try {
      message = JSON.parse(line);
    } catch (e) {
      return;
    }
    if ("status" in message) replied(message);
    else if ("packets" in message) latest = message;
  });
  const exited = new Promise(resolve => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    reply: await reply,
    latest: () => latest,
    send: line => child.stdin.write(line + "\n"),
    kill: () => child.kill("SIGKILL"),
    exited,
  };
}

module.exports = { startViewer, waitFor };
