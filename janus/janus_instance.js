// One Janus instance for the SFU demo and tests: its configuration written
// from the templates in janus/config/, the process started and stopped.
// Runs on a test host of its own, or wherever it is started (see sfu_stack.js).
"use strict";

const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const TEMPLATE_DIR = path.join(__dirname, "config");
const MODULE_ROOT = "/usr/lib/x86_64-linux-gnu/janus";
// What the demo uses of Janus; every other module found is disabled.
const WANTED = {
  plugins: ["libjanus_videoroom.so"],
  transports: ["libjanus_http.so"],
  events: [],
  loggers: [],
};

function moduleRoot() {
  for (const candidate of [MODULE_ROOT, "/usr/lib/janus", "/usr/local/lib/janus"]) {
    if (fs.existsSync(path.join(candidate, "plugins", "libjanus_videoroom.so"))) return candidate;
  }
  throw new Error("Janus' VideoRoom plugin is not installed (scripts/setup.sh installs janus)");
}

function disabledModules(root, kind) {
  const dir = path.join(root, kind);
  const found = fs.existsSync(dir) ? fs.readdirSync(dir).filter(n => /\.so$/.test(n)) : [];
  return found.filter(n => !WANTED[kind].includes(n)).join(",");
}

function secret() {
  return crypto.randomBytes(16).toString("hex");
}

// Writes janus.jcfg, the HTTP transport's and the VideoRoom plugin's
// configuration into dir. Returns the values the caller needs later.
function writeJanusConfig(dir, opts) {
  const root = moduleRoot();
  fs.mkdirSync(dir, { recursive: true });
  const values = {
    CONFIGS_FOLDER: dir,
    PLUGINS_FOLDER: path.join(root, "plugins"),
    TRANSPORTS_FOLDER: path.join(root, "transports"),
    EVENTS_FOLDER: path.join(root, "events"),
    LOGGERS_FOLDER: path.join(root, "loggers"),
    DEBUG_LEVEL: String(opts.debugLevel ?? 3),
    EVENT_LOOPS: String(opts.eventLoops ?? os.availableParallelism()),
    SERVER_NAME: opts.name,
    ADMIN_SECRET: opts.adminSecret,
    RTP_PORT_RANGE: opts.rtpPortRange,
    ICE_DEVICE: opts.iceDevice,
    ADDRESS: opts.address,
    // Its own host's net (198.18.) besides loopback.
    ACL: opts.address.startsWith("127.") ? "127." : "127.," + opts.address.split(".").slice(0, 2).join(".") + ".",
    DISABLED_PLUGINS: disabledModules(root, "plugins"),
    DISABLED_TRANSPORTS: disabledModules(root, "transports"),
    DISABLED_LOGGERS: disabledModules(root, "loggers"),
    DISABLED_EVENTS: disabledModules(root, "events"),
    HTTP_PORT: String(opts.httpPort),
    ADMIN_PORT: String(opts.adminPort),
    ADMIN_KEY: opts.adminKey,
    ROOM: String(opts.room),
  };
  for (const name of ["janus.jcfg", "janus.transport.http.jcfg", "janus.plugin.videoroom.jcfg"]) {
    const template = fs.readFileSync(path.join(TEMPLATE_DIR, name + ".in"), "utf8");
    const text = template.replace(/@([A-Z_]+)@/g, (whole, key) => {
      if (!(key in values)) throw new Error(`${name}.in: no value for ${whole}`);
      return values[key];
    });
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o600 });
  }
}

async function getJson(url, timeoutMs) {
  const reply = await fetch(url, { signal: AbortSignal.timeout(timeoutMs) });
  return reply.json();
}

// A Janus process on its own configuration. opts: name, dir, httpPort,
// adminPort, rtpPortRange, iceDevice, room, eventLoops (the host's cores
// unless given), address (what it serves and relays on, 127.0.0.1 unless
// given), netns (a test host's namespace to run in, or none), cpus (a
// taskset list to pin it to, or none), adminKey, adminSecret (the last
// two generated when missing).
class JanusInstance {
  constructor(opts) {
    this.opts = { address: "127.0.0.1", ...opts, adminKey: opts.adminKey ?? secret(),
                  adminSecret: opts.adminSecret ?? secret() };
    this.url = `http://${this.opts.address}:${opts.httpPort}/janus`;
    this.adminUrl = `http://${this.opts.address}:${opts.adminPort}/admin`;
    this.child = null;
    this.log = [];
    writeJanusConfig(opts.dir, this.opts);
  }

  get address() {
    return this.opts.address;
  }

  get adminKey() { return this.opts.adminKey; }
  get room() { return this.opts.room; }

  // Starts Janus and resolves once its HTTP API answers.
  async start(timeoutMs = 20000) {
    if (this.child) throw new Error(`${this.opts.name}: already running`);
    const pin = this.opts.cpus ? ["taskset", "-c", this.opts.cpus] : [];
    const command = [...pin, "janus", "-C", path.join(this.opts.dir, "janus.jcfg"), "-F", this.opts.dir];
    // ip netns exec and taskset become janus itself: its pid is Janus'.
    const [file, ...args] = this.opts.netns ? ["ip", "netns", "exec", this.opts.netns, ...command] : command;
    const child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.child = child;
    const keep = d => {
      this.log.push(d.toString());
      if (this.log.length > 400) this.log.splice(0, this.log.length - 400);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    this.exited = new Promise(resolve => child.on("exit", (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`${this.opts.name}: janus exited at start\n${this.output()}`);
      }
      try {
        const info = await getJson(this.url + "/info", 1000);
        if (info.janus === "server_info") return;
      } catch (e) {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`${this.opts.name}: no HTTP API within ${timeoutMs} ms\n${this.output()}`);
      await new Promise(r => setTimeout(r, 100));
    }
  }

  // Stops the process: SIGTERM, then SIGKILL if it lingers. hard: SIGKILL
  // at once, as a crash would.
  async stop({ hard = false } = {}) {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill(hard ? "SIGKILL" : "SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await this.exited;
      clearTimeout(timer);
    }
  }

  pid() { return this.child ? this.child.pid : 0; }
  output() { return this.log.join(""); }
}

module.exports = { JanusInstance, writeJanusConfig };
