// The bounds a Yamux session keeps against a peer that floods it or stops reading, in one place
// with the reason for each value. Each is a count the session measures itself (frames queued,
// answers unsent, bytes buffered), never a time it waits for, except the ping budget's refill.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libp2p/yamux_frame.h"

namespace halvo::libp2p {

// Control frames (window updates, SYN, ACK, FIN, RST, ping answers, Go Away) held unsent: queued
// for the writer or in the write in flight. A peer's frame that needs an answer while this many
// are held ends the session (LimitExceeded): the peer sends but does not read. Every control
// frame is one header, so this is also the byte bound: 4096 * 12 bytes = 48 KiB. A well-behaved
// peer stays far below it: each of the 512 streams a session allows needs at most an open, a
// close or reset and about two window updates unsent at once.
inline constexpr std::size_t kYamuxMaxControlFrames = 4096;
inline constexpr std::size_t kYamuxMaxControlBytes = kYamuxMaxControlFrames * kYamuxHeaderSize;

// Local operations that queue a control frame and can wait (opening a stream, closing its
// writing side, a ping) wait while this many are held, so what the peer asks for keeps the
// other half of the bound and this side's own traffic cannot close the session.
inline constexpr std::size_t kYamuxLocalControlFrames = kYamuxMaxControlFrames / 2;

// The ping budget: a burst of this many answers, then one per refill interval. A ping beyond
// the budget is dropped unanswered: answering costs a frame each, and a peer pinging faster
// than ten times a second has no use for the answers but to load us. A peer pings once per
// keep-alive interval.
inline constexpr std::size_t kYamuxPingBurst = 64;
inline constexpr std::chrono::milliseconds kYamuxPingRefill{100};

// Ping answers held unsent. Each ping is answered with its own value, so answers cannot be
// merged. A peer that reads has at most a burst unsent (the reader may answer a whole burst
// before the writer runs); one that has twice that waiting and pings again is not reading, and
// the session ends (LimitExceeded).
inline constexpr std::size_t kYamuxMaxUnsentPingAnswers = 2 * kYamuxPingBurst;

// A Data frame for a stream that is gone (reset or closed here) or refused is read and dropped
// in pieces of this size, never buffered whole: such a frame may be as large as a stream
// window (16 MiB) and nothing will read it.
inline constexpr std::size_t kYamuxDiscardPiece = 16 * 1024;

// The writer hands its queued frames to the transport (Noise over TCP or WebSocket) in pieces of
// at most this size, and each piece must be taken within the write stall time-out below, or the
// session ends (Timeout) and every waiting writer fails. A piece is the unit of progress: 64 KiB
// in 30 s asks for about 2 kB/s, which any link that still carries traffic achieves, while a
// peer that neither reads nor closes (its receive buffer and our send buffer full) is found
// within the time-out instead of holding the connection, its queues and its writers forever.
// Larger pieces would make a slow honest link look stalled; smaller ones cost more calls.
inline constexpr std::size_t kYamuxWritePiece = 64 * 1024;

// Over a transport that seals, a write of at least this much is sealed on a frame worker
// (seal_aside) while the session's thread sends what was sealed before; a smaller one is sealed
// on the session's thread at once, a worker that is awake helping with its frames. A seal aside
// costs two thread hops and a turn of the event loop, and its writer waits for them before it
// can queue the next write; a write sealed in place returns at once, so a writer with more to
// send queues it behind the batch in flight, and the transport and the peer's reader get whole
// write pieces instead of one write at a time. A 64 KiB write (two transport frames) is sealed
// in place in about the time of the two hops; a write this large would keep the session's
// thread from sending for as long as its frames take, and goes aside.
inline constexpr std::size_t kYamuxSealAsideFrom = 128 * 1024;

// Over a transport whose sealed bytes may be sent from any thread (Noise over a TCP socket), a
// batch of at least this much is handed to the socket by a frame worker (send_on_worker) while
// the session's thread goes on sealing the writes that come meanwhile into the next batch. Sent
// on the session's thread, the send's kernel time (copying the batch into the socket) and the
// seal of the next writes took turns on one core. The batches stay what the writer took, so the
// peer's reader gets the bytes in the same pieces as before. Only while a writer waits for room
// in the full queue: otherwise nothing is there to seal beside the send, and the hand-over
// (two thread hops) only delays the batch. A smaller batch costs about as much to hand over as
// to send.
inline constexpr std::size_t kYamuxSendAsideFrom = 256 * 1024;

// The writer's buffers (frames being queued and the batch being written) are released once it
// has had nothing to write for kYamuxIdleBufferLinger and they hold more than this: they grow
// with a burst (up to the write queue's 1 MiB each), and an idle connection would otherwise
// keep its busiest moment resident. Small batches (control frames, messages) keep their
// buffers.
inline constexpr std::size_t kYamuxIdleWriteBuffers = 16 * 1024;
// How long the writer must have had nothing to write before those buffers go. Released the
// moment the queue drained, a flight of requests whose writer catches up between them (every
// request-response exchange of a transfer) handed each request's buffers back to the system
// and faulted fresh ones in for the next: a fifth of the sending strand's time for 50 kB
// requests. Far longer than the gaps inside a flight, far shorter than a connection idles.
inline constexpr std::chrono::milliseconds kYamuxIdleBufferLinger{200};
inline constexpr std::chrono::milliseconds kYamuxWriteStallTimeout{30000};

// Before it takes a batch, the woken writer lets the handlers already queued on its executor run
// (one turn each time), so that frames queued in separate steps of one exchange leave in one
// write: an accepted stream's ACK, the protocol confirmation and the answer with its FIN were
// three system calls on the answering side and three wake-ups and reads on the asking side. It
// stops after kYamuxIdleCoalesceTurns turns in a row that queued nothing, and after
// kYamuxMaxCoalesceTurns in all: a turn costs a post, no system call, and while the writer
// waits the frames only grow the next write. A batch already past one write piece goes at once,
// and so does one holding a stream's FIN: that side of the exchange is complete (a request with
// its half-close, an answer with its end), and waiting would only delay it.
inline constexpr int kYamuxIdleCoalesceTurns = 2;
inline constexpr int kYamuxMaxCoalesceTurns = 16;

// Received bytes one session holds unread over all its streams (each chunk counted with
// kYamuxChunkOverhead, what its allocation costs beside the payload, so that a flood of one-byte
// frames is counted by its memory). Every stream may be sent its first window (256 KiB) without
// asking, so stream caps alone let one connection fill 512 streams: 128 MiB. A frame that takes
// the session past this bound resets its most-buffered stream until the session is back within
// it. 16 MiB is twice the windows the session grows for all its streams together (the default
// max_connection_window), so a peer that keeps to its windows on a few streams never reaches it.
inline constexpr std::size_t kYamuxBufferedPerConnection = 16 * 1024 * 1024;
inline constexpr std::size_t kYamuxChunkOverhead = 64;
// Receive windows grow (auto-tuning) only while all of a session's windows together stay within
// this: a stream reading at full speed still reaches an 8 MiB window, which carries 80 MB/s over
// a 100 ms round trip. No window grows, and no inbound stream gets more than its first window,
// while the node holds more than half of kYamuxBufferedPerNode unread: more credit would only
// let the peers send faster than the node reads.
inline constexpr std::uint64_t kYamuxGrownWindowsPerConnection = 8 * 1024 * 1024;

// The window an inbound stream is granted with its ACK, beside the 256 KiB every stream starts
// with: a request of up to about this size (a file chunk of 256 KiB travels as some 350 KB) is
// sent whole without waiting for the receiver to read half of it first and grant the rest, a
// round trip and a wake-up of the reading task for each request. The extra comes out of
// kYamuxGrownWindowsPerConnection, so a peer that opens many streams gets it on the first few
// only, and received bytes stay bounded by kYamuxBufferedPerConnection as before.
inline constexpr std::uint32_t kYamuxInboundStreamWindow = 512 * 1024;

// Received bytes all sessions of one node hold unread together (yamux_budget.h): two
// connections' worth. Peer ids cost an attacker nothing, so only a node-wide bound caps what many
// connections hold; past it the most-buffered streams of the session holding the most are reset.
inline constexpr std::size_t kYamuxBufferedPerNode = 32 * 1024 * 1024;

// Inbound streams all sessions of one node hold open together (yamux_budget.h). A stream costs
// beside its data: its state here, its protocol negotiation and the handler that waits on it;
// 8,000 request streams a peer opened and never sent on held 43 MB, about 5.4 KB each, and one
// peer may open 512 on each of its 16 connections, many peers from one address group 512 on
// each of hundreds. 2048 streams hold some 11 MB, far more than the peers of a messenger keep
// open at once (a flight of an attachment's chunks is 24). Past it the oldest inbound stream of
// the session with the most, in the address group with the most, is reset.
inline constexpr std::size_t kYamuxInboundStreamsPerNode = 2048;

// What an ended session is counted as having freed for handing memory back (memory_return.h),
// besides the received data it dropped: its Noise buffers, queues, stream states and coroutine
// frames, as a hostile peer's idle connection measured.
inline constexpr std::size_t kYamuxSessionFootprint = 48 * 1024;

}  // namespace halvo::libp2p
