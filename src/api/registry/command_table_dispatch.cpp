/*
 * Indexes the command rows by name length and routes each call by its row's kind and cost. The
 * lookups, the kept-answer path and the dispatch all start from find, and a name it doesn't know
 * leaves request and responder with the caller. The registry itself doesn't change after
 * construction; what changes between calls lives in the context's StoreReadCache, which
 * run_from_store fills and answer_kept reads. Handlers run through run_handler, which turns an
 * exception into a rejection.
 */
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/registry/answer.h"
#include "api/registry/command_table.h"
#include "api/store_read_cache.h"
#include "core/log.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::registry"};

void run_handler(const CommandRow& row, CommandContext& context,
                 const shell::InvokeRequest& request, shell::Responder& responder) {
  try {
    row.handler(context, request, responder);
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    log_warn(kLog, "command body failed with an exception", {{"ipc", std::string(row.name)}});
    reject_exception(responder, row.kind == CommandKind::Async ? "join error: " : "", failure);
  }
}

// A FromStore command: its kept answer while the database and the session are as they were,
// otherwise the handler's, kept when it succeeded.
void run_from_store(const CommandRow& row, CommandContext& context,
                    const shell::InvokeRequest& request, shell::Responder& responder) {
  // The key is taken before the handler reads. If it holds mark 41 and a commit moves the mark to
  // 42 meanwhile, the answer is kept under 41 and the next look-up, at 42, misses instead of
  // serving old rows.
  StoreReadCache& cache = context.store_reads();
  std::optional<StoreReadKey> key = current_store_key(context);
  if (key) {
    if (auto kept = cache.find<std::string>(row.name, *key)) {
      responder.resolve(*kept);
      return;
    }
  }
  // Both outlive the inner responder, whose callback writes them by reference, possibly as late as
  // its destructor.
  bool ok = false;
  std::string json;
  {
    shell::Responder inner(std::string(row.name), [&](bool answer_ok, std::string answer) {
      ok = answer_ok;
      json = std::move(answer);
    });
    run_handler(row, context, request, inner);
  }  // an inner responder left unanswered rejects here
  // Without a key the answer is still delivered, just not kept. The cache gets a copy because the
  // text is moved into the real responder below.
  if (ok && key) {
    cache.store(row.name, *std::move(key), json);
  }
  if (ok) {
    responder.resolve(std::move(json));
  } else {
    responder.reject(std::move(json));
  }
}

}  // namespace

CommandRegistry::CommandRegistry(std::span<const CommandRow> rows) : rows_(rows) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::string_view name = rows_[i].name;
    // The check also guards the index: by_length_ has slots 0 to 46, so a 47-byte name would land
    // past its end.
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
      throw std::invalid_argument("command name length out of range");
    }
    // Only names of equal length can be duplicates, so "get_app_status" is compared with the
    // earlier rows in slot 14 alone.
    for (std::size_t j : by_length_[name.size()]) {
      if (rows_[j].name == name) {
        throw std::invalid_argument("command registered twice");
      }
    }
    by_length_[name.size()].push_back(i);
  }
}

const CommandRow* CommandRegistry::find(std::string_view name) const noexcept {
  // The same bounds as in the constructor, needed before indexing because the name comes from the
  // caller and may have any length, zero included.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
    return nullptr;
  }
  for (std::size_t i : by_length_[name.size()]) {
    if (rows_[i].name == name) {
      return &rows_[i];
    }
  }
  return nullptr;
}

bool CommandRegistry::answers_at_once(std::string_view name) const noexcept {
  const CommandRow* row = find(name);
  return row != nullptr && row->cost == CommandCost::FromMemory;
}

