// The SFU set-up of the demo and the tests, on the run's own test hosts
// (tools/netlab; netlab_sfu_hosts sets the environment read here): Janus
// A (the client publishes into it) and optionally Janus B (fed from A
// through a remote publisher) each on a host of its own, and on this
// process's host (lan) the subscriber page server and the demo host. The
// relay between the two and every subscriber's media cross the bridge as
// they would cross machines. The hosts are this run's alone, so their
// ports are nobody else's: they are fixed here.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { JanusInstance } = require("./janus_instance.js");
const { RelayKeeper } = require("./relay.js");
const { startPageServer } = require("./page_server.js");

const ROOM = 1234;
function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: the SFU runs on test hosts (tools/netlab/netlab.sh, netlab_sfu_hosts)`);
  return value;
}
// Janus' device on its host, the publisher's ICE address (this host's),
// and Janus A's and B's hosts: "NETNS=ADDRESS,NETNS=ADDRESS".
const ICE_DEVICE = setting("CVCHAT_SFU_ICE_DEVICE");
const ICE_ADDRESS = setting("CVCHAT_SFU_ICE_ADDRESS");
const HOSTS = setting("CVCHAT_SFU_HOSTS").split(",").map(h => {
  const [netns, address] = h.split("=");
  return { netns, address };
});
const INSTANCES = [
  { name: "A", httpPort: 8088, adminPort: 7088, rtpPortRange: "20000-20999" },
  { name: "B", httpPort: 8089, adminPort: 7089, rtpPortRange: "21000-21999" },
];
const SIGNALLING_PORT = 8090;
const PAGE_PORT = 8000;

function makeJanus(workDir, index, janusOpts) {
  const spec = INSTANCES[index];
  return new JanusInstance({ ...spec, dir: path.join(workDir, "janus-" + spec.name), iceDevice: ICE_DEVICE,
                             room: ROOM, ...HOSTS[index], ...janusOpts });
}

// The demo host publishing into janusUrl. extraArgs go to cvchat-demo;
// echo (if given) gets its output as it comes.
function startPublisher(demoPath, libDir, janusUrl, extraArgs = [], echo = null) {
  const env = {
    ...process.env,
    LD_LIBRARY_PATH: libDir + (process.env.LD_LIBRARY_PATH ? ":" + process.env.LD_LIBRARY_PATH : ""),
    EGL_PLATFORM: "surfaceless",
    CORVANE_JANUS_URL: janusUrl,
    CORVANE_JANUS_ROOM: String(ROOM),
    CORVANE_ICE_ADDRESS: ICE_ADDRESS,
  };
  const child = spawn(demoPath, ["--port", String(SIGNALLING_PORT), "--seconds", "3600", ...extraArgs],
                      { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const keep = d => {
    lines.push(d.toString());
    if (lines.length > 2000) lines.splice(0, lines.length - 2000);
    if (echo) echo(d.toString());
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise(resolve => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    child, exited, output: () => lines.join(""),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGINT");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Resolves when text appears in output(), or throws after timeoutMs.
async function waitForOutput(output, pattern, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (pattern.test(output())) return;
    if (Date.now() > deadline) throw new Error(`${what}: not seen within ${timeoutMs} ms\n${output().slice(-4000)}`);
    await new Promise(r => setTimeout(r, 100));
  }
}

// Everything of one run. opts: workDir, instances (1 or 2), demoPath,
// libDir, demoArgs, log, echo (the demo host's output as it comes),
// janus (more JanusInstance options for every instance, e.g. cpus).
class SfuStack {
  constructor(opts) {
    this.opts = { instances: 2, demoArgs: [], log: () => {}, ...opts };
    fs.mkdirSync(this.opts.workDir, { recursive: true });
    this.janus = [];
    for (let i = 0; i < this.opts.instances; i++) this.janus.push(makeJanus(this.opts.workDir, i, this.opts.janus));
    this.relay = null;
    this.pages = null;
    this.publisher = null;
  }

  get a() { return this.janus[0]; }
  get b() { return this.janus[1]; }
  get room() { return ROOM; }
  get viewerUrl() { return `http://127.0.0.1:${SIGNALLING_PORT}/`; }
  get signallingPort() { return SIGNALLING_PORT; }
  // What a browser here must be let reach (launchBrowser's reachable).
  get reachable() { return this.janus.map(j => j.address); }

  async start({ publish = true, pagePort = PAGE_PORT } = {}) {
    for (const j of this.janus) await j.start();
    this.pages = await startPageServer(pagePort);
    if (publish) await this.startPublisher();
    if (this.b) {
      this.relay = new RelayKeeper(this.a, this.b, ROOM, { log: this.opts.log });
      await this.relay.keep(1000);
    }
  }

  async startPublisher() {
    this.publisher = startPublisher(this.opts.demoPath, this.opts.libDir, this.a.url, this.opts.demoArgs,
                                    this.opts.echo);
    await waitForOutput(this.publisher.output, /janus: publishing into room \d+ at .* \(publisher \d+\)/, 30000,
                        "the demo host publishing into Janus A");
  }

  subscriberUrl(index) {
    return this.pages.url(this.janus[index].url, ROOM, "Janus " + INSTANCES[index].name);
  }

  async stop() {
    if (this.relay) this.relay.stop();
    if (this.publisher) await this.publisher.stop();
    if (this.pages) await this.pages.close();
    for (const j of this.janus) await j.stop();
  }
}

module.exports = { SfuStack, waitForOutput, ROOM, ICE_ADDRESS, INSTANCES };
