// A UDP relay that puts a delay (with jitter) between one WebRTC sender and
// one viewer on this machine, which nftables cannot do and this kernel has
// no netem for. Each side is shown the relay in place of the other: the
// viewer's description, before the sender applies it, carries the relay's
// sender-facing socket as its one candidate, and the sender's description
// carries the viewer-facing socket. Neither side learns the other's real
// address, so ICE can find no pair around the relay; ICE's checks and DTLS
// do not depend on the addresses, so both go through unchanged.
//
// Delay, per direction: each datagram waits delayMs ± jitterMs (uniform),
// but never leaves before the one ahead of it, as on a real path whose
// queues do not reorder. By default only what goes toward the viewer waits
// (as netem on the sender's way out would do): the round trip grows by
// delayMs.
//
//   const relay = await PathRelay.open({ toViewer: { delayMs: 100, jitterMs: 20 } });
//   senderGets = relay.viewerDescriptionForSender(viewerSdp);
//   viewerGets = relay.senderDescriptionForViewer(senderSdp);
//   relay.ports()    both sockets' ports (to impair only what enters the relay)
//   relay.close();
"use strict";

const dgram = require("node:dgram");

const HOST = "127.0.0.1";

function bind() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", reject);
    socket.bind(0, HOST, () => {
      socket.removeListener("error", reject);
      resolve(socket);
    });
  });
}

// The first UDP candidate's address and port, and the description with
// that candidate alone, moved to host:port. TCP candidates go: nothing
// relays them. A description without one gets one at host:port all the
// same (Chromium signals none for a loopback address and is found by its
// checks alone), after the first section's a=mid.
function moveCandidate(sdp, host, port) {
  let found = null;
  const lines = [];
  for (const line of sdp.split(/\r\n/)) {
    const m = /^a=candidate:(\S+) (\d+) (\S+) (\d+) (\S+) (\d+) typ (\S+)(.*)$/.exec(line);
    if (!m) {
      if (!/^a=end-of-candidates/.test(line) || found) lines.push(line);
      continue;
    }
    const [, foundation, component, transport, priority, address, candidatePort] = m;
    if (transport.toLowerCase() !== "udp" || found || component !== "1") continue;
    found = { address, port: Number(candidatePort) };
    lines.push(`a=candidate:${foundation} 1 udp ${priority} ${host} ${port} typ host`);
  }
  if (!found) {
    const mid = lines.findIndex(l => l.startsWith("a=mid:"));
    if (mid < 0) throw new Error("relay: the description has no media section");
    lines.splice(mid + 1, 0, `a=candidate:1 1 udp 2122260223 ${host} ${port} typ host`);
  }
  return { sdp: lines.join("\r\n"), found };
}

// One direction: datagrams into `from` leave through `out` toward the
// address the other side last spoke from (or its candidate until then).
class Lane {
  constructor({ delayMs = 0, jitterMs = 0 } = {}) {
    this.delayMs = delayMs;
    this.jitterMs = Math.min(jitterMs, delayMs);
    this.last = 0;
    this.pending = new Set();
    this.carried = 0;
  }

  send(out, data, target) {
    if (!target) return;
    this.carried++;
    if (this.delayMs === 0) {
      out.send(data, target.port, target.address);
      return;
    }
    const now = performance.now();
    const wait = this.delayMs + (Math.random() * 2 - 1) * this.jitterMs;
    const at = Math.max(this.last, now + wait);
    this.last = at;
    const timer = setTimeout(() => {
      this.pending.delete(timer);
      out.send(data, target.port, target.address);
    }, at - now);
    this.pending.add(timer);
  }

  close() {
    for (const timer of this.pending) clearTimeout(timer);
    this.pending.clear();
  }
}

class PathRelay {
  static async open({ toViewer = {}, toSender = {} } = {}) {
    const relay = new PathRelay(toViewer, toSender);
    [relay.senderFacing, relay.viewerFacing] = await Promise.all([bind(), bind()]);
    relay.senderFacing.on("message", (data, from) => {
      relay.sender = { address: from.address, port: from.port };
      relay.down.send(relay.viewerFacing, data, relay.viewer);
    });
    relay.viewerFacing.on("message", (data, from) => {
      relay.viewer = { address: from.address, port: from.port };
      relay.up.send(relay.senderFacing, data, relay.sender);
    });
    return relay;
  }

  constructor(toViewer, toSender) {
    this.down = new Lane(toViewer);
    this.up = new Lane(toSender);
    this.sender = null;
    this.viewer = null;
  }

  ports() {
    return [this.senderFacing.address().port, this.viewerFacing.address().port];
  }

  viewerDescriptionForSender(sdp) {
    const moved = moveCandidate(sdp, HOST, this.senderFacing.address().port);
    this.viewer = this.viewer || moved.found;
    return moved.sdp;
  }

  senderDescriptionForViewer(sdp) {
    const moved = moveCandidate(sdp, HOST, this.viewerFacing.address().port);
    this.sender = this.sender || moved.found;
    return moved.sdp;
  }

  close() {
    this.down.close();
    this.up.close();
    this.senderFacing.close();
    this.viewerFacing.close();
  }
}

module.exports = { PathRelay, moveCandidate };
