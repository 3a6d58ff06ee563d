// The cvchat player: one layout and one life cycle for every page that
// plays the stream (the direct WHEP viewer and the Janus subscriber).
// A page gives it a source that knows its signalling; the player owns the
// peer connection, the frame counter, the figures and the retries.
//
// States, in words on the page and in data-state on #screen:
//   connecting  signalling done or under way, no picture yet
//   live        pictures arrive (fps, size, kbit/s, RTT from getStats)
//   stalled     connected, but no new picture for 2 s
//   ended       the server said goodbye (DTLS closed, the connection
//               closed, the source said so) or is gone
//   full        the server has no place now (503), retried after Retry-After
//   failed      anything else; retried after 1, 2, 4, 8, then every 10 s
// After ended, failed or full the player keeps trying until the stream is
// back; each new session starts its counters at zero.
//
// A source is { open(session) }: open makes its peer with
// session.peer(iceServers), signals, and resolves with a handle
// { close(), check() }. check() is asked while no picture comes; it
// resolves with a reason when the server is gone, else null. open may
// throw playerError("full", text, retryAfterS), playerError("gone", text)
// or playerError("refused", text) (not tried again by itself); a source
// may call session.end(reason) later on its own.
"use strict";

const STALL_MS = 2000;
const PROBE_AFTER_MS = 1000;
const FIRST_PICTURE_MS = 10000;
const BACKOFF_S = [1, 2, 4, 8, 10];

function playerError(kind, message, retryAfterS) {
  const e = new Error(message);
  e.kind = kind;
  e.retryAfterS = retryAfterS;
  return e;
}

// Resolves once ICE gathering completes (or after timeoutMs).
function gatheringComplete(pc, timeoutMs) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise(resolve => {
    const timer = setTimeout(resolve, timeoutMs);
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") { clearTimeout(timer); resolve(); }
    });
  });
}

function buildLayout(title) {
  document.title = title;
  const style = document.createElement("style");
  style.textContent = `
    body { margin: 0; background: #181818; color: #ddd; font: 14px sans-serif; }
    header { padding: 8px 12px; display: flex; gap: 14px; align-items: center; height: 28px; }
    #title, #state, button { white-space: nowrap; }
    #state { font-weight: bold; }
    #detail { font-family: monospace; color: #aaa; flex: 1; overflow: hidden; text-overflow: ellipsis;
              white-space: nowrap; }
    #screen { position: relative; }
    video { display: block; width: 100vw; height: calc(100vh - 44px); object-fit: contain; background: #000; }
    #screen[data-state=live] #state { color: #7c7; }
    #screen:not([data-state=live]) video { opacity: 0.35; }
    #banner { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
              font-size: 32px; pointer-events: none; }
    #screen[data-state=live] #banner { display: none; }`;
  document.head.appendChild(style);
  document.body.innerHTML = `
    <header><strong id="title"></strong><span id="state"></span><span id="detail"></span>
      <button id="reconnect" type="button">Reconnect</button></header>
    <div id="screen" data-state="connecting">
      <video id="video" autoplay muted playsinline></video><div id="banner"></div></div>`;
  document.getElementById("title").textContent = title;
}

