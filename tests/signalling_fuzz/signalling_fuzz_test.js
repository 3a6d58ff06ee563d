// Hostile traffic against the reference client's signalling server, which
// listens on 127.0.0.1 only but still takes outside input: bad methods,
// oversized, truncated and malformed requests, invalid and hostile SDP
// offers, leaving as viewers that never were, many connections at once
// and viewers that leave mid-negotiation. Every request gets a 4xx or a clean close; a real
// viewer's stream keeps running through it; the demo process neither
// crashes nor grows. Bounded in count and in time:
//   CVCHAT_FUZZ_ROUNDS   rounds of the in-stream requests (default 3)
//   CVCHAT_FUZZ_SECONDS  time budget for those rounds (default 90)
//   CVCHAT_FUZZ_SEED     seed of the random bodies (default: the clock)
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");

const browserDir = path.join(__dirname, "..", "..", "tools", "browser");
const { launchBrowser, openViewer, waitForVideo, viewerState } = require(path.join(browserDir, "browser_session"));
const { startServingDemo, request, stats, portIsClosed } =
  require(path.join(browserDir, "demo_process"));
const { WIDTH, HEIGHT } = require(path.join(browserDir, "scene_layout"));
const { waitFor } = require(path.join(browserDir, "wait_for"));

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const ROUNDS = Number(process.env.CVCHAT_FUZZ_ROUNDS || 3);
const BUDGET_MS = Number(process.env.CVCHAT_FUZZ_SECONDS || 90) * 1000;
const SEED = Number(process.env.CVCHAT_FUZZ_SEED || Date.now() % 2147483647);
const HOST = "127.0.0.1";
const REPLY_TIMEOUT_MS = 10000;

// A small deterministic generator, so that a failing body can be replayed.
let rngState = SEED >>> 0 || 1;
function random() {
  rngState ^= rngState << 13; rngState >>>= 0;
  rngState ^= rngState >>> 17;
  rngState ^= rngState << 5; rngState >>>= 0;
  return rngState / 4294967296;
}
function randomBytes(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; ++i) b[i] = Math.floor(random() * 256);
  return b;
}

const counts = {};
function count(kind, n = 1) { counts[kind] = (counts[kind] || 0) + n; }

// ---- raw HTTP over one socket ----

// Sends bytes on a fresh connection and reads until the server closes or
// a full reply has come. Resolves { status, closed, timedOut, text }.
// hangUpAfterSend: the client vanishes right after sending.
function raw(port, bytes, { hangUpAfterSend = false, timeoutMs = REPLY_TIMEOUT_MS } = {}) {
  return new Promise(resolve => {
    const socket = net.connect({ host: HOST, port });
    const chunks = [];
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      const text = Buffer.concat(chunks).toString("latin1");
      const m = /^HTTP\/1\.[01] (\d{3})/.exec(text);
      resolve({ status: m ? Number(m[1]) : null, text, ...result });
    };
    const timer = setTimeout(() => finish({ closed: false, timedOut: true }), timeoutMs);
    socket.on("connect", () => {
      socket.write(bytes);
      if (hangUpAfterSend) finish({ closed: false, timedOut: false, vanished: true });
    });
    socket.on("data", d => {
      chunks.push(d);
      // A whole reply with a length: no need to wait for the close.
      const text = Buffer.concat(chunks).toString("latin1");
      const head = text.indexOf("\r\n\r\n");
      const length = /\r\ncontent-length: *(\d+)/i.exec(text);
      if (head >= 0 && length && text.length >= head + 4 + Number(length[1])) finish({ closed: false, timedOut: false });
    });
    socket.on("end", () => finish({ closed: true, timedOut: false }));
    socket.on("error", () => finish({ closed: true, timedOut: false }));
  });
}

