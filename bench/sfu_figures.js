// The SFU figures (figure group 8 of the benchmark), inside a network
// namespace of their own (run_sfu_figures.sh makes it): the demo host
// publishes into Janus A, which relays to Janus B. Measures
//   - first push to presentation per frame, for a direct WHEP viewer, a
//     subscriber on A and one on B, all in one headless Chromium (the push
//     times from the sfu_push_log library, the presentation times from the
//     page, one wall clock);
//   - Janus A's CPU with the publisher alone and with 10 subscribers;
//   - the sending process's CPU by thread, without publishing (one direct
//     viewer) and with it (the same viewer and the publisher);
//   - Janus A killed and started again: from its return to the client
//     publishing again, and to a new subscriber's first frame.
// Writes raw JSON for bench_report.py ("sfu" in results.json).
//   node bench/sfu_figures.js --demo BIN --scene-layout BIN --client-dir DIR
//                            --push-log-dir DIR --work DIR --out FILE [--seconds S]
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const root = path.join(__dirname, "..");
const { SfuStack, waitForOutput, ICE_ADDRESS } = require(path.join(root, "janus", "sfu_stack.js"));
const session = require(path.join(root, "tools", "browser", "browser_session.js"));
const { option } = require(path.join(root, "tools", "browser", "options.js"));
const { coresByThread, processCores } = require(path.join(__dirname, "proc_cpu.js"));
const { sceneReader, installCounterSampler, installCounterCollector, pageLayout } =
  require(path.join(root, "tools", "browser", "scene_layout.js"));

const SUBSCRIBERS = 10;
const CPU_WINDOW_MS = 8000;

const sleep = ms => new Promise(r => setTimeout(r, ms));

