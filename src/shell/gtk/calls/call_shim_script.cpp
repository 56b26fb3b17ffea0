/*
 * Provides the page with WebRTC audio calls as a script held in one string, whose classes pass
 * their work to native code through the message handler named halvo. Each operation goes out as
 * JSON with a cmd and args, and its JSON reply either yields a value or becomes an OperationError.
 * Opening a connection yields a handle, which later operations carry as pc and under which the
 * connections map keeps the object. Events come back through window.__halvoCallMediaEvent, which
 * finds the connection by that handle and lets it update its state before the page's listeners
 * run. Tracks and streams are bookkeeping objects that carry no samples.
 */
#include "shell/gtk/calls/call_shim_script.h"

namespace halvo::shell {

namespace {

// Kept to what the call screen uses: one audio track each way, trickled candidates, the three
// state machines, statistics as a map. Playback happens natively, so the remote stream given to
// an audio element only marks it as playing.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.halvo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const call = async (op, args) => {
    const text = await post(JSON.stringify({ cmd: "callmedia:" + op, args: args || {} }));
    const reply = JSON.parse(text);
    if (!reply.ok) throw new DOMException(String(reply.error), "OperationError");
    return reply.value;
  };
  const connections = new Map();
  let counter = 0;
  const newId = (p) => p + "-" + (++counter) + "-" + Math.random().toString(36).slice(2);

  class NativeAudioTrack extends EventTarget {
    constructor(remote) {
      super();
      this.kind = "audio"; this.id = newId("track"); this.label = remote ? "remote" : "microphone";
      this.readyState = "live"; this._enabled = true; this._owners = new Set();
    }
    get enabled() { return this._enabled; }
    set enabled(v) {
      this._enabled = !!v;
      for (const pc of this._owners) pc._send("set_muted", { muted: !this._enabled });
    }
    get muted() { return false; }
    stop() { this.readyState = "ended"; }
    getSettings() { return { deviceId: "default" }; }
    getConstraints() { return {}; }
    clone() { return this; }
  }
  class NativeMediaStream extends EventTarget {
    constructor(tracks) { super(); this.id = newId("stream"); this._tracks = tracks || []; }
    get active() { return this._tracks.some((t) => t.readyState === "live"); }
    getTracks() { return this._tracks.slice(); }
    getAudioTracks() { return this._tracks.slice(); }
    getVideoTracks() { return []; }
    addTrack(t) { if (!this._tracks.includes(t)) this._tracks.push(t); }
    removeTrack(t) { this._tracks = this._tracks.filter((x) => x !== t); }
  }

  const description = (d) => d ? { type: d.type, sdp: d.sdp, toJSON() { return { type: d.type, sdp: d.sdp }; } } : null;

  class NativePeerConnection extends EventTarget {
    constructor(config) {
      super();
      config = config || {};
      this.localDescription = null; this.remoteDescription = null;
      this.signalingState = "stable"; this.iceConnectionState = "new";
      this.connectionState = "new"; this.iceGatheringState = "new";
      this._senders = []; this._closed = false;
      this._ready = call("open", {
        iceServers: Array.isArray(config.iceServers) ? config.iceServers : [],
        iceTransportPolicy: config.iceTransportPolicy === "relay" ? "relay" : "all",
      }).then((v) => { this._pc = v.pc; connections.set(v.pc, this); return v.pc; });
      this._ready.catch(() => {});
    }
    async _send(op, args) {
      const pc = await this._ready;
      return call(op, Object.assign({ pc }, args || {}));
    }
    _fire(type, init) {
      const event = new Event(type);
      if (init) Object.assign(event, init);
      const handler = this["on" + type];
      if (typeof handler === "function") handler.call(this, event);
      this.dispatchEvent(event);
    }
    addTrack(track, ...streams) {
      if (!(track instanceof NativeAudioTrack)) throw new TypeError("only microphone tracks");
      track._owners.add(this);
      this._send("add_track").catch(() => {});
      if (!track.enabled) this._send("set_muted", { muted: true }).catch(() => {});
      const sender = { track, streams, replaceTrack: async () => {} };
      this._senders.push(sender);
      return sender;
    }
    getSenders() { return this._senders.slice(); }
    async createOffer() { return description(await this._send("create_offer")); }
    async createAnswer() { return description(await this._send("create_answer")); }
    async setLocalDescription(d) {
      await this._send("set_local", { type: d.type, sdp: d.sdp });
      this.localDescription = description(d);
      this.signalingState = d.type === "offer" ? "have-local-offer" : "stable";
    }
    async setRemoteDescription(d) {
      await this._send("set_remote", { type: d.type, sdp: d.sdp });
      this.remoteDescription = description(d);
      this.signalingState = d.type === "offer" ? "have-remote-offer" : "stable";
    }
    async addIceCandidate(c) {
      if (!c || !c.candidate) return;
      await this._send("add_candidate", {
        candidate: String(c.candidate),
        sdpMid: c.sdpMid === undefined ? null : c.sdpMid,
        sdpMLineIndex: typeof c.sdpMLineIndex === "number" ? c.sdpMLineIndex : null,
      });
    }
    async getStats() {
      const records = await this._send("get_stats");
      const report = new Map();
      for (const r of records || []) report.set(r.id, r);
      return report;
    }
    close() {
      if (this._closed) return;
      this._closed = true;
      this.signalingState = "closed"; this.connectionState = "closed";
      this.iceConnectionState = "closed";
      for (const s of this._senders) s.track._owners.delete(this);
      this._ready.then((pc) => { connections.delete(pc); return call("close", { pc }); })
          .catch(() => {});
    }
    _event(e) {
      if (this._closed) return;
      if (e.kind === "icecandidate") {
        const candidate = { candidate: e.candidate, sdpMid: e.sdpMid, sdpMLineIndex: e.sdpMLineIndex };
        candidate.toJSON = () => ({ candidate: e.candidate, sdpMid: e.sdpMid, sdpMLineIndex: e.sdpMLineIndex });
        this._fire("icecandidate", { candidate });
      } else if (e.kind === "iceconnectionstatechange") {
        this.iceConnectionState = e.state; this._fire("iceconnectionstatechange");
      } else if (e.kind === "connectionstatechange") {
        this.connectionState = e.state; this._fire("connectionstatechange");
      } else if (e.kind === "icegatheringstatechange") {
        this.iceGatheringState = e.state; this._fire("icegatheringstatechange");
        if (e.state === "complete") this._fire("icecandidate", { candidate: null });
      } else if (e.kind === "track") {
        const track = new NativeAudioTrack(true);
        const stream = new NativeMediaStream([track]);
        this._fire("track", { track, streams: [stream], receiver: { track } });
      }
    }
  }

