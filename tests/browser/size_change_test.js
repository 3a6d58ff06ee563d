// A change of frame size mid-stream reaches the viewer: the client library
// renegotiates its caps and the browser's video follows, upright.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");

const { launchBrowser, openViewer, waitForVideo, waitForPlayed, sampleColours } = require("../../tools/browser/browser_session");
const { startOnFreePort } = require("../../tools/browser/demo_process");

const HOST = process.env.CVCHAT_SIZE_HOST;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const SIZES = [[640, 480], [1280, 960], [320, 240]];

test("the viewer follows frame size changes mid-stream", async () => {
  const host = await startOnFreePort(port => {
    const env = { ...process.env, CORVANE_SIGNALLING_PORT: String(port), LD_LIBRARY_PATH: LIB_DIR };
    const child = spawn(HOST, SIZES.map(([w, h]) => `${w}x${h}`), { env, stdio: ["pipe", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", d => { output += d; });
    child.stderr.on("data", d => { output += d; });
    const exited = new Promise(resolve => child.on("exit", code => resolve(code)));
    return { child, exited, output: () => output };
  }, 30000);
  const port = host.port;
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser, `http://127.0.0.1:${port}/`);
    for (const [i, [w, h]] of SIZES.entries()) {
      if (i > 0) host.child.stdin.write("next\n");
      await waitForVideo(page, w, h, 20000);
      // The colours of the new size's first pictures are still coarse: a
      // second of it played first.
      await waitForPlayed(page, 1, 20000);
      const [top, bottom] = await sampleColours(page, [[w / 2, h / 4], [w / 2, (3 * h) / 4]], 8);
      const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 10);
      assert.ok(near(top, [255, 0, 0]) && near(bottom, [0, 0, 255]),
                `${w}x${h}: top ${JSON.stringify(top)}, bottom ${JSON.stringify(bottom)}`);
    }
  } finally {
    await browser.close();
    host.child.stdin.end("quit\n");
  }
  assert.equal(await host.exited, 0, host.output());
});