bool CommandRegistry::answers_at_once(const CommandContext& context,
                                      std::string_view name) const noexcept {
  const CommandRow* row = find(name);
  if (row == nullptr) {
    return false;
  }
  // A row's own kept_current decides alone: when it says false, the cost is not consulted. Its
  // exceptions are caught because one leaving this noexcept function would end the program.
  if (row->kept_current != nullptr) {
    try {
      return row->kept_current(context);
    } catch (...) {
      return false;  // then it runs as a Blocking command does
    }
  }
  if (row->cost == CommandCost::FromStore || row->cost == CommandCost::FromStoreParts) {
    try {
      return holds_current_value(context, row->name);
    } catch (...) {
      return false;  // then it runs as a Blocking command does
    }
  }
  return row->cost == CommandCost::FromMemory;
}

bool CommandRegistry::answer_kept(const CommandContext& context,
                                  const shell::InvokeRequest& request,
                                  shell::Responder& responder) const {
  const CommandRow* row = find(request.command);
  if (row == nullptr) {
    return false;
  }
  // A row's own kept_answer is final too; on false the store cache is not tried, even for a
  // FromStore row.
  if (row->kept_answer != nullptr) {
    return row->kept_answer(context, responder);
  }
  if (row->cost != CommandCost::FromStore) {
    return false;
  }
  std::optional<StoreReadKey> key = current_store_key(context);
  if (!key) {
    return false;
  }
  // The shared pointer keeps the text alive through resolve, even if another thread invalidates
  // the cache in between.
  std::shared_ptr<const std::string> kept =
      context.store_reads().find<std::string>(row->name, *key);
  if (!kept) {
    return false;
  }
  // Moved only after a hit, so every false return above leaves the caller's responder usable.
  shell::Responder taken = std::move(responder);
  taken.resolve(*kept);
  return true;
}

bool CommandRegistry::invoke_dispatch(CommandContext& context, shell::InvokeRequest& request,
                                      shell::Responder& responder,
                                      std::shared_ptr<const void> keep_alive) const {
  const CommandRow* row = find(request.command);
  if (row == nullptr) {
    return false;
  }
  if (row->kind == CommandKind::Sync) {
    // Owned by this scope, so a responder the handler left unanswered is destroyed, and rejects,
    // before the dispatch returns.
    shell::Responder taken = std::move(responder);
    if (row->cost == CommandCost::FromStore) {
      run_from_store(*row, context, request, taken);
    } else {
      run_handler(*row, context, request, taken);
    }
    return true;
  }
  // A kept answer, or a stored part kept, current now: no blocking work is left, so the
  // command runs here instead of waiting for a turn of the pool.
  if (row->cost == CommandCost::FromStore) {
    // A miss falls through with the responder intact, to at_once if the row has one and then to
    // the lane.
    if (answer_kept(context, request, responder)) {
      return true;
    }
  } else if (row->cost == CommandCost::FromStoreParts && holds_current_value(context, row->name)) {
    shell::Responder taken = std::move(responder);
    run_handler(*row, context, request, taken);
    return true;
  }
  if (row->at_once != nullptr) {
    try {
      // The responder is lent here, not moved, since after false it still has to go into the
      // queued task.
      if (row->at_once(context, request, responder)) {
        return true;
      }
    } catch (...) {
      // The pool's run answers it (or reports the same failure).
      log_warn(kLog, "command's answer at once failed with an exception",
               {{"ipc", std::string(row->name)}});
    }
  }
  // The request and responder move into the task; the row is static, and keep_alive holds the
  // context for as long as the task is queued or runs.
  auto task = [row, &context, keep_alive = std::move(keep_alive), request = std::move(request),
               responder = std::move(responder)]() mutable {
    // run_from_store looks in the cache again when the task starts, so a call queued behind one
    // that has just filled the slot can be answered without a second read.
    if (row->cost == CommandCost::FromStore) {
      run_from_store(*row, context, request, responder);
    } else {
      run_handler(*row, context, request, responder);
    }
  };
  if (row->cost == CommandCost::BriefRead) {
    context.command_lanes().run_here_or_post(row->name, std::move(task));
  } else {
    context.command_lanes().post(row->name, std::move(task));
  }
  return true;
}

}  // namespace halvo::api
