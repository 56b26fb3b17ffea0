#include "webrtc/sctp_transport.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/try.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

// usrsctp calls back with the address it was given; the gate turns that address into this object
// for exactly as long as the object lives. The destructor takes the gate exclusively, so it waits
// for callbacks in flight, and later callbacks find the gate empty. A callback may re-enter the
// gate shared on the same thread (a message callback that sends leads to the output callback);
// glibc's reader-preferring rwlock, which std::shared_mutex uses, allows that.
struct SctpTransport::Gate {
  std::shared_mutex mutex;
  SctpTransport* transport = nullptr;  // guarded by mutex
};

namespace {

// The SCTP packet size: fits a 1280-byte IPv6 path with DTLS, UDP and TURN overheads.
constexpr std::uint32_t kPathMtu = 1200;
// Socket buffers: large enough for the largest message either side sends in one piece.
constexpr int kBufferSize = 2 * 1024 * 1024;
constexpr std::uint16_t kStreams = 1024;

std::mutex g_registry_mutex;  // guards g_registry
std::unordered_map<void*, std::weak_ptr<void>>& registry() {
  static std::unordered_map<void*, std::weak_ptr<void>> map;
  return map;
}

std::atomic<std::uintptr_t> g_next_address{1};

void init_usrsctp_once(int (*output)(void*, void*, std::size_t, std::uint8_t, std::uint8_t)) {
  // usrsctp is initialised once per process and never finished: its timer thread and global
  // state are shared by every association, and usrsctp_finish fails while any socket lingers.
  static std::once_flag once;
  std::call_once(once, [output] {
    usrsctp_init(0, output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Timers for paths that ICE has just proven: acknowledge within 20 ms instead of 200 ms (a
    // lone message otherwise waits for the delayed SACK), and retransmit after 200 ms to 10 s
    // (RFC 4960's 1 s floor stalls a data channel for a second on every lost packet).
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    // RFC 8831 section 6.2 requires interleaving support only when negotiated; keep it off.
    usrsctp_sysctl_set_sctp_default_frag_interleave(0);
  });
}

template <class Gate>
std::shared_ptr<Gate> find_gate(void* address) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(address);
  if (it == registry().end()) {
    return nullptr;
  }
  return std::static_pointer_cast<Gate>(it->second.lock());
}

}  // namespace

core::Result<std::unique_ptr<SctpTransport>> SctpTransport::create(
    std::unique_ptr<DatagramTransport> lower, Options options, Callbacks callbacks) {
  if (!lower) {
    return core::fail(stack_error("SCTP needs a lower transport"));
  }
  init_usrsctp_once(&SctpTransport::on_output);
  std::unique_ptr<SctpTransport> transport(
      new SctpTransport(std::move(lower), options, std::move(callbacks)));
  HALVO_TRY(transport->open_socket());
  transport->flusher_ =
      std::jthread([self = transport.get()](std::stop_token stop) { self->flush_loop(stop); });
  SctpTransport* self = transport.get();
  transport->lower_->set_receiver(
      [self](core::ByteView d) { usrsctp_conninput(self->address_, d.data(), d.size(), 0); });
  return transport;
}

SctpTransport::SctpTransport(std::unique_ptr<DatagramTransport> lower, Options options,
                             Callbacks callbacks)
    : options_(options),
      callbacks_(std::move(callbacks)),
      address_(reinterpret_cast<void*>(g_next_address.fetch_add(1))),
      gate_(std::make_shared<Gate>()),
      lower_(std::move(lower)) {
  gate_->transport = this;
  {
    std::lock_guard lock(g_registry_mutex);
    registry()[address_] = std::static_pointer_cast<void>(gate_);
  }
  usrsctp_register_address(address_);
}

core::Result<void> SctpTransport::open_socket() {
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::on_receive,
                           &SctpTransport::on_send_space, 64 * 1024, address_);
  if (socket_ == nullptr) {
    return core::fail(stack_error(fmt::format("SCTP socket failed: {}", std::strerror(errno))));
  }
  auto set = [this](int level, int name, const auto& value) {
    return usrsctp_setsockopt(socket_, level, name, &value, sizeof value) == 0;
  };
  linger no_linger{1, 0};  // closing aborts the association at once
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  sctp_paddrparams path{};
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  const int one = 1;
  bool ok = usrsctp_set_non_blocking(socket_, 1) == 0 && set(SOL_SOCKET, SO_LINGER, no_linger) &&
            set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set(IPPROTO_SCTP, SCTP_RECVRCVINFO, one) && set(IPPROTO_SCTP, SCTP_NODELAY, one) &&
            set(IPPROTO_SCTP, SCTP_INITMSG, init) && set(SOL_SOCKET, SO_SNDBUF, kBufferSize) &&
            set(SOL_SOCKET, SO_RCVBUF, kBufferSize) &&
            set(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && set(IPPROTO_SCTP, SCTP_EVENT, event);
  }
  if (!ok) {
    return core::fail(
        stack_error(fmt::format("SCTP socket options failed: {}", std::strerror(errno))));
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options_.local_port);
  local.sconn_addr = address_;
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return core::fail(stack_error(fmt::format("SCTP bind failed: {}", std::strerror(errno))));
  }
  return {};
}

