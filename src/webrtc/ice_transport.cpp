/*
 * Wraps a libnice agent so that datagrams pass between a remote peer and one receiver, and turns
 * libnice's signals into states and callbacks. create sets the agent up and starts the thread that
 * runs its GLib loop; the caller then gathers, waits, reads the local credentials and candidates,
 * and passes in the remote ones. The handlers get the object as their data pointer and share its
 * flags, queue and receiver with callers under mutex_. User callbacks and the receiver run with
 * mutex_ released, so they can use methods such as state() that take it.
 */
#include "webrtc/ice_transport.h"

#include <nice/agent.h>

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/try.h"
#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {

// Bound of early_: while no receiver is set, 64 datagrams are kept and the 65th is dropped, so a
// peer that sends early cannot make the queue grow without end.
constexpr std::size_t kMaxEarlyDatagrams = 64;

std::string_view candidate_type_text(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  // Reached only for a value outside the cases above. The switch has no default, so a compiler can
  // warn when an enumerator has no case.
  return "host";
}

std::string_view candidate_protocol_text(NiceCandidateTransport transport) {
  // libnice tells several TCP kinds apart (active, passive, simultaneous-open); they all read
  // "tcp" here.
  return transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
}

std::string address_text(const NiceAddress& address) {
  char buffer[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, buffer);
  return buffer;
}

// libnice takes STUN and TURN servers by IP address only.
std::optional<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  // IPv4 and IPv6 are both accepted. The socket type keeps getaddrinfo from listing an address
  // once per type. Only the first result is used, even when the name has several addresses.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  char text[NI_MAXHOST];
  // NI_NUMERICHOST writes the address in digits, without a reverse lookup. The result list has to
  // live until this call has read ai_addr; freeing it before the check covers both outcomes.
  bool ok = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0;
  freeaddrinfo(result);
  if (!ok) {
    return std::nullopt;
  }
  return std::string(text);
}

IceCandidateInfo describe(NiceAgent* agent, NiceCandidate* candidate) {
  IceCandidateInfo info;
  // The returned string is ours to free. `text` is only a view of it, so the copy into
  // info.attribute must come before g_free. When libnice returns null, the attribute is empty.
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  std::string_view text = sdp != nullptr ? sdp : "";
  if (text.starts_with("a=")) {
    text.remove_prefix(2);
  }
  info.attribute = text;
  g_free(sdp);
  info.type = candidate_type_text(candidate->type);
  info.protocol = candidate_protocol_text(candidate->transport);
  return info;
}

}  // namespace

std::string_view ice_state_text(IceState state) {
  switch (state) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Completed:
      return "completed";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  return "new";
}

core::Result<std::unique_ptr<IceTransport>> IceTransport::create(IceConfig config, IceRole role,
                                                                 Callbacks callbacks) {
  std::unique_ptr<IceTransport> transport(
      new IceTransport(std::move(config), role, std::move(callbacks)));
  // When init fails halfway, the unique_ptr runs the destructor, which copes with an agent, stream
  // or thread that does not exist yet.
  HALVO_TRY(transport->init());
  return transport;
}

IceTransport::IceTransport(IceConfig config, IceRole role, Callbacks callbacks)
    : config_(std::move(config)), role_(role), callbacks_(std::move(callbacks)) {}

