// Subscribers per Janus core (figure group 8 of the benchmark): the most
// subscribers one Janus pinned to one core (event_loops 1) carries with
// every one of them getting at least 29 frames a second and losing no
// packet over a window, for the flat and the grain scene. Runs on the
// subscribers' host (lan) of run_sfu_load_figures.sh's test hosts: the
// demo host publishes into Janus A on a host of its own; the load
// generators (janus/subscriber_load.js, non-decoding subscribers) ramp the
// count up step by step. A step holds when one of two windows after it
// settled is clean (the first may still carry the joins' key frames and
// handshakes); a window in which the publisher itself encoded fewer than
// 29 frames a second (a busy machine) does not count. Each scene starts
// with Janus on the CPU that was idlest over a second, and this process
// (with the publisher and the generators it starts) on the others. The ramp ends at
// the first step that does not hold, at a failed join, or at the scene's
// most. Writes raw JSON for
// bench_report.py ("sfu_load" in results.json).
//   node bench/sfu_load_figures.js --demo BIN --client-dir DIR --work DIR --out FILE
//        [--scenes flat,grain] [--generators K] [--window S] [--most N]
// --most caps every scene's ramp (a short trial).
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const root = path.join(__dirname, "..");
const { SfuStack, ICE_ADDRESS } = require(path.join(root, "janus", "sfu_stack.js"));
const { option } = require(path.join(root, "tools", "browser", "options.js"));
const { processSeconds, threadSeconds } = require(path.join(__dirname, "proc_cpu.js"));

const MIN_FPS = 29;
const SETTLE_MS = 3000;
// Where each scene's ramp starts, by how much it grows, and where it
// stops at the latest (Janus A's RTP ports allow a thousand).
const RAMPS = {
  flat: { first: 100, step: 25, most: 900 },
  grain: { first: 10, step: 5, most: 300 },
};
// A scene's ramp ends here even when it still holds.
const SCENE_BUDGET_MS = 8 * 60 * 1000;

const sleep = ms => new Promise(r => setTimeout(r, ms));
const run = (file, args) => new Promise((resolve, reject) => {
  const child = spawn(file, args, { stdio: ["ignore", "ignore", "inherit"] });
  child.on("exit", code => (code === 0 ? resolve() : reject(new Error(`${file} ${args.join(" ")}: exit ${code}`))));
});
const log = text => process.stderr.write(`sfu load figures: ${text}\n`);

