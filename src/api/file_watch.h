// What stat tells of a file the kept answers stand for (the profile's database file, the
// profiles' registry file), looked at again only when something may have changed it.
//
// One inotify instance watches, for each such file, its folder (names made, deleted, moved in or
// out, attributes changed), the file its name leads to (written, its attributes changed, moved or
// deleted; watched anew whenever the name may lead to another file) and every folder on the way
// to it (moved or deleted itself). A file's path resolves to another file only through one of
// those: its name in its folder made, deleted or renamed over, or a folder on its way moved away
// (a folder that holds something cannot be replaced without being moved or emptied first); an
// edit in place writes the file (through write or truncate; a write through a shared mapping is
// not reported, and no writer of these files makes one). The kernel queues each event before
// the call that caused it returns, so a look that finds the queue empty after a change made
// before the look began is impossible: a look reads the queue (one read that finds nothing,
// about a third of a stat), and only when it held an event does it stat the file again. Any
// event counts for every watched file. The writes of the other files in the folder (a profile's
// write-ahead log, written at each commit) are not watched: the kernel would queue an event for
// every page of every commit, and they leave the watched file as it was.
//
// Where the watch cannot be trusted a look stats the file, as without a watch: a path with a
// symbolic link on its way or in the file's place (replacing the link moves nothing that is
// watched) and a watch the system refused (its limits, no right to read a folder) for good; a
// watch that could not be made yet (a folder not there) until the file is there; a lost event
// (the queue overflowed) and a watch the system dropped (a watched folder deleted or unmounted)
// each make the next look stat and watch anew; a failed read of the queue ends the watching for
// good. A mount over a folder on the way is not seen by the watch; nothing in the program does
// that.
//
// Thread-safe; one instance serves the process (commands run on the page threads and the pool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvo::api {

struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// What stat(file) tells now (none: no such file, or it cannot be told), from the last stat of
// `file` while its watch saw nothing since. `file` must be an absolute path.
[[nodiscard]] std::optional<FileState> watched_file_state(const std::string& file);

// For tests: how many looks there were and how many of them stat'ed their file; whether
// `file`'s watch stands (a look without a stat is possible); and every watch removed as the
// system removes a watch it drops (the next look reads that and stats, then watches anew).
struct FileWatchCounts {
  std::uint64_t looks = 0;
  std::uint64_t stats = 0;
};
[[nodiscard]] FileWatchCounts file_watch_counts();
[[nodiscard]] bool file_watch_stands(const std::string& file);
void drop_file_watches_for_test();

}  // namespace halvo::api
