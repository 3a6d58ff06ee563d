// Many VideoRoom subscribers of one Janus from one process, for loading
// Janus with viewers that cost little themselves: each is a
// libdatachannel peer connection (npm node-datachannel) that negotiates
// with Janus as a browser would (join, Janus' offer, an answer, start),
// receives the stream's RTP and counts it (rtp_counter.js) without
// decoding. All of them share one Janus session and its one long poll:
// the load is the media, not the signalling.
//   node janus/subscriber_load.js --janus URL --room N --bind ADDRESS
// Commands on stdin, one a line; each is answered with one JSON line:
//   add N    N more subscribers, 8 negotiating at a time; answered when
//            each is connected or has failed:
//            {"added": N, "failed": F, "subscribers": total, "ms": took}
//   sample   {"t_ms", "subscribers": [[packets, frames, lost, connected, bytes], ...]}
//            (counts since each one joined; connected is 1 or 0)
//   quit     hangs them all up and exits
"use strict";

const readline = require("node:readline");
const ndc = require("node-datachannel");
const { option } = require("../tools/browser/options.js");
const { post, pluginData } = require("./janus_api.js");
const { RtpCounter } = require("./rtp_counter.js");

const CONCURRENT_JOINS = 8;
const STEP_TIMEOUT_MS = 15000;

class Subscribers {
  constructor(janusUrl, room, bind) {
    this.janusUrl = janusUrl;
    this.room = room;
    this.bind = bind;
    this.session = 0;
    this.feed = 0;
    this.all = [];
    this.waiters = new Map();  // handle id -> resolve of its next event with a jsep
    this.closed = false;
  }

  async open() {
    this.session = (await post(this.janusUrl, { janus: "create" })).data.id;
    this.poll();
    const probe = await this.attach();
    const data = pluginData(await post(`${this.janusUrl}/${this.session}/${probe}`, {
      janus: "message", body: { request: "listparticipants", room: this.room } }));
    const publisher = (data.participants || []).find(p => p.publisher);
    if (!publisher) throw new Error(`no publisher in room ${this.room}`);
    this.feed = publisher.id;
    await post(`${this.janusUrl}/${this.session}/${probe}`, { janus: "detach" });
  }

  async attach() {
    return (await post(`${this.janusUrl}/${this.session}`, { janus: "attach", plugin: "janus.plugin.videoroom" })).data.id;
  }

  // The session's events, up to 50 at a time; the poll also keeps the
  // session alive.
  async poll() {
    while (!this.closed) {
      let events;
      try {
        const reply = await fetch(`${this.janusUrl}/${this.session}?maxev=50&rid=${Date.now()}`,
                                  { signal: AbortSignal.timeout(45000) });
        events = await reply.json();
      } catch (e) {
        if (!this.closed) process.stderr.write(`subscriber_load: long poll: ${e.message}\n`);
        await new Promise(r => setTimeout(r, 500));
        continue;
      }
      for (const event of Array.isArray(events) ? events : [events]) {
        const waiter = event.jsep && this.waiters.get(event.sender);
        if (waiter) {
          this.waiters.delete(event.sender);
          waiter(event);
        }
      }
    }
  }

  nextJsep(handle) {
    let timer;
    const event = new Promise((resolve, reject) => {
      this.waiters.set(handle, resolve);
      timer = setTimeout(() => reject(new Error("no offer from Janus")), STEP_TIMEOUT_MS);
    });
    return event.finally(() => clearTimeout(timer));
  }

  // One subscriber, from its handle to its connection.
  async subscribe() {
    const handle = await this.attach();
    const path = `${this.janusUrl}/${this.session}/${handle}`;
    const offered = this.nextJsep(handle);
    await post(path, { janus: "message",
                       body: { request: "join", ptype: "subscriber", room: this.room, streams: [{ feed: this.feed }] } });
    const offer = await offered;
    pluginData(offer);
    const pc = new ndc.PeerConnection("sub" + handle, { iceServers: [], bindAddress: this.bind });
    const counter = new RtpCounter();
    const sub = { handle, pc, counter, connected: false };
    this.all.push(sub);
    pc.onStateChange(state => { sub.connected = state === "connected"; });
    pc.onTrack(track => {
      // Receiver reports, as any viewer sends them.
      track.setMediaHandler(new ndc.RtcpReceivingSession());
      track.onMessage(message => counter.add(message));
      // Held here: a track that JavaScript lets go of stops calling back.
      sub.track = track;
    });
    const gathered = new Promise(resolve => pc.onGatheringStateChange(s => s === "complete" && resolve()));
    pc.setRemoteDescription(offer.jsep.sdp, "offer");
    await withTimeout(gathered, 5000, "gathering");
    await post(path, { janus: "message", body: { request: "start", room: this.room },
                       jsep: { type: "answer", sdp: pc.localDescription().sdp } });
    await post(path, { janus: "trickle", candidate: { completed: true } });
    await waitFor(() => sub.connected, STEP_TIMEOUT_MS, "the connection");
  }

  async add(n) {
    const started = Date.now();
    let failed = 0;
    let next = 0;
    const worker = async () => {
      while (next < n) {
        next++;
        try {
          await this.subscribe();
        } catch (e) {
          failed++;
          process.stderr.write(`subscriber_load: a subscriber failed: ${e.message}\n`);
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(CONCURRENT_JOINS, n) }, worker));
    return { added: n - failed, failed, subscribers: this.all.length, ms: Date.now() - started };
  }

  sample() {
    return { t_ms: Date.now(),
             subscribers: this.all.map(s => [s.counter.packets, s.counter.frames, s.counter.lost, s.connected ? 1 : 0,
                                                    s.counter.bytes]) };
  }

  async close() {
    this.closed = true;
    for (const s of this.all) s.pc.close();
    await post(`${this.janusUrl}/${this.session}`, { janus: "destroy" }).catch(() => {});
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out`)), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function waitFor(condition, ms, what) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise(r => setTimeout(r, 50));
  }
}

async function main() {
  const subscribers = new Subscribers(option("--janus"), Number(option("--room")), option("--bind"));
  await subscribers.open();
  const reply = value => process.stdout.write(JSON.stringify(value) + "\n");
  reply({ ready: true });
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [command, arg] = line.trim().split(/\s+/);
    if (command === "add") reply(await subscribers.add(Number(arg)));
    else if (command === "sample") reply(subscribers.sample());
    else if (command === "quit") break;
  }
  await subscribers.close();
  process.exit(0);
}

if (require.main === module) {
  main().catch(e => {
    console.error("subscriber_load: " + (e.stack || e.message));
    process.exit(1);
  });
}

