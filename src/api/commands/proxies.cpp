/*
 * Stores a profile's proxy settings, tests them over the network, and switches the node onto or
 * off a proxy. The choice lives twice: encrypted rows and settings in the profile's database, and
 * one process-wide proxy in force that is derived from them. A change therefore runs in a fixed
 * order: refuse during a call if the node must restart, write to the database, call
 * refresh_active_proxy to carry the stored choice over, then restart the node. Command functions
 * read the arguments and answer; the *_body functions do the work and return a Result that becomes
 * the answer or the rejection.
 */
#include "api/commands/proxies.h"

#include <mutex>
#include <optional>
#include <string>

#include "api/call_port.h"
#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/proxy_probe.h"
#include "api/registry/argument_record.h"
#include "api/views/profile_views.h"
#include "codec/app_error_json.h"
#include "codec/json_writer.h"
#include "core/log.h"
#include "storage/proxies.h"
#include "storage/settings.h"

namespace halvo::api {
namespace {

const core::Logger kLog{"halvo::api::proxies"};

// The proxy fields arrive nested under "input", not at the top level. The static table is built at
// the first call and shared by later ones.
struct InputArgs {
  storage::ProxyInput input;
  static const codec::RecordTable<InputArgs>& codec_table() {
    static const codec::RecordTable<InputArgs> table{
        "InputArgs",
        {codec::field<&InputArgs::input, ArgumentRecord<storage::ProxyInput>>("input")}};
    return table;
  }
};

// Whether `input` carries a password matters here: update_body passes that on to the row update
// separately from the validated settings.
struct UpdateArgs {
  std::string proxy_id;
  storage::ProxyInput input;
  static const codec::RecordTable<UpdateArgs>& codec_table() {
    static const codec::RecordTable<UpdateArgs> table{
        "UpdateArgs",
        {codec::field<&UpdateArgs::proxy_id>("proxyId"),
         codec::field<&UpdateArgs::input, ArgumentRecord<storage::ProxyInput>>("input")}};
    return table;
  }
};

struct IdArgs {
  std::string proxy_id;
  static const codec::RecordTable<IdArgs>& codec_table() {
    static const codec::RecordTable<IdArgs> table{"IdArgs",
                                                  {codec::field<&IdArgs::proxy_id>("proxyId")}};
    return table;
  }
};

// Either member may be absent. With both, config_for_test follows the id and ignores `input`; with
// neither, it fails with InvalidProxySettings. enable_body fills in the id alone.
struct TestArgs {
  std::optional<std::string> proxy_id;
  std::optional<storage::ProxyInput> input;
  static const codec::RecordTable<TestArgs>& codec_table() {
    static const codec::RecordTable<TestArgs> table{
        "TestArgs",
        {codec::field<&TestArgs::proxy_id>("proxyId"),
         codec::field<&TestArgs::input, OptionalNestedArgumentRecord<storage::ProxyInput>>(
             "input")}};
    return table;
  }
};

// What enable_proxy answers. A failed test is still a successful answer: `test.ok` is false and
// `status` tells which proxy is in force afterwards.
struct EnableResult {
  ProxyTestResult test;
  ProxyStatus status;
};

// A ProxyInput's text as the record writer writes it (its table's members in order, an absent
// user name or password as null), appended straight into one buffer: the pasted line's answer
// is asked for at each keystroke of the proxy form.
std::string proxy_input_json(const storage::ProxyInput& input) {
  std::string out;
  const auto size_of = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  // The 80 covers all but the texts: names and punctuation take 58 characters, the quotes of
  // label, kind and host 6, a five-digit port 5, and two nulls 8, which makes 77. Characters that
  // need escaping can exceed the estimate; the string then simply grows.
  out.reserve(80 + input.label.size() + input.kind.size() + input.host.size() +
              size_of(input.username) + size_of(input.password));
  // Keeps an absent text apart from an empty one: absent is written as null, present but empty as
  // a pair of quotes.
  const auto optional_text = [&out](const std::optional<std::string>& text) {
    if (text) {
      codec::append_json_string(out, *text);
    } else {
      out += "null";
    }
  };
  out += R"({"label":)";
  codec::append_json_string(out, input.label);
  out += R"(,"kind":)";
  codec::append_json_string(out, input.kind);
  out += R"(,"host":)";
  codec::append_json_string(out, input.host);
  out += R"(,"port":)";
  out += std::to_string(input.port);
  out += R"(,"username":)";
  optional_text(input.username);
  out += R"(,"password":)";
  optional_text(input.password);
  out += '}';
  return out;
}

// One object for the whole process, not one per context, so a change made through one command is
// seen by the next one, whatever context it runs in.
core::ActiveProxy& active() {
  return core::ActiveProxy::instance();
}

const core::Clock& clock() {
  return core::SystemClock::instance();
}

void write_views(codec::JsonWriter& writer, const std::vector<storage::ProxyView>& views) {
  writer.begin_array();
  for (const auto& view : views)
    codec::write_record_json(writer, view);
  writer.end_array();
}

void write_status(codec::JsonWriter& writer, const ProxyStatus& status) {
  write_proxy_status_view(writer, status);
}

// Compares with the proxy in force in memory, not with the stored setting. False when none is in
// force. Callers that change the row must ask before the write and the refresh, since the refresh
// may replace what this looks at.
bool in_use(std::string_view id) {
  auto proxy = active().current();
  return proxy && proxy->id == id;
}

// Restarts the node on the stack of the proxy now in force, then retries what waited.
// A change of the proxy in force restarts the node, which a call in progress refuses: the
// change is refused before anything is written, so a refusal leaves the settings as they were.
core::Result<void> refuse_during_call(CommandContext& context) {
  // A null calls() counts as no call in progress.
  if (const auto* calls = context.port().calls(); calls != nullptr && calls->current_call()) {
    return core::fail(core::AppErrorKind::AlreadyInCall);
  }
  return {};
}

// The restart comes first: when it fails, the function returns there and the outbox keeps its
// backoff. After it succeeds, the backoff is cleared before the wake, so that waiting items are
// not held back by delays earned on the former stack.
core::Result<void> restart_on_new_stack(CommandContext& context) {
  HALVO_TRY(context.port().restart_p2p_runtime());
  context.port().reset_outbox_backoff();
  context.port().wake_pending_outbox();
  return {};
}

core::Result<std::vector<storage::ProxyView>> list_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(const auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::select_proxies(db, session.storage_key.view());
}

// Adding a row does not select it, so neither a call check nor a refresh is needed here. The input
// is validated before the database is opened, and the new id is dropped because the answer is the
// whole list.
core::Result<std::vector<storage::ProxyView>> add_body(CommandContext& context,
                                                       const InputArgs& args) {
  HALVO_TRY_ASSIGN(const auto session, require_session(context));
  HALVO_TRY_ASSIGN(const auto proxy, storage::validate_proxy_input(args.input));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(const auto id,
                   storage::insert_proxy(db, session.storage_key.view(), proxy, clock()));
  (void)id;
  return storage::select_proxies(db, session.storage_key.view());
}

// During a call, a change to the proxy in use is refused before its input is even validated; other
// proxies can be edited freely. An error from the refresh or the restart comes after the row was
// written and does not undo it. The restart follows `was_in_use` alone, so editing just the label
// of the proxy in use restarts the node too.
core::Result<std::vector<storage::ProxyView>> update_body(CommandContext& context,
                                                          const UpdateArgs& args) {
  HALVO_TRY(require_unlocked(context));
  const bool was_in_use = in_use(args.proxy_id);
  if (was_in_use)
    HALVO_TRY(refuse_during_call(context));
  HALVO_TRY_ASSIGN(const auto proxy, storage::validate_proxy_input(args.input));
  {
    // The key hold ends with this block: the listing below takes its own.
    HALVO_TRY_ASSIGN(const auto session, require_session(context));
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    // The password flag is read from the caller's own input, which tells a password that was left
    // out from one that was sent.
    HALVO_TRY(storage::update_proxy_row(db, session.storage_key.view(), args.proxy_id, proxy,
                                        args.input.password.has_value(), clock()));
  }
  HALVO_TRY(refresh_active_proxy(context));
  if (was_in_use)
    HALVO_TRY(restart_on_new_stack(context));
  return list_body(context);
}

core::Result<std::vector<storage::ProxyView>> remove_body(CommandContext& context,
                                                          const IdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  // Must be read before the delete: once the row is gone and the refresh has run, this id may no
  // longer be the one in force, and the restart would be skipped.
  const bool was_in_use = in_use(args.proxy_id);
  if (was_in_use)
    HALVO_TRY(refuse_during_call(context));
  {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY(storage::delete_proxy(db, args.proxy_id));
  }
  HALVO_TRY(refresh_active_proxy(context));
  if (was_in_use)
    HALVO_TRY(restart_on_new_stack(context));
  return list_body(context);
}

// Refuses during a call and restarts the node whether or not a proxy was on, without comparing
// with the earlier state. Only the switch is written; the stored active id and the proxy rows are
// not touched here.
core::Result<ProxyStatus> disable_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY(refuse_during_call(context));
  {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY(storage::set_app_meta(db, storage::kProxyEnabledKey, "0"));
  }
  HALVO_TRY(refresh_active_proxy(context));
  HALVO_TRY(restart_on_new_stack(context));
  return proxy_status_of(active().status());
}

// The proxy a test or an enable names: a stored one by id, or settings not yet stored.
core::Result<core::ProxyConfig> config_for_test(CommandContext& context, const TestArgs& args) {
  // Needs an unlocked profile even for settings that are not stored yet. The session copy ends
  // with this function, so the callers' network test runs without holding it.
  HALVO_TRY_ASSIGN(const auto session, require_session(context));
  if (args.proxy_id) {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY_ASSIGN(auto loaded,
                     storage::load_proxy_config(db, session.storage_key.view(), *args.proxy_id));
    if (!loaded)
      return core::fail(core::AppErrorKind::ProxyNotFound);
    return std::move(*loaded);
  }
  if (!args.input)
    return core::fail(core::AppErrorKind::InvalidProxySettings);
  HALVO_TRY_ASSIGN(const auto proxy, storage::validate_proxy_input(*args.input));
  // The id is not set, as these settings have no row; test_body likewise records nothing when the
  // caller gave no id.
  core::ProxyConfig config;
  config.label = proxy.label;
  config.kind = proxy.kind;
  config.host = proxy.host;
  config.port = proxy.port;
  config.username = proxy.username;
  config.password = proxy.password;
  return config;
}

// Stores the outcome on the row, and moves the health of the proxy in force when it is the one
// tested.
core::Result<void> record_test(CommandContext& context, const std::string& id,
                               const ProxyTestResult& result) {
  {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY(storage::record_proxy_test(db, id, result.ok, result.error_code, clock()));
  }
  // The row is written first, so a failed write leaves the health as it was. Testing a proxy that
  // is not in force changes its row alone. A failure without an error code is marked as
  // "proxy_unreachable".
  if (in_use(id)) {
    if (result.ok)
      active().reset_health();
    else
      active().mark_down(result.error_code.value_or("proxy_unreachable"));
  }
  return {};
}

// A proxy that fails its test is a result with `ok` false, not an error; errors are left for a
// locked profile, an unknown id, invalid settings or a failed write.
core::Result<ProxyTestResult> test_body(CommandContext& context, const TestArgs& args) {
  HALVO_TRY_ASSIGN(const auto config, config_for_test(context, args));
  const auto targets = pick_probe_targets();
  auto result = test_proxy_targets(config, targets, program_probe_settings());
  // Logs the outcome alone, without host, user name or password.
  log_info(kLog, "proxy tested",
           {{"ok", result.ok}, {"error_code", result.error_code.value_or("")}});
  if (args.proxy_id)
    HALVO_TRY(record_test(context, *args.proxy_id, result));
  return result;
}

// The call check comes before the test, so a refused request costs no network traffic and records
// nothing. A failed test is recorded on the row but leaves the switch and the active id as stored.
core::Result<EnableResult> enable_body(CommandContext& context, const IdArgs& args) {
  HALVO_TRY(refuse_during_call(context));
  TestArgs test_args;
  test_args.proxy_id = args.proxy_id;
  HALVO_TRY_ASSIGN(const auto config, config_for_test(context, test_args));
  EnableResult out;
  const auto targets = pick_probe_targets();
  out.test = test_proxy_targets(config, targets, program_probe_settings());
  {
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY(
        storage::record_proxy_test(db, args.proxy_id, out.test.ok, out.test.error_code, clock()));
    // A proxy is switched on only after it answered: a failing one never cuts the node off.
    if (out.test.ok) {
      // The id goes in before the switch. In the other order, a failure between the two writes
      // could leave the proxy switched on with the previously chosen id.
      HALVO_TRY(storage::set_app_meta(db, storage::kProxyActiveIdKey, args.proxy_id));
      HALVO_TRY(storage::set_app_meta(db, storage::kProxyEnabledKey, "1"));
    }
  }
  HALVO_TRY(refresh_active_proxy(context));
  if (out.test.ok) {
    HALVO_TRY(restart_on_new_stack(context));
    // The refresh keeps the health record when the settings are unchanged. Enabling again a proxy
    // that was marked down would therefore still show it as down without this reset.
    active().reset_health();
    log_info(kLog, "proxy in use", {{"proxy_id", args.proxy_id}});
  }
  // Read last, so that the answer shows the state after the refresh, the restart and the health
  // reset.
  out.status = proxy_status_of(active().status());
  return out;
}

}  // namespace

