// What the netlab test and the benchmark's netlab figures share, run on
// the lan host (tools/netlab/netlab.sh makes the hosts; the environment
// names them): the sender on its host, HTTP to it, and viewers on any
// host through tools/browser/remote_viewer.js.
"use strict";

const { spawn, execFile } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const env = process.env;
const SENDER = env.NETLAB_SENDER;
const PORT = 8090;  // the sender host's own: nothing else is there
const BASE = `http://${SENDER}:${PORT}`;
const DRIVER = path.join(__dirname, "../browser/remote_viewer.js");
const ns = host => `nl${host}-${env.NETLAB_ID}`;

function request(method, pathName, { token, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: "close" };
    if (token !== undefined) headers.Authorization = "Bearer " + token;
    if (body !== undefined) headers["Content-Type"] = "application/sdp";
    const req = http.request({ host: SENDER, port: PORT, method, path: pathName, headers, agent: false }, res => {
      const chunks = [];
      res.on("data", c => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers,
                                    text: Buffer.concat(chunks).toString() }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${pathName}: no reply in 10 s`)));
    req.end(body);
  });
}

// Polls check() until it returns something truthy, for at most timeoutMs.
async function waitFor(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms (${last ? last.message : ""})`);
    await new Promise(r => setTimeout(r, 200));
  }
}

// The demo host on the sender host, serving on all its interfaces with
// token and TURN; resolves once it answers. Its output goes to demo.log
// in the lab's folder. extraEnv: more of the demo host's environment.
async function startSender(token, extraEnv = {}) {
  const log = fs.openSync(path.join(env.NETLAB_WORK, "demo.log"), "a");
  const turn = `turn://${env.NETLAB_TURN_USER}:${env.NETLAB_TURN_PASSWORD}@${env.NETLAB_TURN}:${env.NETLAB_TURN_PORT}`;
  const child = spawn("ip", ["netns", "exec", ns("sender"), env.CVCHAT_DEMO, "--port", String(PORT), "--seconds", "600"], {
    env: { ...env, LD_LIBRARY_PATH: env.CVCHAT_LIB_DIR, CORVANE_LISTEN_ADDRESS: "0.0.0.0",
           CORVANE_WHEP_TOKEN: token, CORVANE_TURN_URL: turn, ...extraEnv },
    stdio: ["ignore", log, log],
  });
  fs.closeSync(log);
  await waitFor("the sender's signalling server", async () => (await request("GET", "/stats")).status === 200,
                30000);
  return {
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise(resolve => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    },
  };
}

// The viewer driver on host (this one, lan, unless named); resolves with
// its last JSON line. onLine gets every line as it comes.
function watch(browser, { host, url, extra = [], onLine = () => {} }) {
  const command = ["node", DRIVER, "--browser", browser, "--url", url, "--timeout-ms", "60000", ...extra];
  const [file, ...args] = host ? ["ip", "netns", "exec", ns(host), ...command] : command;
  return new Promise(resolve => {
    const child = execFile(file, args, { env, timeout: 150000 }, (error, stdout, stderr) => {
      const line = stdout.trim().split("\n").pop() || "";
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        resolve({ ok: false, error: `no result (${error ? error.message : ""}): ${stdout} ${stderr}` });
      }
    });
    let pending = "";
    child.stdout.on("data", d => {
      pending += d;
      for (let at = pending.indexOf("\n"); at >= 0; at = pending.indexOf("\n")) {
        onLine(pending.slice(0, at));
        pending = pending.slice(at + 1);
      }
    });
  });
}

// Adds delay and jitter (ms) both ways on host's link, for good.
function delayLink(host, ms, jitter) {
  return new Promise((resolve, reject) => {
    execFile("bash", ["-c", `source "${env.NETLAB_TOOL}" && netlab_delay ${host} ${ms} ${jitter}`], { env },
             error => (error ? reject(error) : resolve()));
  });
}

module.exports = { SENDER, PORT, BASE, request, waitFor, startSender, watch, delayLink };
