// The benchmark's netlab figures, run on the lan host by
// run_netlab_figures.sh: how long a viewer on another host takes to join
// (POST /whep to its first presented frame, and page start to that frame)
// and first push to presentation of every frame (the push times from the
// sfu_push_log library in front of the client, the presentation times and
// frame numbers from the page; one wall clock), on the LAN, behind the NAT
// through TURN, and on the LAN over 100 ms ± 10 ms each way; and coturn's
// CPU per relayed viewer. Cold joins: a fresh browser each. Writes OUT as
// JSON.
//   node netlab_figures.js --out FILE --scene-layout BIN --push-log-dir DIR [--joins N] [--relayed N]
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { BASE, request, waitFor, startSender, watch, delayLink } = require("../tools/netlab/hosts");
const { option } = require("../tools/browser/options");
const { sceneReader, pageLayout } = require("../tools/browser/scene_layout");

const TOKEN = crypto.randomBytes(12).toString("base64url");
const PAGE = `${BASE}/#token=${TOKEN}`;
const TICKS_PER_S = 100;  // Linux's USER_HZ

// coturn's user and system time so far, in seconds.
function turnCpuSeconds() {
  const pid = fs.readFileSync(path.join(process.env.NETLAB_WORK, "turn.pid"), "utf8").trim();
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S;
}

// Cores coturn used over seconds.
async function turnCores(seconds) {
  const cpu = turnCpuSeconds();
  const start = process.hrtime.bigint();
  await new Promise(r => setTimeout(r, seconds * 1000));
  return (turnCpuSeconds() - cpu) / (Number(process.hrtime.bigint() - start) / 1e9);
}

// One more viewer from host that notes every frame it presents for
// seconds: their frame numbers and presentation times (epoch ms).
async function presented(host, scene, seconds) {
  const seen = await watch("chromium", {
    host, url: PAGE, extra: ["--collect-s", String(seconds), "--layout", JSON.stringify(pageLayout(scene))],
  });
  if (!seen.ok) throw new Error(`the collecting viewer from ${host || "lan"} did not play: ${seen.error}`);
  return { counter: scene.decode(seen.arrivals.map(a => a[0])), t_ms: seen.arrivals.map(a => a[1]) };
}

// The pushes of a sender run (its push log, written when it stopped) from
// 5 s before each condition's first presentation to its last.
function attachPushes(file, conditions) {
  const pushes = fs.readFileSync(file, "utf8").split("\n").map(l => l.split(" ")).filter(f => f[0] === "push");
  for (const c of conditions) {
    const from = Math.min(...c.presented.t_ms) - 5000;
    const to = Math.max(...c.presented.t_ms);
    const inside = pushes.filter(f => Number(f[2]) >= from && Number(f[2]) <= to);
    c.pushes = { counter: inside.map(f => Number(f[1])), t_ms: inside.map(f => Number(f[2])) };
  }
}

async function joins(count, host) {
  const out = { join_ms: [], load_ms: [], failed: 0 };
  for (let i = 0; i < count; ++i) {
    const seen = await watch("chromium", { host, url: PAGE });
    if (!seen.ok) {
      out.failed += 1;
      process.stderr.write(`netlab_figures: a join from ${host || "lan"} failed: ${seen.error}\n`);
      continue;
    }
    out.join_ms.push(seen.joins[0].join_ms);
    out.load_ms.push(seen.joins[0].load_ms);
  }
  return out;
}

// relayed viewers from nat in one browser; coturn's cores with none and
// while they watch.
async function relayCost(relayed, windowS) {
  const idle = await turnCores(windowS);
  let loaded = null;
  const done = watch("chromium", {
    host: "nat", url: PAGE, extra: ["--pages", String(relayed), "--stay-s", String(windowS + 4)],
    onLine: line => {
      if (line.startsWith('{"watching"')) loaded = turnCores(windowS);
    },
  });
  const seen = await done;
  if (!seen.ok || loaded === null) throw new Error(`the relayed viewers did not play: ${seen.error}`);
  return { viewers: relayed, cores_idle: idle, cores_relaying: await loaded };
}

async function main() {
  const out = option("--out");
  const count = Number(option("--joins", "5"));
  const relayed = Number(option("--relayed", "3"));
  const scene = sceneReader(option("--scene-layout"));
  const pushLogDir = option("--push-log-dir");
  const result = { ran: true, cores: os.availableParallelism(), loadavg_start: os.loadavg() };
  const pushLog = n => path.join(process.env.NETLAB_WORK, `pushes-${n}.txt`);
  const logged = n => ({
    LD_LIBRARY_PATH: `${pushLogDir}:${process.env.CVCHAT_LIB_DIR}`, CVCHAT_SFU_PUSH_LOG: pushLog(n),
    CVCHAT_SFU_REFERENCE_CLIENT: path.join(process.env.CVCHAT_LIB_DIR, "libcorvanewebrtc.so"),
  });
  let sender = await startSender(TOKEN, logged(1));
  try {
    result.lan = await joins(count, undefined);
    result.lan.presented = await presented(undefined, scene, 10);
    result.nat_turn = await joins(count, "nat");
    result.nat_turn.presented = await presented("nat", scene, 10);
    await sender.stop();
    attachPushes(pushLog(1), [result.lan, result.nat_turn]);
    sender = await startSender(TOKEN, logged(2));
    result.coturn = await relayCost(relayed, 8);
    // Last: the delay stays on lan's link.
    await delayLink("lan", 100, 10);
    await waitFor("the sender through the delayed link", async () => (await request("GET", "/stats")).status === 200,
                  20000);
    result.lan_100ms = await joins(count, undefined);
    result.lan_100ms.presented = await presented(undefined, scene, 10);
    await sender.stop();
    attachPushes(pushLog(2), [result.lan_100ms]);
  } finally {
    await sender.stop();
  }
  result.loadavg_end = os.loadavg();
  fs.writeFileSync(out, JSON.stringify(result) + "\n");
}

main().catch(e => {
  process.stderr.write(`netlab_figures: ${e.stack || e}\n`);
  process.exit(1);
});
