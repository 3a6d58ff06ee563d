// What one subscriber of the load generator got, from the RTP it
// receives and without decoding any of it: packets, whole frames (the
// marker bit ends a frame), bytes and packets lost. Loss is counted as RTCP
// receivers count it (RFC 3550, A.3): the packets the extended sequence
// numbers say were sent, less those that came, so that a packet that
// comes late (reordered) is not lost, and a packet that comes twice
// counts once. Only the first source seen counts: a retransmission
// stream (RTX) has a source of its own. Nobody asks for the lost ones
// again (no NACK), so every loss counted stays a loss.
"use strict";

// RTP's version bits (2) in the first byte; RTCP, muxed on the same port,
// has payload types 200-206 in the second byte's place of RTP's marker
// and payload type.
function isRtp(packet) {
  return packet.length >= 12 && (packet[0] & 0xc0) === 0x80 && !(packet[1] >= 200 && packet[1] <= 206);
}

// How far back a duplicate is still told from a new packet.
const SEEN = 1024;

class RtpCounter {
  constructor() {
    this.ssrc = -1;
    this.seen = new Float64Array(SEEN).fill(-1);  // extended numbers, by their low bits
    this.packets = 0;
    this.bytes = 0;
    this.frames = 0;
    this.base = -1;  // extended sequence number of the first packet
    this.highest = -1;  // the highest extended sequence number seen
  }

  // One packet as it came off the track (RTP or RTCP).
  add(packet) {
    if (!isRtp(packet)) return;
    const ssrc = packet.readUInt32BE(8);
    if (this.ssrc < 0) this.ssrc = ssrc;
    if (ssrc !== this.ssrc) return;
    const seq = packet.readUInt16BE(2);
    let extended = seq;
    if (this.base < 0) {
      this.base = seq;
      this.highest = seq;
    } else {
      // The extended number nearest to the highest so far: the 16 bits
      // wrap, and a late packet lies just below it.
      let delta = (seq - (this.highest & 0xffff) + 0x10000) % 0x10000;
      if (delta >= 0x8000) delta -= 0x10000;
      extended = this.highest + delta;
      if (extended > this.highest) this.highest = extended;
    }
    const slot = ((extended % SEEN) + SEEN) % SEEN;
    if (this.seen[slot] === extended) return;
    this.seen[slot] = extended;
    this.packets++;
    this.bytes += packet.length;
    if (packet[1] & 0x80) this.frames++;
  }

  get expected() {
    return this.base < 0 ? 0 : this.highest - this.base + 1;
  }

  // Never below 0: a packet from before the first one makes one too many.
  get lost() {
    return Math.max(0, this.expected - this.packets);
  }
}

module.exports = { RtpCounter, isRtp };
