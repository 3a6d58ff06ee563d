// A WHEP viewer in its own process, on werift (a WebRTC stack in
// TypeScript), for tests that need a viewer that can be killed outright,
// that numbers VP8 as told, or that says goodbye by RTCP alone.
//   node werift_viewer.js --port N [--pt 96] [--loss PERCENT] [--rtx] [--report-delay MS]
// --loss drops that share of the packets that arrive, at random, so that
// the viewer asks for them again (NACK); --rtx offers retransmission (RTX,
// RFC 4588) besides, so that what it asks for comes back; --report-delay
// holds each receiver report back that long (werift reports every 0.5 to
// 1.5 s), for a viewer as sparse as RTCP's 5 s minimum interval makes one.
// Prints one JSON object a line: first {"status", "text", "location"} for
// its POST (and exits when that was not 201), then every 250 ms
// {"packets", "frames", "state"}: RTP packets and whole frames (marker
// bits) received so far, and the connection's state.
// Commands on stdin, one a line:
//   bye     sends an RTCP BYE for the viewer's own source, and nothing else
//   leave   DELETE on its Location, then closes the connection
//   nack-first, nack-last
//           a NACK for the first or the latest packet received (the
//           first one long gone from any retransmission history, as
//           when a viewer comes back from a long loss; the latest one
//           still in it)
"use strict";

const readline = require("node:readline");
const { GenericNack, RTCPeerConnection, RTCRtpCodecParameters, RtcpTransportLayerFeedback, useVP8 } = require("werift");
const { request } = require("./demo_process");
const { option } = require("./options");

async function main() {
  const port = Number(option("--port"));
  const pt = Number(option("--pt", "96"));
  const loss = Number(option("--loss", "0"));
  // werift's option keeps a packet when (value / 100) < a random draw.
  const debug = loss > 0 ? { inboundPacketLoss: 100 - loss } : {};
  const reportDelay = Number(option("--report-delay", "0"));
  if (reportDelay > 0) debug.receiverReportDelay = reportDelay;
  const codecs = [useVP8({ payloadType: pt })];
  if (process.argv.includes("--rtx")) {
    codecs.push(new RTCRtpCodecParameters({ mimeType: "video/rtx", clockRate: 90000,
                                            payloadType: pt === 127 ? 126 : pt + 1, parameters: `apt=${pt}` }));
  }
  const pc = new RTCPeerConnection({ codecs: { video: codecs }, iceUseIpv6: false, debug });
  const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
  let packets = 0;
  let frames = 0;
  let first = null;
  let latest = null;
  pc.onTrack.subscribe(track => track.onReceiveRtp.subscribe(rtp => {
    packets++;
    latest = rtp.header;
    if (first === null) first = latest;
    if (rtp.header.marker) frames++;
  }));
  await pc.setLocalDescription(await pc.createOffer());
  // werift gathers at once on this machine; the offer is complete.
  await new Promise(r => setTimeout(r, 300));
  const reply = await request(port, "POST", "/whep", pc.localDescription.sdp);
  console.log(JSON.stringify({ status: reply.status, text: reply.text.split("\r\n")[0],
                               location: reply.headers.location || "" }));
  if (reply.status !== 201) {
    await pc.close();
    process.exit(0);
  }
  await pc.setRemoteDescription({ type: "answer", sdp: reply.text });
  setInterval(() => console.log(JSON.stringify({ packets, frames, state: pc.connectionState })), 250);

  for await (const line of readline.createInterface({ input: process.stdin })) {
    const command = line.trim();
    if (command === "bye") {
      // A compound packet as RTCP wants it (RFC 3550 6.1): an empty
      // receiver report, then the BYE (6.6) for the same source.
      const ssrc = transceiver.receiver.rtcpSsrc;
      const bye = Buffer.alloc(16);
      bye.writeUInt8(0x80, 0);
      bye.writeUInt8(201, 1);
      bye.writeUInt16BE(1, 2);
      bye.writeUInt32BE(ssrc, 4);
      bye.writeUInt8(0x81, 8);
      bye.writeUInt8(203, 9);
      bye.writeUInt16BE(1, 10);
      bye.writeUInt32BE(ssrc, 12);
      // Its own reports would keep it alive: they stop with the goodbye.
      transceiver.receiver.rtcpRunning = false;
      if (transceiver.receiver.rtcpCancel) transceiver.receiver.rtcpCancel.abort();
      await transceiver.receiver.dtlsTransport.sendRtcp([{ serialize: () => bye }]);
      console.log(JSON.stringify({ said: "bye" }));
    } else if ((command === "nack-first" || command === "nack-last") && latest !== null) {
      const lost = (command === "nack-first" ? first : latest).sequenceNumber;
      const nack = new GenericNack({ senderSsrc: transceiver.receiver.rtcpSsrc, mediaSourceSsrc: latest.ssrc,
                                     lost: [lost] });
      await transceiver.receiver.dtlsTransport.sendRtcp([new RtcpTransportLayerFeedback({ feedback: nack })]);
      console.log(JSON.stringify({ said: command, seq: lost }));
    } else if (command === "leave") {
      await request(port, "DELETE", reply.headers.location);
      await pc.close();
      process.exit(0);
    }
  }
}

main().catch(e => {
  console.error("werift_viewer: " + (e.stack || e.message));
  process.exit(1);
});