function httpRequest(method, target, headers, body) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${HOST}`, "Connection: close", ...headers];
  const head = Buffer.from(lines.join("\r\n") + "\r\n\r\n", "latin1");
  return body === undefined ? head : Buffer.concat([head, Buffer.isBuffer(body) ? body : Buffer.from(body, "latin1")]);
}

// A 4xx reply, or the server closing the connection: both are clean.
function assertClean(what, reply, { allow = [] } = {}) {
  assert.ok(!reply.timedOut, `${what}: neither a reply nor a close within ${REPLY_TIMEOUT_MS} ms`);
  if (reply.status === null) {
    assert.ok(reply.closed, `${what}: no reply`);
    return;
  }
  assert.ok((reply.status >= 400 && reply.status < 500) || allow.includes(reply.status),
            `${what}: status ${reply.status}\n${reply.text.slice(0, 300)}`);
}

// ---- SDP ----

const FINGERPRINT = "a=fingerprint:sha-256 " + Array(32).fill("AB").join(":");
function offerSdp({ media = "video", extra = [], drop = [], eol = "\r\n" } = {}) {
  const lines = [
    "v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
    `m=${media} 9 UDP/TLS/RTP/SAVPF 96`, "c=IN IP4 0.0.0.0", "a=mid:0", "a=recvonly", "a=rtcp-mux",
    "a=rtpmap:96 VP8/90000", "a=setup:actpass", "a=ice-ufrag:abcd", "a=ice-pwd:abcdefghijklmnopqrstuvwx",
    FINGERPRINT, ...extra,
  ].filter(l => !drop.some(d => l.startsWith(d)));
  return lines.join(eol) + eol;
}

// Offers to /whep. `may_apply`: well formed enough that the server may
// take it (201) and let the connection attempt time out.
const HOSTILE_OFFERS = [
  { what: "random bytes", body: () => randomBytes(2000) },
  { what: "NUL bytes inside SDP", body: () => offerSdp().replace("s=-", "s=\0\0\0") },
  { what: "invalid UTF-8", body: () => Buffer.concat([Buffer.from(offerSdp()), Buffer.from([0xC0, 0xAF, 0xFF, 0xFE])]) },
  { what: "only a version line", body: () => "v=0\r\n" },
  { what: "no media section", body: () => "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" },
  { what: "an audio section only", body: () => offerSdp({ media: "audio" }) },
  { what: "no DTLS fingerprint", body: () => offerSdp({ drop: ["a=fingerprint"] }) },
  { what: "no a=setup", body: () => offerSdp({ drop: ["a=setup"] }) },
  { what: "no ICE password", body: () => offerSdp({ drop: ["a=ice-pwd"] }) },
  { what: "no VP8", body: () => offerSdp().replace("VP8", "H264") },
  { what: "three hundred video sections", body: () => {
      const section = ["m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000", "a=setup:actpass", "a=ice-ufrag:a",
                       "a=ice-pwd:b", FINGERPRINT];
      return ["v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"].join("\r\n") + "\r\n" +
             Array(300).fill(section.join("\r\n")).join("\r\n") + "\r\n";
    } },
  { what: "a 60 kB attribute", body: () => offerSdp({ extra: ["a=x-long:" + "z".repeat(60000)] }), may_apply: true },
  { what: "an ICE ufrag of control characters", body: () => offerSdp().replace("a=ice-ufrag:abcd", "a=ice-ufrag:\x01\x02\x1b[2J"), may_apply: true },
  { what: "candidates off loopback (TEST-NET, mDNS)", body: () => offerSdp({ extra: [
      "a=candidate:1 1 UDP 2122252543 192.0.2.1 50000 typ host",
      "a=candidate:2 1 UDP 2122252543 abcdef.local 50001 typ host",
      "a=candidate:3 1 UDP 2122252543 127.0.0.1 99999 typ host",
      "a=candidate:garbage"] }), may_apply: true },
  { what: "negative and huge ports", body: () => offerSdp().replace("m=video 9", "m=video -1").replace("c=IN IP4 0.0.0.0", "c=IN IP4 999.999.999.999"), may_apply: true },
  { what: "an answer instead of an offer", body: () => offerSdp().replace("a=setup:actpass", "a=setup:active"), may_apply: true },
  { what: "bare LF line ends", body: () => offerSdp({ eol: "\n" }), may_apply: true },
  { what: "a fingerprint of an unknown hash", body: () => offerSdp().replace("sha-256", "md2"), may_apply: true },
];

// ---- the process under test ----

function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return {
    rssKb: Number(/VmRSS:\s+(\d+)/.exec(status)[1]),
    threads: Number(/Threads:\s+(\d+)/.exec(status)[1]),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// The figures once connections and threads on their way out have gone:
// the same descriptor and thread counts in five reads 100 ms apart.
async function settledFigures(pid) {
  let last = processFigures(pid);
  let same = 0;
  await waitFor("the process's descriptors and threads settling", 20000, () => {
    const now = processFigures(pid);
    same = now.fds === last.fds && now.threads === last.threads ? same + 1 : 0;
    last = now;
    return same >= 5;
  });
  return last;
}

function postOffer(body, options) {
  return raw(port, httpRequest("POST", "/whep", ["Content-Type: application/sdp", `Content-Length: ${Buffer.byteLength(body)}`],
                               body), options);
}

let demo;
let port;
let browser;
let page;

test.before(async () => {
  assert.ok(DEMO && fs.existsSync(DEMO), "CVCHAT_DEMO must name the demo host binary");
  // Hostile offers that parse become viewers until they time out: room
  // for all of them, so that the real viewer still finds a place.
  process.env.CORVANE_MAX_VIEWERS = "64";
  demo = await startServingDemo(DEMO, LIB_DIR);
  port = demo.port;
  console.log(`signalling fuzz: port ${port}, seed ${SEED} (CVCHAT_FUZZ_SEED replays the bodies)`);
});

test.after(async () => {
  if (browser) await browser.close();
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
  console.log("signalling fuzz: hostile requests sent: " + JSON.stringify(counts) + ", total " +
              Object.values(counts).reduce((a, b) => a + b, 0));
});

test("viewers that vanish mid-negotiation, and hostile offers", async () => {
  // Gone right after sending the offer.
  for (let i = 0; i < 5; ++i) {
    await postOffer(offerSdp(), { hangUpAfterSend: true });
    count("vanished before the answer");
  }
  // Gone with the answer in hand, never connecting.
  for (let i = 0; i < 3; ++i) {
    const reply = await postOffer(offerSdp());
    assert.equal(reply.status, 201, reply.text.slice(0, 300));
    count("vanished after the answer");
  }
  // Gone halfway through sending the offer.
  for (let i = 0; i < 3; ++i) {
    const full = offerSdp();
    await raw(port, httpRequest("POST", "/whep", ["Content-Type: application/sdp", `Content-Length: ${full.length}`],
                                full.slice(0, 40)), { hangUpAfterSend: true });
    count("vanished mid-offer");
  }
  for (const hostile of HOSTILE_OFFERS) {
    const reply = await postOffer(hostile.body());
    assertClean(`offer with ${hostile.what}`, reply, { allow: hostile.may_apply ? [201] : [] });
    count("hostile SDP offers");
  }
  const s = await stats(port);
  assert.ok(s.sessions_started >= 3, JSON.stringify(s));
});

test("a real viewer connects after all that", async () => {
  browser = await launchBrowser();
  page = await openViewer(browser, `http://${HOST}:${port}/`);
  const state = await waitForVideo(page, WIDTH, HEIGHT, 60000);
  assert.equal(state.state, "live");
});

