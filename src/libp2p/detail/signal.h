// A wake-up for coroutines on one strand: waiters loop on their condition and wait(); any
// change that may make a condition true calls notify() (every waiter) or notify_one() (the
// longest waiting). Because waiter and notifier share the strand, checking the condition and
// starting the wait cannot be interleaved, so no wake-up is lost. Cancellation of the waiting
// coroutine (a timeout racing it) ends that wait early and leaves the others waiting.
//
// A notify never resumes a waiter inside the notifying call: the waiter is resumed through its
// executor (posted), or, while an InlineWakeups collects on this thread for the waiter's
// executor, queued there and resumed by its run(), one waiter after the other, when the code that
// collects has finished its step. That spares the event loop a round per wake-up where one
// coroutine's step wakes the next (a frame read wakes the stream's reader, whose request wakes the
// behaviour's owner) while nothing is resumed in the middle of the notifier's own work.
//
// Waits still pending when the execution context shuts down end with it, as a timer's do;
// destroying the signal ends its waits (each waiter resumes and finds its condition).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace halvo::libp2p::detail {

class Signal;
class InlineWakeups;

// One waiting coroutine: its completion handler and where it waits.
class SignalWaiter {
 public:
  explicit SignalWaiter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  virtual ~SignalWaiter() = default;
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Resumes the waiter here and destroys this object (first).
  virtual void complete() = 0;

  // A waiter is made and destroyed for every wait: on a thread that runs an io_context its
  // memory comes from the thread's small cache of recycled blocks, as Asio's own operations'
  // does, instead of from the heap. (The size is that of the derived waiter.)
  static void* operator new(std::size_t size) { return Recycler().allocate(blocks(size)); }
  static void operator delete(void* memory, std::size_t size) noexcept {
    Recycler().deallocate(static_cast<std::max_align_t*>(memory), blocks(size));
  }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  friend class Signal;
  friend class InlineWakeups;
  using Recycler = boost::asio::recycling_allocator<std::max_align_t>;
  static constexpr std::size_t blocks(std::size_t size) noexcept {
    return (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  }
  boost::asio::any_io_executor executor_;
  SignalWaiter* prev_ = nullptr;
  SignalWaiter* next_ = nullptr;
  Signal* signal_ = nullptr;  // the signal whose list holds it, if any
};

// Resumes a waiter through its executor; a posted resumption that never runs (the context shut
// down) destroys the waiter, and with it the coroutine, as a timer's pending wait would.
struct PostedWaiter {
  explicit PostedWaiter(SignalWaiter* w) noexcept : waiter(w) {}
  PostedWaiter(PostedWaiter&& other) noexcept : waiter(std::exchange(other.waiter, nullptr)) {}
  PostedWaiter& operator=(PostedWaiter&&) = delete;
  ~PostedWaiter() { delete waiter; }
  void operator()() { std::exchange(waiter, nullptr)->complete(); }
  SignalWaiter* waiter;
};

inline void post_waiter(SignalWaiter* waiter) {
  boost::asio::any_io_executor executor = waiter->executor();
  boost::asio::post(executor, PostedWaiter(waiter));
}

// Wake-ups resumed in place (see the file comment). collect() marks a step of synchronous code
// (it must not span a co_await) during which notifies on this thread for waiters of the executor
// queue them here; run() resumes what is queued, itself collecting, until nothing is left. A run()
// inside another collector's run hands its waiters to that one. Whatever is left when the object
// goes is posted.
class InlineWakeups {
 public:
  explicit InlineWakeups(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~InlineWakeups() {
    while (SignalWaiter* w = pop())
      post_waiter(w);
  }
  InlineWakeups(const InlineWakeups&) = delete;
  InlineWakeups& operator=(const InlineWakeups&) = delete;

  class Collecting {
   public:
    explicit Collecting(InlineWakeups& wakeups) noexcept
        : previous_(std::exchange(current_, &wakeups)) {}
    ~Collecting() { current_ = previous_; }
    Collecting(const Collecting&) = delete;
    Collecting& operator=(const Collecting&) = delete;

   private:
    InlineWakeups* previous_;
  };
  [[nodiscard]] Collecting collect() noexcept { return Collecting(*this); }

  void run() {
    if (current_ != nullptr && current_ != this) {
      InlineWakeups& outer = *current_;
      while (SignalWaiter* w = pop())
        outer.take(w);
      return;
    }
    const Collecting collecting(*this);
    while (SignalWaiter* w = pop())
      w->complete();
  }
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

  // Queues the waiter here when a collector for its executor is active on this thread, else
  // posts it.
  static void wake(SignalWaiter* waiter) {
    if (current_ != nullptr)
      current_->take(waiter);
    else
      post_waiter(waiter);
  }

 private:
  void take(SignalWaiter* w) {
    if (!(w->executor() == executor_)) {
      post_waiter(w);
      return;
    }
    w->prev_ = tail_;
    w->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = w;
    tail_ = w;
  }
  SignalWaiter* pop() noexcept {
    SignalWaiter* w = head_;
    if (w == nullptr)
      return nullptr;
    head_ = w->next_;
    (head_ != nullptr ? head_->prev_ : tail_) = nullptr;
    w->next_ = w->prev_ = nullptr;
    return w;
  }

  static inline thread_local InlineWakeups* current_ = nullptr;
  boost::asio::any_io_executor executor_;
  SignalWaiter* head_ = nullptr;
  SignalWaiter* tail_ = nullptr;
};

// The signals of one execution context, so that its shutdown ends their pending waits.
class SignalRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = SignalRegistry;
  static inline boost::asio::execution_context::id id;
  explicit SignalRegistry(boost::asio::execution_context& context) : service(context) {}
  ~SignalRegistry() override { generation_.fetch_add(1, std::memory_order_release); }
  SignalRegistry(const SignalRegistry&) = delete;
  SignalRegistry& operator=(const SignalRegistry&) = delete;