ProxyStatus proxy_status_of(const core::ProxyStatusSnapshot& snapshot) {
  ProxyStatus out;
  out.enabled = snapshot.enabled;
  out.active_id = snapshot.active_id;
  out.active_label = snapshot.active_label;
  out.health = std::string(core::proxy_health_text(snapshot.health));
  out.last_error_code = snapshot.last_error_code;
  out.outage_id = snapshot.outage_id;
  return out;
}

// Brings the proxy in force in line with the profile's stored choice. It does not restart the
// node; callers do that when the change needs it. If the database or the row cannot be read, it
// returns the error before any set, so the proxy in force stays.
core::Result<void> refresh_active_proxy(CommandContext& context) {
  // The health probe is installed once per process, at the first refresh, however often this runs.
  static std::once_flag probe_installed;
  std::call_once(probe_installed, [] { install_proxy_health_probe(active()); });
  auto session = context.port().session();
  if (!session) {
    // Locked: the chosen proxy cannot be read, and nothing may go around it meanwhile.
    auto current = active().current();
    // The switch is looked up by the profile's location, without a session. Switched off, no proxy
    // is in force; switched on, a closed proxy takes over under the id of the current one. One
    // that is already closed stays, so repeated refreshes while locked change nothing.
    if (!storage::proxy_switched_on(context.port().active_profile_location()))
      active().set(nullptr);
    else if (!current || !storage::is_closed_proxy(*current))
      active().set(storage::closed_proxy(current ? current->id : std::string()));
    return {};
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto loaded, storage::load_enabled_proxy(db, session->storage_key.view()));
  auto current = active().current();
  if (!loaded) {
    if (current)
      active().set(nullptr);
    return {};
  }
  // The same settings again keep the health record as it is.
  if (current && current->id == loaded->id && current->host == loaded->host &&
      current->port == loaded->port && current->kind == loaded->kind &&
      current->username == loaded->username && current->password == loaded->password &&
      current->label == loaded->label)
    return {};
  // Any differing field leads here, even the label alone. A new constant object replaces the old
  // one instead of being edited in place, so settings already handed out do not change under their
  // reader.
  active().set(std::make_shared<const core::ProxyConfig>(std::move(*loaded)));
  return {};
}

