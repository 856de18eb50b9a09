// An application handle over recording platform doubles and a fresh profile,
// for the tests of the dispatcher, the window events, the attachments and
// the update task; and a blocking call through the dispatcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "app/commands/attachments.h"
#include "app/shell/dispatch.h"
#include "app/store_key.h"
#include "app/support/app_handle.h"
#include "core/store/test_support.h"
#include "platform/secret_store.h"
#include "platform/testing/recording.h"

namespace nolvane::app::testing {

struct ShellHarness {
  explicit ShellHarness(std::filesystem::path profile = {}, const AppStateOptions& options = {}) {
    if (profile.empty()) profile = dir.path() / "profile";
    state = AppState::create(profile, keys, options);
    make_handle(opener);
  }
  // Keys kept in `store` (a real Secret Service) instead of the memory one.
  ShellHarness(std::filesystem::path profile, const AppStateOptions& options, platform::SecretStore& store)
      : key_store(&store), keys(store) {
    state = AppState::create(profile, keys, options);
    make_handle(opener);
  }
  // A new run of the program on the same profile and credential store; no
  // command or loop may be using the old state.
  void restart(const AppStateOptions& options = {}) {
    const std::filesystem::path profile = state->profile();
    handle.reset();
    state.reset();
    state = AppState::create(profile, keys, options);
    make_handle(opener);
  }
  // Commands open links through `other` from now on (a stand-in browser).
  void use_opener(platform::Opener& other) { make_handle(other); }
  void make_handle(platform::Opener& links) {
    handle = std::make_unique<AppHandle>(AppHandle{
        *state, {window, notifier, dialogs, links, events}, pools, "1.4.2", detect_picture_kind, key_store});
  }
  // Dispatches and waits up to `limit` for the answer; none when it did not come.
  std::optional<CommandResult> call(std::string_view name, const json::Value& args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    dispatch(*handle, name, args, [promise](CommandResult result) { promise->set_value(std::move(result)); });
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  core::store::testing::TempDir dir;
  platform::MemorySecretStore secrets;
  // The store key and provider keys live here: `secrets` unless given.
  platform::SecretStore* key_store = &secrets;
  CredentialStoreKey keys{secrets};
  platform::testing::RecordingWindow window;
  platform::testing::RecordingNotifier notifier;
  platform::testing::RecordingDialogs dialogs;
  platform::testing::RecordingOpener opener;
  platform::testing::RecordingEventSink events;
  std::unique_ptr<AppState> state;
  std::unique_ptr<AppHandle> handle;
  // Last, so that it stops first: its tasks use the handle and the state.
  TaskPools pools;
};

inline json::Value object_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out = json::Object{};
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

}  // namespace nolvane::app::testing
