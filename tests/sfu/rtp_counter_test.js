// The load generator's count of what each subscriber got (janus/rtp_counter.js):
// frames by marker bits, loss from the sequence numbers, RTCP left out.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { RtpCounter } = require(path.join(__dirname, "..", "..", "janus", "rtp_counter.js"));

// An RTP packet with seq from source ssrc; "M" ends a frame.
function rtp(seq, marker, ssrc = 0x1234) {
  const p = Buffer.alloc(20);
  p[0] = 0x80;
  p[1] = (marker ? 0x80 : 0) | 96;
  p.writeUInt16BE(seq, 2);
  p.writeUInt32BE(ssrc, 8);
  return p;
}

// A receiver report (RTCP 201) on the same track.
function rtcp() {
  const p = Buffer.alloc(8);
  p[0] = 0x80;
  p[1] = 201;
  return p;
}

const M = true;
const CASES = [
  { name: "in order", packets: [rtp(1), rtp(2, M), rtp(3), rtp(4), rtp(5, M)], frames: 2, lost: 0 },
  { name: "a gap", packets: [rtp(1), rtp(2, M), rtp(4), rtp(5, M)], frames: 2, lost: 1 },
  { name: "a late packet is no loss", packets: [rtp(1), rtp(3), rtp(2, M), rtp(4, M)], frames: 2, lost: 0 },
  { name: "the wrap", packets: [rtp(65534), rtp(65535, M), rtp(0), rtp(1, M)], frames: 2, lost: 0 },
  { name: "a gap across the wrap", packets: [rtp(65534, M), rtp(1, M)], frames: 2, lost: 2 },
  { name: "a late packet across the wrap", packets: [rtp(65535), rtp(1, M), rtp(0)], frames: 1, lost: 0 },
  { name: "a duplicate does not hide a loss", packets: [rtp(7, M), rtp(7, M), rtp(9, M)], frames: 2, lost: 1 },
  { name: "a retransmission stream is not the stream", packets: [rtp(1, M), rtp(500, M, 0x99), rtp(3, M)],
    frames: 2, lost: 1 },
  { name: "RTCP and runts are not counted", packets: [rtcp(), rtp(1, M), Buffer.from([0x80, 0xe0]), rtcp(), rtp(2, M)],
    frames: 2, lost: 0, counted: 2 },
  { name: "nothing yet", packets: [rtcp()], frames: 0, lost: 0, counted: 0 },
];

test("RtpCounter counts frames and losses", () => {
  for (const c of CASES) {
    const counter = new RtpCounter();
    for (const p of c.packets) counter.add(p);
    assert.deepStrictEqual({ frames: counter.frames, lost: counter.lost }, { frames: c.frames, lost: c.lost }, c.name);
    if (c.counted !== undefined) assert.strictEqual(counter.packets, c.counted, c.name);
  }
});