// Requests that never make a viewer, nor end the live one; each builder
// returns [what, bytes, options].
function inStreamRequests(live) {
  const good = offerSdp();
  const sdpType = "Content-Type: application/sdp";
  const list = [];
  for (const method of ["PUT", "DELETE", "PATCH", "TRACE", "CONNECT", "post", "FOO", "G\x00T", "X".repeat(5000)]) {
    for (const target of ["/whep", live, "/stats", "/"]) {
      if (method === "DELETE" && target === live) continue;  // that one would be served
      list.push([`${JSON.stringify(method).slice(0, 20)} ${target}`, httpRequest(method, target, ["Content-Length: 0"], "")]);
    }
  }
  count("bad methods", list.length);
  const more = [
    ["declared 1 TB body, expecting 100-continue", httpRequest("POST", "/whep", [sdpType, "Content-Length: 1000000000000", "Expect: 100-continue"])],
    ["declared 1 TB body, then gone", httpRequest("POST", "/whep", [sdpType, "Content-Length: 1000000000000"], "v=0"), { hangUpAfterSend: true }],
    ["chunked 200 kB body", httpRequest("POST", "/whep", [sdpType, "Transfer-Encoding: chunked"],
      Array(50).fill("1000\r\n" + "y".repeat(4096) + "\r\n").join("") + "0\r\n\r\n")],
    ["negative length", httpRequest("POST", "/whep", [sdpType, "Content-Length: -5"], "v=0")],
    // Either length may be taken (libsoup does not refuse the pair): the
    // body covers both.
    ["two lengths", httpRequest("POST", "/whep", [sdpType, "Content-Length: 3", "Content-Length: 900"], "v=0".padEnd(900, "w"))],
    ["truncated offer", httpRequest("POST", "/whep", [sdpType, `Content-Length: ${good.length}`], good.slice(0, 50)), { hangUpAfterSend: true }],
    ["truncated chunked body", httpRequest("POST", "/whep", [sdpType, "Transfer-Encoding: chunked"], "ffff\r\nv=0"), { hangUpAfterSend: true }],
    ["garbage request", Buffer.concat([randomBytes(300), Buffer.from("\r\n\r\n")])],
    ["no HTTP version", Buffer.from("GET /stats\r\n\r\n")],
    ["HTTP/9.9", Buffer.from("GET /stats HTTP/9.9\r\nHost: x\r\n\r\n"), { allow: [505] }],
    ["header without colon", Buffer.from("GET /stats HTTP/1.1\r\nHost 127.0.0.1\r\nConnection: close\r\n\r\n"), { allow: [200] }],
    ["100 kB header", httpRequest("GET", "/stats", ["X-Big: " + "h".repeat(100000)])],
    ["100 kB URL", httpRequest("GET", "/stats?" + "q".repeat(100000), [])],
    ["path traversal", httpRequest("GET", "/../../../../etc/passwd", [])],
    ["NUL in path", httpRequest("GET", "/sta%00ts", [])],
    // Served from here (absolute form is valid HTTP/1.1); nothing is fetched
    // from that host.
    ["absolute URL of another host", httpRequest("GET", "http://192.0.2.1/", []), { allow: [200] }],
    ["leaving as a viewer never seen", httpRequest("DELETE", "/whep/18446744073709551615", [])],
    ["leaving as id 0", httpRequest("DELETE", "/whep/0", [])],
    ["leaving as an id of dots", httpRequest("DELETE", "/whep/..", [])],
    ["leaving as the live id, in upper case", httpRequest("DELETE", live.toUpperCase(), [])],
    ["leaving below the live id", httpRequest("DELETE", live + "/x", [])],
    ["an offer of the wrong type", httpRequest("POST", "/whep", ["Content-Type: text/plain", `Content-Length: ${good.length}`], good)],
    ["random bytes as an offer", httpRequest("POST", "/whep", [sdpType, "Content-Length: 1500"], randomBytes(1500))],
  ];
  count("malformed, oversized, truncated", more.length - 5);
  count("leaving as viewers that never were", 5);
  for (const m of more) list.push(m);
  return list;
}

