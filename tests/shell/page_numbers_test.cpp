/*
 * Feeds sequences of page events to a PageNumbers object and checks after each one which page is
 * shown and which page the event closed, with 0 meaning none. The sequences sit in a table, and
 * each expected step builds on the state left by the steps before it, so their order matters.
 */
#include "shell/page_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace halvo::shell {
namespace {

struct Step {
  PageEvent event;
  std::uint64_t current;  // the page shown after the event
  std::uint64_t closed;   // the page the event ended
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(PageNumbersTest, EachDocumentIsANewPageAndEachPageClosesOnce) {
  using enum PageEvent;
  const std::vector<Case> cases = {
      {"no call is stamped before the first document", {}},
      {"the first load closes nothing", {{Committed, 1, 0}}},
      {"reloads number on and close the page before",
       {{Committed, 1, 0}, {Committed, 2, 1}, {Committed, 3, 2}}},
      {"a crashed page closes once, its reload is a new page",
       {{Committed, 1, 0}, {ProcessEnded, 0, 1}, {ProcessEnded, 0, 0}, {Committed, 2, 0}}},
      {"the view going closes the page shown and no later load opens one",
       {{Committed, 1, 0},
        {Committed, 2, 1},
        {ViewGone, 0, 2},
        {Committed, 0, 0},
        {ViewGone, 0, 0}}},
      {"a view gone after a crash has nothing left to close",
       {{Committed, 1, 0}, {ProcessEnded, 0, 1}, {ViewGone, 0, 0}}},
  };
  // Each case gets a fresh object, so numbering restarts at 1. The case without steps checks just
  // the initial 0.
  for (const Case& c : cases) {
    PageNumbers pages;
    EXPECT_EQ(pages.current(), 0U) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const PageTurn turn = pages.on(step.event);
      EXPECT_EQ(turn.current, step.current) << c.name << ", step " << i;
      EXPECT_EQ(turn.closed, step.closed) << c.name << ", step " << i;
      // The returned turn and the stored state must agree. After a crash both say 0, yet the next
      // load is page 2, since number 1 is not used again.
      EXPECT_EQ(pages.current(), step.current) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace halvo::shell
