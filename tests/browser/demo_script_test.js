// The demo scripts refuse what they cannot run before they install or
// build anything, each with a message that says what is accepted; a port
// another program holds is never mistaken for the demo's.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const path = require("node:path");
const { spawn } = require("node:child_process");

const ROOT = path.resolve(__dirname, "../..");
const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;

// Runs a command to its end (killed after timeoutMs: it must not get to a
// build); resolves with its exit code and output.
function run(command, args, { env = {}, timeoutMs = 60000 } = {}) {
  return new Promise(resolve => {
    const child = spawn(command, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", d => { output += d; });
    child.stderr.on("data", d => { output += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => { clearTimeout(timer); resolve({ code, signal, output }); });
  });
}

// A listener that is not the demo's, on a port of the kernel's choice.
function holdPort() {
  return new Promise((resolve, reject) => {
    // A prober that hangs up first resets the socket: not this test's fault.
    const server = net.createServer(socket => {
      socket.on("error", () => {});
      socket.end("HTTP/1.0 200 OK\r\n\r\nnot the demo\n");
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const TAKEN = "TAKEN";
const BAD_OPTIONS = [
  { args: ["--fps", "abc"], code: 2, says: "--fps takes a whole number from 1 to 240, not 'abc'" },
  { args: ["--fps", "0"], code: 2, says: "--fps takes a whole number from 1 to 240, not '0'" },
  { args: ["--fps"], code: 2, says: "--fps needs a value" },
  { args: ["--headless", "--viewers", "0"], code: 2, says: "--viewers takes a whole number from 1 to 64, not '0'" },
  { args: ["--port", "70000"], code: 2, says: "--port takes a whole number from 1 to 65535, not '70000'" },
  { args: ["--seconds", "soon"], code: 2, says: "--seconds takes a whole number from 1 to 86400, not 'soon'" },
  { args: ["--cadence", "sometimes"], code: 2, says: "--cadence takes never or per-frame, not 'sometimes'" },
  { args: ["--frobnicate"], code: 2, says: "unknown option --frobnicate" },
  { args: ["--viewers", "2"], code: 2, says: "--viewers needs --headless" },
  { args: ["--headless", "--port", TAKEN], code: 1, says: "port TAKEN on 127.0.0.1 is taken" },
  { args: ["--sfu", "--instances", "3"], code: 2, says: "sfu.sh: --instances takes 1 or 2, not '3'" },
  { args: ["--sfu", "--port", "9000"], code: 2, says: "sfu.sh: unknown option --port" },
  { args: ["--sfu", "--fps", "1000"], code: 2, says: "sfu.sh: --fps takes a whole number from 1 to 240" },
  { args: ["--sfu", "--open"], env: { DISPLAY: "", WAYLAND_DISPLAY: "" }, code: 2, says: "--open needs a display" },
];

test("demo.sh refuses bad options and a taken port before any build, saying what it accepts", async () => {
  const held = await holdPort();
  const port = String(held.address().port);
  try {
    for (const bad of BAD_OPTIONS) {
      const args = bad.args.map(a => a.replace(TAKEN, port));
      const what = "demo.sh " + args.join(" ");
      const result = await run("bash", ["scripts/demo.sh", ...args], { env: bad.env });
      assert.equal(result.code, bad.code, `${what}: exit ${result.code}\n${result.output}`);
      assert.ok(result.output.includes(bad.says.replace(TAKEN, port)), `${what}:\n${result.output}`);
      assert.doesNotMatch(result.output, /building in|setup\.sh/, `${what} got to the build`);
    }
  } finally {
    held.close();
  }
});

test("sfu.sh refuses a user who is not root before any build", { skip: process.getuid() !== 0 && "needs root to drop to nobody" },
     async () => {
  const result = await run("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", "bash", "scripts/sfu.sh"]);
  if (/Permission denied/.test(result.output)) return;  // a tree that nobody may read
  assert.equal(result.code, 1, result.output);
  assert.match(result.output, /sfu\.sh: needs root/);
  assert.doesNotMatch(result.output, /building in/);
});

// After the build: the demo host started on a port another program took
// meanwhile refuses it, and the script does not take that program's
// listener for the demo's.
test("a headless run whose port another program holds fails with the demo host's message", async () => {
  assert.ok(DEMO, "CVCHAT_DEMO must name the demo host binary");
  const held = await holdPort();
  const port = held.address().port;
  try {
    const script = `source scripts/lib.sh; "$DEMO" --port ${port} --seconds 30 & wait_for_own_port ${port} $! demo.sh; echo DRIVEN`;
    const result = await run("bash", ["-c", script], { env: { DEMO, LD_LIBRARY_PATH: LIB_DIR } });
    assert.equal(result.code, 1, result.output);
    assert.match(result.output, new RegExp(`cvchat-demo: port ${port} on 127.0.0.1 is taken`));
    assert.match(result.output, /demo\.sh: the demo host stopped \(exit 1\)/);
    assert.doesNotMatch(result.output, /DRIVEN/);
  } finally {
    held.close();
  }
});

test("the demo host whose client cannot start exits 1 with the client's reason last, and no viewer URL", async () => {
  // The create is refused before the client listens: any port that is
  // free now will do.
  const held = await holdPort();
  const port = held.address().port;
  await new Promise(r => held.close(r));
  const result = await run(DEMO, ["--port", String(port), "--seconds", "30"],
                           { env: { LD_LIBRARY_PATH: LIB_DIR, CORVANE_MAX_VIEWERS: "0" } });
  const lines = result.output.trim().split("\n");
  assert.equal(result.code, 1, result.output);
  assert.match(lines[lines.length - 1],
               /^cvchat-demo: no stream, the client library refused to start: CORVANE_MAX_VIEWERS=0 is not a number/);
  assert.doesNotMatch(result.output, /viewer URL|destroy of/);
});