SctpTransport::~SctpTransport() {
  if (socket_ != nullptr && state() != SctpState::New) {
    // Tell the peer at once (RFC 4960 section 9.1) while the layers below still run.
    sctp_sndinfo abort{};
    abort.snd_flags = SCTP_ABORT;
    (void)usrsctp_sendv(socket_, nullptr, 0, nullptr, 0, &abort, sizeof abort, SCTP_SENDV_SNDINFO,
                        0);
  }
  {
    std::unique_lock lock(gate_->mutex);
    gate_->transport = nullptr;
  }
  flusher_.request_stop();
  flush_cv_.notify_all();
  if (flusher_.joinable()) {
    flusher_.join();
  }
  // The lower transport goes before the socket: usrsctp_close racing with input for the same
  // association on another thread can free the socket twice inside usrsctp.
  lower_.reset();
  if (socket_ != nullptr) {
    usrsctp_close(socket_);
  }
  usrsctp_deregister_address(address_);
  std::lock_guard lock(g_registry_mutex);
  registry().erase(address_);
}

core::Result<void> SctpTransport::start() {
  {
    std::lock_guard lock(state_mutex_);
    if (state_ != SctpState::New) {
      return {};
    }
    state_ = SctpState::Connecting;
  }
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(options_.remote_port);
  remote.sconn_addr = address_;
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return core::fail(stack_error(fmt::format("SCTP connect failed: {}", std::strerror(errno))));
  }
  return {};
}

SctpState SctpTransport::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::size_t SctpTransport::queued_bytes() const {
  std::lock_guard lock(send_mutex_);
  return queued_bytes_;
}

core::Result<void> SctpTransport::send(std::uint16_t stream, std::uint32_t ppid,
                                       core::ByteView message) {
  if (state() == SctpState::Closed) {
    return core::fail(stack_error("SCTP association is closed"));
  }
  std::lock_guard lock(send_mutex_);
  queue_.push_back({stream, ppid, core::Bytes(message.begin(), message.end()), false});
  queued_bytes_ += message.size();
  if (state() == SctpState::Connected) {
    flush_locked();
  }
  return {};
}

core::Result<void> SctpTransport::reset_stream(std::uint16_t stream) {
  if (state() == SctpState::Closed) {
    return core::fail(stack_error("SCTP association is closed"));
  }
  std::lock_guard lock(send_mutex_);
  queue_.push_back({stream, 0, {}, true});
  if (state() == SctpState::Connected) {
    flush_locked();
  }
  return {};
}

void SctpTransport::flush_locked() {
  while (!queue_.empty()) {
    Outgoing& next = queue_.front();
    if (next.reset) {
      std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
      auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
      request->srs_assoc_id = SCTP_ALL_ASSOC;
      request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      request->srs_number_streams = 1;
      request->srs_stream_list[0] = next.stream;
      if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request,
                             static_cast<socklen_t>(buffer.size())) != 0 &&
          (errno == EAGAIN || errno == EBUSY || errno == EALREADY)) {
        return;  // one request at a time (RFC 6525 section 5.1.1); retried on the next event
      }
      queue_.pop_front();
      continue;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
    spa.sendv_sndinfo.snd_sid = next.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(next.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_NONE;
    ssize_t sent = usrsctp_sendv(socket_, next.data.data(), next.data.size(), nullptr, 0, &spa,
                                 sizeof spa, SCTP_SENDV_SPA, 0);
    if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
      return;  // resumed from the send-space callback
    }
    // Other failures (a message larger than the buffer) cannot succeed later; drop it.
    queued_bytes_ -= next.data.size();
    queue_.pop_front();
  }
}

