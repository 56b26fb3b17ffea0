// The bounds a Yamux session keeps against a peer that floods it or stops reading, in one place
// with the reason for each value. Each is a count the session measures itself (frames queued,
// answers unsent, bytes buffered), never a time it waits for, except the ping budget's refill.
#pragma once

#include <chrono>
#include <cstddef>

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

// The writer's two buffers (frames being queued and the batch being written) are released
// whenever it has nothing left to write and they hold more than this: they grow with a burst
// (up to the write queue's 1 MiB each), and an idle connection would otherwise keep its
// busiest moment resident. Small batches (control frames, messages) keep their buffers.
inline constexpr std::size_t kYamuxIdleWriteBuffers = 16 * 1024;
inline constexpr std::chrono::milliseconds kYamuxWriteStallTimeout{30000};

}  // namespace halvo::libp2p