  Object.defineProperty(window, "__halvoCallMediaEvent", {
    value: (e) => { const pc = e && connections.get(e.pc); if (pc) pc._event(e); },
    writable: false, configurable: false,
  });
  window.RTCPeerConnection = NativePeerConnection;
  window.webkitRTCPeerConnection = NativePeerConnection;
  window.MediaStream = window.MediaStream || NativeMediaStream;

  const media = navigator.mediaDevices || {};
  const original = typeof media.getUserMedia === "function" ? media.getUserMedia.bind(media) : null;
  media.getUserMedia = async (constraints) => {
    constraints = constraints || {};
    if (constraints.video) {
      if (original) return original(constraints);
      throw new DOMException("no camera", "NotFoundError");
    }
    if (!constraints.audio) throw new TypeError("audio or video is required");
    try { await call("probe_source"); } catch (e) {
      throw new DOMException("no microphone", "NotFoundError");
    }
    return new NativeMediaStream([new NativeAudioTrack(false)]);
  };
  if (!navigator.mediaDevices) {
    Object.defineProperty(navigator, "mediaDevices", { value: media, configurable: true });
  }

  // The remote stream plays natively; an audio element given it only records that it plays.
  const proto = HTMLMediaElement.prototype;
  const src = Object.getOwnPropertyDescriptor(proto, "srcObject");
  const nativeSource = new WeakMap();
  Object.defineProperty(proto, "srcObject", {
    configurable: true,
    get() { return nativeSource.has(this) ? nativeSource.get(this) : (src && src.get ? src.get.call(this) : null); },
    set(v) {
      if (v instanceof NativeMediaStream) { nativeSource.set(this, v); return; }
      nativeSource.delete(this);
      if (src && src.set) src.set.call(this, v);
    },
  });
  const play = proto.play;
  proto.play = function () { return nativeSource.get(this) ? Promise.resolve() : play.call(this); };
})();
)JS";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The script is one
// immediately invoked function that returns before replacing anything when the page has no halvo
// handler. Every operation of a connection awaits the reply to open, so the page may call addTrack
// right after the constructor and the message still leaves with a handle. Messages waiting on that
// reply go out in call order: for a track disabled beforehand, add_track precedes set_muted. The
// handle enters the map in the step that resolves the wait, and an event whose handle is not in
// the map is dropped.
std::string_view call_shim_script() {
  // Inside the script, signalingState changes only after the native side has accepted a
  // description: an offer gives have-local-offer or have-remote-offer, and other types give
  // stable. A gathering event with state "complete" fires icegatheringstatechange and then
  // icecandidate with a null candidate, which tells the page that no more will come. close() sets
  // its flag first, so later events are ignored, and it waits for the open reply before sending
  // close, so a connection closed early still has its handle released. The srcObject override
  // keeps native streams in a WeakMap, so remembering one does not keep its element alive.
  return kScript;
}

}  // namespace halvo::shell
