// A small client of Janus' REST API for the SFU scripts and tests: one
// session and one VideoRoom handle per call of withVideoRoom, requests
// answered synchronously (the management requests of the VideoRoom).
"use strict";

let transactions = 0;

async function post(url, body, timeoutMs = 5000) {
  const reply = await fetch(url, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ...body, transaction: "sfu-" + (++transactions) }),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await reply.json();
  if (json.janus === "error") throw new Error(`${url}: Janus error ${json.error.code}: ${json.error.reason}`);
  return json;
}

// Plugin data of a reply or event; throws on a VideoRoom error.
function pluginData(reply) {
  const data = reply.plugindata && reply.plugindata.data;
  if (!data) throw new Error("no plugin data: " + JSON.stringify(reply));
  if (data.error_code) throw new Error(`VideoRoom error ${data.error_code}: ${data.error}`);
  return data;
}

// Runs fn(request) with a fresh session and VideoRoom handle on the Janus
// at janusUrl; request(body) sends one message and returns its plugin data.
async function withVideoRoom(janusUrl, fn) {
  const session = (await post(janusUrl, { janus: "create" })).data.id;
  try {
    const handle = (await post(`${janusUrl}/${session}`, { janus: "attach", plugin: "janus.plugin.videoroom" })).data.id;
    const request = async body => pluginData(await post(`${janusUrl}/${session}/${handle}`, { janus: "message", body }));
    return await fn(request);
  } finally {
    await post(`${janusUrl}/${session}`, { janus: "destroy" }).catch(() => {});
  }
}

// The room's publishers: [{ id, display }].
async function listPublishers(janusUrl, room) {
  return withVideoRoom(janusUrl, async request => {
    const data = await request({ request: "listparticipants", room });
    return (data.participants || []).filter(p => p.publisher).map(p => ({ id: p.id, display: p.display }));
  });
}

module.exports = { post, pluginData, withVideoRoom, listPublishers };
