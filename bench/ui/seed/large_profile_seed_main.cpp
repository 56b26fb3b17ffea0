// ui_profile_seed: creates and fills a large profile for the page benchmarks.
//
//   ui_profile_seed <data dir> [chats] [messages of the long chat]  < password
//
// The master password is the first line of standard input, so that it shows in no process list.
// Prints one JSON line: the profile id, the long chat's id and title, the counts and the seconds
// taken.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "large_profile_seed.h"

namespace {

int number_or(const char* text, int fallback) {
  if (text == nullptr) {
    return fallback;
  }
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <data dir> [chats] [messages]  (password on stdin)\n", argv[0]);
    return 2;
  }
  halvo::bench::SeedPlan plan;
  plan.chats = number_or(argc > 2 ? argv[2] : nullptr, 1000);
  plan.big_chat_messages = number_or(argc > 3 ? argv[3] : nullptr, 100000);
  if (plan.chats < 1 || plan.big_chat_messages < 0) {
    std::fprintf(stderr, "chats must be at least 1 and messages not negative\n");
    return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::fprintf(stderr, "no master password on standard input\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  auto seeded = halvo::bench::seed_large_profile(argv[1], password, plan, [&](int done) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "%d messages, %.1f s\n", done, took.count());
  });
  if (!seeded) {
    std::fprintf(stderr, "seeding failed: %s\n", seeded.error().debug().c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // Ids and the title are the tool's own ASCII texts: nothing to escape.
  std::cout
      << fmt::format(
             R"({{"profileId":"{}","chatId":"{}","chatTitle":"{}","chats":{},"messages":{},"seconds":{:.1f}}})",
             seeded->profile_id, seeded->big_chat_id, seeded->big_chat_title, plan.chats,
             plan.big_chat_messages, took.count())
      << std::endl;
  return 0;
}
