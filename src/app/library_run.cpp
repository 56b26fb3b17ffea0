#include "app/library_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/autostart.h"
#include "app/program.h"
#include "app/run_setup.h"
#include "app/run_teardown.h"
#include "app/shell_construction.h"
#include "core/log.h"

namespace halvo::app {

namespace {

// The run step: the shell's event loop, with a stop signal asking it to exit the way the tray's
// quit item does.
int run_shell(Program& program) {
  shell::Shell* shell = program.shell.get();
  program.running_shell.store(shell);
  program.ui_events.attach(*shell);  // tear-down detaches it before the shell goes
  program.stop_waiter = std::make_unique<StopSignalWaiter>([&program, shell] {
    program.quit_requested.store(true);
    shell->exit(0);
  });
  return shell->run();
}

}  // namespace

int library_run(int argc, char** argv) {
  return library_run(argc, argv, {});
}

int library_run(int argc, char** argv, const std::function<void(Program&)>& on_shell_ready) {
  if (std::optional<int> ended = start_process(argc, argv)) {
    return *ended;
  }
  bool restart = false;
  std::string handover;
  int status = [&] {
    Program program;
    // An end before the served address is printed still shows the log lines it held.
    if (std::optional<int> ended = set_up(program, argc, argv)) {
      core::release_console_log();
      return *ended;
    }
    if (std::optional<int> ended = construct_shell(program, argc, argv)) {
      core::release_console_log();
      return *ended;
    }
    if (on_shell_ready) {
      on_shell_ready(program);
    }
    int ran = run_shell(program);
    int ended = tear_down(program, ran);
    restart = program.restart_requested.load();
    handover = program.served_address_handover;
    return ended;
  }();
  // Only once the program is gone (node stopped, stores closed, instance lock released) does it
  // execute itself again: the same binary with the same arguments, so the same data folder.
  if (restart) {
    std::fflush(nullptr);
    if (!handover.empty()) {
      ::setenv(kServedAddressHandover, handover.c_str(), 1);
    }
    const std::string self = current_executable();
    ::execv(self.c_str(), argv);
    std::fprintf(stderr, "halvo: restart failed: %s\n", std::strerror(errno));
  }
  return status;
}

}  // namespace halvo::app