// Runs on the caller's thread and can block there while host names are resolved. The agent's
// thread starts last, so its loop never sees a half-configured agent and a failed setup leaves no
// thread to join.
core::Result<void> IceTransport::init() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Consent freshness (RFC 7675) notices a path that stopped working; regular nomination is the
  // only kind RFC 8445 keeps.
  agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245,
                               static_cast<NiceAgentOption>(NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                                            NICE_AGENT_OPTION_REGULAR_NOMINATION));
  if (agent_ == nullptr) {
    return core::fail(stack_error("ICE agent creation failed"));
  }
  // The list of names and values ends at the nullptr; without it g_object_set would read past its
  // arguments. Turning "ice-tcp" off concerns candidates only; TURN servers can still be reached
  // over TCP below.
  g_object_set(agent_, "controlling-mode", role_ == IceRole::Controlling ? TRUE : FALSE, "ice-tcp",
               FALSE, "upnp", FALSE, "force-relay", config_.relay_only ? TRUE : FALSE, nullptr);

  stream_ = nice_agent_add_stream(agent_, 1);
  // libnice numbers streams from 1, so 0 means failure. The destructor also reads 0 as "no stream
  // to detach".
  if (stream_ == 0) {
    return core::fail(stack_error("ICE stream creation failed"));
  }
  nice_agent_set_stream_name(agent_, stream_, "application");

  bool have_stun = false;
  for (const IceServer& server : config_.servers) {
    for (const std::string& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) {
        return core::fail(stack_error(fmt::format("unusable ICE server URL \"{}\"", text)));
      }
      auto ip = resolve_host(url->host);
      if (!ip) {
        return core::fail(stack_error(fmt::format("cannot resolve ICE server \"{}\"", url->host)));
      }
      if (url->scheme == IceUrlScheme::Stun || url->scheme == IceUrlScheme::Stuns) {
        // libnice keeps a single STUN server; the first one wins.
        if (!have_stun) {
          g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port",
                       static_cast<guint>(url->port), nullptr);
          have_stun = true;
        }
        continue;
      }
      // "turn:host" gives UDP, "turn:host?transport=tcp" gives TCP, and "turns:host" gives TLS.
      NiceRelayType type = url->scheme == IceUrlScheme::Turns       ? NICE_RELAY_TYPE_TURN_TLS
                           : url->transport == IceUrlTransport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                    : NICE_RELAY_TYPE_TURN_UDP;
      if (!nice_agent_set_relay_info(agent_, stream_, 1, ip->c_str(), url->port,
                                     server.username.c_str(), server.credential.c_str(), type)) {
        return core::fail(stack_error(fmt::format("TURN server \"{}\" refused", text)));
      }
    }
  }
  // Host candidates come from these addresses, so they are added before gather() can run. One bad
  // entry fails the whole setup instead of gathering on fewer addresses than configured.
  for (const std::string& text : config_.local_addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str()) ||
        !nice_agent_add_local_address(agent_, &address)) {
      return core::fail(stack_error(fmt::format("unusable local address \"{}\"", text)));
    }
  }

  // The handlers are connected before the caller can start gathering, so no signal is missed. They
  // hold `this` as a plain pointer, which is why the destructor disconnects them before it
  // releases the agent.
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceTransport::on_gathering_done),
                   this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::on_component_state),
                   this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::on_selected_pair),
                   this);
  // The leading + turns the captureless lambda into a plain function pointer, which the G_CALLBACK
  // cast needs.
  g_signal_connect(agent_, "new-candidate-full",
                   G_CALLBACK(+[](NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
                     auto* self = static_cast<IceTransport*>(data);
                     if (self->callbacks_.local_candidate) {
                       self->callbacks_.local_candidate(describe(agent, candidate));
                     }
                   }),
                   this);
  // Incoming data is dispatched in context_, the context that the thread below runs, so on_receive
  // is called on that thread.
  nice_agent_attach_recv(agent_, stream_, 1, context_, &IceTransport::on_receive, this);

  thread_ = std::thread([this] {
    // Makes context_ the thread's default, so that asynchronous calls started on this thread, such
    // as the close in the destructor, complete in this loop.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return {};
}

// Must not run on the agent's thread, because it joins that thread: a callback may not destroy the
// transport. Everything after the join runs with the loop stopped.
IceTransport::~IceTransport() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  gathered_cv_.notify_all();
  if (thread_.joinable()) {
    // Release TURN allocations and permissions on the servers (nice_agent_close_async runs its
    // callback in the calling thread's context, so it starts on the agent's thread); the loop ends
    // when that is done, or after two seconds when a server does not answer.
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<IceTransport*>(data);
          nice_agent_close_async(
              self->agent_,
              +[](GObject*, GAsyncResult*, gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
              },
              self->loop_);
          GSource* deadline = g_timeout_source_new(2000);
          g_source_set_callback(
              deadline,
              +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
              },
              self->loop_, nullptr);
          // Attaching takes its own reference, so the one from g_timeout_source_new is dropped
          // right after.
          g_source_attach(deadline, self->context_);
          g_source_unref(deadline);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }
  // No lock is needed once the thread is joined. Destroying detaches the source from the context;
  // the unref gives back the reference kept since the timer was created.
  if (failed_timer_ != nullptr) {
    g_source_destroy(failed_timer_);
    g_source_unref(failed_timer_);
  }
  if (agent_ != nullptr) {
    // Handlers and the receive function go first, so that nothing the agent emits while it is
    // being released can reach this object.
    g_signal_handlers_disconnect_by_data(agent_, this);
    if (stream_ != 0) {
      nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
    }
    g_object_unref(agent_);
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
  }
}

