/*
 * Starts a thread with the requested stack size, hands it a pointer to the caller's task and
 * blocks until it ends; that wait keeps the borrowed task alive while the thread uses it.
 */
#include "app/big_stack_thread.h"

#include <pthread.h>

namespace halvo::app {

namespace {

void* trampoline(void* arg) {
  const auto* task = static_cast<const std::function<void()>*>(arg);
  try {
    (*task)();
  } catch (...) {
    // The task reports its own failures; nothing may escape a thread.
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& task) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return false;
  }
  pthread_t thread;
  // A stack size the system rejects stops here, before a thread exists.
  bool started =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&task)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace halvo::app
