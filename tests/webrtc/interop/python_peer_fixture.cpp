/*
 * Runs a Python script as a child process and exchanges lines with it over two pipes, one for its
 * stdin and one for its stdout. Output is gathered in buffer_ and handed out line by line; two
 * small helpers write and read the JSON strings in those lines.
 */
#include "webrtc/interop/python_peer_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

#include "codec/json_writer.h"

namespace halvo::webrtc::testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

bool PythonPeer::available() {
  std::string command = fmt::format("{} -c 'import aiortc' >/dev/null 2>&1", kPython);
  return std::system(command.c_str()) == 0;
}

PythonPeer::PythonPeer(const std::string& role) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  std::string script = std::string(HALVO_SOURCE_DIR) + "/tests/webrtc/interop/aiortc_peer.py";
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2() do not carry the close-on-exec flag, so only stdin and stdout
    // survive the exec; the four original pipe ends close by themselves.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(kPython, kPython, script.c_str(), role.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up the child's ends. If it kept the write end of out, read_line() would
  // never see the end of output.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

PythonPeer::~PythonPeer() {
  if (to_child_ >= 0) {
    close(to_child_);
  }
  if (pid_ > 0) {
    // The script ends when its stdin closes; give it a moment, then make sure.
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      poll(nullptr, 0, 100);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) {
    close(from_child_);
  }
}

// Bytes after the newline stay in buffer_ for the next call, and so does a partial line when the
// time runs out. The deadline is fixed once, so output arriving in pieces does not extend the
// wait.
std::optional<std::string> PythonPeer::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd fd{from_child_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char chunk[65536];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void PythonPeer::write_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(to_child_, data.data() + done, data.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string json_quote(const std::string& text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

std::optional<std::string> json_string_member(const std::string& object, const std::string& key) {
  auto at = object.find(json_quote(key));
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // Skips the key and its two quotes, then the colon. In {"sdp":"v=0"} the key is at 1, the search
  // starts at 1 + 3 + 2 = 6, and the value's opening quote is at 7. The key must need no escaping
  // for this sum to hold.
  at = object.find('"', object.find(':', at + key.size() + 2));
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = at + 1; i < object.size(); ++i) {
    char c = object[i];
    if (c == '"') {
      return out;
    }
    if (c != '\\' || i + 1 >= object.size()) {
      out += c;
      continue;
    }
    char e = object[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (i + 4 < object.size()) {
          out += static_cast<char>(std::stoi(object.substr(i + 1, 4), nullptr, 16));
          i += 4;
        }
        break;
      default:
        out += e;
    }
  }
  // The closing quote was not found, so a cut-off value is reported as nothing, not as a shorter
  // string.
  return std::nullopt;
}

}  // namespace halvo::webrtc::testing
