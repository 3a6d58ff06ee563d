// A WHEP viewer in its own process, on werift (a WebRTC stack in
// TypeScript), for tests that need a viewer that can be killed outright,
// that numbers VP8 as told, or that says goodbye by RTCP alone.
//   node werift_viewer.js --port N [--pt 96] [--loss PERCENT] [--rtx] [--report-delay MS] [--twcc-id ID]
// --loss drops that share of the packets that arrive, at random, so that
// the viewer asks for them again (NACK); --rtx offers retransmission (RTX,
// RFC 4588) besides, so that what it asks for comes back; --report-delay
// holds each receiver report back that long (werift reports every 0.5 to
// 1.5 s), for a viewer as sparse as RTCP's 5 s minimum interval makes one.
// --twcc-id offers transport-wide congestion control: its header extension
// under that ID, and transport-cc feedback.
// Prints one JSON object a line: first {"status", "text", "location",
// "answer_twcc_id"} for its POST (and exits when that was not 201;
// answer_twcc_id: the ID the answer gives the transport-wide extension, 0
// when it has none), then every 250 ms {"packets", "frames", "state",
// "twcc"}: RTP packets and whole frames (marker bits) received so far, the
// connection's state, and of the transport-wide sequence numbers under the
// offered ID: {"stamped": packets that carry one, "breaks": packets that
// follow the one before them in RTP's numbering but not in the
// transport-wide one, "other_ids": packets that carry an extension under
// another ID}.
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
const { GenericNack, RTCPeerConnection, RTCRtpCodecParameters, RTCRtpHeaderExtensionParameters,
        RtcpTransportLayerFeedback, useVP8 } = require("werift");

const TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The ID an answer gives the transport-wide extension, or 0.
function answerTwccId(sdp) {
  const line = sdp.split("\r\n").find(l => l.startsWith("a=extmap:") && l.endsWith(" " + TWCC_URI));
  return line ? Number(line.slice("a=extmap:".length).split(/[ /]/)[0]) : 0;
}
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
  const twccId = Number(option("--twcc-id", "0"));
  // werift numbers the extensions by their place in the list, from 1:
  // extensions the sender does not know stand before this one.
  const unknown = Array.from({ length: Math.max(twccId - 1, 0) },
                             (_, i) => new RTCRtpHeaderExtensionParameters({ uri: `urn:cvchat:test:unused-${i}` }));
  const headerExtensions = { video: twccId > 0 ? [...unknown, new RTCRtpHeaderExtensionParameters({ uri: TWCC_URI })] : [] };
  if (twccId > 0) codecs[0].rtcpFeedback.push({ type: "transport-cc" });
  const pc = new RTCPeerConnection({ codecs: { video: codecs }, headerExtensions, iceUseIpv6: false, debug });
  const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
  let packets = 0;
  let frames = 0;
  let first = null;
  let latest = null;
  const twcc = { stamped: 0, breaks: 0, other_ids: 0 };
  let lastTwcc = null;
  let lastSeq = null;
  pc.onTrack.subscribe(track => track.onReceiveRtp.subscribe(rtp => {
    packets++;
    latest = rtp.header;
    for (const extension of rtp.header.extensions) {
      if (extension.id !== twccId || twccId === 0) {
        twcc.other_ids++;
        continue;
      }
      // A packet lost on the way leaves a gap in both numberings.
      const number = extension.payload.readUInt16BE(0);
      const next = lastSeq !== null && rtp.header.sequenceNumber === ((lastSeq + 1) & 0xffff);
      if (next && lastTwcc !== null && number !== ((lastTwcc + 1) & 0xffff)) twcc.breaks++;
      lastTwcc = number;
      twcc.stamped++;
    }
    lastSeq = rtp.header.sequenceNumber;
    if (first === null) first = latest;
    if (rtp.header.marker) frames++;
  }));
  await pc.setLocalDescription(await pc.createOffer());
  // werift gathers at once on this machine; the offer is complete.
  await new Promise(r => setTimeout(r, 300));
  const reply = await request(port, "POST", "/whep", pc.localDescription.sdp);
  console.log(JSON.stringify({ status: reply.status, text: reply.text.split("\r\n")[0],
                               location: reply.headers.location || "", answer_twcc_id: answerTwccId(reply.text) }));
  if (reply.status !== 201) {
    await pc.close();
    process.exit(0);
  }
  await pc.setRemoteDescription({ type: "answer", sdp: reply.text });
  setInterval(() => console.log(JSON.stringify({ packets, frames, state: pc.connectionState, twcc })), 250);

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
