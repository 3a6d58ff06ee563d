// Waiting for a condition with a deadline, never for a fixed time: how the
// browser tests and the tools beside them wait for servers, pages and
// counts, which must hold on a loaded machine.
"use strict";

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls check() every intervalMs until it returns a truthy value, which it
// returns; throws "what: not within timeoutMs ms" after the deadline.
async function waitFor(what, timeoutMs, check, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(intervalMs);
  }
}

// The rise of read(source) for each source in each of `windows` windows of
// windowMs: rises[source][window]. Frames keep coming when every entry is
// above zero; how many is the benchmark's business.
async function risesPerWindow(sources, read, windows, windowMs) {
  let last = await Promise.all(sources.map(read));
  const rises = sources.map(() => []);
  for (let w = 0; w < windows; ++w) {
    await sleep(windowMs);
    const now = await Promise.all(sources.map(read));
    now.forEach((n, i) => rises[i].push(n - last[i]));
    last = now;
  }
  return rises;
}

module.exports = { waitFor, risesPerWindow };
