// Impairs the UDP that arrives in this network namespace with nftables, on
// the input hook: random loss (numgen), a rate cap (a policer that drops
// what exceeds the rate) and total loss for a blackout. The input hook,
// because on output a dropped datagram fails the sender's sendto with
// EPERM, which a sender sees as an error of its own instead of a loss.
// Every change replaces the whole table in one nft transaction.
//
// Only ever inside a namespace made for the run: it refuses to touch the
// machine's own namespace, where it would drop everyone's UDP.
//
//   const { Impairment } = require("tools/netimpair/impair.js");
//   const path = new Impairment();
//   path.set({ lossPct: 5 });                  all UDP arriving here
//   path.set({ lossPct: 2, paths: [[a, b]] }); only UDP to these ports
//   path.set({ rateKbit: 1500 });              at most 1.5 Mbit/s, the rest dropped
//   path.set({ rateKbit: 800, paths: [[a, b], [c, d]] });   each path its own cap
//   path.set({ rateKbit: 300, mediaOnly: true });  only the media's big packets count and drop
//   path.clear();
//
// Or the one cap of a rate test, on the media only:
//   capAt(1000);            capAt(300, [port]);     liftCap();
//
// As a command (for shell scripts inside the namespace):
//   node impair.js [--loss PCT] [--rate KBIT] [--ports P,P,..] | --clear
// (--ports: one path of these ports)
"use strict";

const { execFileSync } = require("node:child_process");

const TABLE = "cvchat_impair";

// The name of the namespace this process is in, when it is a named one
// (ip netns add); "" in the machine's own.
function namespaceName() {
  try {
    return execFileSync("ip", ["netns", "identify", String(process.pid)], { encoding: "utf8" }).trim();
  } catch (e) {
    return "";  // cannot tell: refuse
  }
}

// The rules for one setting, as nft source. Without paths, the loss and
// the cap apply to all UDP arriving here (one cap shared by everything);
// paths ([[port, ..], ..]) name the ports of each path, each with a cap
// of its own. A cap lets a burst of 1/10 s of the rate through (at least
// 16 kB: a keyframe's packets come at once), or burstBytes. mediaOnly
// leaves the small packets alone (RTCP, STUN: a narrow link's queue
// delays those, and a policer that dropped them would end the session
// on a consent check rather than test the rate), neither counted nor
// dropped.
function ruleset({ lossPct = 0, rateKbit = 0, paths = [], mediaOnly = false, burstBytes = 0 } = {}) {
  if (!(lossPct >= 0 && lossPct <= 100)) throw new Error(`loss ${lossPct} % is not 0..100`);
  if (!(rateKbit >= 0)) throw new Error(`rate ${rateKbit} kbit/s is not a rate`);
  const media = mediaOnly ? " meta length > 400" : "";
  const matches = (paths.length ? paths.map(ports => `udp dport { ${ports.join(", ")} }`) : ["meta l4proto udp"])
    .map(m => m + media);
  const rules = [];
  for (const match of matches) {
    if (lossPct >= 100) rules.push(`${match} counter drop`);
    // In tenths of a per cent, so that 0.5 % is 0.5 %.
    else if (lossPct > 0) rules.push(`${match} numgen random mod 1000 < ${Math.round(lossPct * 10)} counter drop`);
    if (rateKbit > 0) {
      const bytesPerSecond = Math.round(rateKbit * 1000 / 8);
      const burst = burstBytes || Math.max(16000, Math.round(bytesPerSecond / 10));
      rules.push(`${match} limit rate over ${bytesPerSecond} bytes/second burst ${burst} bytes counter drop`);
    }
  }
  return [
    `add table inet ${TABLE}`,
    `delete table inet ${TABLE}`,
    `table inet ${TABLE} {`,
    "  chain input {",
    "    type filter hook input priority 0; policy accept;",
    ...rules.map(r => "    " + r),
    "  }",
    "}",
  ].join("\n") + "\n";
}

class Impairment {
  constructor() {
    this.namespace = namespaceName();
    if (!this.namespace) throw new Error("impair: not inside a named network namespace (ip netns); refusing");
    this.setting = {};
  }

  set(setting) {
    execFileSync("nft", ["-f", "-"], { input: ruleset(setting), stdio: ["pipe", "ignore", "pipe"] });
    this.setting = { ...setting };
  }

  clear() {
    this.set({});
  }

  // Packets dropped by each rule since the last set, from nft's counters.
  dropped() {
    const text = execFileSync("nft", ["list", "table", "inet", TABLE], { encoding: "utf8" });
    return [...text.matchAll(/counter packets (\d+)/g)].reduce((n, m) => n + Number(m[1]), 0);
  }
}

// The rate tests' one cap: the media arriving here (on ports, when
// given: one viewer's) above kbps dropped, with a burst of 32 kB.
let rateCap = null;

function capAt(kbps, ports = []) {
  rateCap = rateCap || new Impairment();
  rateCap.set({ rateKbit: kbps, paths: ports.length ? [ports] : [], mediaOnly: true, burstBytes: 32000 });
}

function liftCap() {
  if (rateCap) rateCap.clear();
}

module.exports = { Impairment, ruleset, namespaceName, capAt, liftCap };

if (require.main === module) {
  const args = process.argv.slice(2);
  const value = name => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  try {
    const path = new Impairment();
    if (args.includes("--clear")) {
      path.clear();
    } else {
      path.set({ lossPct: Number(value("--loss") || 0), rateKbit: Number(value("--rate") || 0),
                 paths: value("--ports") ? [value("--ports").split(",").map(Number)] : [] });
    }
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