// The CPUs this process may run on (its affinity), from taskset.
async function allowedCpus() {
  const child = spawn("taskset", ["-c", "-p", String(process.pid)], { stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  child.stdout.on("data", d => { text += d; });
  await new Promise(r => child.on("exit", r));
  const list = text.slice(text.lastIndexOf(":") + 1).trim();
  return list.split(",").flatMap(part => {
    const [from, to] = part.split("-").map(Number);
    return Array.from({ length: (to ?? from) - from + 1 }, (_, i) => from + i);
  });
}

// One load generator process: a command a line in, a JSON answer a line out.
function startGenerator(janusUrl, room) {
  const child = spawn(process.execPath, [path.join(root, "janus", "subscriber_load.js"), "--janus", janusUrl,
                                         "--room", String(room), "--bind", ICE_ADDRESS],
                      { stdio: ["pipe", "pipe", "inherit"] });
  const answers = [];
  let waiting = null;
  readline.createInterface({ input: child.stdout }).on("line", line => {
    answers.push(JSON.parse(line));
    if (waiting) waiting();
  });
  const exited = new Promise(r => child.on("exit", r));
  const next = async timeoutMs => {
    const deadline = Date.now() + timeoutMs;
    while (answers.length === 0) {
      if (child.exitCode !== null) throw new Error("a load generator exited");
      if (Date.now() > deadline) throw new Error("a load generator did not answer");
      await new Promise(r => { waiting = r; setTimeout(r, 200); });
      waiting = null;
    }
    return answers.shift();
  };
  return {
    pid: child.pid,
    ready: () => next(30000),
    async ask(command, timeoutMs = 30000) {
      child.stdin.write(command + "\n");
      return next(timeoutMs);
    },
    async stop() {
      if (child.exitCode === null) child.stdin.write("quit\n");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// UDP's counters of the network namespace that pid is in.
function udpCounters(pid) {
  const lines = fs.readFileSync(`/proc/${pid}/net/snmp`, "utf8").split("\n").filter(l => l.startsWith("Udp:"));
  const names = lines[0].split(/\s+/).slice(1);
  const values = lines[1].split(/\s+/).slice(1).map(Number);
  return Object.fromEntries(names.map((n, i) => [n, values[i]]));
}

// Busy and total jiffies of one CPU, whoever ran on it.
function cpuJiffies(cpu) {
  const line = fs.readFileSync("/proc/stat", "utf8").split("\n").find(l => l.startsWith(`cpu${cpu} `));
  const f = line.split(/\s+/).slice(1).map(Number);
  const idle = f[3] + f[4];
  const total = f.slice(0, 8).reduce((x, y) => x + y, 0);
  return { busy: total - idle, total };
}

// The publisher's own counters: what it encoded and sent into Janus.
async function sourceCounters(port) {
  const reply = await fetch(`http://127.0.0.1:${port}/stats`, { signal: AbortSignal.timeout(5000) });
  const stats = await reply.json();
  return { encoded: stats.encoded, sent: stats.sent };
}

// Everything that is counted over a window, at one moment.
async function snapshot(generators, stack, janusCpu) {
  const janusPid = stack.a.pid();
  const [samples, source] = await Promise.all([Promise.all(generators.map(g => g.ask("sample"))),
                                               sourceCounters(stack.signallingPort)]);
  return {
    t_ms: Date.now(),
    subscribers: samples.flatMap(s => s.subscribers),
    source,
    janus_s: processSeconds(janusPid),
    janus_core: cpuJiffies(janusCpu),
    generator_s: generators.map(g => processSeconds(g.pid)),
    // The main thread: JavaScript, where every packet is counted.
    generator_main_s: generators.map(g => threadSeconds(g.pid, g.pid)),
    udp_here: udpCounters(process.pid),
    udp_janus: udpCounters(janusPid),
  };
}

function windowFigures(a, b) {
  const wall = (b.t_ms - a.t_ms) / 1000;
  const per = b.subscribers.map((s, i) => {
    const before = a.subscribers[i] || [0, 0, 0, 0, 0];
    return { fps: (s[1] - before[1]) / wall, lost: s[2] - before[2], connected: s[3] === 1,
             kbps: (s[4] - before[4]) * 8 / 1000 / wall };
  });
  const sum = (xs, f) => xs.reduce((x, y) => x + f(y), 0);
  const cores = (k, i) => (b[k][i] - a[k][i]) / wall;
  return {
    seconds: wall,
    min_fps: Math.min(...per.map(p => p.fps)),
    lost: sum(per, p => Math.max(0, p.lost)),
    losing: per.filter(p => p.lost > 0).length,
    slow: per.filter(p => p.fps < MIN_FPS).length,
    disconnected: per.filter(p => !p.connected).length,
    kbps_per_subscriber: sum(per, p => p.kbps) / per.length,
    source_fps: (b.source.encoded - a.source.encoded) / wall,
    janus_cores: (b.janus_s - a.janus_s) / wall,
    // Janus' core as a whole: Janus and whatever else the machine ran there.
    janus_core_busy: (b.janus_core.busy - a.janus_core.busy) / Math.max(1, b.janus_core.total - a.janus_core.total),
    generator_cores: b.generator_s.map((_, i) => cores("generator_s", i)),
    generator_main_cores: b.generator_main_s.map((_, i) => cores("generator_main_s", i)),
    rcvbuf_errors_here: b.udp_here.RcvbufErrors - a.udp_here.RcvbufErrors,
    rcvbuf_errors_janus: b.udp_janus.RcvbufErrors - a.udp_janus.RcvbufErrors,
    sndbuf_errors_janus: b.udp_janus.SndbufErrors - a.udp_janus.SndbufErrors,
  };
}

const clean = w => w.disconnected === 0 && w.lost === 0 && w.min_fps >= MIN_FPS;

// The CPU of cpus that was least busy over a second.
async function idlestCpu(cpus) {
  const a = cpus.map(cpuJiffies);
  await sleep(1000);
  const load = cpus.map((c, i) => {
    const b = cpuJiffies(c);
    return (b.busy - a[i].busy) / Math.max(1, b.total - a[i].total);
  });
  return cpus[load.indexOf(Math.min(...load))];
}

// Janus on the idlest of cpus; this process and what it starts from now
// on (the publisher, the generators) on the rest.
async function placeJanus(cpus) {
  const janusCpu = await idlestCpu(cpus);
  await run("taskset", ["-a", "-p", "-c", cpus.filter(c => c !== janusCpu).join(","), String(process.pid)]);
  return janusCpu;
}

async function rampScene(scene, opts) {
  const ramp = RAMPS[scene];
  opts = { ...opts, janusCpu: await placeJanus(opts.cpus) };
  log(`${scene}: Janus A on CPU ${opts.janusCpu}`);
  const stack = new SfuStack({ workDir: path.join(opts.work, scene), instances: 1, demoPath: opts.demo,
                               libDir: opts.clientDir, demoArgs: ["--scene", scene],
                               janus: { cpus: String(opts.janusCpu), eventLoops: 1 } });
  const result = { janus_cpu: opts.janusCpu, steps: [], subscribers_per_core: 0, ended: "" };
  const generators = [];
  const started = Date.now();
  await stack.start({ publish: true });
  try {
    for (let i = 0; i < opts.generators; i++) {
      const g = startGenerator(stack.a.url, stack.room);
      generators.push(g);
      await g.ready();
    }
    let total = 0;
    const most = Math.min(ramp.most, opts.most);
    for (let target = Math.min(ramp.first, most); ; target += ramp.step) {
      if (target > most) { result.ended = "the ramp's most"; break; }
      if (Date.now() - started > SCENE_BUDGET_MS) { result.ended = "the scene's time budget"; break; }
      // The new ones spread over the generators, each its share.
      const adds = await Promise.all(generators.map((g, i) => {
        const share = Math.floor(target / generators.length) + (i < target % generators.length ? 1 : 0) -
                      Math.floor(total / generators.length) - (i < total % generators.length ? 1 : 0);
        return share > 0 ? g.ask(`add ${share}`, 120000) : { failed: 0, ms: 0 };
      }));
      total = target;
      const step = { subscribers: target, failed_joins: adds.reduce((x, a) => x + a.failed, 0),
                     join_ms: Math.max(...adds.map(a => a.ms)), windows: [] };
      result.steps.push(step);
      await sleep(SETTLE_MS);
      // Two windows judge the step; one where the publisher itself fell
      // short of the rate (a busy machine) judges nothing, and others
      // take its place, up to eight windows in all.
      let judged = 0;
      while (!step.holds && judged < 2 && step.windows.length < 8) {
        const a = await snapshot(generators, stack, opts.janusCpu);
        await sleep(opts.windowMs);
        const figures = windowFigures(a, await snapshot(generators, stack, opts.janusCpu));
        step.windows.push(figures);
        step.holds = step.failed_joins === 0 && clean(figures);
        if (figures.source_fps >= MIN_FPS) judged++;
      }
      step.source_short = !step.holds && judged < 2;
      const last = step.windows[step.windows.length - 1];
      log(`${scene}: ${target} subscribers: ${step.holds ? "holds" : "does not hold"} (slowest ${last.min_fps.toFixed(1)} fps, ` +
          `${last.lost} lost by ${last.losing}, ${step.failed_joins} failed joins, source ${last.source_fps.toFixed(1)} fps, ` +
          `Janus ${last.janus_cores.toFixed(2)} cores (its core ${(100 * last.janus_core_busy).toFixed(0)}% busy), ` +
          `generators ${last.generator_cores.map(c => c.toFixed(2)).join("+")} cores, ${last.kbps_per_subscriber.toFixed(0)} kbit/s each)`);
      if (!step.holds) {
        result.ended = step.source_short ? "the publisher fell short of the rate" : "a step that did not hold";
        break;
      }
      result.subscribers_per_core = target;
    }
  } finally {
    for (const g of generators) await g.stop().catch(() => {});
    await stack.stop();
  }
  result.seconds = (Date.now() - started) / 1000;
  return result;
}

async function main() {
  const opts = {
    demo: option("--demo"),
    clientDir: option("--client-dir"),
    work: option("--work"),
    // Every CPU this process may use (its affinity as started).
    cpus: [],
    generators: Number(option("--generators", "4")),
    windowMs: Number(option("--window", "5")) * 1000,
    most: Number(option("--most", "100000")),
  };
  const out = option("--out");
  const scenes = option("--scenes", "flat,grain").split(",");
  opts.cpus = await allowedCpus();
  if (opts.cpus.length < 2) throw new Error("one CPU only: Janus needs one of its own");
  const result = { ran: true, cpus: opts.cpus, min_fps: MIN_FPS, window_s: opts.windowMs / 1000,
                   generators: opts.generators, cores: os.cpus().length, loadavg_before: os.loadavg(), scenes: {} };
  for (const scene of scenes) {
    if (!RAMPS[scene]) throw new Error(`no ramp for the scene '${scene}'`);
    result.scenes[scene] = await rampScene(scene, opts);
  }
  result.loadavg_after = os.loadavg();
  fs.writeFileSync(out, JSON.stringify(result));
}

main().catch(e => {
  console.error("sfu load figures: " + (e.stack || e.message));
  process.exit(1);
});
