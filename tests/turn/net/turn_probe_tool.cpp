// A test tool, not part of the program: one TURN relay probe against a server, for the
// namespace checks that put the server in another network namespace than the prober.
//
//   turn_probe_tool SERVER USER CREDENTIAL [LIMIT_MS]
//
// SERVER is "a.b.c.d:port"; LIMIT_MS defaults to the node's 8000. Prints one line
//   probe <outcome> relayed <address|-> peer-mapped <address|-> released <0|1> ms <elapsed>
// and a second line "detail <text>" when the probe did not reach Relayed. The exit code is 0
// whenever a probe ran (the outcome is for the caller to judge), 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <string>

#include "turn/turn_probe.h"

int main(int argc, char** argv) {
  using halvo::turn::TransportAddress;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: turn_probe_tool SERVER USER CREDENTIAL [LIMIT_MS]\n");
    return 2;
  }
  const auto server = TransportAddress::parse(argv[1]);
  if (!server) {
    std::fprintf(stderr, "turn_probe_tool: SERVER must be an IP address with a port\n");
    return 2;
  }
  long limit_ms = 8000;
  if (argc == 5) {
    try {
      limit_ms = std::stol(argv[4]);
    } catch (...) {
      limit_ms = -1;
    }
    if (limit_ms <= 0) {
      std::fprintf(stderr, "turn_probe_tool: LIMIT_MS must be a positive number\n");
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto report = halvo::turn::turn_probe_run(*server, argv[2], argv[3], "",
                                                  std::chrono::milliseconds(limit_ms));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  const std::string relayed = report.relayed ? report.relayed->to_string() : "-";
  const std::string peer_mapped = report.peer_mapped ? report.peer_mapped->to_string() : "-";
  std::printf("probe %s relayed %s peer-mapped %s released %d ms %lld\n",
              std::string(halvo::turn::turn_probe_outcome_name(report.outcome)).c_str(),
              relayed.c_str(), peer_mapped.c_str(), report.released ? 1 : 0,
              static_cast<long long>(elapsed));
  if (report.outcome != halvo::turn::TurnProbeOutcome::Relayed) {
    std::printf("detail %s\n", report.detail.c_str());
  }
  return 0;
}
