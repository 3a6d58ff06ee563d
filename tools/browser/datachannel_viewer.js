// A WHEP viewer on libdatachannel (npm node-datachannel), in its own
// process: a WebRTC stack that sends its receiver reports only in reply
// to the sender's reports, and closes its connection when the sender's
// DTLS says goodbye.
//   node datachannel_viewer.js --port N [--pt 96]
// Prints one JSON object a line: first {"status", "text", "location"} for
// its POST (and exits when that was not 201), then every 250 ms
// {"packets", "frames", "state"}: RTP packets and whole frames (marker
// bits) received so far, and the connection's state.
// Commands on stdin, one a line: "leave" sends DELETE on its Location and
// closes the connection.
"use strict";

const readline = require("node:readline");
const ndc = require("node-datachannel");
const { request } = require("./demo_process");
const { option } = require("./options");

async function main() {
  const port = Number(option("--port"));
  const pt = Number(option("--pt", "96"));
  const pc = new ndc.PeerConnection("viewer", { iceServers: [], bindAddress: "127.0.0.1", enableIceUdpMux: false });
  let state = "new";
  pc.onStateChange(s => { state = s; });
  const gathered = new Promise(resolve => pc.onGatheringStateChange(s => s === "complete" && resolve()));
  const video = new ndc.Video("video", "RecvOnly");
  video.addVP8Codec(pt);
  const track = pc.addTrack(video);
  // libdatachannel's receiver: it reports (RR) when a sender report comes.
  track.setMediaHandler(new ndc.RtcpReceivingSession());
  let packets = 0;
  let frames = 0;
  track.onMessage(message => {
    // RTCP comes here too (payload types 200-206 in the second byte).
    if (message.length < 12 || (message[1] >= 200 && message[1] <= 206)) return;
    packets++;
    if (message[1] & 0x80) frames++;
  });
  pc.setLocalDescription();
  await Promise.race([gathered, new Promise(r => setTimeout(r, 3000))]);
  const reply = await request(port, "POST", "/whep", pc.localDescription().sdp);
  console.log(JSON.stringify({ status: reply.status, text: reply.text.split("\r\n")[0],
                               location: reply.headers.location || "" }));
  if (reply.status !== 201) {
    pc.close();
    process.exit(0);
  }
  pc.setRemoteDescription(reply.text, "answer");
  setInterval(() => console.log(JSON.stringify({ packets, frames, state })), 250);

  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (line.trim() === "leave") {
      await request(port, "DELETE", reply.headers.location);
      pc.close();
      process.exit(0);
    }
  }
}

main().catch(e => {
  console.error("datachannel_viewer: " + (e.stack || e.message));
  process.exit(1);
});
