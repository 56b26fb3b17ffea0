// The GTK window's side of the native call test: a page that places or answers one call with
// the page's own WebRTC interface (in the GTK window: the injected script over the native call
// engine) and keeps what the test driver reads in window.callTest.
(() => {
  const state = { candidates: [], events: [], error: null, offer: null, answer: null,
                  track: false, connection: "new", stats: null };
  window.callTest = state;
  let pc = null;
  const record = (e) => state.events.push(e);

  window.callTestStart = async (role, offerSdp) => {
    try {
      pc = new RTCPeerConnection({ iceServers: [] });
      pc.onicecandidate = (e) => { if (e.candidate) state.candidates.push(e.candidate.toJSON()); };
      pc.onconnectionstatechange = () => { state.connection = pc.connectionState; record(pc.connectionState); };
      pc.ontrack = (e) => {
        state.track = true;
        const audio = document.createElement("audio");
        audio.srcObject = e.streams[0];
        audio.play().then(() => record("played"), (err) => { state.error = String(err); });
      };
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      if (role === "answer") {
        await pc.setRemoteDescription({ type: "offer", sdp: offerSdp });
        stream.getTracks().forEach((t) => pc.addTrack(t, stream));
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        state.answer = answer.sdp;
      } else {
        stream.getTracks().forEach((t) => pc.addTrack(t, stream));
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        state.offer = offer.sdp;
      }
    } catch (e) {
      state.error = String(e);
    }
  };
  window.callTestAnswer = async (sdp) => {
    try { await pc.setRemoteDescription({ type: "answer", sdp }); } catch (e) { state.error = String(e); }
  };
  window.callTestCandidate = async (c) => {
    try { await pc.addIceCandidate(c); } catch (e) { state.error = String(e); }
  };
  window.callTestStats = async () => {
    const report = await pc.getStats();
    let inbound = 0;
    report.forEach((r) => { if (r.type === "inbound-rtp") inbound = r.packetsReceived || 0; });
    state.stats = { inbound };
  };
  window.callTestClose = () => { pc.close(); state.connection = "closed"; };
  window.callTestTake = () => {
    const out = JSON.stringify(state);
    state.candidates = [];
    return out;
  };
})();
