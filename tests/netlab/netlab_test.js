// Viewers on other hosts (run on the lan host by run_netlab_test.sh): the
// sender serves on every interface of its host with a token and TURN;
// chromium and firefox watch from lan, chromium from behind the NAT
// through the relay, and chromium again over a delayed link; the token's
// refusals. Each case has a sender of its own: its viewers and the
// failures it counts start from nothing.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFile } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const env = process.env;
const SENDER = env.NETLAB_SENDER;
const PORT = 8090;  // the sender host's own: nothing else is there
// With "+" and "/", which a careless reading of the fragment would mangle.
const TOKEN = "cv+/" + crypto.randomBytes(12).toString("base64url");
const BASE = `http://${SENDER}:${PORT}`;
const DRIVER = path.join(__dirname, "../../tools/browser/remote_viewer.js");
const ns = host => `nl${host}-${env.NETLAB_ID}`;

let sender;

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

// The viewer driver on host (this one, lan, unless named); resolves with
// its JSON line.
function watch(browser, { host, url = `${BASE}/#token=${TOKEN}` } = {}) {
  const command = ["node", DRIVER, "--browser", browser, "--url", url, "--timeout-ms", "60000"];
  const [file, ...args] = host ? ["ip", "netns", "exec", ns(host), ...command] : command;
  return new Promise(resolve => {
    execFile(file, args, { env, timeout: 150000 }, (error, stdout, stderr) => {
      const line = stdout.trim().split("\n").pop() || "";
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        resolve({ ok: false, error: `no result (${error ? error.message : ""}): ${stdout} ${stderr}` });
      }
    });
  });
}

test.beforeEach(async () => {
  const log = fs.openSync(path.join(env.NETLAB_WORK, "demo.log"), "a");
  const turn = `turn://${env.NETLAB_TURN_USER}:${env.NETLAB_TURN_PASSWORD}@${env.NETLAB_TURN}:${env.NETLAB_TURN_PORT}`;
  sender = spawn("ip", ["netns", "exec", ns("sender"), env.CVCHAT_DEMO, "--port", String(PORT), "--seconds", "600"], {
    env: { ...env, LD_LIBRARY_PATH: env.CVCHAT_LIB_DIR, CORVANE_LISTEN_ADDRESS: "0.0.0.0",
           CORVANE_WHEP_TOKEN: TOKEN, CORVANE_TURN_URL: turn },
    stdio: ["ignore", log, log],
  });
  await waitFor("the sender's signalling server", async () => (await request("GET", "/stats")).status === 200,
                30000);
});

test.afterEach(async () => {
  if (sender.exitCode !== null) return;
  const exited = new Promise(resolve => sender.once("exit", resolve));
  sender.kill("SIGTERM");
  await exited;
});

for (const browser of ["chromium", "firefox"]) {
  test(`${browser} on lan plays the stream from sender, with the token from #token=`, async () => {
    const seen = await watch(browser);
    assert.ok(seen.ok, seen.error);
    assert.equal(seen.width, 1280);
    assert.equal(seen.height, 960);
    assert.equal(seen.pair && seen.pair.remoteAddress, SENDER, "the pair takes the sender's own address");
  });
}

test("the page without its token fails with the sender's 401", async () => {
  const seen = await watch("chromium", { url: `${BASE}/` });
  assert.ok(!seen.ok);
  assert.match(seen.error, /401/);
});

test("the sender's answer names its TURN server as a WHEP Link header", async () => {
  const reply = await request("OPTIONS", "/whep", { token: TOKEN });
  assert.equal(reply.status, 204);
  const link = `<turn:${env.NETLAB_TURN}:${env.NETLAB_TURN_PORT}?transport=udp>; rel="ice-server"; ` +
               `username="${env.NETLAB_TURN_USER}"; credential="${env.NETLAB_TURN_PASSWORD}"`;
  assert.equal(reply.headers.link, link);
});

test("chromium behind the NAT plays through the relay", async () => {
  const seen = await watch("chromium", { host: "nat" });
  assert.ok(seen.ok, seen.error);
  assert.equal(seen.pair && seen.pair.local, "relay", `the pair in use: ${JSON.stringify(seen.pair)}`);
  assert.equal(seen.pair.localAddress, env.NETLAB_TURN);
});

test("with 100 ms ± 10 ms of delay each way between lan and sender, the stream plays", async () => {
  await new Promise((resolve, reject) => {
    execFile("bash", ["-c", `source "${env.NETLAB_TOOL}" && netlab_delay lan 100 10`], { env }, error =>
      error ? reject(error) : resolve());
  });
  // The link is up again once the sender answers through the filter.
  await waitFor("the sender through the delayed link", async () => (await request("GET", "/stats")).status === 200,
                20000);
  const seen = await watch("chromium");
  assert.ok(seen.ok, seen.error);
  assert.equal(seen.pair && seen.pair.remoteAddress, SENDER, "straight to the sender, not relayed");
});

test("a missing or wrong token gets 401; the 11th failure within a minute gets 429", async () => {
  const offer = "v=0\r\n";
  const cases = [
    { what: "no token", token: undefined },
    { what: "a wrong token", token: TOKEN + "x" },
  ];
  let failures = 0;
  for (const c of cases) {
    const reply = await request("POST", "/whep", { token: c.token, body: offer });
    assert.equal(reply.status, 401, c.what);
    assert.equal(reply.headers["www-authenticate"], "Bearer", c.what);
    assert.match(reply.text, /^401 [^\n]*: [^\n]+\n$/, c.what);
    ++failures;
  }
  while (failures < 10) {
    assert.equal((await request("DELETE", "/whep/some-viewer", { token: "guess" + failures })).status, 401);
    ++failures;
  }
  const slowed = await request("POST", "/whep", { token: TOKEN, body: offer });
  assert.equal(slowed.status, 429);
  assert.ok(Number(slowed.headers["retry-after"]) >= 1, `Retry-After: ${slowed.headers["retry-after"]}`);
});