// Many clients at once: half ask for figures, a quarter connect and say
// nothing, a quarter send half a request and stall. Every figures request
// must be answered while the others hang on.
async function crowd(n) {
  const idle = [];
  try {
    for (let i = 0; i < n / 4; ++i) {
      const s = net.connect({ host: HOST, port });
      s.on("error", () => {});
      idle.push(s);
    }
    for (let i = 0; i < n / 4; ++i) {
      const s = net.connect({ host: HOST, port },
                            () => s.write("POST /whep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
      s.on("error", () => {});
      idle.push(s);
    }
    // In waves of ten: a burst of SYNs beyond the listen backlog costs the
    // kernel's retransmission delays (1 s, 3 s, 7 s...), which would time
    // the kernel rather than the server.
    const started = Date.now();
    const pending = [];
    for (let i = 0; i < n / 2; ++i) {
      if (i > 0 && i % 10 === 0) await new Promise(r => setTimeout(r, 25));
      pending.push(raw(port, httpRequest("GET", "/stats", []), { timeoutMs: 30000 }));
    }
    const replies = await Promise.all(pending);
    const answered = replies.filter(r => r.status === 200).length;
    count("crowd connections", n);
    assert.equal(answered, replies.length, `only ${answered} of ${replies.length} figures requests answered in the crowd`);
    return Date.now() - started;
  } finally {
    for (const s of idle) s.destroy();
  }
}

test("hostile requests while the stream runs: all refused, the stream keeps going, nothing grows", async () => {
  const pid = demo.child.pid;
  const started = Date.now();
  let first = null;
  let last = null;
  let rounds = 0;
  while (rounds < ROUNDS && Date.now() - started < BUDGET_MS) {
    const live = "/whep/" + (await viewerState(page)).session;
    const before = await stats(port);
    for (const [what, bytes, options = {}] of inStreamRequests(live)) {
      const reply = await raw(port, bytes, options);
      if (options.hangUpAfterSend) continue;
      assertClean(what, reply, { allow: options.allow || [] });
    }
    const crowdMs = await crowd(200);
    const after = await waitFor(`frames sent during round ${rounds + 1}`, 10000, async () => {
      const now = await stats(port);
      return now.frames_sent > before.frames_sent ? now : null;
    });

    assert.equal((await viewerState(page)).state, "live", "the viewer lost its stream");
    assert.equal(after.viewers_connected, 1);
    assert.equal(after.stage, "connected");
    assert.ok(after.viewer_list.some(v => v.id === live.split("/").pop() && v.state === "connected"),
              "a hostile request ended the viewer: " + JSON.stringify(after));
    assert.ok(after.frames_sent > before.frames_sent, `no frames sent during round ${rounds + 1}`);
    rounds++;
    const figures = await settledFigures(pid);
    if (first === null) first = figures;
    last = figures;
    console.log(`signalling fuzz: round ${rounds}: ${after.frames_sent - before.frames_sent} frames sent meanwhile, ` +
                `100 figures requests among 200 connections answered in ${crowdMs} ms, ` +
                `RSS ${figures.rssKb} kB, ${figures.fds} fds, ${figures.threads} threads`);
  }
  assert.ok(rounds >= 1, "the time budget allowed no round");
  // The first round warms up allocators and libsoup's pools; later rounds
  // must not add to them.
  assert.ok(last.fds <= first.fds + 2, `descriptors grew from ${first.fds} to ${last.fds}`);
  assert.ok(last.threads <= first.threads + 2, `threads grew from ${first.threads} to ${last.threads}`);
  assert.ok(last.rssKb <= first.rssKb + 8192, `RSS grew from ${first.rssKb} kB to ${last.rssKb} kB`);
});

// A refused body must not be read into memory to its end. A reply or a
// close both count; the exchange is bounded at 30 s.
test("a refused 100 MB body is not kept in memory", async () => {
  const pid = demo.child.pid;
  const before = await settledFigures(pid);
  const size = 100 * 1024 * 1024;
  const result = await new Promise(resolve => {
    let text = "";
    let settled = false;
    const socket = net.connect({ host: HOST, port });
    const finish = (how) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ how, text });
    };
    const timer = setTimeout(() => finish("timed out"), 30000);
    const closed = new Promise(r => socket.once("close", r));
    socket.on("connect", async () => {
      socket.write(httpRequest("POST", "/stats", [`Content-Length: ${size}`]));
      const chunk = Buffer.alloc(1 << 20, 0x79);
      for (let sent = 0; sent < size && !settled && !socket.destroyed; sent += chunk.length) {
        if (!socket.write(chunk)) await Promise.race([new Promise(r => socket.once("drain", r)), closed]);
      }
    });
    socket.on("data", d => { text += d.toString("latin1"); if (/\r\n\r\n/.test(text)) finish("replied"); });
    socket.on("error", () => finish("closed"));
    socket.on("close", () => finish("closed"));
  });
  count("oversized bodies sent whole");
  const after = await settledFigures(pid);
  assert.notEqual(result.how, "timed out", "neither a reply nor a close within 30 s");
  if (result.how === "replied") assert.match(result.text, /^HTTP\/1\.1 4\d\d /);
  assert.ok(after.rssKb - before.rssKb < 32 * 1024,
            `RSS grew by ${Math.round((after.rssKb - before.rssKb) / 1024)} MB for one refused body`);
});

// A request that stops halfway must not hold its connection for ever.
test("a request that stalls halfway is closed by the server", async () => {
  const reply = await raw(port, httpRequest("POST", "/whep", ["Content-Length: 1000"], "v=0"),
                          { timeoutMs: 20000 });
  count("stalled requests");
  assert.ok(!reply.timedOut, "the connection was still open after 20 s");
});

test("the demo still stops cleanly", async () => {
  await browser.close();
  browser = null;
  demo.child.kill("SIGINT");
  let timer;
  const exit = await Promise.race([demo.exited, new Promise(r => { timer = setTimeout(() => r(null), 20000); })]);
  clearTimeout(timer);
  assert.ok(exit !== null, "the demo did not stop within 20 s of SIGINT:\n" + demo.output().slice(-3000));
  assert.deepEqual(exit, { code: 0, signal: null }, demo.output().slice(-3000));
  assert.ok(await portIsClosed(port));
});
