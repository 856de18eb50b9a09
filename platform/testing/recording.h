// Recording versions of the platform interfaces, for the app's tests and the
// test host: each remembers what the app asked of it, and the notifier and
// the dialogs answer as the test tells them. Thread-safe; readers get copies.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dialogs.h"
#include "platform/event_sink.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace nolvane::platform::testing {

class RecordingWindow final : public Window {
 public:
  void show() override;
  void hide() override;
  void focus() override;
  void set_title(std::string_view title) override;
  void quit(int status) override;

  bool visible() const;
  bool focused() const;
  std::string title() const;
  std::optional<int> quit_status() const;
  // "show", "hide", "focus", "title:<text>", "quit:<n>" in call order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool focused_ = true;
  std::string title_ = "nolvane";
  std::optional<int> quit_status_;
  std::vector<std::string> calls_;
};

class RecordingTray final : public Tray {
 public:
  expected<void, std::string> build(TrayMenu menu) override;

  // The menu as built; none before build.
  std::optional<TrayMenu> menu() const;
  // Runs the handlers as the shell would (on the caller's thread).
  void choose(std::string_view id);
  void activate();
  void fail_build(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::optional<TrayMenu> menu_;
  std::optional<std::string> build_error_;
};

struct ShownNotification {
  std::string title;
  std::string body;
  bool operator==(const ShownNotification&) const = default;
};

class RecordingNotifier final : public Notifier {
 public:
  expected<void, std::string> show(std::string_view title, std::string_view body) override;

  // Until cleared, every show fails with this text and records nothing.
  void fail_with(std::optional<std::string> error);
  std::vector<ShownNotification> shown() const;
  std::size_t attempts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<ShownNotification> shown_;
  std::size_t attempts_ = 0;
};

// Answers each dialog with the next queued answer; with none queued the
// dialog stays open until answer_open() is called.
class RecordingDialogs final : public Dialogs {
 public:
  void open_files(DialogDone done) override;
  void pick_folder(DialogDone done) override;
  void save_file(std::string suggested_name, DialogDone done) override;
  void close_all() override;

  // Queues the answer of the next dialog (none: it goes away unanswered).
  void queue(std::optional<DialogChoice> answer);
  // Answers the oldest open dialog; false when none is open.
  bool answer_open(std::optional<DialogChoice> answer);
  // "open_files", "pick_folder" or "save_file {name}" for each dialog opened, in order.
  std::vector<std::string> opened() const;

 private:
  void open(std::string kind, DialogDone done);

  mutable std::mutex mutex_;
  std::deque<std::optional<DialogChoice>> queued_;
  std::deque<DialogDone> waiting_;
  std::vector<std::string> opened_;
  bool closed_ = false;
};

class RecordingOpener : public Opener {
 public:
  expected<void, std::string> open_uri(std::string_view uri) override;

  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> opened_;
};

struct EmittedEvent {
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const EmittedEvent&) const = default;
};

class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override;

  std::vector<EmittedEvent> events() const;
  // The events with this name, payloads only.
  std::vector<std::string> payloads(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace nolvane::platform::testing