core::Result<void> IceTransport::gather() {
  // Returns as soon as gathering has started; its end arrives through on_gathering_done, which
  // wakes wait_gathering_done.
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return core::fail(stack_error("ICE gathering could not start"));
  }
  return {};
}

void IceTransport::wait_gathering_done() {
  std::unique_lock lock(mutex_);
  // Testing the flags under the lock means that a finish signalled before this call is not missed.
  // The return does not tell which flag ended the wait; gathering_done() does.
  gathered_cv_.wait(lock, [this] { return gathering_done_ || closed_; });
}

void IceTransport::cancel_gathering_wait() {
  {
    std::lock_guard lock(mutex_);
    // Only wait_gathering_done reads this flag. Sending, receiving and state changes go on until
    // the destructor runs.
    closed_ = true;
  }
  gathered_cv_.notify_all();
}

bool IceTransport::gathering_done() const {
  std::lock_guard lock(mutex_);
  return gathering_done_;
}

std::string IceTransport::local_ufrag() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // Both strings come back as copies owned by the caller, so the password is freed too, although
  // only the user fragment is used.
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = ufrag != nullptr ? ufrag : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::string IceTransport::local_pwd() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::string out = pwd != nullptr ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::vector<IceCandidateInfo> IceTransport::local_candidates() const {
  std::vector<IceCandidateInfo> out;
  // The list and its candidates both belong to the caller: each candidate is freed once it is
  // described, and the list cells after the loop.
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* item = list; item != nullptr; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    out.push_back(describe(agent_, candidate));
    nice_candidate_free(candidate);
  }
  g_slist_free(list);
  return out;
}

core::Result<void> IceTransport::set_remote(const std::string& ufrag, const std::string& pwd,
                                            const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return core::fail(stack_error("remote ICE credentials refused"));
  }
  GSList* list = nullptr;
  for (const std::string& text : candidates) {
    // The parser reads a whole SDP attribute line, while the candidate values are passed around
    // without "a=".
    std::string line = "a=" + text;
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    // The stream has the single component 1, so a candidate for component 2 is skipped even when
    // it can be read, and must be freed here because it never enters the list.
    if (candidate == nullptr || candidate->component_id != 1) {
      if (candidate != nullptr) {
        nice_candidate_free(candidate);
      }
      continue;  // RTCP components, mDNS names, transports libnice lacks
    }
    list = g_slist_append(list, candidate);
  }
  // Stays 0 when no candidate was usable. That still succeeds, with the credentials set; only a
  // negative count from libnice is an error.
  int added = 0;
  if (list != nullptr) {
    added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  }
  // libnice copies the candidates it takes, so the list and its entries are still ours to free.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (added < 0) {
    return core::fail(stack_error("remote ICE candidates refused"));
  }
  return {};
}

core::Result<void> IceTransport::send(core::ByteView datagram) {
  int sent = nice_agent_send(agent_, stream_, 1, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data()));
  if (sent < 0) {
    return core::fail(stack_error("ICE has no usable candidate pair"));
  }
  return {};
}

void IceTransport::set_receiver(Receiver receiver) {
  {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
  }
  // Hand the waiting datagrams over on the agent's thread, where every delivery happens.
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<IceTransport*>(data);
        while (true) {
          core::Bytes datagram;
          Receiver deliver;
          {
            std::lock_guard lock(self->mutex_);
            // When the receiver has been set to an empty function, the remaining datagrams stay
            // queued for the next one.
            if (self->early_.empty() || !self->receiver_) {
              return G_SOURCE_REMOVE;
            }
            datagram = std::move(self->early_.front());
            self->early_.pop_front();
            // The copy keeps the function alive during the call, even if set_receiver replaces it
            // meanwhile. Calling it without the lock lets it use the transport.
            deliver = self->receiver_;
          }
          deliver(datagram);
        }
      },
      this);
}

IceState IceTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void IceTransport::set_state(IceState state) {
  {
    std::lock_guard lock(mutex_);
    // Failed and Closed are final: if the pair comes back after Failed was reported, the owner
    // hears nothing more. A repeated state is dropped too, so the callback sees changes only.
    if (state_ == state || state_ == IceState::Failed || state_ == IceState::Closed) {
      return;
    }
    state_ = state;
  }
  if (callbacks_.state) {
    callbacks_.state(state);
  }
}

