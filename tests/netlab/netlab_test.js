// Viewers on other hosts (run on the lan host by run_netlab_test.sh): the
// sender serves on every interface of its host with a token and TURN;
// chromium and firefox watch from lan, chromium from behind the NAT
// through the relay, and chromium again over a delayed link; the token's
// refusals. Each case has a sender of its own: its viewers and the
// failures it counts start from nothing.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");

const { SENDER, BASE, request, waitFor, startSender, watch, delayLink } = require("../../tools/netlab/hosts");

const env = process.env;
// With "+" and "/", which a careless reading of the fragment would mangle.
const TOKEN = "cv+/" + crypto.randomBytes(12).toString("base64url");
const PAGE = `${BASE}/#token=${TOKEN}`;

let sender;

test.beforeEach(async () => {
  sender = await startSender(TOKEN);
});

test.afterEach(async () => {
  await sender.stop();
});

for (const browser of ["chromium", "firefox"]) {
  test(`${browser} on lan plays the stream from sender, with the token from #token=`, async () => {
    const seen = await watch(browser, { url: PAGE });
    assert.ok(seen.ok, seen.error);
    assert.equal(seen.width, 1280);
    assert.equal(seen.height, 960);
    assert.equal(seen.pair && seen.pair.remoteAddress, SENDER, "the pair takes the sender's own address");
  });
}

test("the page without its token fails with the sender's 401", async () => {
  const seen = await watch("chromium", { url: `${BASE}/` });
  assert.ok(!seen.ok);
  assert.match(seen.error, /401/);
});

test("the sender's answer names its TURN server as a WHEP Link header", async () => {
  const reply = await request("OPTIONS", "/whep", { token: TOKEN });
  assert.equal(reply.status, 204);
  const link = `<turn:${env.NETLAB_TURN}:${env.NETLAB_TURN_PORT}?transport=udp>; rel="ice-server"; ` +
               `username="${env.NETLAB_TURN_USER}"; credential="${env.NETLAB_TURN_PASSWORD}"`;
  assert.equal(reply.headers.link, link);
});

test("chromium behind the NAT plays through the relay", async () => {
  const seen = await watch("chromium", { host: "nat", url: PAGE });
  assert.ok(seen.ok, seen.error);
  assert.equal(seen.pair && seen.pair.local, "relay", `the pair in use: ${JSON.stringify(seen.pair)}`);
  assert.equal(seen.pair.localAddress, env.NETLAB_TURN);
});

test("with 100 ms ± 10 ms of delay each way between lan and sender, the stream plays", async () => {
  await delayLink("lan", 100, 10);
  // The link is up again once the sender answers through the filter.
  await waitFor("the sender through the delayed link", async () => (await request("GET", "/stats")).status === 200,
                20000);
  const seen = await watch("chromium", { url: PAGE });
  assert.ok(seen.ok, seen.error);
  assert.equal(seen.pair && seen.pair.remoteAddress, SENDER, "straight to the sender, not relayed");
});

test("a missing or wrong token gets 401; the 11th failure within a minute gets 429", async () => {
  const offer = "v=0\r\n";
  const cases = [
    { what: "no token", token: undefined },
    { what: "a wrong token", token: TOKEN + "x" },
  ];
  let failures = 0;
  for (const c of cases) {
    const reply = await request("POST", "/whep", { token: c.token, body: offer });
    assert.equal(reply.status, 401, c.what);
    assert.equal(reply.headers["www-authenticate"], "Bearer", c.what);
    assert.match(reply.text, /^401 [^\n]*: [^\n]+\n$/, c.what);
    ++failures;
  }
  while (failures < 10) {
    assert.equal((await request("DELETE", "/whep/some-viewer", { token: "guess" + failures })).status, 401);
    ++failures;
  }
  const slowed = await request("POST", "/whep", { token: TOKEN, body: offer });
  assert.equal(slowed.status, 429);
  assert.ok(Number(slowed.headers["retry-after"]) >= 1, `Retry-After: ${slowed.headers["retry-after"]}`);
});
