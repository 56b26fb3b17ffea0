/*
 * Moves formatted log entries from any calling thread to disk through a bounded queue and a single
 * writer thread. Callers touch only the queue, under its own mutex; the folder, open file and size
 * sit behind a second lock that the writer holds during disk work. An atomic switch decides
 * whether entries are accepted, and the writer clears it when a write fails. The writer opens the
 * file lazily, so configuring a target only records the folder, and the next entry creates or
 * reopens the file.
 */
#include "core/file_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/guarded.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/unique_fd.h"
#include "core/version.h"

namespace halvo::core {
namespace fs = std::filesystem;

namespace {

const Logger& file_log_logger() {
  static const Logger logger("halvo::core::file_log");
  return logger;
}

fs::path numbered(const fs::path& folder, int number) {
  return folder / (std::string(kLogFileName) + "." + std::to_string(number));
}

struct FileLogTarget {
  UniqueFd file;                   // the open log file
  std::optional<fs::path> folder;  // none until the first configuration
  std::uint64_t current_size = 0;  // bytes of the current file as far as this process knows
};

}  // namespace

struct FileLog::Impl {
  explicit Impl(Options o) : options(o) {}

  const Options options;
  std::atomic<bool> file_log_enabled{false};
  std::atomic<bool> started{false};
  std::atomic<bool> writer_gone{false};
  std::once_flag start_once;
  // Held by the writer for the whole of a disk write, so configure_target() and status() can wait
  // for one entry to finish; write() never takes it.
  Guarded<FileLogTarget> target{"file log target lock poisoned"};

  std::mutex queue_mutex;
  // Shared by the writer, which waits for entries or closing, and by wait_idle(), which waits for
  // an empty queue. Notifications therefore go to all waiters, since waking just one could pick
  // the wrong one.
  std::condition_variable queue_changed;
  std::deque<std::string> queue;  // guarded by queue_mutex
  bool closed = false;            // guarded by queue_mutex
  bool busy = false;              // guarded by queue_mutex: the writer holds an entry
  std::thread writer;