void SctpTransport::request_flush() {
  {
    std::lock_guard lock(flush_mutex_);
    flush_requested_ = true;
  }
  flush_cv_.notify_one();
}

void SctpTransport::flush_loop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(flush_mutex_);
      flush_cv_.wait(lock, stop, [this] { return flush_requested_; });
      if (stop.stop_requested()) {
        return;
      }
      flush_requested_ = false;
    }
    if (state() == SctpState::Connected) {
      std::lock_guard lock(send_mutex_);
      flush_locked();
    }
  }
}

void SctpTransport::set_state(SctpState state) {
  {
    std::lock_guard lock(state_mutex_);
    if (state_ == state || state_ == SctpState::Closed) {
      return;
    }
    state_ = state;
  }
  if (state == SctpState::Connected) {
    request_flush();
  }
  if (callbacks_.state) {
    callbacks_.state(state);
  }
}

int SctpTransport::on_output(void* address, void* buffer, std::size_t length, std::uint8_t,
                             std::uint8_t) {
  auto gate = find_gate<Gate>(address);
  if (!gate) {
    return -1;
  }
  std::shared_lock lock(gate->mutex);
  if (gate->transport == nullptr) {
    return -1;
  }
  auto result = gate->transport->lower_->send(
      core::ByteView(static_cast<const std::uint8_t*>(buffer), length));
  return result ? 0 : -1;
}

int SctpTransport::on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                              struct sctp_rcvinfo info, int flags, void* ulp_info) {
  if (data == nullptr) {
    return 1;
  }
  if (auto gate = find_gate<Gate>(ulp_info)) {
    std::shared_lock lock(gate->mutex);
    if (SctpTransport* self = gate->transport) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      if (flags & MSG_NOTIFICATION) {
        self->handle_notification(bytes, length);
      } else {
        self->handle_data(bytes, length, info.rcv_sid, ntohl(info.rcv_ppid),
                          (flags & MSG_EOR) != 0);
      }
    }
  }
  std::free(data);
  return 1;
}

int SctpTransport::on_send_space(struct socket*, std::uint32_t, void* ulp_info) {
  if (auto gate = find_gate<Gate>(ulp_info)) {
    std::shared_lock lock(gate->mutex);
    if (SctpTransport* self = gate->transport) {
      self->request_flush();
    }
  }
  return 0;
}

void SctpTransport::handle_data(const std::uint8_t* data, std::size_t length, std::uint16_t stream,
                                std::uint32_t ppid, bool end_of_record) {
  enum class Outcome { Pending, Deliver, Oversized } outcome = Outcome::Pending;
  core::Bytes message;
  {
    std::lock_guard lock(receive_mutex_);
    Partial& partial = partial_[stream];
    if (!partial.discarding && partial.data.size() + length > options_.max_receive_message_size) {
      partial.discarding = true;
      partial.data = {};
      outcome = Outcome::Oversized;
    } else if (!partial.discarding) {
      partial.data.insert(partial.data.end(), data, data + length);
    }
    if (end_of_record) {
      if (!partial.discarding) {
        message = std::move(partial.data);
        outcome = Outcome::Deliver;
      }
      partial_.erase(stream);
    }
  }
  if (outcome == Outcome::Oversized && callbacks_.oversized) {
    callbacks_.oversized(stream);
  } else if (outcome == Outcome::Deliver && callbacks_.message) {
    callbacks_.message(stream, ppid, std::move(message));
  }
}

void SctpTransport::handle_notification(const std::uint8_t* data, std::size_t length) {
  if (length < sizeof(sctp_notification::sn_header)) {
    return;
  }
  const auto* notification = reinterpret_cast<const sctp_notification*>(data);
  switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(sctp_assoc_change)) {
        break;
      }
      switch (notification->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
          set_state(SctpState::Connected);
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          set_state(SctpState::Closed);
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& event = notification->sn_strreset_event;
      if (length < sizeof(sctp_stream_reset_event) || event.strreset_length > length ||
          event.strreset_length < sizeof(sctp_stream_reset_event)) {
        break;
      }
      if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        std::size_t count =
            (event.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        std::vector<std::uint16_t> streams(event.strreset_stream_list,
                                           event.strreset_stream_list + count);
        if (callbacks_.streams_reset) {
          callbacks_.streams_reset(streams);
        }
      }
      request_flush();  // a waiting reset request may go now
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      request_flush();
      break;
    default:
      break;
  }
}

}  // namespace halvo::webrtc