// Starts the player on this page. Returns the state object, which is also
// window.viewer (the tests and tools read it).
function startPlayer({ title, source }) {
  buildLayout(title);
  const video = document.getElementById("video");
  const screen = document.getElementById("screen");
  const stateText = document.getElementById("state");
  const detailText = document.getElementById("detail");
  const banner = document.getElementById("banner");
  const viewer = window.viewer = {
    state: "", words: "", error: "", frames: 0, width: 0, height: 0,
    session: "", resource: "", pc: null, attempts: 0, figures: null, history: [],
  };

  let current = null;       // the session under way: { id, pc, handle }
  let sessions = 0;
  let failures = 0;         // tries in a row that did not reach live
  let retryAt = 0;          // when the next try starts (0: none planned)
  let retryTimer = null;
  let lastFrameAt = 0;
  let lastProbeAt = 0;

  function show(state, words, error) {
    if (error !== undefined) viewer.error = error;
    if (viewer.state !== state || viewer.words !== words) {
      viewer.history.push(words);
      if (viewer.history.length > 50) viewer.history.shift();
    }
    viewer.state = state;
    viewer.words = words;
    // The page is written only where it changes: a page that measures the
    // video (the tests, the benchmark) shares this thread.
    write(screen.dataset, "state", state);
    write(stateText, "textContent", words);
    write(banner, "textContent", state === "live" ? "" : words);
    const f = viewer.figures;
    const parts = [];
    if (state === "live" && f) {
      parts.push(`${f.fps.toFixed(0)} fps`, `${f.width}×${f.height}`, `${f.kbps.toFixed(0)} kbit/s`,
                 f.rttMs === null ? "RTT –" : `RTT ${f.rttMs.toFixed(0)} ms`);
    }
    const frames = state === "live" && f ? f.frames : viewer.frames;
    if (frames > 0) parts.push(`frames ${frames}`);
    if (state !== "live" && viewer.error) parts.push(viewer.error);
    write(detailText, "textContent", parts.join(" · "));
  }

  function write(target, key, value) {
    if (target[key] !== value) target[key] = value;
  }

  function retryWords(state) {
    const left = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
    return left > 0 ? `${state}, retrying in ${left} s` : `${state}, retrying now`;
  }

  function closeSession() {
    if (!current) return;
    const { pc, handle } = current;
    current = null;
    if (handle) handle.close();
    if (pc) pc.close();
    viewer.pc = null;
  }

  // A session is over: say why and plan the next try.
  function over(state, reason, delayS) {
    closeSession();
    clearTimeout(retryTimer);
    if (delayS === null) {
      // Refused for good (the token): trying again would change nothing,
      // and count against the token. The Reconnect button still tries.
      retryAt = 0;
      show(state, state, reason);
      return;
    }
    if (delayS === undefined) delayS = BACKOFF_S[Math.min(failures, BACKOFF_S.length - 1)];
    if (state !== "full") failures++;
    retryAt = Date.now() + delayS * 1000;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(attempt, delayS * 1000);
    show(state, retryWords(state), reason);
  }

  // A session's own record: a try overtaken by a newer one (Reconnect)
  // still closes the peer it made.
  function startSession() {
    const id = ++sessions;
    const mine = { id, pc: null, handle: null };
    const session = {
      mine,
      peer(iceServers) {
        const pc = new RTCPeerConnection({ iceServers: iceServers || [] });
        mine.pc = pc;
        if (current === mine) viewer.pc = pc;
        pc.ontrack = event => { video.srcObject = event.streams[0] || new MediaStream([event.track]); };
        pc.addEventListener("connectionstatechange", () => {
          if (!current || current.id !== id) return;
          if (pc.connectionState === "failed") {
            over(viewer.state === "live" || viewer.state === "stalled" ? "ended" : "failed",
                 "the connection failed");
          } else if (pc.connectionState === "closed") {
            over("ended", "the connection was closed");
          }
        });
        return pc;
      },
      // The source's own word that the stream is over (a hang-up, the
      // publisher leaving).
      end(reason) { if (current && current.id === id) over("ended", reason); },
      // A DTLS transport that closes is the server's goodbye (close_notify).
      watchTransport(pc) {
        for (const receiver of pc.getReceivers()) {
          const transport = receiver.transport;
          if (!transport) continue;
          transport.addEventListener("statechange", () => {
            if (!current || current.id !== id) return;
            if (transport.state === "closed") over("ended", "the server closed the session");
            else if (transport.state === "failed") over("failed", "the DTLS handshake failed");
          });
        }
        for (const receiver of pc.getReceivers()) {
          // An RTCP BYE or a silent source mutes the track: ask the server
          // at once whether it is still there.
          receiver.track.addEventListener("mute", () => { lastProbeAt = 0; probe(id); });
        }
      },
    };
    current = mine;
    return session;
  }

  function resetCounters() {
    viewer.frames = 0;
    viewer.width = viewer.height = 0;
    viewer.figures = null;
  }

  async function attempt() {
    clearTimeout(retryTimer);
    retryAt = 0;
    closeSession();
    viewer.attempts++;
    viewer.session = viewer.resource = "";
    lastFrameAt = 0;
    // A try after an ending keeps saying so (and the last session's
    // figures) until it gets an answer.
    const previous = viewer.state;
    const quiet = previous === "ended" || previous === "failed" || previous === "full";
    if (quiet) {
      show(previous, `${previous}, retrying now`);
    } else {
      resetCounters();
      show("connecting", "connecting", "");
    }
    const session = startSession();
    const mine = session.mine;
    const stale = () => current !== mine;
    try {
      const handle = await source.open(session);
      if (stale()) {
        handle.close();
        if (mine.pc) mine.pc.close();
        return;
      }
      current.handle = handle;
      performance.mark("cvchat-answered");
      viewer.session = handle.session || "";
      viewer.resource = handle.resource || "";
      session.watchTransport(current.pc);
      lastFrameAt = Date.now();
      resetCounters();
      show("connecting", "connecting", "");
    } catch (e) {
      if (stale()) {
        if (mine.pc) mine.pc.close();
        return;
      }
      const message = String(e.message || e);
      if (e.kind === "full") over("full", message, e.retryAfterS || 5);
      else if (e.kind === "refused") over("failed", message, null);
      else if (e.kind === "gone" && previous === "ended") over("ended", undefined);
      else over("failed", message);
    }
  }

  // Asks the source whether its server is still there.
  async function probe(id) {
    if (!current || current.id !== id || !current.handle || !current.handle.check) return;
    if (Date.now() - lastProbeAt < PROBE_AFTER_MS) return;
    lastProbeAt = Date.now();
    const reason = await current.handle.check();
    if (reason && current && current.id === id) over("ended", reason);
  }

  function onFrame(now, meta) {
    if (current && current.handle) {
      viewer.frames++;
      viewer.width = meta.width;
      viewer.height = meta.height;
      lastFrameAt = Date.now();
      if (viewer.frames === 1) performance.mark("cvchat-first-picture");
      if (viewer.state !== "live") {
        failures = 0;
        show("live", "live", "");
      }
    }
    video.requestVideoFrameCallback(onFrame);
  }
  video.requestVideoFrameCallback(onFrame);

  // Once a second: the figures from getStats.
  let previousStats = null;
  async function readFigures() {
    const pc = current && current.pc;
    if (!pc || viewer.state !== "live") { previousStats = null; return; }
    const stats = await pc.getStats();
    let inbound = null, pair = null;
    for (const r of stats.values()) {
      if (r.type === "inbound-rtp" && r.kind === "video") inbound = r;
      if (r.type === "candidate-pair" && r.nominated && r.state === "succeeded") pair = r;
    }
    if (!inbound) return;
    const at = inbound.timestamp;
    const figures = { frames: viewer.frames, fps: inbound.framesPerSecond || 0, width: inbound.frameWidth || 0,
                      height: inbound.frameHeight || 0, kbps: 0,
                      rttMs: pair && pair.currentRoundTripTime !== undefined ? pair.currentRoundTripTime * 1000 : null };
    if (previousStats && at > previousStats.at) {
      figures.kbps = (inbound.bytesReceived - previousStats.bytes) * 8 / (at - previousStats.at);
    }
    previousStats = { at, bytes: inbound.bytesReceived };
    viewer.figures = figures;
  }

  setInterval(() => {
    const now = Date.now();
    const state = viewer.state;
    if (current && current.handle && (state === "live" || state === "stalled" || state === "connecting")) {
      const quietFor = now - lastFrameAt;
      if (quietFor >= PROBE_AFTER_MS) probe(current.id);
      if (state === "connecting" && quietFor >= FIRST_PICTURE_MS) {
        over("failed", `no picture ${FIRST_PICTURE_MS / 1000} s after connecting`);
        return;
      }
      if (state === "live" && quietFor >= STALL_MS) show("stalled", "stalled", "no new picture for 2 s");
      else if (state === "stalled") show("stalled", "stalled", `no new picture for ${Math.floor(quietFor / 1000)} s`);
    }
    if (retryAt) show(viewer.state, retryWords(viewer.state));
    else if (viewer.state === "live") show("live", "live");
  }, 250);
  setInterval(() => { readFigures().catch(() => {}); }, 1000);

  document.getElementById("reconnect").addEventListener("click", () => {
    failures = 0;
    show("connecting", "connecting", "");
    attempt();
  });
  window.addEventListener("pagehide", closeSession);
  attempt();
  return viewer;
}