  void run_writer();
  std::error_code write_file_log_line(FileLogTarget& t, std::string_view bytes);
};

// Appends one entry, rotating and opening the file first when needed, and returns the first error
// that stops it. The caller must hold the target lock and have checked that a folder is set,
// because the optional is dereferenced unchecked.
std::error_code FileLog::Impl::write_file_log_line(FileLogTarget& t, std::string_view bytes) {
  const fs::path& folder = *t.folder;
  const fs::path current = folder / kLogFileName;
  std::error_code ignored;
  if (t.current_size >= options.rotate_bytes) {
    t.file.close();
    fs::remove(numbered(folder, kFileLogKeptCopies), ignored);
    // Runs from the oldest copy down so that each name is free before it is filled: with three
    // copies, .2 moves to .3, .1 to .2, and then the current file to .1.
    for (int n = kFileLogKeptCopies - 1; n >= 0; --n) {
      const fs::path from = n == 0 ? current : numbered(folder, n);
      if (fs::exists(from, ignored))
        fs::rename(from, numbered(folder, n + 1), ignored);
    }
    t.current_size = 0;
  }
  if (!t.file.is_open()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return ec;
    const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return {errno, std::generic_category()};
    t.file.reset(fd);
    struct stat st {};
    // An existing file is appended to, so its present size counts towards rotation. This also
    // covers a failed rename: the old file is reopened at its full size and rotation is tried
    // again before the next entry.
    t.current_size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // A write may accept just part of the data, so the loop continues from the first unwritten byte;
  // an interrupted call is simply repeated.
  while (left > 0) {
    const ssize_t n = ::write(t.file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return {errno, std::generic_category()};
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    t.current_size += static_cast<std::uint64_t>(n);
  }
  return {};
}

void FileLog::Impl::run_writer() {
  while (true) {
    std::string entry;
    {
      std::unique_lock lock(queue_mutex);
      queue_changed.wait(lock, [&] { return closed || !queue.empty(); });
      // The wait ends with an empty queue only after closing, so entries still queued at that
      // point are written before the thread leaves.
      if (queue.empty())
        break;  // closed and drained
      entry = std::move(queue.front());
      queue.pop_front();
      // Set in the same locked section as the pop, so wait_idle() cannot see an empty queue while
      // this entry is still unwritten.
      busy = true;
    }
    {
      // The queue mutex is already released here, which keeps slow disk work from blocking
      // write(). If the lock is poisoned or no folder is set, the entry is discarded.
      auto locked = target.lock();
      if (locked && (*locked)->folder) {
        if (write_file_log_line(**locked, entry))
          file_log_enabled.store(false);
      }
    }
    {
      std::lock_guard lock(queue_mutex);
      busy = false;
    }
    queue_changed.notify_all();
  }
}

FileLog::FileLog() : FileLog(Options{}) {}

FileLog::FileLog(Options options) : impl_(std::make_unique<Impl>(options)) {}

FileLog::~FileLog() {
  {
    // Changing the flag under the mutex keeps the writer from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(impl_->queue_mutex);
    impl_->closed = true;
  }
  impl_->queue_changed.notify_all();
  if (impl_->writer.joinable())
    impl_->writer.join();
}

void FileLog::write(std::string_view event) noexcept {
  Impl& im = *impl_;
  if (!im.file_log_enabled.load(std::memory_order_relaxed) || !im.started.load() ||
      im.writer_gone.load()) {
    return;
  }
  try {
    // The copy is made before taking the mutex, which keeps the allocation for the text out of the
    // locked section.
    std::string entry(event);
    {
      std::lock_guard lock(im.queue_mutex);
      if (im.closed || im.queue.size() >= im.options.queue_capacity)
        return;  // dropped
      im.queue.push_back(std::move(entry));
    }
    im.queue_changed.notify_all();
  } catch (...) {
    // Out of memory: the event is dropped like one that finds the queue full.
  }
}

void FileLog::start_writer() {
  std::call_once(impl_->start_once, [this] {
    Impl& im = *impl_;
    // Set before the thread exists, so entries arriving meanwhile are queued for it; if the thread
    // cannot be created, writer_gone makes write() drop later ones.
    im.started.store(true);
    try {
      im.writer = std::thread([&im] { im.run_writer(); });
      pthread_setname_np(im.writer.native_handle(), std::string(kFileLogThreadName).c_str());
    } catch (const std::system_error& e) {
      im.writer_gone.store(true);
      log_warn(file_log_logger(), "file log writer thread failed to start", {{"err", e.what()}});
    }
  });
}

void FileLog::configure_target(const fs::path& folder, bool enabled) {
  if (auto locked = impl_->target.lock()) {
    (*locked)->file.close();
    (*locked)->folder = folder;
    (*locked)->current_size = 0;
  }
  start_writer();
  // Stored after the folder is set and the writer started, so a first enabling admits entries only
  // once they have somewhere to go.
  impl_->file_log_enabled.store(enabled);
  if (enabled)
    log_info(file_log_logger(), "file log enabled", {{"version", kVersion}});
}

void FileLog::apply_enabled(bool enabled) {
  // The exchange reads and sets the switch in one step, so of several threads enabling it at once
  // just one logs the change.
  const bool was = impl_->file_log_enabled.exchange(enabled);
  if (enabled && !was)
    log_info(file_log_logger(), "file log enabled", {{"version", kVersion}});
}

FileLoggingStatus FileLog::status() const {
  FileLoggingStatus status;
  status.enabled = impl_->file_log_enabled.load();
  std::optional<fs::path> folder;
  if (auto locked = impl_->target.lock())
    folder = (*locked)->folder;
  if (!folder)
    return status;
  // The sizes are read after the lock is released: the writer need not wait for a status call.
  std::error_code ec;
  // A file that is missing or unreadable sets the error code and adds nothing to the total.
  for (int n = 0; n <= kFileLogKeptCopies; ++n) {
    const fs::path file = n == 0 ? *folder / kLogFileName : numbered(*folder, n);
    const auto size = fs::file_size(file, ec);
    if (!ec)
      status.total_bytes += size;
  }
  status.path = std::move(folder);
  return status;
}

FileLog& FileLog::process() {
  // Never destroyed: the writer thread lives until the process ends.
  static FileLog* instance = new FileLog();
  return *instance;
}

void configure_file_log_target(const fs::path& folder, bool enabled) {
  FileLog::process().configure_target(folder, enabled);
}

void apply_file_logging_enabled(bool enabled) {
  FileLog::process().apply_enabled(enabled);
}

FileLoggingStatus file_logging_status() {
  return FileLog::process().status();
}

void start_file_log_writer() {
  FileLog::process().start_writer();
}

struct FileLogTestAccess::Stall::Hold {
  Result<Guarded<FileLogTarget>::Locked> locked;
};

// Holds the target lock for the lifetime of the object: the writer can take one entry and then
// blocks, so further entries pile up in the queue.
FileLogTestAccess::Stall::Stall(FileLog& file_log)
    : hold_(std::make_unique<Hold>(Hold{file_log.impl_->target.lock()})) {}

FileLogTestAccess::Stall::~Stall() = default;

void FileLogTestAccess::wait_idle(FileLog& file_log) {
  FileLog::Impl& im = *file_log.impl_;
  std::unique_lock lock(im.queue_mutex);
  im.queue_changed.wait(lock, [&] { return im.queue.empty() && !im.busy; });
}

// The handle is destroyed while the exception unwinds, which marks the lock as poisoned before the
// handler runs.
void FileLogTestAccess::poison_target(FileLog& file_log) {
  try {
    auto locked = file_log.impl_->target.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace halvo::core
