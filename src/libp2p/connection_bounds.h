// Bounds on what a remote peer, or a bad network, can make the connection side of the stack
// hold: pending slots, time before a first byte, descriptors, liveness, streams and bytes. Each
// is a named constant with the reason for its value; the configs default to these.
#pragma once

#include <chrono>
#include <cstddef>

namespace halvo::libp2p {

// An inbound TCP connection must send its first byte (the dialler's multistream-select header)
// within this time of being accepted, or it is closed. An honest dialler writes that header
// at once after connecting, so one round trip suffices; a socket that stays silent would
// otherwise hold a pending slot for the whole upgrade time-out (10 s). 2 s covers slow and
// lossy links (a few retransmissions) while making silent sockets five times as expensive.
inline constexpr std::chrono::milliseconds kInboundFirstByteTimeout{2000};

// Pending (accepted, not yet upgraded) inbound connections from one remote IP address at once
// (IPv6 addresses count by their /64 prefix, the block one host is usually given). With the
// default 128 pending slots one address can take at most a quarter of them, and silent sockets
// from it are closed at the first-byte deadline. Four or more addresses can take them all;
// then a newcomer evicts the oldest pending connection of the address group holding the most
// (pending_admission.h), so they still cannot lock a dialler from elsewhere out. 32 is twice
// the connections one peer may hold with us (max_established_per_peer, 16), so a peer that
// opens all of them at once, or several honest peers behind one NAT, still upgrade side by side.
inline constexpr std::size_t kMaxPendingIncomingPerIp = 32;

// The pause after a failed accept (out of descriptors: EMFILE, ENFILE, ENOBUFS), doubled while
// accepting keeps failing up to the maximum, and back to the first after an accept succeeds.
// The refused connection stays in the kernel's backlog, so an accept loop without a pause
// retries thousands of times a second and holds a core. 100 ms costs a waiting dialler little;
// 2 s bounds how long a listener stays deaf once descriptors are free again.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{100};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{2000};

// Consecutive failed pings (time-outs and stream failures) after which the connection is
// closed as dead. libp2p ping has a peer close the connection when its pings fail;
// one lost ping on a lossy link is no proof, three in a row at the 60 s interval (each with
// its 20 s time-out) means about three minutes without an answer, long past any honest stall.
// The time-out covers opening the ping stream too, so a dead connection is closed within
// 3 * (interval + time-out) = 4 minutes of its last answer, however its pings fail.
inline constexpr std::size_t kPingMaxConsecutiveFailures = 3;

// Inbound ping streams one peer may hold open at once, over all its connections. libp2p ping
// has a dialler use one stream for pinging, so a second one is no honest ping;
// without a cap each stream costs a coroutine and its buffers (500 streams held 100 MB).
// Extra streams are reset at once.
inline constexpr std::size_t kMaxInboundPingStreamsPerPeer = 1;

// TCP keep-alive on every TCP connection, so a connection whose peer vanished is found dead
// by the kernel even where no protocol talks: probes after 60 s without traffic, every 15 s,
// dead after 4 unanswered (two minutes in all, the same order as the ping rule above).
inline constexpr int kTcpKeepAliveIdleSeconds = 60;
inline constexpr int kTcpKeepAliveIntervalSeconds = 15;
inline constexpr int kTcpKeepAliveProbes = 4;

// Sent data left unacknowledged this long closes a TCP connection (TCP_USER_TIMEOUT). Keep-alive
// probes only while nothing is in flight; once data is, the kernel retransmits for about 15
// minutes before it gives up, so a stream written on a partitioned connection would wait that
// long. 120 s is the keep-alive's own bound (60 s idle + 4 probes 15 s apart), so a dead path
// ends the connection in about two minutes whether or not data is in flight; an honest path
// that loses every packet for two minutes is as good as dead.
inline constexpr unsigned kTcpUserTimeoutMs =
    1000u * (kTcpKeepAliveIdleSeconds + kTcpKeepAliveIntervalSeconds * kTcpKeepAliveProbes);

// Inbound-connection notices (IncomingConnection, IncomingConnectionError) kept queued for the
// swarm's reader. One peer opening and dropping sockets makes thousands a second, faster than
// the node reads its events: 45 000 garbage connections in 8 s queued over 16 000 events and
// left 19 MiB resident after the attack. Past this many queued events a new notice is dropped
// (they only report; nothing waits for them). Every other event is always queued.
inline constexpr std::size_t kMaxQueuedEventsForConnectionNotices = 1024;

// The buffers of a Noise channel (what each connection keeps for its secure channel). Whenever
// nothing received is left to hand out, the receive buffer waits for data at the idle size, which
// holds any control frame and a small message; it grows to the streaming size (beyond the frame
// being read) only while reads keep filling all the room they are given, so that one system call
// brings in several full frames. A write larger than the idle write size seals into a buffer that
// is released after it. An idle connection thus keeps a few KiB, not the 256 KiB of its busiest
// moment.
inline constexpr std::size_t kNoiseIdleReadBuffer = 4 * 1024;
inline constexpr std::size_t kNoiseStreamingReadBuffer = 256 * 1024;
inline constexpr std::size_t kNoiseIdleWriteBuffer = 4 * 1024;

}  // namespace halvo::libp2p
