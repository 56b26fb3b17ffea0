// One-shot answer to a command call from the page.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace halvo::shell {

// Answers a call exactly once: resolve with a JSON result text, or reject with a JSON value
// (a text or a {code, message} object). Thread-safe to hand between threads (move only); the
// answer may come from any thread. A responder destroyed without an answer rejects the call, so
// a page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  Responder(std::string command, Sink sink)
      : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Both do nothing when the call was already answered.
  void resolve(std::string json_result);
  void reject(std::string json_value);

  [[nodiscard]] bool answered() const noexcept { return !sink_; }

 private:
  void answer(bool ok, std::string json);

  std::string command_;
  Sink sink_;
};

}  // namespace halvo::shell
