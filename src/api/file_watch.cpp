#include "api/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace halvo::api {

namespace {

// The file's own folder: every change of a name in it, and of the attributes of a file in it.
// Not the writes of the files in it: a profile's folder holds the database's write-ahead log,
// and a folder watch that asked for writes made the kernel queue an event for every page each
// commit wrote there (about a sixth of a small commit's time), for the stat of a file that
// those writes leave as it was.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The file itself (the one its name leads to when it is watched): written in place, its
// attributes changed, closed after a write, moved or deleted.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder on the way to it: moved or deleted itself.
constexpr std::uint32_t kWayEvents = IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<FileState> stat_of(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return std::nullopt;
  }
  FileState state;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return state;
}

// Whether `path` is absolute and names each folder once: no empty, "." or ".." component, so
// that its folders are the prefixes of its text.
bool plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

class Watches {
 public:
  ~Watches() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::optional<FileState> look(const std::string& file) {
    std::lock_guard lock(mutex_);
    ++counts_.looks;
    drain();
    auto [it, made] = files_.try_emplace(file);
    Watched& watched = it->second;
    // A watch is (re)made before the stat it saves: a change between the two is in the stat or
    // in the queue. One that could not be made for a file not there yet is tried again once the
    // file is there.
    if (made || (!watched.trusted && watched.retry && watched.last)) {
      watched.trusted = watch(file, watched.retry);
      watched.changed = true;
    }
    if (!watched.trusted || watched.changed) {
      // The name may lead to another file since the last stat: that one's writes are watched
      // from before the stat on. A file not there has nothing to watch; its folder's watch
      // tells when it is made.
      if (watched.trusted && !watch_own_file(file)) {
        watched.trusted = false;  // a link in its place, or no watch: stat'ed at every look
        watched.retry = false;
      }
      ++counts_.stats;
      watched.last = stat_of(file);
      watched.changed = false;
    }
    return watched.last;
  }

  FileWatchCounts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  bool stands(const std::string& file) {
    std::lock_guard lock(mutex_);
    drain();
    auto it = files_.find(file);
    return it != files_.end() && it->second.trusted;
  }

  // Removes every watch, as the system does with a watch it drops: the queue then holds their
  // IN_IGNORED, which the next look reads.
  void remove_watches() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      return;
    }
    for (const auto& [wd, users] : users_) {
      (void)users;
      ::inotify_rm_watch(fd_, wd);
    }
  }

 private:
  struct Watched {
    bool trusted = false;  // its watches stand: a look without an event needs no stat
    bool retry = true;     // a watch may be tried again (not: a link on its way, a bad path)
    bool changed = true;   // an event came since the last stat
    std::optional<FileState> last;
  };

  // Watches `file`'s folder and the folders on its way; false when any of them could not be
  // watched (then `retry` tells whether trying again later may help).
  bool watch(const std::string& file, bool& retry) {
    retry = false;
    if (lost_ || !plain_absolute(file)) {
      return false;
    }
    struct stat own {};
    if (::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return false;  // the link's target could be replaced where nothing is watched
    }
    if (fd_ < 0) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) {
        lost_ = true;
        return false;
      }
    }
    retry = true;
    std::string folder = file.substr(0, file.rfind('/'));
    std::uint32_t mask = kFolderEvents;
    for (;;) {
      const std::string& name = folder.empty() ? kRoot : folder;
      struct stat info {};
      if (::lstat(name.c_str(), &info) != 0) {
        return false;  // not there yet: tried again once the file is there
      }
      if (!S_ISDIR(info.st_mode)) {
        retry = false;  // a link (or no folder) on the way
        return false;
      }
      const int wd =
          ::inotify_add_watch(fd_, name.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) {
        // Gone meanwhile: tried again once the file is there. Refused (the watch limit, no
        // right to read the folder): not tried at every look, which would cost more than the
        // stat it saves.
        retry = errno == ENOENT || errno == ENOTDIR;
        return false;
      }
      note_user(wd, file);
      if (folder.empty()) {
        return true;
      }
      folder.resize(folder.rfind('/'));
      mask = kWayEvents;
    }
  }

  // Watches the file that `file` names now, for its writes (its folders are watched already);
  // false when the name is a symbolic link, whose target's writes no watch of ours would see, or
  // when the system refuses the watch. A file not there (or gone meanwhile) has nothing to
  // watch: its folder's watch tells when a file gets the name.
  bool watch_own_file(const std::string& file) {
    struct stat own {};
    if (::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return false;
    }
    const int wd =
        ::inotify_add_watch(fd_, file.c_str(), kFileEvents | IN_MASK_ADD | IN_DONT_FOLLOW);
    if (wd >= 0) {
      note_user(wd, file);
      return true;
    }
    // Not there (now): its folder's watch tells when a file gets the name. Refused for another
    // reason (the system's watch limit, no right to read it): its writes would go unseen.
    return errno == ENOENT || errno == ENOTDIR;
  }

  void note_user(int wd, const std::string& file) {
    std::vector<std::string>& users = users_[wd];
    if (std::find(users.begin(), users.end(), file) == users.end()) {
      users.push_back(file);
    }
  }

  // Reads every queued event: any marks every file changed; a dropped watch leaves the files
  // that used it unwatched, a lost event all of them, a failed read ends the watching for good.
  void drain() {
    if (fd_ < 0) {
      return;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (n <= 0) {
        lose_all();
        return;
      }
      for (auto& [file, watched] : files_) {
        (void)file;
        watched.changed = true;
      }
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (auto& [file, watched] : files_) {
            (void)file;
            watched.trusted = false;
          }
        }
        // A watched folder moved, deleted or dropped: the paths through it may now lead through
        // folders nobody watches, so its files are watched anew at their next look.
        if ((event->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) != 0) {
          if (auto users = users_.find(event->wd); users != users_.end()) {
            for (const std::string& file : users->second) {
              if (auto it = files_.find(file); it != files_.end()) {
                it->second.trusted = false;
              }
            }
            if ((event->mask & IN_IGNORED) != 0) {
              users_.erase(users);
            }
          }
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  void lose_all() {
    lost_ = true;
    for (auto& [file, watched] : files_) {
      (void)file;
      watched.trusted = false;
      watched.retry = false;
    }
    users_.clear();
    ::close(fd_);
    fd_ = -1;
  }

  static inline const std::string kRoot = "/";

  std::mutex mutex_;  // guards the members below
  int fd_ = -1;
  bool lost_ = false;  // the queue could not be read (or made): stat at every look
  std::map<std::string, Watched, std::less<>> files_;
  std::map<int, std::vector<std::string>> users_;  // the files each watch serves
  FileWatchCounts counts_;
};

Watches* g_watches = new Watches();  // never destroyed: looks may run while the process ends

Watches& watches() {
  return *g_watches;
}

}  // namespace

std::optional<FileState> watched_file_state(const std::string& file) {
  return watches().look(file);
}

FileWatchCounts file_watch_counts() {
  return watches().counts();
}

bool file_watch_stands(const std::string& file) {
  return watches().stands(file);
}

void drop_file_watches_for_test() {
  watches().remove_watches();
}

}  // namespace halvo::api