function startDemo(demo, env, log) {
  const child = spawn(demo, ["--port", "8090", "--seconds", "3600"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  child.stdout.on("data", d => lines.push(String(d)));
  child.stderr.on("data", d => lines.push(String(d)));
  const exited = new Promise(r => child.on("exit", r));
  return {
    child, output: () => lines.join(""),
    async stop() {
      child.kill("SIGINT");
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
      log(lines.join("").split("\n").filter(l => /corvanewebrtc: janus/.test(l)).join("\n"));
    },
  };
}

async function main() {
  const demo = option("--demo");
  const scene = sceneReader(option("--scene-layout"));
  const clientDir = option("--client-dir");
  const pushLogDir = option("--push-log-dir");
  const work = option("--work");
  const out = option("--out");
  const seconds = Number(option("--seconds", "10"));
  const log = text => text && process.stderr.write(`sfu figures: ${text}\n`);
  const pushLog = path.join(work, "pushes.txt");
  const baseEnv = {
    ...process.env, EGL_PLATFORM: "surfaceless", CVCHAT_SFU_REFERENCE_CLIENT: path.join(clientDir, "libcorvanewebrtc.so"),
    CVCHAT_SFU_PUSH_LOG: pushLog, LD_LIBRARY_PATH: `${pushLogDir}:${clientDir}`,
  };
  const stack = new SfuStack({ workDir: work, instances: 2, demoPath: demo, libDir: clientDir });
  const result = { ran: true, subscribers: SUBSCRIBERS, cpu_window_s: CPU_WINDOW_MS / 1000 };
  await stack.start({ publish: false });
  const browser = await session.launchBrowser({ reachable: stack.reachable });
  try {
    // The client without publishing: one direct viewer.
    log("without publishing");
    let host = startDemo(demo, baseEnv, log);
    await waitForOutput(host.output, /viewer page at/, 30000, "the demo host");
    let direct = await session.openViewer(browser, stack.viewerUrl);
    await session.waitForVideo(direct, 1280, 960, 30000);
    await sleep(2000);
    result.client_threads_direct = await coresByThread(host.child.pid, CPU_WINDOW_MS);
    await direct.close();
    await host.stop();

    // Publishing into A, relayed to B.
    log("publishing");
    host = startDemo(demo, { ...baseEnv, CORVANE_JANUS_URL: stack.a.url, CORVANE_JANUS_ROOM: String(stack.room),
                             CORVANE_ICE_ADDRESS: ICE_ADDRESS }, log);
    await waitForOutput(host.output, /janus: publishing into room \d+ at .* \(publisher/, 30000, "publishing");
    direct = await session.openViewer(browser, stack.viewerUrl);
    await session.waitForVideo(direct, 1280, 960, 30000);
    await sleep(2000);
    const [threads, janus0] = await Promise.all([coresByThread(host.child.pid, CPU_WINDOW_MS),
                                                 processCores(stack.a.pid(), CPU_WINDOW_MS)]);
    result.client_threads_publishing = threads;
    result.janus_a_cores_publisher_only = janus0;

    const watched = { direct, a: await session.openViewer(browser, stack.subscriberUrl(0)),
                      b: await session.openViewer(browser, stack.subscriberUrl(1)) };
    for (const page of Object.values(watched)) await session.waitForVideo(page, 1280, 960, 30000);
    for (const page of Object.values(watched)) {
      await page.evaluate(installCounterSampler, pageLayout(scene));
      await page.evaluate(installCounterCollector);
    }
    await sleep(2000);  // the stream settles (rate control, jitter buffers)
    const from = Date.now();
    await sleep(seconds * 1000);
    const to = Date.now();
    result.window_ms = [from, to];
    result.presented = {};
    for (const [name, page] of Object.entries(watched)) {
      const arrivals = (await page.evaluate(() => window.counterArrivals)).filter(a => a[1] >= from && a[1] <= to);
      result.presented[name] = { counter: scene.decode(arrivals.map(a => a[0])), t_ms: arrivals.map(a => a[1]) };
    }
    await watched.a.close();
    await watched.b.close();

    log(`${SUBSCRIBERS} subscribers on A`);
    const subscribers = [];
    for (let i = 0; i < SUBSCRIBERS; i++) subscribers.push(await session.openViewer(browser, stack.subscriberUrl(0)));
    await Promise.all(subscribers.map(p => session.waitForVideo(p, 1280, 960, 30000)));
    await sleep(2000);
    const before = await Promise.all(subscribers.map(p => session.inboundStats(p)));
    const t0 = Date.now();
    result.janus_a_cores_subscribers = await processCores(stack.a.pid(), CPU_WINDOW_MS);
    const after = await Promise.all(subscribers.map(p => session.inboundStats(p)));
    const wall = (Date.now() - t0) / 1000;
    result.subscriber_fps = after.map((s, i) => (s.framesDecoded - before[i].framesDecoded) / wall);
    for (const p of subscribers) await p.close();

    // Janus A killed and started again: how long until the client
    // publishes again by itself, and until a new subscriber sees a frame,
    // both from the moment A is back.
    log("Janus A restarts");
    const count = re => (host.output().match(re) || []).length;
    const PUBLISHED = /janus: publishing into room \d+ at .* \(publisher/g;
    const WENT_AWAY = /janus: Janus at .* went away/g;
    const published = count(PUBLISHED);
    const wentAway = count(WENT_AWAY);
    await stack.a.stop({ hard: true });
    // Down long enough for the client to notice and to fail once more.
    await waitForOutput(() => String(count(WENT_AWAY) >= wentAway + 2), /true/, 30000,
                        "the client noticing that Janus A went away, and trying again");
    await stack.a.start();
    const back = Date.now();
    await waitForOutput(() => String(count(PUBLISHED) > published), /true/, 60000, "publishing into Janus A again");
    result.janus_republished_ms = Date.now() - back;
    const late = await session.openViewer(browser, stack.subscriberUrl(0));
    await session.waitForVideo(late, 1280, 960, 60000);
    result.janus_recovery_ms = Date.now() - back;
    await late.close();

    await direct.close();
    await host.stop();
    result.pushes = { counter: [], t_ms: [] };
    for (const line of fs.readFileSync(pushLog, "utf8").split("\n")) {
      const [word, n, t] = line.split(" ");
      if (word !== "push") continue;
      const ms = Number(t);
      if (ms < from - 5000 || ms > to) continue;
      result.pushes.counter.push(Number(n));
      result.pushes.t_ms.push(ms);
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  fs.writeFileSync(out, JSON.stringify(result));
}

main().catch(e => {
  console.error("sfu figures: " + e.message);
  process.exit(1);
});
