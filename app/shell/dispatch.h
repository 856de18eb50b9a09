// The command dispatcher: every call from the page comes here with a name
// and a JSON object of arguments and is answered exactly once.
//
// The name must equal one of the manifest's names exactly. The arguments are
// checked against the manifest before any body runs. Commands marked
// in_place run on the calling thread (the GTK main thread) and answer before
// dispatch returns; they take at most the window mutex, never the state
// lock; their errors pass ui_error here. Every other command runs on the
// task pool and answers from there, its body passing its own errors through
// ui_error.
// A command whose body is not built yet answers "{name} is not built yet".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/dispatch_manifest.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "base/json.h"

namespace nolvane::app {

// The shell's own texts.
std::string no_command_text(std::string_view name);
std::string argument_text(std::string_view command, std::string_view key, std::string_view type);
std::string not_built_text(std::string_view command);

struct RegisteredBody {
  std::string_view name;
  CommandBody body;
};

// The bodies built so far (app/shell/registry.cpp). Each name is in the
// manifest; whether it runs in place is the manifest's word.
const std::vector<RegisteredBody>& registered_bodies();

// An empty text when `args` fits the command's manifest entry, else the
// argument text naming the first key that does not ("args" when the
// arguments are not an object).
std::string check_arguments(const CommandEntry& command, const json::Value& args);

// Called once, from the dispatching thread (in place) or a task thread.
using Answer = std::function<void(CommandResult)>;

// Answers every call: an unknown name with no_command_text, bad arguments
// with argument_text, a task command once the pools stop with kQuitting,
// and every known command by its body.
void dispatch(AppHandle& app, std::string_view name, const json::Value& args, Answer answer);

}  // namespace nolvane::app
