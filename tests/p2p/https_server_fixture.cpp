/*
 * Runs a Node script as a child process that serves with a freshly made certificate. The
 * constructor goes step by step through folder, certificates, pipe and fork, and returns at the
 * first failure with the port still 0. The child reports its port through the pipe on its stdout,
 * and the destructor undoes whatever steps were reached.
 */
#include "p2p/https_server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace halvo::p2p::testing {

namespace {
const std::string kDataDir = HALVO_SOURCE_DIR "/tests/p2p/data";

// Reads the child's first line ("listening <port>") within a bound of real time.
int read_port(int fd) {
  std::string line;
  // Each round waits at most 50 ms, so 200 rounds bound the wait to about 10 seconds when the
  // child stays silent.
  for (int rounds = 0; rounds < 200 && line.find('\n') == std::string::npos; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
      return 0;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  constexpr std::string_view kPrefix = "listening ";
  if (!line.starts_with(kPrefix))
    return 0;
  return std::atoi(line.c_str() + kPrefix.size());
}
}  // namespace

LocalHttpsServer::LocalHttpsServer(const std::string& script) {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-https-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return;
  dir_ = pattern;
  const std::string make_ca = fmt::format("'{}/make_test_ca.sh' '{}' IP:127.0.0.1,DNS:{}", kDataDir,
                                          dir_.string(), kPinnedHostName);
  if (std::system(make_ca.c_str()) != 0)
    return;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return;
  const std::string script_path = kDataDir + "/" + script;
  const std::string key = (dir_ / "server.key").string();
  const std::string cert = (dir_ / "server.pem").string();
  pid_ = fork();
  if (pid_ == 0) {
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close.
    dup2(out[1], 1);
    execlp("node", "node", script_path.c_str(), key.c_str(), cert.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file at once instead
  // of using up the whole wait.
  close(out[1]);
  output_ = out[0];
  if (pid_ > 0)
    port_ = read_port(output_);
}

LocalHttpsServer::~LocalHttpsServer() {
  if (pid_ > 0) {
    // The child is stopped and reaped before its output pipe is closed and its folder removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0)
    close(output_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string LocalHttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string LocalHttpsServer::plain_url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace halvo::p2p::testing
