// Test access to the logging internals. Production code does not include this file.
#pragma once

#include <memory>

#include "core/file_log.h"

namespace halvo::core {

// Removes the installed logger so that a test can install another one. Not thread-safe against
// concurrent logging.
void uninstall_logging_for_test();

struct FileLogTestAccess {
  // Holds the file log's target lock for its lifetime: the writer thread stalls at its next entry
  // while producers keep writing into the queue.
  class Stall {
   public:
    explicit Stall(FileLog& file_log);
    ~Stall();
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

   private:
    struct Hold;
    std::unique_ptr<Hold> hold_;
  };

  // Waits until the writer has taken every queued entry and finished writing it.
  static void wait_idle(FileLog& file_log);
  // Marks the target lock poisoned, as if an exception had escaped while it was held.
  static void poison_target(FileLog& file_log);
};

}  // namespace halvo::core
