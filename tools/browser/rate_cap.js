// A rate cap with nftables, for a process already inside a network
// namespace of its own (the caller's script made it): on the input hook,
// the big UDP packets (the media; RTCP is small) beyond the rate are
// dropped, as a narrow link's policer would. nftables cannot drop on the
// output hook here (the sender's sendto fails with EPERM instead).
"use strict";

const { execFileSync } = require("node:child_process");

const TABLE = "cvchat_cap";

function liftCap() {
  try {
    execFileSync("nft", ["delete", "table", "inet", TABLE], { stdio: "ignore" });
  } catch (e) {
    // No cap in place.
  }
}

function capAt(kbps) {
  liftCap();
  const script = `table inet ${TABLE} {
    chain input {
      type filter hook input priority 0; policy accept;
      meta l4proto udp meta length > 400 limit rate over ${Math.max(1, Math.round(kbps / 8))} kbytes/second burst 32 kbytes drop
    }
  }`;
  execFileSync("nft", ["-f", "-"], { input: script });
}

module.exports = { capAt, liftCap };
