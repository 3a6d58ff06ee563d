// The SFU demo inside its network namespace (scripts/sfu.sh creates it):
// Janus A and B, the demo host publishing into A, A relayed to B, the
// subscriber pages. Prints a subscriber URL per instance and runs until
// SIGINT/SIGTERM or --seconds; --headless watches each instance with a
// headless Chromium instead and reports the frame rate.
//   node janus/run.js --demo BIN --lib DIR --work DIR [--instances 1|2]
//                   [--seconds N] [--headless] [-- DEMO OPTIONS]
"use strict";

const { SfuStack } = require("./sfu_stack.js");

function parseArgs(argv) {
  const opts = { instances: 2, seconds: 0, headless: false, demoArgs: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--demo") opts.demoPath = value();
    else if (a === "--lib") opts.libDir = value();
    else if (a === "--work") opts.workDir = value();
    else if (a === "--instances") opts.instances = Number(value());
    else if (a === "--seconds") opts.seconds = Number(value());
    else if (a === "--headless") opts.headless = true;
    else if (a === "--") { opts.demoArgs = argv.slice(i + 1); break; }
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.demoPath || !opts.libDir || !opts.workDir) throw new Error("--demo, --lib and --work are needed");
  if (opts.instances !== 1 && opts.instances !== 2) throw new Error("--instances is 1 or 2");
  return opts;
}

async function watchHeadless(stack, seconds) {
  const session = require("../tools/browser/browser_session.js");
  const browser = await session.launchBrowser({ reachable: stack.reachable });
  try {
    for (let i = 0; i < stack.janus.length; i++) {
      const name = "Janus " + "AB"[i];
      const page = await session.openViewer(browser, stack.subscriberUrl(i));
      await session.waitForVideo(page, 1280, 960, 30000);
      const first = await session.inboundStats(page);
      const started = Date.now();
      await new Promise(r => setTimeout(r, seconds * 1000));
      const last = await session.inboundStats(page);
      const fps = (last.framesDecoded - first.framesDecoded) / ((Date.now() - started) / 1000);
      console.log(`cvchat-sfu: ${name}: ${last.frameWidth}x${last.frameHeight} at ${fps.toFixed(1)} fps`);
    }
  } finally {
    await browser.close();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const stack = new SfuStack({ ...opts, log: line => console.log("cvchat-sfu: " + line),
                               echo: text => process.stdout.write(text) });
  let stopping = null;
  const stop = () => {
    if (!stopping) stopping = stack.stop();
    return stopping;
  };
  let interrupted;
  const interruption = new Promise(resolve => { interrupted = resolve; });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => interrupted(signal));
  try {
    await Promise.race([stack.start(), interruption.then(s => { throw new Error("stopped by " + s); })]);
    console.log(`cvchat-sfu: direct viewer URL: ${stack.viewerUrl}`);
    for (let i = 0; i < stack.janus.length; i++) {
      console.log(`cvchat-sfu: subscriber URL (Janus ${"AB"[i]}): ${stack.subscriberUrl(i)}`);
    }
    if (opts.headless) {
      await Promise.race([watchHeadless(stack, opts.seconds || 5), interruption]);
    } else {
      const timer = opts.seconds > 0 ? new Promise(r => setTimeout(r, opts.seconds * 1000)) : new Promise(() => {});
      await Promise.race([timer, interruption]);
    }
  } catch (e) {
    console.error("cvchat-sfu: " + e.message);
    process.exitCode = 1;
  } finally {
    await stop();
  }
  process.exit();
}

main();
