// A chat in the GTK window with the real embedded page and the real commands: the notes chat is
// made from the profile's own invite on the add-contact page, a note is sent from the composer,
// and a note stored behind the page's back reaches the pane through its state poll, whose reply
// the window hands to the states worker. The page's Worker is wrapped before
// any chat opens, so the check sees that worker start, take the reply texts and answer them.
#include <gtest/gtest.h>

#include "address/peer_id.h"
#include "storage/db.h"
#include "storage/detail/query.h"
#include "storage/messages.h"
#include "window_steps.h"

namespace halvo {
namespace {

using app_test::save_screen;
using app_test::Step;
using app_test::WindowApp;

// Counts the workers the page makes, the reply texts posted to them (the window's path) and
// their answers and errors.
constexpr const char* kWrapWorker = R"((() => {
  if (!window.__workers) {
    const Base = window.Worker;
    const seen = window.__workers = { made: 0, posts: 0, answers: 0, errors: 0 };
    window.Worker = class extends Base {
      constructor(url, options) {
        super(url, options);
        seen.made++;
        this.addEventListener("message", () => seen.answers++);
        this.addEventListener("error", () => seen.errors++);
      }
      postMessage(data, transfer) {
        if (data && typeof data.text === "string") seen.posts++;
        return super.postMessage(data, transfer);
      }
    };
  }
  return "ok";
})())";

TEST(GtkChatOpenE2e, ANoteShowsItsStateFromTheStatesWorkerInTheWindow) {
  // The invite names the node's peer id, so the stand-in node has one.
  address::PublicKey::Ed25519Bytes key{};
  key[0] = 7;
  WindowApp app("halvo-gtk-chat-open",
                address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)));
  std::vector<Step> steps = {
      app_test::onboarding_step(),
      app_test::create_profile_step(),
      {"main layout", R"(document.querySelector("[data-testid=main-layout]") ? "ok" : "")",
       nullptr},
      {"wrap the worker", kWrapWorker, nullptr},
      {"add contact page",
       R"((() => { document.querySelector("[data-testid=open-add-contact]")?.click();
          return document.querySelector("[data-testid=own-invite-text]")?.value ? "ok" : ""; })())",
       nullptr},
      {"paste own invite",
       R"((() => { fill("[data-testid=invite-input]",
            document.querySelector("[data-testid=own-invite-text]").value);
          setTimeout(() => document.querySelector(".add-contact-submit").click(), 50);
          return "ok"; })())",
       nullptr},
      {"notes chat", R"(document.querySelector("[data-testid=composer-input]") ? "ok" : "")",
       nullptr},
      {"send a note", R"((() => { fill("[data-testid=composer-input]", "a note in the window");
          setTimeout(() => document.querySelector("form.message-input").requestSubmit(), 50);
          return "ok"; })())",
       nullptr},
      // The stored note (not its optimistic copy) with the pane's poll answered by the worker.
      {"note stored",
       R"(steady([...document.querySelectorAll(".message-text")]
            .some((n) => n.textContent.includes("a note in the window"))
          && !document.querySelector("[data-message-id^=optimistic-]")
          && window.__workers.answers > 0))",
       [&] { save_screen("gtk-chat-note"); }},
      // A second note stored by the store, not the page: only the state poll can show it.
      {"store a note", R"(window.__answersBefore = window.__workers.answers, "ok")",
       [&] {
         auto db = storage::open_db(app.state->active_profile_location());
         auto session = app.state->session();
         ASSERT_TRUE(db && session);
         auto chat = storage::detail::query_first_text(*db, "SELECT id FROM chats", {});
         ASSERT_TRUE(chat && *chat) << "no notes chat";
         auto note =
             storage::insert_self_note(*db, session->storage_key.view(), **chat,
                                       session->public_key, "a note from the store", std::nullopt);
         ASSERT_TRUE(note) << note.error().message();
       }},
      {"note from the worker's poll",
       R"([...document.querySelectorAll(".message-text")]
            .some((n) => n.textContent.includes("a note from the store"))
          && window.__workers.answers > window.__answersBefore ? "ok" : "")",
       [&] { save_screen("gtk-chat-note-from-store"); }},
      // Every reply went to the one worker and came back answered.
      {"one worker, no errors",
       R"(JSON.stringify(window.__workers) === JSON.stringify({ made: 1,
            posts: window.__workers.answers, answers: window.__workers.answers, errors: 0 })
          ? "ok" : "")",
       [&] { app.finish(); }},
  };
  EXPECT_EQ(app.run(std::move(steps)), 0);
}

}  // namespace
}  // namespace halvo
