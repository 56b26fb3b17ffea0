// ICE (RFC 8445) with libnice: one agent with one stream of one component, on its own GLib main
// context and thread. Gathering is not trickled: the caller waits for the end of gathering and then
// reads every local candidate at once. Datagrams go up through the DatagramTransport receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/datagram_transport.h"
#include "webrtc/ice_server.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSource GSource;

namespace halvo::webrtc {

enum class IceRole { Controlling, Controlled };

// The states of the WebRTC ICE transport ("new", "checking", ...).
enum class IceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

[[nodiscard]] std::string_view ice_state_text(IceState state);

struct IceCandidateInfo {
  std::string attribute;  // "candidate:..." as it stands in the SDP, without "a="
  std::string type;       // "host", "srflx", "prflx" or "relay"
  std::string protocol;   // "udp" or "tcp"
};

struct IceConfig {
  std::vector<IceServer> servers;
  // Addresses to gather host candidates on; empty for every interface (libnice then leaves out
  // loopback). Tests give "127.0.0.1".
  std::vector<std::string> local_addresses;
  // Gather and use relay candidates only.
  bool relay_only = false;
  // How long after "disconnected" the transport reports "failed".
  std::chrono::milliseconds failed_timeout = std::chrono::seconds(25);
};

class IceTransport final : public DatagramTransport {
 public:
  struct Callbacks {
    std::function<void(const IceCandidateInfo&)> local_candidate;
    std::function<void()> gathering_done;
    std::function<void(IceState)> state;
    std::function<void(const std::string& pair)> selected_pair;
  };

  // Creates the agent and starts its thread. STUN and TURN servers are taken from `config`; a host
  // name in their URLs is resolved here. Callbacks run on the agent's thread.
  [[nodiscard]] static core::Result<std::unique_ptr<IceTransport>> create(IceConfig config,
                                                                          IceRole role,
                                                                          Callbacks callbacks);
  // Stops the thread, then frees the agent; no callback runs afterwards.
  ~IceTransport() override;
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  [[nodiscard]] core::Result<void> gather();
  // Blocks until gathering is done or the wait is cancelled (or the transport is being closed).
  void wait_gathering_done();
  // Ends every present and future wait_gathering_done; for an owner that is about to close.
  void cancel_gathering_wait();
  [[nodiscard]] bool gathering_done() const;

  [[nodiscard]] std::string local_ufrag() const;
  [[nodiscard]] std::string local_pwd() const;
  [[nodiscard]] std::vector<IceCandidateInfo> local_candidates() const;

  // Remote credentials and candidates ("candidate:..." values); starts the connectivity checks.
  // Candidates that libnice cannot read (mDNS names, unknown transports) are skipped.
  [[nodiscard]] core::Result<void> set_remote(const std::string& ufrag, const std::string& pwd,
                                              const std::vector<std::string>& candidates);

  [[nodiscard]] core::Result<void> send(core::ByteView datagram) override;
  // Datagrams that arrived before the receiver was installed are handed to it first.
  void set_receiver(Receiver receiver) override;

  [[nodiscard]] IceState state() const;

 private:
  IceTransport(IceConfig config, IceRole role, Callbacks callbacks);
  [[nodiscard]] core::Result<void> init();

  static void on_gathering_done(NiceAgent*, unsigned stream, void* self);
  static void on_component_state(NiceAgent*, unsigned stream, unsigned component, unsigned state,
                                 void* self);
  static void on_selected_pair(NiceAgent*, unsigned stream, unsigned component,
                               NiceCandidate* local, NiceCandidate* remote, void* self);
  static void on_receive(NiceAgent*, unsigned stream, unsigned component, unsigned length,
                         char* data, void* self);
  static int on_failed_timer(void* self);

  void set_state(IceState state);

  const IceConfig config_;
  const IceRole role_;
  const Callbacks callbacks_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable gathered_cv_;
  bool gathering_done_ = false;
  bool closed_ = false;
  bool was_connected_ = false;
  IceState state_ = IceState::New;
  GSource* failed_timer_ = nullptr;
  Receiver receiver_;
  std::deque<core::Bytes> early_;  // datagrams that came before a receiver
};

}  // namespace halvo::webrtc
