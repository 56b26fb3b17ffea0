// The node's idle CPU: a running node with nothing to do, its CPU time against wall
// time over a window (60 s unless --seconds says otherwise), beside a baseline measured the same
// way in the same run: one thread blocked in an idle io_context. Both are the whole process's
// CPU time from getrusage (user + system, with /proc/self/stat in clock ticks beside it) and its
// context switches, so wakeups show as well as CPU: a node that polls would wake thousands of
// times a second, one that only waits wakes for its timers (every 5 s at the shortest).
//
//   p2p_idle_cpu_bench [--seconds N]
//
// The node is the real one (start_node_runtime with the default steps) on a fresh profile folder,
// listening on TCP, with no contacts, no outbox rows and no helper nodes (the built-in seed nodes
// are removed from the store, so nothing is dialled), no UI and no logging. Its start-up (key
// file, database, listeners) is left out: the window opens 2 s after the start.
//
// Goal: under 1 % of one core and no busy polling (here: under 10 wakeups a second over the
// baseline). Prints the figures and the verdict; exits 1 when the goal is missed. A benchmark,
// not a test: it takes twice the window and is not registered with CTest.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/node/runtime.h"
#include "storage/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Usage {
  double cpu_s = 0;       // getrusage user + system
  double stat_cpu_s = 0;  // /proc/self/stat utime + stime
  long voluntary = 0;     // context switches: waits
  long involuntary = 0;   // context switches: preemptions
  Clock::time_point at;
};

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// utime + stime of a /proc stat line, in seconds.
double stat_cpu(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  // Fields after the name start at 3 (state); utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::stol(field);
    if (i == 15)
      stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Usage sample() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return Usage{seconds_of(r.ru_utime) + seconds_of(r.ru_stime), stat_cpu("/proc/self/stat"),
               r.ru_nvcsw, r.ru_nivcsw, Clock::now()};
}

// Voluntary context switches of every thread of the process, by thread id, with its name.
std::map<std::string, std::pair<std::string, long>> thread_wakeups() {
  std::map<std::string, std::pair<std::string, long>> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string name;
    long switches = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0)
        name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        switches = std::stol(line.substr(24));
    }
    out[task.path().filename().string()] = {name, switches};
  }
  return out;
}

struct Figures {
  double wall_s;
  double cpu_percent;
  double stat_cpu_percent;
  double wakeups_per_s;
  double preemptions_per_s;
};

Figures measure(std::chrono::seconds window) {
  const Usage before = sample();
  std::this_thread::sleep_for(window);
  const Usage after = sample();
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  // The measuring thread's own sleep adds one wakeup; it is left in (it is the same in both).
  return Figures{wall, 100.0 * (after.cpu_s - before.cpu_s) / wall,
                 100.0 * (after.stat_cpu_s - before.stat_cpu_s) / wall,
                 static_cast<double>(after.voluntary - before.voluntary) / wall,
                 static_cast<double>(after.involuntary - before.involuntary) / wall};
}

void print(const char* what, const Figures& f) {
  std::printf(
      "%-32s wall %6.2f s  cpu %7.4f %% of a core (proc stat %6.3f %%)  "
      "wakeups %7.2f/s  preemptions %6.2f/s\n",
      what, f.wall_s, f.cpu_percent, f.stat_cpu_percent, f.wakeups_per_s, f.preemptions_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window{60};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc)
      window = std::chrono::seconds(std::atoi(argv[++i]));
  }
  std::printf("idle CPU over %lld s per phase (%ld clock ticks a second)\n",
              static_cast<long long>(window.count()), sysconf(_SC_CLK_TCK));

  // Baseline: one thread blocked in an io_context that has nothing to do.
  Figures baseline{};
  {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    baseline = measure(window);
    work.reset();
    io.stop();
    runner.join();
  }
  print("baseline: idle io_context thread", baseline);

  const fs::path dir =
      fs::temp_directory_path() / ("halvo-idle-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  {
    auto db = halvo::storage::open_db(dir);
    if (!db || !db->execute_batch("DELETE FROM bootstrap_nodes")) {
      std::fprintf(stderr, "cannot prepare the profile store\n");
      return 2;
    }
  }
  halvo::p2p::NodeRuntimeOptions options;
  options.profile_dir = dir;
  auto node = halvo::p2p::start_node_runtime(options);
  if (!node->local_peer_id()) {
    std::fprintf(stderr, "the node did not start\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto threads_before = thread_wakeups();
  const Figures idle = measure(window);
  const auto threads_after = thread_wakeups();
  const bool stopped = node->stop(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(dir, ec);
  print("node: running, nothing to do", idle);

  std::printf("wakeups per thread during the node's window:\n");
  for (const auto& [tid, entry] : threads_after) {
    const auto before = threads_before.find(tid);
    const long start = before == threads_before.end() ? 0 : before->second.second;
    std::printf("  thread %-8s %-16s %6ld\n", tid.c_str(), entry.first.c_str(),
                entry.second - start);
  }

  const double over_cpu = idle.cpu_percent - baseline.cpu_percent;
  const double over_wakeups = idle.wakeups_per_s - baseline.wakeups_per_s;
  std::printf(
      "node over baseline: cpu %+.4f %% of a core, wakeups %+.2f/s; stopped within 5 s: %s\n",
      over_cpu, over_wakeups, stopped ? "yes" : "no");
  const bool met = idle.cpu_percent < 1.0 && over_wakeups < 10.0 && stopped;
  std::printf("goal (under 1 %% of a core, under 10 wakeups/s over the baseline): %s\n",
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}
