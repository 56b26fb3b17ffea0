// The far end of a call in the native call tests and benchmarks: the interface, and headless
// chromium running ui/e2e/chromium_call_peer.mjs. Header-only test support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvo::shell::testing {

using namespace std::chrono_literals;

// The other end of the call: a second native engine, or a chromium page.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // The answer to `offer`, or empty.
  virtual std::string answer(const std::string& offer) = 0;
  virtual void add_candidate(const boost::json::object& candidate) = 0;
  // Hands on the far end's candidates and notes its states.
  virtual void pump(const std::function<void(const boost::json::object&)>& candidate) = 0;
  // Ends the call on this side; what it heard is then in its file.
  virtual void finish() = 0;
  bool connected = false;
  bool first_audio = false;
};

// Headless chromium running ui/e2e/chromium_call_peer.mjs, spoken to over its stdin and stdout.
class ChromiumFarEnd final : public FarEnd {
 public:
  ChromiumFarEnd(const std::filesystem::path& speech, const std::filesystem::path& heard) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      return;
    }
    // Everything the child needs is made before the fork: a threaded process may not allocate
    // in the child.
    std::string script = std::string(HALVO_SOURCE_DIR) + "/ui/e2e/chromium_call_peer.mjs";
    std::string playwright = std::string(HALVO_UI_WORK_DIR) + "/node_modules/playwright-core";
    std::string speech_arg = speech.string();
    std::string heard_arg = heard.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", script.c_str(), playwright.c_str(), speech_arg.c_str(),
               heard_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~ChromiumFarEnd() override {
    if (to_ >= 0) {
      ::close(to_);
    }
    if (from_ >= 0) {
      ::close(from_);
    }
    if (pid_ > 0) {
      // It ends once its input closes; a browser that hangs on the way out is killed.
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        if (i == 99) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
  }
  std::string answer(const std::string& offer) override {
    write({{"offer", offer}});
    auto reply = wait_for("answer", 20s);
    return reply ? std::string(reply->at("answer").as_string()) : "";
  }
  void add_candidate(const boost::json::object& candidate) override {
    write({{"candidate", candidate}});
  }
  void pump(const std::function<void(const boost::json::object&)>& candidate) override {
    while (auto m = read_line()) {
      handle(*m, candidate);
    }
  }
  void finish() override {
    write({{"stop", true}});
    auto stopped = wait_for("stopped", 20s);
    if (stopped) {
      inbound = stopped->at("inbound").to_number<std::int64_t>();
    } else {
      error = "chromium did not hand over its recording";
    }
  }
  std::int64_t inbound = -1;
  std::string error;

 private:
  void write(const boost::json::object& m) {
    std::string line = boost::json::serialize(m) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) {
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::optional<boost::json::object> read_line() {
    char buf[65536];
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) {
          return v.as_object();
        }
        continue;
      }
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void handle(const boost::json::object& m,
              const std::function<void(const boost::json::object&)>& candidate) {
    if (m.contains("candidate")) {
      candidate(m.at("candidate").as_object());
    } else if (m.contains("connection") && m.at("connection") == "connected") {
      connected = true;
    } else if (m.contains("firstaudio")) {
      first_audio = true;
    } else if (m.contains("error")) {
      error = std::string(m.at("error").as_string());
    }
  }
  std::optional<boost::json::object> wait_for(const char* key, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto m = read_line()) {
        if (m->contains(key)) {
          return m;
        }
        handle(*m, [this](const boost::json::object& c) { early_.push_back(c); });
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 public:
  std::vector<boost::json::object> early_;  // candidates that came while waiting for the answer

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace halvo::shell::testing
