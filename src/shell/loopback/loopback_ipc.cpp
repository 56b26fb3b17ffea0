// The pages' IPC WebSocket: an "/ipc" upgrade moved to the pages' threads, the handshake and the
// read loop, and each call read, checked against the page's bytes in flight and handed to its
// command (at once, from what a command kept, or deferred to the pages' io_context). The
// connection's writes and bounds are WsSession's (ws_session.h).
#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>

#include "core/base64.h"
#include "core/log.h"
#include "core/spawn_logged.h"
#include "shell/call_args.h"
#include "shell/call_id.h"
#include "shell/json_text.h"
#include "shell/loopback/loopback_shell_impl.h"

namespace halvo::shell {

namespace {

using detail::kMaxBytesInFlight;
using detail::PageStrand;
using detail::WsSession;

const core::Logger kLog{"halvo::shell::loopback_shell"};

constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
// The longest part of an unknown command name that a rejection repeats.
constexpr std::size_t kEchoedNameBytes = 64;

// A call that does not parse is answered when its id can still be found, so that its caller
// does not wait for an answer that never comes; without one it is dropped.
void answer_unreadable(WsSession& session, std::string_view text,
                       const boost::system::error_code& error) {
  std::optional<std::int64_t> id = recover_call_id(text);
  if (!id) {
    log_debug(kLog, "loopback: a message that is not JSON was dropped",
              {{"bytes", text.size()}, {"err", error.message()}});
    return;
  }
  session.send(fmt::format(
      R"({{"id":{},"ok":false,"error":{}}})", *id,
      json_quote("malformed call: the message is not valid JSON (" + error.message() + ")")));
}

// A name as a rejection repeats it: whole when short (every command name is), else its first
// kEchoedNameBytes bytes, cut at a character boundary, and "...".
std::string echoed_name(std::string_view name) {
  if (name.size() <= kEchoedNameBytes) {
    return std::string(name);
  }
  std::size_t cut = kEchoedNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut)) + "...";
}

bool is_shell_command(std::string_view name) {
  return name.starts_with("shell:");
}

}  // namespace

// A page's calls and answers are its round trips: its WebSocket runs on the pages' thread, so a
// call read there runs its command right after (deferred, not posted) and the answer is
// written by the same thread. On the shell's own thread each round trip took two thread hops,
// about twice a bare echo.
void LoopbackShell::Impl::move_to_command_pool(beast::tcp_stream stream, Request req) {
  boost::system::error_code ec;
  tcp::socket& from = stream.socket();
  tcp::endpoint local = from.local_endpoint(ec);
  if (ec) {
    return;
  }
  auto native = from.release(ec);
  if (ec) {
    return;
  }
  auto strand = asio::make_strand(commands.context());
  tcp::socket moved(strand);
  moved.assign(local.protocol(), native, ec);
  if (ec) {
    return;
  }
  core::spawn_logged(strand, websocket_session(std::move(moved), strand, std::move(req)), kLog,
                     "loopback page session");
}

asio::awaitable<void> LoopbackShell::Impl::websocket_session(tcp::socket stream, PageStrand strand,
                                                             Request req) {
  auto session = std::make_shared<WsSession>(std::move(stream), strand);
  auto& ws = session->ws();
  // Beast's handshake and close time-outs; the idle time-out is the session's own watch
  // (WsSession::watch_idle), started once the page is connected.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxMessageBytes);
  // Each message leaves as one frame in one write. Beast's default cuts a message into frames
  // of its 4 KiB write buffer, each its own write and its own turn of the io_context: a page of
  // 40 messages (~27 KiB) took seven, and the page read them as seven segments. Nothing else
  // needs the cuts: the session writes one message at a time, so no control frame can go
  // between the frames of one.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) {
    co_return;
  }
  {
    std::lock_guard lock(sessions_mutex);
    std::erase_if(sessions, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    sessions.push_back(session);
  }
  session->watch_idle(options.page_idle_ping);
  const std::uint64_t page = next_page.fetch_add(1);
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) {
      break;
    }
    session->note_frame();
    const auto data = buffer.data();
    const bool deferred = on_message(
        session, page, std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
    if (deferred) {
      // The call's command waits for the next turn of the pages' io_context; the next read
      // waits one turn behind it, so that the command runs and its answer leaves before a
      // read that would find nothing yet. A command that runs long does not hold the read up:
      // the turn after it is taken by the thread that its length wakes (page_threads.h).
      co_await asio::post(commands.context(), use_awaitable);
    }
  }
  session->mark_closed();
  // What the page had begun and not finished (an upload) is the application's to settle.
  if (config.page_closed) {
    try {
      config.page_closed(page);
    } catch (const std::exception& e) {
      log_warn(kLog, "loopback: the page-closed handler failed", {{"err", std::string(e.what())}});
    }
  }
}