void list_proxies(CommandContext& context, const shell::InvokeRequest&,
                  shell::Responder& responder) {
  answer_value(responder, list_body(context), write_views);
}

void add_proxy(CommandContext& context, const shell::InvokeRequest& request,
               shell::Responder& responder) {
  // args_or_reject has already rejected the request when it returns nothing, so there is no else
  // branch; the same holds for the commands below.
  if (auto args = args_or_reject<InputArgs>(request, responder))
    answer_value(responder, add_body(context, *args), write_views);
}

void update_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<UpdateArgs>(request, responder))
    answer_value(responder, update_body(context, *args), write_views);
}

void remove_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<IdArgs>(request, responder))
    answer_value(responder, remove_body(context, *args), write_views);
}

// Works on the text alone, so it also answers while the profile is locked, and it stores nothing:
// the parsed fields go back to the caller, password included.
void parse_proxy_line(CommandContext&, const shell::InvokeRequest& request,
                      shell::Responder& responder) {
  auto args = args_or_reject<TextArgs>(request, responder);
  if (!args)
    return;
  auto parsed = storage::parse_proxy_line(args->text);
  if (!parsed) {
    // The code stays invalid_proxy_settings; the message says which part of the line is wrong.
    core::AppErrorBody body = core::app_error_body_from(core::AppErrorKind::InvalidProxySettings);
    body.message += ": ";
    body.message += storage::proxy_input_fault_text(parsed.error());
    responder.reject(codec::app_error_body_json(body));
    return;
  }
  responder.resolve(proxy_input_json(*parsed));
}

