// The program's own run in its GTK window, with the window's page driven from outside: each line
// on standard input is a JSON object {"id": n, "script": body}, where body is the body of an
// async function run in the page; its outcome comes back on standard output as one line
//   remote {"id": n, "ok": true, "value": ...}   or   remote {"id": n, "ok": false, "error": text}
// (the program's log goes to standard error). A line {"id": n, "close": true} asks the window
// to close as its close button does, and is answered at once. The end of standard input quits
// the program the way a stop signal does. Arguments are the program's own (none opens the
// window).
#include <glib-unix.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "app/library_run.h"
#include "app/program.h"
#include "shell/gtk/gtk_shell.h"

namespace {

namespace json = boost::json;

// A result that never comes (the page reloaded under the script) is given up after this many
// 50 ms polls, so that the driver gets an answer for every line.
constexpr int kMaxPolls = 2400;

struct Remote {
  halvo::app::Program* program = nullptr;
  halvo::shell::GtkShell* shell = nullptr;
  std::string input;

  static void answer(const json::object& reply) {
    std::string line = "remote " + json::serialize(reply) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  void poll(std::int64_t id, int polls) {
    std::string probe = "(() => { const r = window.__halvoRemote && window.__halvoRemote[" +
                        std::to_string(id) + "]; if (!r) return ''; delete window.__halvoRemote[" +
                        std::to_string(id) + "]; return JSON.stringify(r); })()";
    shell->evaluate_script(probe, [this, id, polls](std::string text) {
      boost::system::error_code ec;
      json::value v = text.empty() ? json::value() : json::parse(text, ec);
      if (!ec && v.is_object()) {
        json::object reply = v.as_object();
        reply["id"] = id;
        answer(reply);
        return;
      }
      if (polls >= kMaxPolls) {
        answer({{"id", id}, {"ok", false}, {"error", "the page gave no result"}});
        return;
      }
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            auto* next = static_cast<std::function<void()>*>(data);
            (*next)();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([this, id, polls] { poll(id, polls + 1); }),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
  }

  void run_line(const std::string& line) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    const json::object* line_object = !ec && v.is_object() ? &v.as_object() : nullptr;
    const json::value* id_value = line_object ? line_object->if_contains("id") : nullptr;
    const json::value* script_value = line_object ? line_object->if_contains("script") : nullptr;
    const json::value* close = line_object ? line_object->if_contains("close") : nullptr;
    const bool closes = close != nullptr && close->is_bool() && close->as_bool();
    if (id_value == nullptr || !id_value->is_int64() ||
        (!closes && (script_value == nullptr || !script_value->is_string()))) {
      answer({{"id", -1}, {"ok", false}, {"error", "bad request line"}});
      return;
    }
    std::int64_t id = id_value->as_int64();
    if (closes) {
      shell->request_close();
      answer({{"id", id}, {"ok", true}, {"value", nullptr}});
      return;
    }
    std::string body(script_value->as_string());
    // The outcome is parked in the page and fetched by polling: a script evaluated from outside
    // cannot hand back a promise's value.
    std::string script =
        "(() => { const store = (window.__halvoRemote = window.__halvoRemote || {}); "
        "const id = " +
        std::to_string(id) + "; (async () => {\n" + body +
        "\n})().then((value) => { store[id] = { ok: true, value: value === undefined ? null : "
        "value }; }, (e) => { store[id] = { ok: false, error: String((e && e.stack) || e) }; "
        "}); return 'started'; })()";
    shell->evaluate_script(script, [this, id](std::string started) {
      if (started != "started") {
        answer({{"id", id}, {"ok", false}, {"error", "the page did not run the script"}});
        return;
      }
      poll(id, 0);
    });
  }

  // Standard input is readable (or closed).
  bool on_input() {
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      program->quit_requested.store(true);
      shell->exit(0);
      return false;
    }
    input.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (!line.empty()) {
        run_line(line);
      }
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Remote remote;
  return halvo::app::library_run(argc, argv, [&remote](halvo::app::Program& program) {
    auto* gtk = dynamic_cast<halvo::shell::GtkShell*>(program.shell.get());
    if (gtk == nullptr) {
      std::fputs("window_remote: the program did not open a GTK window\n", stderr);
      std::exit(2);
    }
    remote.program = &program;
    remote.shell = gtk;
    g_unix_fd_add(
        0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          return static_cast<Remote*>(data)->on_input() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &remote);
  });
}
