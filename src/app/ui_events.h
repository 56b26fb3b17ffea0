// The road of the node's UI events to the page: every node the application state starts is given
// the sink of one UiEventRelay, and the relay hands each event to the shell's emit() while a
// shell is attached.
//
// The node starts before the shell exists, and a node that missed its stop limit may still run
// after the shell is gone: events raised while no shell is attached are dropped. A sink call
// never waits on the page: emit() only queues (shell.h); the one lock it takes is held by
// attach() and detach() just long enough to swap the shell, and by other emits, which may run
// side by side.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "p2p/base/context.h"
#include "shell/shell.h"

namespace halvo::app {

class UiEventRelay {
 public:
  UiEventRelay();

  // From now on events reach `shell`, which must stay alive until detach() returns.
  void attach(shell::Shell& shell);
  // From now on events are dropped. Returns once no sink call is still inside the shell's
  // emit(), so the shell may be destroyed right after.
  void detach();

  // The node's sink; any thread. Holds the relay's slot, so it may outlive the relay.
  [[nodiscard]] p2p::UiEventSink sink() const;

 private:
  struct Slot {
    std::shared_mutex mutex;        // shared by emitting sinks, unique while swapping
    shell::Shell* shell = nullptr;  // none: events are dropped
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace halvo::app
