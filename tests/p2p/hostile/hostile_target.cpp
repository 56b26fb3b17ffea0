// hostile_target: a test tool, not part of the program. One profile's real node
// (p2p::P2pRuntime over the real store) with the default steps and nothing else, so that what
// /proc says about this process is what the node holds: the namespace driver (node_driver)
// keeps a record of every connection it saw, which would grow under an attack by itself.
//
//   hostile_target --profile DIR
//
// Prints "peer-id <id>"; once the node reports a non-loopback listen address (or after 10 s),
// "listen <address>/p2p/<id>" for each listen address so far and "ready"; stops the node and ends
// on "quit" or at the end of stdin. Log lines go to stderr (HALVO_LOG sets the filter).
//
// Commands on stdin: "trim" hands the allocator's free pages back ("trimmed"); "heap" prints
// what the allocator holds, one "heap ..." line for the whole process and one "arena ..." line
// per malloc arena, so that a run can tell live memory from free memory kept resident.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/allocator_settings.h"
#include "core/log.h"
#include "libp2p/swarm_event.h"
#include "p2p/node/runtime.h"
#include "p2p/node/swarm_task.h"
#include "storage/db.h"

namespace {

namespace p2p = halvo::p2p;
using namespace std::chrono_literals;

struct Listening {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> addresses;  // guarded by mutex
  bool public_address = false;         // guarded by mutex
};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One "key value" figure out of a malloc_info element such as <system type="current" size="N"/>.
std::size_t xml_size(std::string_view element) {
  const auto at = element.find("size=\"");
  return at == std::string_view::npos ? 0 : std::strtoull(element.data() + at + 6, nullptr, 10);
}

// mallinfo2 sums every arena; malloc_info says per arena how much it took from the system and
// how much of that is free, which is where free memory pinned by a few live blocks shows.
void report_heap() {
  const struct mallinfo2 all = mallinfo2();
  say("heap in-use " + std::to_string(all.uordblks) + " free " + std::to_string(all.fordblks) +
      " mmapped " + std::to_string(all.hblkhd) + " system " + std::to_string(all.arena));
  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr)
    return;
  malloc_info(0, out);
  std::fclose(out);
  const std::string_view xml(text, length);
  for (std::size_t at = xml.find("<heap nr=\""); at != std::string_view::npos;
       at = xml.find("<heap nr=\"", at + 1)) {
    const auto end = xml.find("</heap>", at);
    const auto heap = xml.substr(at, end - at);
    std::size_t free_bytes = 0;
    for (std::size_t t = heap.find("<total type="); t != std::string_view::npos;
         t = heap.find("<total type=", t + 1))
      free_bytes += xml_size(heap.substr(t, heap.find('>', t) - t));
    const auto current = heap.find("<system type=\"current\"");
    const std::size_t system =
        current == std::string_view::npos ? 0 : xml_size(heap.substr(current, 64));
    say("arena " + std::string(heap.substr(10, heap.find('"', 10) - 10)) + " system " +
        std::to_string(system) + " free " + std::to_string(free_bytes));
  }
  std::free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--profile") {
    std::fprintf(stderr, "usage: hostile_target --profile DIR\n");
    return 2;
  }
  // As the program does, so that what this node holds is what the program's node would.
  halvo::core::apply_allocator_settings();
  const std::filesystem::path profile = argv[2];
  auto settings = halvo::core::log_settings_from_env();
  settings.console = stderr;
  settings.console_colour = false;
  settings.file_log = nullptr;
  (void)halvo::core::install_logging(settings);

  std::filesystem::create_directories(profile);
  if (auto db = halvo::storage::open_db(profile); !db) {
    std::fprintf(stderr, "hostile_target: %s\n", db.error().message().c_str());
    return 1;
  }
  auto listening = std::make_shared<Listening>();
  p2p::NodeRuntimeOptions options;
  options.profile_dir = profile;
  auto real = options.steps.handle_swarm_event;
  // Only listen addresses are looked at; every event goes on to the real handler unchanged.
  options.steps.handle_swarm_event = [listening, real](p2p::NodeContext& ctx,
                                                       halvo::libp2p::SwarmEvent event) {
    if (auto* listen = std::get_if<halvo::libp2p::NewListenAddr>(&event)) {
      const std::string text = listen->address.to_string();
      {
        std::lock_guard lock(listening->mutex);
        listening->addresses.push_back(text);
        listening->public_address = listening->public_address || text.rfind("/ip4/127.", 0) != 0;
      }
      listening->changed.notify_all();
    }
    return real(ctx, std::move(event));
  };
  auto node = p2p::start_node_runtime(std::move(options));
  if (!node->local_peer_id()) {
    std::fprintf(stderr, "hostile_target: the node did not start\n");
    return 1;
  }
  const std::string peer = node->local_peer_id()->to_string();
  say("peer-id " + peer);
  {
    std::unique_lock lock(listening->mutex);
    listening->changed.wait_for(lock, 10s, [&] { return listening->public_address; });
    for (const auto& a : listening->addresses)
      say("listen " + a + "/p2p/" + peer);
  }
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit")
      break;
    // Hands the allocator's free pages back, so that the RSS read next is what the node still
    // holds rather than what the allocator keeps for later.
    if (line == "trim") {
      malloc_trim(0);
      say("trimmed");
    }
    if (line == "heap") {
      report_heap();
      say("heap-done");
    }
  }
  return node->stop(5s) ? 0 : 1;
}