void IceTransport::on_gathering_done(NiceAgent*, unsigned, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  {
    std::lock_guard lock(self->mutex_);
    // Set before the wake-up and the callback, so both a woken waiter and a callback that asks
    // gathering_done() see true.
    self->gathering_done_ = true;
  }
  self->gathered_cv_.notify_all();
  if (self->callbacks_.gathering_done) {
    self->callbacks_.gathering_done();
  }
}

void IceTransport::on_component_state(NiceAgent*, unsigned, unsigned, unsigned state, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      self->set_state(IceState::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: {
      GSource* timer = nullptr;
      {
        std::lock_guard lock(self->mutex_);
        self->was_connected_ = true;
        // Takes the pending timer out under the lock and cancels it, so that a path which came
        // back is not reported as failed. set_state locks mutex_ itself, so it has to wait until
        // this block has ended.
        std::swap(timer, self->failed_timer_);
      }
      if (timer != nullptr) {
        g_source_destroy(timer);
        g_source_unref(timer);
      }
      self->set_state(state == NICE_COMPONENT_STATE_READY ? IceState::Completed
                                                          : IceState::Connected);
      break;
    }
    case NICE_COMPONENT_STATE_FAILED: {
      bool was_connected = false;
      {
        std::lock_guard lock(self->mutex_);
        was_connected = self->was_connected_;
        // With the default of 25 seconds, a working path that fails at 0 s reports Disconnected at
        // once and Failed at 25 s. A second failure meanwhile does not restart the timer, and
        // neither does a return to Checking stop it; only Connected or Completed does. A path that
        // never worked goes straight to Failed.
        if (was_connected && self->failed_timer_ == nullptr) {
          // A path that worked and stopped: "disconnected" first, "failed" after the configured
          // wait unless the path comes back.
          auto ms = static_cast<guint>(self->config_.failed_timeout.count());
          self->failed_timer_ = g_timeout_source_new(ms);
          g_source_set_callback(self->failed_timer_, &IceTransport::on_failed_timer, self, nullptr);
          g_source_attach(self->failed_timer_, self->context_);
        }
      }
      self->set_state(was_connected ? IceState::Disconnected : IceState::Failed);
      break;
    }
    default:
      break;
  }
}

int IceTransport::on_failed_timer(void* data) {
  auto* self = static_cast<IceTransport*>(data);
  self->set_state(IceState::Failed);
  // Removes the source from the context. failed_timer_ still holds its reference, which a later
  // connected state or the destructor releases.
  return G_SOURCE_REMOVE;
}

void IceTransport::on_selected_pair(NiceAgent*, unsigned, unsigned, NiceCandidate* local,
                                    NiceCandidate* remote, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  if (!self->callbacks_.selected_pair) {
    return;
  }
  // Reads like "host udp A:5000 <-> relay udp B:6000", with the local side first.
  std::string pair =
      fmt::format("{} {} {}:{} <-> {} {} {}:{}", candidate_type_text(local->type),
                  candidate_protocol_text(local->transport), address_text(local->addr),
                  nice_address_get_port(&local->addr), candidate_type_text(remote->type),
                  candidate_protocol_text(remote->transport), address_text(remote->addr),
                  nice_address_get_port(&remote->addr));
  self->callbacks_.selected_pair(pair);
}

void IceTransport::on_receive(NiceAgent*, unsigned, unsigned, unsigned length, char* data,
                              void* user) {
  auto* self = static_cast<IceTransport*>(user);
  // A view of libnice's buffer, good only during this call. The queue therefore stores a copy, and
  // a receiver that keeps the data must copy it as well.
  core::ByteView datagram(reinterpret_cast<const std::uint8_t*>(data), length);
  Receiver receiver;
  {
    std::lock_guard lock(self->mutex_);
    // A non-empty queue also counts when a receiver is set. If two datagrams wait and a third
    // arrives before set_receiver's drain has run, the third joins the queue instead of overtaking
    // them.
    if (!self->receiver_ || !self->early_.empty()) {
      if (self->early_.size() < kMaxEarlyDatagrams) {
        self->early_.emplace_back(datagram.begin(), datagram.end());
      }
      return;
    }
    receiver = self->receiver_;
  }
  receiver(datagram);
}

}  // namespace halvo::webrtc
