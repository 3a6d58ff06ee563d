// Starts and stops the demo host for a test, and talks to its client
// library's signalling server.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");

const { waitFor } = require("./wait_for");

function startDemo(demoPath, libDir, port, extraArgs = []) {
  const env = { ...process.env, LD_LIBRARY_PATH: libDir + (process.env.LD_LIBRARY_PATH ? ":" + process.env.LD_LIBRARY_PATH : "") };
  const child = spawn(demoPath, ["--port", String(port), "--seconds", "600", ...extraArgs],
                      { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  child.stdout.on("data", d => output.push(d.toString()));
  child.stderr.on("data", d => output.push(d.toString()));
  const exited = new Promise(resolve => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output.join("") };
}

// One request to 127.0.0.1:port; resolves with status and body text. A body
// the server refuses early may be cut off mid-send: that is not an error
// as long as the reply came.
function request(port, method, path, body) {
  return new Promise((resolve, reject) => {
    // One connection per request, closed after it: no idle socket keeps
    // the test process alive.
    const headers = { Connection: "close" };
    if (body !== undefined) headers["Content-Type"] = "application/sdp";
    const req = http.request({ host: "127.0.0.1", port, method, path, headers, agent: false },
      res => {
        const chunks = [];
        res.on("data", c => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers,
                                      text: Buffer.concat(chunks).toString() }));
        res.on("error", reject);
      });
    let replied = false;
    req.on("response", () => { replied = true; });
    req.on("error", e => { if (!replied) reject(e); });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${path}: no reply in 10 s`)));
    req.end(body);
  });
}

async function stats(port) {
  const reply = await request(port, "GET", "/stats");
  if (reply.status !== 200) throw new Error("stats: " + reply.status);
  return JSON.parse(reply.text);
}

async function waitForServer(port, timeoutMs, demo) {
  let last = null;
  try {
    return await waitFor(`a signalling server on port ${port}`, timeoutMs,
                         () => stats(port).catch(e => { last = e; return null; }), 200);
  } catch (e) {
    throw new Error(`${e.message}: ${last ? last.message : ""}\n${demo.output()}`);
  }
}

// True when nothing accepts connections on the port any more.
function portIsClosed(port) {
  return new Promise(resolve => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("connect", () => { socket.destroy(); resolve(false); });
    socket.on("error", () => resolve(true));
  });
}

// The kernel's pick for a socket bound to port 0, released again: free
// only until someone else binds it, hence startOnFreePort.
function pickedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a program whose reference client serves on the port it is given:
// start(port) returns { child, exited, output }, as startDemo does. The
// port is the kernel's pick; when another process took it first (the
// client cannot serve there, or the demo refuses a taken port), the
// program is stopped and started again on a new pick. Resolves with the
// program (its .port set) once its own client says it serves there and
// /stats answers.
async function startOnFreePort(start, timeoutMs, attempts = 5) {
  for (let attempt = 1; ; ++attempt) {
    const port = await pickedPort();
    const proc = start(port);
    proc.port = port;
    let exited = false;
    proc.exited.then(() => { exited = true; });
    const outcome = await waitFor(`the client serving on port ${port}`, timeoutMs, () => {
      const text = proc.output();
      if (text.includes(`viewer page at http://127.0.0.1:${port}/`)) return "serving";
      if (text.includes(`cannot serve on 127.0.0.1:${port}`) || text.includes(`port ${port} on 127.0.0.1 is taken`)) {
        return "taken";
      }
      return exited ? "exited" : null;
    }, 50).catch(e => e);
    if (outcome === "serving") {
      await waitForServer(port, timeoutMs, proc);
      return proc;
    }
    if (!exited) {
      proc.child.kill("SIGKILL");
      await proc.exited;
    }
    if (outcome !== "taken" || attempt >= attempts) {
      throw new Error(`no client serving on port ${port} (attempt ${attempt}): ` +
                      `${outcome instanceof Error ? outcome.message : outcome}\n${proc.output()}`);
    }
  }
}

// The start every test makes: the demo host on a free port (or the one
// given, which must be free), returned once its signalling server answers;
// demo.port names the port.
async function startServingDemo(demoPath, libDir, { port = 0, args = [], timeoutMs = 30000 } = {}) {
  if (port === 0) return startOnFreePort(p => startDemo(demoPath, libDir, p, args), timeoutMs);
  if (!(await portIsClosed(port))) throw new Error(`port ${port} is already taken`);
  const demo = startDemo(demoPath, libDir, port, args);
  demo.port = port;
  await waitForServer(port, timeoutMs, demo);
  return demo;
}

// The one demo host that a test file's tests share: the demo host that
// CVCHAT_DEMO names (its client library in CVCHAT_LIB_DIR) started before
// them, as startServingDemo starts it, and killed after them. The object
// returned takes the demo's fields (child, output, port, ...) once it has
// started.
function serveDemoForFile(test, options = {}) {
  const demo = {};
  test.before(async () => {
    const demoPath = process.env.CVCHAT_DEMO;
    assert.ok(demoPath && fs.existsSync(demoPath), "CVCHAT_DEMO must name the demo host binary");
    Object.assign(demo, await startServingDemo(demoPath, process.env.CVCHAT_LIB_DIR, options));
  });
  test.after(() => {
    if (demo.child && demo.child.exitCode === null) demo.child.kill("SIGKILL");
  });
  return demo;
}

module.exports = { startDemo, startServingDemo, serveDemoForFile, pickedPort, startOnFreePort, request, stats, waitForServer, portIsClosed };
