// Starts and stops the demo host for a test, and talks to its client
// library's signalling server.
"use strict";

const { spawn } = require("node:child_process");
const http = require("node:http");
const net = require("node:net");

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
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await stats(port);
    } catch (e) {
      if (Date.now() > deadline) throw new Error(`no signalling server on port ${port}: ${e.message}\n${demo.output()}`);
      await new Promise(r => setTimeout(r, 200));
    }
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

// A port that nothing listens on now: the kernel's pick for a socket bound
// to port 0, released again. Several suites may run side by side.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The start every test makes: the demo host on a free port (or the one
// given, which must be free), returned once its signalling server answers;
// demo.port names the port.
async function startServingDemo(demoPath, libDir, { port = 0, args = [], timeoutMs = 30000 } = {}) {
  if (port === 0) port = await freePort();
  if (!(await portIsClosed(port))) throw new Error(`port ${port} is already taken`);
  const demo = startDemo(demoPath, libDir, port, args);
  demo.port = port;
  await waitForServer(port, timeoutMs, demo);
  return demo;
}

module.exports = { startDemo, startServingDemo, request, stats, waitForServer, portIsClosed, freePort };
