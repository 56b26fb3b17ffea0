/*
 * Forwards the node's events to whichever shell is attached, through a slot that the relay shares
 * with its sinks. attach() and detach() take the slot's lock exclusively, so neither may be called
 * from inside emit() on the same thread.
 */
#include "app/ui_events.h"

#include <exception>
#include <mutex>

#include "core/log.h"

namespace halvo::app {

namespace {
const core::Logger kLog{"halvo::app::ui_events"};
}

UiEventRelay::UiEventRelay() : slot_(std::make_shared<Slot>()) {}

void UiEventRelay::attach(shell::Shell& shell) {
  std::unique_lock lock(slot_->mutex);
  slot_->shell = &shell;
}

void UiEventRelay::detach() {
  std::unique_lock lock(slot_->mutex);
  slot_->shell = nullptr;
}

p2p::UiEventSink UiEventRelay::sink() const {
  return [slot = slot_](std::string_view event, std::string payload_json) {
    // Held until emit() returns, not just for the null check; otherwise detach() could return
    // while the shell is still in use.
    std::shared_lock lock(slot->mutex);
    if (slot->shell == nullptr) {
      log_debug(kLog, "ui event dropped; no shell", {{"event", event}});
      return;
    }
    // The sink runs on the node strand: nothing the shell throws may end the node.
    try {
      slot->shell->emit(event, std::move(payload_json));
    } catch (const std::exception& e) {
      log_warn(kLog, "ui event dropped", {{"event", event}, {"err", std::string(e.what())}});
    } catch (...) {
      log_warn(kLog, "ui event dropped", {{"event", event}});
    }
  };
}

}  // namespace halvo::app
