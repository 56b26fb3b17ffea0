/*
 * Dismantles a finished run, silencing or joining whatever could still call into a part before
 * destroying it.
 */
#include "app/run_teardown.h"

#include <chrono>
#include <cstdio>

#include "api/profile_temp_files.h"
#include "core/log.h"

namespace halvo::app {

namespace {
const core::Logger kLog{"halvo::app::lib"};
}

int tear_down(Program& program, int run_status) {
  // The node outlives the shell: from here on its UI events are dropped.
  program.ui_events.detach();
  program.stop_waiter.reset();
  // Until the shell's command threads are joined, a quit command that reads null only sets its
  // flag, and a restart command fails.
  program.running_shell.store(nullptr);
  program.tray.reset();
  if (program.media_server) {
    program.media_server->stop();
  }
  program.shell.reset();
  program.blocking_pool.join();
  program.media_server.reset();
  // After the join no pool task, the warm-up included, is still running.
  api::sweep_profile_temp_files(program.state->active_profile_location());
  if (!program.state->p2p_runtime()->stop(std::chrono::seconds(5))) {
    log_warn(kLog, "p2p runtime did not stop within 5s at exit");
  }
  if (run_status < 0) {
    std::fprintf(stderr, "failed to run Halvo Messenger\n");
    return 1;
  }
  return run_status;
}

}  // namespace halvo::app
