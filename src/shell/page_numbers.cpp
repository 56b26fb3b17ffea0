/*
 * Every event first ends the page shown; a commit then takes the next number unless the view is
 * gone.
 */
#include "shell/page_numbers.h"

namespace halvo::shell {

PageTurn PageNumbers::on(PageEvent event) noexcept {
  PageTurn turn;
  turn.closed = current_;
  current_ = 0;
  if (event == PageEvent::ViewGone) {
    gone_ = true;
  } else if (event == PageEvent::Committed && !gone_) {
    current_ = next_++;
  }
  turn.current = current_;
  return turn;
}

}  // namespace halvo::shell
