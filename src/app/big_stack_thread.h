// Runs one task on a short-lived thread with a large stack and waits for it.
#pragma once

#include <cstddef>
#include <functional>

namespace halvo::app {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// False when the thread cannot be created (the task did not run).
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_bytes,
                                            const std::function<void()>& task);

}  // namespace halvo::app
