// Boot time of the real page in the GTK window to the unlock screen being interactive (its
// password field enabled, a locked profile existing), against a bare page of the same byte sizes
// (page, entry script and style sheet; the script only adds the field) in the same GTK shell.
// Both are polled the same way. Needs a display: run through run_startup_bench.sh.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <glib.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/command_dispatch.h"
#include "app/embedded_assets.h"
#include "app/profile_startup.h"
#include "shell/gtk/gtk_shell.h"
#include "tests/app/e2e/idle_nodes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace halvo;

using app_test::IdleNodes;

// The program's state over a data folder that holds one locked profile.
struct Program {
  Program() : base(fs::temp_directory_path() / "halvo-unlock-bench") {
    fs::remove_all(base);
    fs::create_directories(base);
    state = app_test::idle_app_state(base, nodes);
    dispatcher = std::make_unique<app::CommandDispatcher>(
        app::app_commands(app_test::idle_command_context(state)), pool);
  }
  ~Program() {
    pool.join();
    dispatcher.reset();
    state.reset();
    fs::remove_all(base);
  }
  fs::path base;
  IdleNodes nodes;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<app::CommandDispatcher> dispatcher;
};

// Runs one window over `assets` and polls `script` every 5 ms until it answers "ok"; returns
// the time from creating the shell to that answer, or none without a display.
std::optional<double> run_until(const shell::AssetSet& assets, Program* program,
                                const std::string& script) {
  std::unique_ptr<shell::GtkShell> shell;
  shell::ShellConfig config;
  config.assets = &assets;
  config.state_dir = (fs::temp_directory_path() / "halvo-unlock-bench-state").string();
  config.commands = [&](shell::InvokeRequest& request, shell::Responder& responder) {
    return program != nullptr && program->dispatcher->invoke_dispatch(request, responder);
  };
  config.setup = [&] {
    shell->show_window();
    return true;
  };
  Clock::time_point start = Clock::now();
  auto created = shell::GtkShell::create(std::move(config));
  if (!created) {
    return std::nullopt;
  }
  shell = std::move(*created);
  Clock::time_point done{};
  bool busy = false;
  std::function<void()> tick = [&] {
    if (busy || done != Clock::time_point{}) {
      return;
    }
    busy = true;
    shell->evaluate_script(script, [&](std::string answer) {
      busy = false;
      if (answer == "ok" || answer == "\"ok\"") {
        done = Clock::now();
        shell->exit(0);
      }
    });
  };
  guint timer = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      &tick);
  shell->run();
  g_source_remove(timer);
  shell.reset();
  return std::chrono::duration<double>(done - start).count();
}

constexpr const char* kInteractive =
    R"((() => { const f = document.querySelector("#auth-password");
        return f && !f.disabled ? "ok" : ""; })())";

// The real page: the unlock screen's greeting is there as well, so the create form never counts.
constexpr const char* kUnlockInteractive =
    R"((() => { const f = document.querySelector("#auth-password");
        return document.querySelector(".auth-welcome-title") && f && !f.disabled ? "ok" : "";
      })())";

Program& program_with_locked_profile() {
  static Program* program = [] {
    auto* p = new Program();
    // Creates the profile through the page, then locks it.
    const std::string create = R"((() => {
      if (document.querySelector("[data-testid=main-layout]")) {
        // Lock is an entry of the menu drawer, which the sidebar's menu button opens.
        document.querySelector(".hamburger").click();
        setTimeout(() => document.querySelector(".menu-drawer [data-action=lock]").click(), 50);
        return "";
      }
      if (document.querySelector(".auth-welcome-title")) return "ok";
      const name = document.querySelector("#auth-display-name");
      if (name && !window.__sent) {
        const set = (el, v) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,
          "value").set.call(el, v); el.dispatchEvent(new Event("input", { bubbles: true })); };
        set(name, "Bench"); set(document.querySelector("#auth-password"), "bench password");
        window.__sent = true;
        setTimeout(() => document.querySelector("form.auth-form").requestSubmit(), 50);
      }
      return ""; })())";
    (void)run_until(app::embedded_assets(), p, create);
    return p;
  }();
  return *program;
}

void BM_UnlockScreenInteractive(benchmark::State& state) {
  Program& program = program_with_locked_profile();
  for (auto _ : state) {
    auto seconds = run_until(app::embedded_assets(), &program, kUnlockInteractive);
    if (!seconds) {
      state.SkipWithError("no display");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_UnlockScreenInteractive)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

std::size_t served_size(std::string_view prefix, std::string_view suffix) {
  for (const auto& file : app::embedded_assets().files) {
    if (file.path.starts_with(prefix) && file.path.ends_with(suffix)) {
      auto body = shell::brotli_decompress(file.data);
      return body ? body->size() : 0;
    }
  }
  return 0;
}

std::string padded(std::string text, std::size_t size, std::string_view open,
                   std::string_view close) {
  std::size_t used = text.size() + open.size() + close.size();
  text += open;
  text += std::string(size > used ? size - used : 0, 'x');
  text += close;
  return text;
}

// A page of the same sizes whose script only adds the field.
struct BarePage {
  BarePage() {
    std::string page = padded(
        "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" "
        "src=\"/assets/bare-00000000.js\"></script><link rel=\"stylesheet\" "
        "href=\"/assets/bare-00000000.css\"></head><body></body></html>",
        served_size("/index.html", ""), "<!--", "-->");
    std::string script = padded(
        "const i = document.createElement('input'); i.id = 'auth-password'; "
        "document.body.append(i);",
        served_size("/assets/index-", ".js"), "/*", "*/");
    std::string style =
        padded("body { margin: 0; }", served_size("/assets/index-", ".css"), "/*", "*/");
    stored = {brotli(page), brotli(script), brotli(style)};
    files = {shell::Asset{"/index.html", stored[0]},
             shell::Asset{"/assets/bare-00000000.js", stored[1]},
             shell::Asset{"/assets/bare-00000000.css", stored[2]}};
    set.files = files;
  }
  std::vector<std::vector<std::uint8_t>> stored;
  std::vector<shell::Asset> files;
  shell::AssetSet set;
};

void BM_BareSameSizeInteractive(benchmark::State& state) {
  static BarePage bare;
  for (auto _ : state) {
    auto seconds = run_until(bare.set, nullptr, kInteractive);
    if (!seconds) {
      state.SkipWithError("no display");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_BareSameSizeInteractive)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
