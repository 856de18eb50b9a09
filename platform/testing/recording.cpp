/*
 * Stands in for the desktop's window, tray, notifications, dialogs, opener and event sink by
 * recording what is asked of them. State is read and changed under mutex_, and the readers return
 * copies, so a test can look while other threads go on calling. Where an error has been injected,
 * the call returns it before recording its result. Tray and dialog callbacks are taken out under
 * the lock and run after it is released, so they may call back into the same object.
 */
#include "platform/testing/recording.h"

namespace nolvane::platform::testing {

void RecordingWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  calls_.push_back("show");
}

void RecordingWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  // Hiding drops the focus and show does not bring it back, so show after hide leaves the window
  // visible but unfocused until focus is called.
  focused_ = false;
  calls_.push_back("hide");
}

void RecordingWindow::focus() {
  std::lock_guard lock(mutex_);
  // A hidden window cannot take the focus.
  if (visible_) focused_ = true;
  // Recorded even when the window is hidden and the focus was not taken.
  calls_.push_back("focus");
}

void RecordingWindow::set_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  title_ = title;
  calls_.push_back("title:" + title_);
}

void RecordingWindow::quit(int status) {
  std::lock_guard lock(mutex_);
  // Just keeps the status and returns; a later quit overwrites it, while calls_ keeps both.
  quit_status_ = status;
  calls_.push_back("quit:" + std::to_string(status));
}

bool RecordingWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool RecordingWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::string RecordingWindow::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::optional<int> RecordingWindow::quit_status() const {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

std::vector<std::string> RecordingWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

expected<void, std::string> RecordingTray::build(TrayMenu menu) {
  std::lock_guard lock(mutex_);
  // A failed build leaves the menu of an earlier successful one in place.
  if (build_error_) return unexpected(*build_error_);
  menu_ = std::move(menu);
  return {};
}

std::optional<TrayMenu> RecordingTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

void RecordingTray::choose(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copies the handler, so it stays valid if another build replaces the menu while it runs.
    // Before the first successful build there is no menu and the call does nothing.
    if (menu_) handler = menu_->on_item;
  }
  if (handler) handler(id);
}

void RecordingTray::activate() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (menu_) handler = menu_->on_activate;
  }
  if (handler) handler();
}

void RecordingTray::fail_build(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}

expected<void, std::string> RecordingNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // Counted before the error check: one failed show and one that succeeds give 2 attempts but 1
  // shown notification.
  ++attempts_;
  if (error_) return unexpected(*error_);
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

void RecordingNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<ShownNotification> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t RecordingNotifier::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void RecordingDialogs::open_files(DialogDone done) { open("open_files", std::move(done)); }

void RecordingDialogs::pick_folder(DialogDone done) { open("pick_folder", std::move(done)); }

void RecordingDialogs::save_file(std::string suggested_name, DialogDone done) {
  open("save_file " + suggested_name, std::move(done));
}

// Settles a dialog in one of three ways: after close_all it is answered with none, even if answers
// are queued; otherwise the oldest queued answer is used; with none queued, the callback is kept
// until answer_open or close_all. The request is recorded in each case.
void RecordingDialogs::open(std::string kind, DialogDone done) {
  std::optional<DialogChoice> answer;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(kind);
    if (closed_) {
      answer = std::nullopt;
    } else if (queued_.empty()) {
      waiting_.push_back(std::move(done));
      return;
    } else {
      answer = std::move(queued_.front());
      queued_.pop_front();
    }
  }
  // Answered outside the lock, as a real dialog answers from its own thread.
  done(std::move(answer));
}

// Serves dialogs opened later; one already waiting is not answered by this but by answer_open.
void RecordingDialogs::queue(std::optional<DialogChoice> answer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(answer));
}

// Answers the dialog that has waited longest; false when none is waiting, and the answer is then
// dropped rather than queued.
bool RecordingDialogs::answer_open(std::optional<DialogChoice> answer) {
  DialogDone done;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    done = std::move(waiting_.front());
    waiting_.pop_front();
  }
  done(std::move(answer));
  return true;
}

void RecordingDialogs::close_all() {
  std::deque<DialogDone> waiting;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a dialog opened at the same time is either among
    // those taken here or sees closed_ and gets none at once; it cannot be left waiting.
    closed_ = true;
    waiting.swap(waiting_);
  }
  // A callback that opens another dialog here gets none straight away and adds nothing to the list
  // being walked.
  for (auto& done : waiting) done(std::nullopt);
}

std::vector<std::string> RecordingDialogs::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

expected<void, std::string> RecordingOpener::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  // A refused link is not recorded, so opened lists the successful calls.
  if (error_) return unexpected(*error_);
  opened_.emplace_back(uri);
  return {};
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingEventSink::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::string(payload_json)});
}

std::vector<EmittedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Payloads of the events with exactly this name, in the order they were emitted; empty when there
// were none.
std::vector<std::string> RecordingEventSink::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace nolvane::platform::testing