// Reads one call and hands it to its command; true when the command was deferred to the
// pages' io_context (false when the call was answered at once, refused or dropped here).
bool LoopbackShell::Impl::on_message(const std::shared_ptr<WsSession>& session, std::uint64_t page,
                                     std::string_view text) {
  // A call is a small object read once: its values live in a buffer of this frame's stack
  // (larger calls spill over to the heap) and only what the command needs is copied out.
  unsigned char parse_space[4096];
  boost::json::monotonic_resource memory(parse_space, sizeof parse_space);
  boost::system::error_code jec;
  boost::json::value value = boost::json::parse(text, jec, &memory);
  if (jec) {
    answer_unreadable(*session, text, jec);
    return false;
  }
  if (!value.is_object()) {
    log_debug(kLog, "loopback: a message that is not a JSON object was dropped",
              {{"bytes", text.size()}});
    return false;
  }
  const boost::json::object& message = value.as_object();
  const boost::json::value* id = message.if_contains("id");
  // An id that is a number or a text can be echoed, so its caller is answered even when the
  // call is malformed; without one nobody could match an answer.
  if (id == nullptr || !(id->is_number() || id->is_string())) {
    log_debug(kLog, "loopback: a call without a usable id was dropped", {});
    return false;
  }
  std::string id_text = boost::json::serialize(*id);
  std::weak_ptr<WsSession> weak = session;
  auto in_flight = session->in_flight();
  std::size_t size = text.size();
  auto sink = [weak, id_text, in_flight, size](bool ok, std::string json) {
    in_flight->fetch_sub(size);
    if (auto s = weak.lock()) {
      s->send_answer(id_text, ok, std::move(json));
    }
  };
  if (in_flight->fetch_add(size) + size > kMaxBytesInFlight) {
    sink(false, json_quote("call refused: too many bytes in flight; wait for earlier answers"));
    return false;
  }
  if (!id->is_int64() && !id->is_uint64()) {
    sink(false, json_quote("malformed call: the id must be an integer"));
    return false;
  }
  const boost::json::value* cmd = message.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    sink(false, json_quote("malformed call: no command name"));
    return false;
  }
  InvokeRequest request;
  request.command = std::string(cmd->as_string());
  request.page = page;
  if (const boost::json::value* bytes = message.if_contains("bytes"); bytes != nullptr) {
    std::optional<core::Bytes> decoded;
    if (bytes->is_string()) {
      decoded = core::base64_decode(std::string_view(bytes->as_string()));
    }
    if (!decoded) {
      sink(false, json_quote("malformed call: bytes payload is not base64"));
      return false;
    }
    request.body = std::move(*decoded);
  } else if (const boost::json::value* args = message.if_contains("args"); args != nullptr) {
    request.body = call_args_body(request.command, *args);
  }
  Responder responder(request.command, std::move(sink));
  if (config.answer_kept && !is_shell_command(request.command)) {
    // Answered from what the command kept, current now: here, with one look at what it stands
    // for, before the next read.
    auto busy = commands.busy();
    if (answer_kept(request, responder)) {
      return false;
    }
  }
  if (config.answers_at_once && config.answers_at_once(request.command)) {
    // Answered from memory: run here, and its answer leaves before the next read, as an echo's
    // would, without a turn of the io_context in between.
    auto busy = commands.busy();
    deliver(request, responder);
    return false;
  }
  asio::defer(commands.context(),
              [this, request = std::move(request), responder = std::move(responder)]() mutable {
                auto busy = commands.busy();
                deliver(request, responder);
              });
  return true;
}

// The kept answer of an application command, if current; true when the call was answered
// (also when the look failed, which answers it as deliver does).
bool LoopbackShell::Impl::answer_kept(const InvokeRequest& request, Responder& responder) {
  try {
    return config.answer_kept(request, responder);
  } catch (const std::exception& e) {
    responder.reject(json_quote(std::string("command failed: ") + e.what()));
    return true;
  }
}

void LoopbackShell::Impl::deliver(InvokeRequest& request, Responder& responder) {
  try {
    if (handle_shell_command(*owner, request, responder)) {
      return;
    }
    if (!config.commands || !config.commands(request, responder)) {
      responder.reject(command_not_found_rejection(echoed_name(request.command)));
    }
  } catch (const std::exception& e) {
    responder.reject(json_quote(std::string("command failed: ") + e.what()));
  }
}

}  // namespace halvo::shell
