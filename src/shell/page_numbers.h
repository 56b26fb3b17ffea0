// The numbers a webview's documents carry in InvokeRequest::page, one per document shown in turn.
//
// A webview keeps one script-message channel across loads, so its calls do not say which
// document sent them. The document is what the window showed when the call arrived: each load
// that commits is a new page with a new number and ends the page before it; a web process that
// ended takes its page with it, and so does the view going away. A call is stamped on arrival,
// not when its command runs, so a call of the old page that is still queued after a reload keeps
// the old page's number and never counts against the new one.
#pragma once

#include <cstdint>

namespace halvo::shell {

enum class PageEvent {
  Committed,     // a new document replaced the one shown (first load, reload, navigation)
  ProcessEnded,  // the web process that showed the page ended (a crash, or it was killed)
  ViewGone,      // the view closed for good; nothing is shown again
};

struct PageTurn {
  std::uint64_t current = 0;  // the page shown from now on; 0 while none is
  std::uint64_t closed = 0;   // the page that ended with this event; 0 when none did
};

// Not thread-safe: the window's UI thread owns it.
class PageNumbers {
 public:
  PageTurn on(PageEvent event) noexcept;
  // The number of the page shown now, for a call arriving now; 0 while no page is shown.
  [[nodiscard]] std::uint64_t current() const noexcept { return current_; }

 private:
  std::uint64_t current_ = 0;
  std::uint64_t next_ = 1;
  bool gone_ = false;
};

}  // namespace halvo::shell