  inline void add(Signal* signal);
  inline void remove(Signal* signal);

  // The registry of the context `executor` runs on. A signal is made for every stream, and the
  // context's service lookup takes its lock and walks its services, so the last registry found
  // on this thread is kept; a registry's end (its context's) moves a generation that the kept
  // entry is checked against, so it is never used past the registry's life.
  static SignalRegistry& of(const boost::asio::any_io_executor& executor) {
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    thread_local boost::asio::execution_context* kept_context = nullptr;
    thread_local SignalRegistry* kept = nullptr;
    thread_local std::uint64_t kept_generation = 0;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (kept_context != &context || kept_generation != generation) {
      kept = &boost::asio::use_service<SignalRegistry>(context);
      kept_context = &context;
      kept_generation = generation;
    }
    return *kept;
  }

 private:
  inline void shutdown() override;

  static inline std::atomic<std::uint64_t> generation_{0};

  std::mutex mutex_;
  // The live signals, linked through their own members: a signal is made for every stream and
  // connection, and a set would allocate a node for each.
  Signal* first_ = nullptr;
};

class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor)
      : registry_(&SignalRegistry::of(executor)) {}
  ~Signal() {
    if (registered_)
      registry_->remove(this);
    while (SignalWaiter* w = unlink_first())
      post_waiter(w);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every waiter.
  void notify() {
    while (SignalWaiter* w = unlink_first()) {
      ++wakeups_;
      InlineWakeups::wake(w);
    }
  }
  // Wakes the waiter that has waited longest, if any.
  void notify_one() {
    if (SignalWaiter* w = unlink_first()) {
      ++wakeups_;
      InlineWakeups::wake(w);
    }
  }

  // Waits with a waiter of the caller's own instead of a coroutine: its complete() runs once, as
  // a coroutine's wait would resume (by notify, notify_one or the end of the signal), on the
  // waiter's executor; the signal owns it until then.
  void wait_with(SignalWaiter* waiter) noexcept { link(waiter); }
  // Returns false when the waiting coroutine itself was cancelled.
  boost::asio::awaitable<bool> wait() {
    // Nothing of this object is touched after the wait: destroying the signal ends it too.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { start(std::move(handler)); }, boost::asio::use_awaitable);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

  // The same wait without a coroutine of its own, for a caller that loops on its condition and
  // does not ask whether it was cancelled: a deferred operation, which `co_await` in an awaitable
  // coroutine starts in place (no frame to make and resume, as use_awaitable's initiation makes);
  // await it at once. A cancelled wait ends as wait()'s does, and the caller's next operation
  // throws as usual.
  auto wait_op() {
    return boost::asio::async_initiate<const boost::asio::deferred_t&, void()>(
        [this](auto handler) { start(std::move(handler)); }, boost::asio::deferred);
  }

  // Waits ended by notify() or notify_one() so far (for tests and diagnostics: waiters that
  // wake each other without end show here).
  [[nodiscard]] std::uint64_t wakeups() const noexcept { return wakeups_; }

 private:
  friend class SignalRegistry;

  template <class Handler>
  class Waiter final : public SignalWaiter {
   public:
    explicit Waiter(Handler handler)
        : SignalWaiter(boost::asio::get_associated_executor(handler)),
          handler_(std::move(handler)) {}
    ~Waiter() override {
      if (!completed_)
        clear_slot();
    }
    void complete() override {
      clear_slot();
      completed_ = true;
      Handler handler(std::move(handler_));
      delete this;
      std::move(handler)();
    }
    Handler& handler() noexcept { return handler_; }

   private:
    // The cancellation handler refers to this object: it goes first.
    void clear_slot() {
      auto slot = boost::asio::get_associated_cancellation_slot(handler_);
      if (slot.is_connected())
        slot.clear();
    }
    Handler handler_;
    bool completed_ = false;
  };

  template <class Handler>
  void start(Handler handler) {
    auto* w = new Waiter<Handler>(std::move(handler));
    link(w);
    auto slot = boost::asio::get_associated_cancellation_slot(w->handler());
    if (slot.is_connected()) {
      // The cancelled wait ends alone, through the executor; one already woken is resumed as
      // woken and then sees the cancellation.
      slot.assign([w](boost::asio::cancellation_type) {
        if (Signal* signal = w->signal_) {
          signal->unlink(w);
          post_waiter(w);
        }
      });
    }
  }

  void link(SignalWaiter* w) noexcept {
    // The registry lists only signals that have had a waiter: the context's shutdown has no
    // wait to end on the others, and most signals (a stream's) never have one.
    if (!registered_) {
      registry_->add(this);
      registered_ = true;
    }
    w->signal_ = this;
    w->prev_ = tail_;
    w->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = w;
    tail_ = w;
  }
  void unlink(SignalWaiter* w) noexcept {
    (w->prev_ != nullptr ? w->prev_->next_ : head_) = w->next_;
    (w->next_ != nullptr ? w->next_->prev_ : tail_) = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->signal_ = nullptr;
  }
  SignalWaiter* unlink_first() noexcept {
    SignalWaiter* w = head_;
    if (w != nullptr)
      unlink(w);
    return w;
  }

  SignalRegistry* registry_;
  bool registered_ = false;            // in the registry's list (from the first waiter on)
  Signal* registered_prev_ = nullptr;  // the registry's list, by its mutex
  Signal* registered_next_ = nullptr;
  SignalWaiter* head_ = nullptr;
  SignalWaiter* tail_ = nullptr;
  std::uint64_t wakeups_ = 0;
};

inline void SignalRegistry::add(Signal* signal) {
  const std::lock_guard lock(mutex_);
  signal->registered_prev_ = nullptr;
  signal->registered_next_ = first_;
  if (first_ != nullptr)
    first_->registered_prev_ = signal;
  first_ = signal;
}

inline void SignalRegistry::remove(Signal* signal) {
  const std::lock_guard lock(mutex_);
  (signal->registered_prev_ != nullptr ? signal->registered_prev_->registered_next_ : first_) =
      signal->registered_next_;
  if (signal->registered_next_ != nullptr)
    signal->registered_next_->registered_prev_ = signal->registered_prev_;
  signal->registered_prev_ = signal->registered_next_ = nullptr;
}

inline void SignalRegistry::shutdown() {
  // Pending waits end with the context, as a timer's do: their coroutines are destroyed.
  std::vector<SignalWaiter*> pending;
  {
    const std::lock_guard lock(mutex_);
    for (Signal* signal = first_; signal != nullptr; signal = signal->registered_next_) {
      while (SignalWaiter* w = signal->unlink_first())
        pending.push_back(w);
    }
  }
  for (SignalWaiter* w : pending)
    delete w;
}

}  // namespace halvo::libp2p::detail
