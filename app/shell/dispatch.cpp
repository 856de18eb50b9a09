#include "app/shell/dispatch.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/errors/error_path.h"
#include "base/timing_log.h"

namespace nolvane::app {

std::string no_command_text(std::string_view name) { return fmt::format("no command named {}", name); }

std::string argument_text(std::string_view command, std::string_view key, std::string_view type) {
  return fmt::format("the command {} needs {} as {}", command, key, type);
}

std::string not_built_text(std::string_view command) { return fmt::format("{} is not built yet", command); }

namespace {

bool fits(const json::Value& v, std::string_view type) {
  if (type == "string") return v.if_string() != nullptr;
  if (type == "boolean") return v.if_bool().has_value();
  if (type == "object") return v.if_object() != nullptr;
  if (type == "number") return v.is_number();
  if (type == "integer") {
    auto n = v.if_unsigned();
    return n && *n <= std::numeric_limits<std::uint32_t>::max();
  }
  if (type == "string[]") {
    const json::Array* list = v.if_array();
    if (!list) return false;
    for (const auto& item : *list)
      if (!item.if_string()) return false;
    return true;
  }
  return false;
}

// The body of each manifest name, built once.
const std::map<std::string, const CommandBody*, std::less<>>& body_index() {
  static const auto index = [] {
    std::map<std::string, const CommandBody*, std::less<>> out;
    for (const auto& registered : registered_bodies()) {
      if (!find_command(registered.name))
        throw std::logic_error(fmt::format("the body {} has no manifest entry", registered.name));
      out.emplace(std::string(registered.name), &registered.body);
    }
    return out;
  }();
  return index;
}

CommandResult run_body(AppHandle& app, const CommandEntry& command, const json::Value& args) {
  auto found = body_index().find(command.name);
  if (found == body_index().end()) return unexpected(not_built_text(command.name));
  return (*found->second)(app, CommandArgs(args));
}

// The commands that carry what the person typed and sent.
bool taken_while_quitting(const CommandEntry& command) {
  return command.name == "post" || command.name == "send_with_attachments";
}

// A task command's body at the task's edge.
CommandResult run_task_body(AppHandle& app, const CommandEntry& command, const json::Value& args) {
  if (timing_log_on()) write_timing_mark(fmt::format("command begun {}", command.name));
  try {
    // A store kept closed by a locked keyring is tried again first, never
    // with a prompt: a refusal stands until the person's "Try again". The
    // page reads the new state on `changed`.
    if (reopen_if_unlocked(app.state)) emit_event(app, "changed", json::Value(nullptr));
    return run_body(app, command, args);
  } catch (const std::exception& e) {
    // A broken rule ends this command only.
    spdlog::error("the command {} stopped on a broken rule: {}", command.name, e.what());
    return unexpected(fmt::format("{} stopped on an internal fault", command.name));
  }
}

// Whether a post is in the outbox: neither failed nor refused for its files.
bool post_taken(const CommandResult& result) {
  if (!result) return false;
  const json::Value* refused = result->value().find("refused");
  return refused == nullptr || !refused->if_array() || refused->if_array()->empty();
}

// The page gives every post of a chain behind one not taken back to the
// composer: none of those is taken either. A post that stopped midway ends
// its chain too.
CommandResult run_post(AppHandle& app, const CommandEntry& command, const json::Value& args) {
  const bool chained =
      std::ranges::any_of(command.args, [](const ArgEntry& arg) { return arg.key == "chain"; });
  const json::Value* chain = chained ? args.find("chain") : nullptr;
  const std::string* name = chain != nullptr ? chain->if_string() : nullptr;
  // Plain: the page never shows it, and the fault report keeps only the first failure.
  if (name != nullptr && app.state.post_lines.chain_refused(*name))
    return unexpected(std::string(kEarlierPostNotSent));
  CommandResult result = run_task_body(app, command, args);
  if (name != nullptr && !post_taken(result)) app.state.post_lines.refuse_chain(*name);
  return result;
}

}  // namespace

std::string check_arguments(const CommandEntry& command, const json::Value& args) {
  if (!args.if_object()) return argument_text(command.name, "args", "object");
  for (const ArgEntry& arg : command.args) {
    const json::Value* v = args.find(arg.key);
    if (!v || v->is_null()) {
      if (arg.nullable) continue;
      return argument_text(command.name, arg.key, arg.type);
    }
    if (!fits(*v, arg.type)) return argument_text(command.name, arg.key, arg.type);
  }
  return {};
}

void dispatch(AppHandle& app, std::string_view name, const json::Value& args, Answer answer) {
  const CommandEntry* command = find_command(name);
  // Only the name is logged, never arguments or results.
  auto answered = [answer = std::move(answer),
                   logged = std::string(command ? command->name : "unknown")](CommandResult result) {
    spdlog::debug("answered {}", logged);
    if (timing_log_on()) write_timing_mark("command answered " + logged);
    answer(std::move(result));
  };
  if (!command) return answered(unexpected(no_command_text(name)));
  if (std::string refused = check_arguments(*command, args); !refused.empty())
    return answered(unexpected(std::move(refused)));
  if (command->in_place) {
    // Task bodies pass their own errors through ui_error, some after making
    // them readable with names; the in-place ones have no store at hand.
    CommandResult result = run_body(app, *command, args);
    if (!result) result = unexpected(ui_error(result.error()));
    return answered(std::move(result));
  }
  // Once quitting, no command starts: the pools take no new work, and one
  // still queued answers instead of running, except a post: its text has
  // left the composer, and taking it only writes the outbox.
  if (app.pools.stopping()) return answered(unexpected(std::string(kQuitting)));
  auto call = std::make_shared<json::Value>(args);
  if (taken_while_quitting(*command)) {
    // The page hands a post over at its Enter, without waiting for the
    // one before: the room's posts are taken in the order they came.
    auto post = [&app, command, call, answered = std::move(answered)]() mutable {
      answered(run_post(app, *command, *call));
    };
    app.state.post_lines.run_in_line(
        *args.find("room")->if_string(), std::move(post),
        [&app](std::function<void()> task) { return app.pools.spawn(std::move(task)); });
    return;
  }
  app.pools.spawn([&app, command, call, answered = std::move(answered)]() mutable {
    if (app.pools.stopping()) return answered(unexpected(std::string(kQuitting)));
    answered(run_task_body(app, *command, *call));
  });
}

}  // namespace nolvane::app