// Answers from memory without a database or a session, so it works while locked too.
void get_proxy_status(CommandContext&, const shell::InvokeRequest&, shell::Responder& responder) {
  resolve_with(responder, [](codec::JsonWriter& writer) {
    write_status(writer, proxy_status_of(active().status()));
  });
}

void disable_proxy(CommandContext& context, const shell::InvokeRequest&,
                   shell::Responder& responder) {
  answer_value(responder, disable_body(context), write_status);
}

void test_proxy(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder) {
  if (auto args = args_or_reject<TestArgs>(request, responder)) {
    answer_value(responder, test_body(context, *args),
                 [](codec::JsonWriter& writer, const ProxyTestResult& result) {
                   codec::write_record_json(writer, result);
                 });
  }
}

void enable_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<IdArgs>(request, responder)) {
    answer_value(responder, enable_body(context, *args),
                 [](codec::JsonWriter& writer, const EnableResult& result) {
                   // Written by hand because EnableResult has no record table; the status goes
                   // through the same writer as in get_proxy_status and disable_proxy, which keeps
                   // its form equal in all three.
                   writer.begin_object();
                   writer.key("test");
                   codec::write_record_json(writer, result.test);
                   writer.key("status");
                   write_status(writer, result.status);
                   writer.end_object();
                 });
  }
}

}  // namespace halvo::api
