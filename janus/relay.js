// Relays the publisher of a room on Janus A to the same room on Janus B
// with VideoRoom's remote publishers: add_remote_publisher on B (which
// says where to send), then publish_remotely on A. The relay keeper
// follows A's publisher: when it changes (the client published again, or
// A restarted), the old remote publisher goes and a new one comes, each
// time with a fresh id and port (Janus keeps a removed remote
// publisher's port bound for over a minute).
"use strict";

const { withVideoRoom, listPublishers } = require("./janus_api.js");

// The publisher's streams as A's room advertises them to a new
// participant, for add_remote_publisher on B.
async function publisherStreams(janus, room, publisherId) {
  const { post, pluginData } = require("./janus_api.js");
  const url = janus.url;
  const session = (await post(url, { janus: "create" })).data.id;
  try {
    const handle = (await post(`${url}/${session}`, { janus: "attach", plugin: "janus.plugin.videoroom" })).data.id;
    // Joining without publishing: the "joined" event lists the publishers
    // with their streams. It comes on the long poll.
    await post(`${url}/${session}/${handle}`, { janus: "message", body: { request: "join", ptype: "publisher", room, display: "relay" } });
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      const reply = await fetch(`${url}/${session}?maxev=1&rid=${Date.now()}`, { signal: AbortSignal.timeout(6000) });
      const event = await reply.json();
      const data = event.plugindata && pluginData(event);
      if (data && data.videoroom === "joined") {
        const publisher = (data.publishers || []).find(p => p.id === publisherId);
        if (!publisher) throw new Error(`publisher ${publisherId} is not in room ${room} on ${url}`);
        return publisher.streams.filter(s => !s.disabled).map(s => ({ type: s.type, mindex: s.mindex, mid: s.mid, codec: s.codec }));
      }
    }
    throw new Error(`no "joined" event from ${url}`);
  } finally {
    await post(`${url}/${session}`, { janus: "destroy" }).catch(() => {});
  }
}

class RelayKeeper {
  // source, target: JanusInstance; firstPort: where the remote publishers'
  // ports on target start (two per relay, RTP and RTCP are Janus' own).
  constructor(source, target, room, { firstPort = 23000, log = () => {} } = {}) {
    this.source = source;
    this.target = target;
    this.room = room;
    this.nextPort = firstPort;
    this.nextId = 9000000 + (process.pid % 100000) * 10;
    this.log = log;
    this.relayed = null;   // { publisherId, remoteId }
    this.timer = null;
    this.busy = false;
    this.links = 0;
  }

  // Links the current publisher of source to target; returns its id on
  // target. Throws when source has no publisher.
  async link() {
    const publishers = await listPublishers(this.source.url, this.room);
    if (publishers.length === 0) throw new Error(`no publisher in room ${this.room} on ${this.source.url}`);
    const publisher = publishers[0];
    if (this.relayed && this.relayed.publisherId === publisher.id) return this.relayed.remoteId;
    await this.unlink();
    const streams = await publisherStreams(this.source, this.room, publisher.id);
    const remoteId = this.nextId++;
    const port = this.nextPort;
    this.nextPort += 2;
    const added = await withVideoRoom(this.target.url, request => request({
      request: "add_remote_publisher", room: this.room, id: remoteId, display: publisher.display || "cvchat",
      iface: this.target.address, port, streams, admin_key: this.target.adminKey,
    }));
    await withVideoRoom(this.source.url, request => request({
      request: "publish_remotely", room: this.room, publisher_id: publisher.id, remote_id: `relay-${remoteId}`,
      host: this.target.address, port: added.port, rtcp_port: added.rtcp_port, admin_key: this.source.adminKey,
    }));
    this.relayed = { publisherId: publisher.id, remoteId };
    this.links++;
    this.log(`relay: publisher ${publisher.id} on ${this.source.url} -> ${remoteId} on ${this.target.url} (port ${added.port})`);
    return remoteId;
  }

  async unlink() {
    if (!this.relayed) return;
    const { remoteId } = this.relayed;
    this.relayed = null;
    await withVideoRoom(this.target.url, request => request({
      request: "remove_remote_publisher", room: this.room, id: remoteId, admin_key: this.target.adminKey,
    })).catch(e => this.log(`relay: removing ${remoteId}: ${e.message}`));
  }

  // Checks every periodMs that target relays source's current publisher.
  keep(periodMs = 1000) {
    const tick = async () => {
      if (this.busy) return;
      this.busy = true;
      try {
        await this.link();
      } catch (e) {
        // Nothing to relay yet, or one of the two is restarting.
      } finally {
        this.busy = false;
      }
    };
    this.timer = setInterval(tick, periodMs);
    return tick();
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }
}

module.exports = { RelayKeeper };
