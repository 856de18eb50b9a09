/*
 * Checks the kept-error list in memory and in a real test store: limits, ties, redaction, refused
 * values and the hand-over between threads. FakeState plays the owner of the state lock, and its
 * store pointer stays null until open() is called, so a test chooses whether a flush can succeed.
 * Tests that call hook() without open() therefore look at the buffer alone, while store_kept_error
 * and read_kept_errors work on the store directly. The last test runs keeping threads against
 * reports that hold the lock, to exercise the lock order.
 */
#include "app/errors/kept_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/errors/test_store.h"
#include "core/store/store.h"

namespace nolvane::app {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

// The CoreState lock and the store as KeptErrors reaches them. Trying the
// lock fails for its holder too, as the state's own lock does.
class StateLock {
 public:
  void lock() {
    mutex_.lock();
    owner_ = std::this_thread::get_id();
  }
  bool try_lock() {
    // The owner is compared first because std::mutex::try_lock is undefined for a thread that
    // already holds the mutex.
    if (owner_ == std::this_thread::get_id() || !mutex_.try_lock()) return false;
    owner_ = std::this_thread::get_id();
    return true;
  }
  void unlock() {
    // Cleared while the mutex is still held: doing it after the unlock could wipe the id that the
    // next holder has just written.
    owner_ = std::thread::id();
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  // Atomic because try_lock reads it before it has the mutex, while another thread may be writing
  // it.
  std::atomic<std::thread::id> owner_;
};

struct FakeState {
  StateLock lock;
  core::store::Store* store = nullptr;

  TryOpenStore try_store() {
    // The lambda keeps a pointer to this FakeState, which must outlive the KeptErrors that holds
    // it; the fixture declares state_ before kept_, so kept_ is destroyed first.
    return [this](const std::function<void(core::store::Store&)>& use) {
      std::unique_lock held(lock, std::try_to_lock);
      if (!held || store == nullptr) return false;
      use(*store);
      return true;
    };
  }
};

std::vector<std::int64_t> times_of(const std::vector<KeptError>& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) out.push_back(e.at);
  return out;
}

TEST(CapErrorText, CutsCharactersNotBytes) {
  std::string text;
  // The characters repeat as 1, 3 and 2 bytes. 501 of them make 167 groups of 6, or 1002 bytes,
  // and the first 500 make 1000, so a cap that counted bytes would give another size.
  for (int k = 0; k < 501; ++k) text += k % 3 == 2 ? "é" : (k % 3 == 1 ? "✓" : "a");
  const std::string capped = cap_error_text(text);
  EXPECT_EQ(capped, text.substr(0, capped.size()));
  EXPECT_EQ(capped.size(), text.size() - 2);  // the 501st character, "é", is 2 bytes
  EXPECT_EQ(cap_error_text("short"), "short");
}

class KeptErrorsTest : public testing::ErrorsStoreTest {
 protected:
  void hook(const std::filesystem::path& folder = "/data/nolvane") {
    kept_.install_report_hook(state_.try_store(), folder);
  }
  void open() { state_.store = &*store_; }

  FakeState state_;
  KeptErrors kept_;
};

TEST_F(KeptErrorsTest, NothingIsKeptBeforeTheHook) {
  // An error met too early is dropped, not queued: installing the hook afterwards does not bring
  // it back.
  kept_.keep_error("early", kNow);
  hook();
  EXPECT_TRUE(kept_.buffered().empty());
}

TEST_F(KeptErrorsTest, TwentyOneErrorsKeepTheNewestTwenty) {
  hook();
  // The store is not open to the flush, so the 21 errors stay in the buffer and "e0", the oldest,
  // falls off the end.
  for (int k = 0; k < 21; ++k) kept_.keep_error("e" + std::to_string(k), kNow + k);
  const auto buffered = kept_.buffered();
  ASSERT_EQ(buffered.size(), 20u);
  EXPECT_EQ(buffered.front(), (KeptError{kNow + 20, "e20"}));
  EXPECT_EQ(buffered.back(), (KeptError{kNow + 1, "e1"}));

  for (int k = 0; k < 21; ++k) ASSERT_TRUE(store_kept_error(*store_, kNow + k, "s" + std::to_string(k)));
  const auto stored = read_kept_errors(*store_);
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored.front().text, "s20");
  EXPECT_EQ(stored.back().text, "s1");
}

TEST_F(KeptErrorsTest, AgeBoundary) {
  struct Row {
    const char* name;
    std::int64_t later_by;
    std::size_t kept;
  };
  // Each row keeps one error at kNow and a second one `later_by` ms after it. With -5 the age of
  // the first comes out as -5 ms, far below the limit, so both stay.
  const Row rows[] = {
      {"exactly seven days stays", 604'800'000, 2},
      {"one ms more drops", 604'800'001, 1},
      {"an older new error keeps the later one", -5, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeptErrors kept;
    // With an empty TryOpenStore the hook counts as installed but flush returns at once, so this
    // half of the row tests the buffer by itself.
    kept.install_report_hook(nullptr, {});
    kept.keep_error("old", kNow);
    kept.keep_error("new", kNow + row.later_by);
    EXPECT_EQ(kept.buffered().size(), row.kept);

    // Empties the stored list, or entries of the row before would be counted too.
    ASSERT_TRUE(write_kept_errors(*store_, {}));
    ASSERT_TRUE(store_kept_error(*store_, kNow, "old"));
    ASSERT_TRUE(store_kept_error(*store_, kNow + row.later_by, "new"));
    EXPECT_EQ(read_kept_errors(*store_).size(), row.kept);
  }
}

TEST_F(KeptErrorsTest, TimeZeroGoesAtTheNextKeeping) {
  hook();
  kept_.keep_error("clock before 1970", 0);
  // Measured from kNow, an entry at 0 is 1'700'000'000'000 ms old, well past the 604'800'000
  // allowed.
  kept_.keep_error("normal", kNow);
  EXPECT_EQ(times_of(kept_.buffered()), (std::vector<std::int64_t>{kNow}));
}

TEST_F(KeptErrorsTest, KeepingScrubsRedactsAndCaps) {
  hook("/data/nolvane");
  kept_.keep_error(
      "user 0123456789abcdef0123456789abcdef at /data/nolvane/store.db and /tmp/x " + std::string(600, 'z'),
      kNow);
  const auto buffered = kept_.buffered();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_TRUE(buffered[0].text.starts_with("user (id hidden) at the app's folder/store.db and a path zzz"));
  // The capped text is plain ASCII, so 500 characters are also 500 bytes.
  EXPECT_EQ(buffered[0].text.size(), 500u);
}

TEST_F(KeptErrorsTest, AnErrorUnderTheHeldLockReachesTheStoreWithTheNextFreeFlush) {
  hook();
  open();
  {
    std::lock_guard held(state_.lock);  // the command that met the error holds the lock
    kept_.keep_error("met under the lock", kNow);
  }
  EXPECT_EQ(kept_.buffered().size(), 1u);
  EXPECT_TRUE(read_kept_errors(*store_).empty());
  // Nobody holds the lock now, so this call flushes both entries, the older one first.
  kept_.keep_error("met later", kNow + 1);
  EXPECT_TRUE(kept_.buffered().empty());
  EXPECT_EQ(read_kept_errors(*store_),
            (std::vector<KeptError>{{kNow + 1, "met later"}, {kNow, "met under the lock"}}));
}

// The window's thread only keeps: the store is read (for redaction) and
// written by the flush it hands to a pool task, never by itself.
TEST_F(KeptErrorsTest, AnErrorOnTheWindowsThreadIsFlushedByATask) {
  std::mutex used_mutex;
  std::vector<std::thread::id> used_on;
  KeptErrors kept;
  kept.install_report_hook(
      [&, inner = state_.try_store()](const std::function<void(core::store::Store&)>& use) {
        std::lock_guard lock(used_mutex);
        // Noted before the try itself, so the list holds each thread that reached for the store,
        // even if it was refused.
        used_on.push_back(std::this_thread::get_id());
        return inner(use);
      },
      "/data/nolvane");
  open();
  std::vector<std::function<void()>> handed;
  kept.set_flush_runner(std::this_thread::get_id(),
                        [&](std::function<void()> flush) { handed.push_back(std::move(flush)); });

  kept.keep_error("met on the window's thread", kNow);
  EXPECT_TRUE(used_on.empty());
  EXPECT_EQ(kept.buffered().size(), 1u);
  ASSERT_EQ(handed.size(), 1u);
  std::thread task(handed.front());
  // Read before join(), after which the thread object no longer has an id.
  const std::thread::id task_id = task.get_id();
  task.join();
  ASSERT_EQ(used_on, std::vector<std::thread::id>{task_id});
  EXPECT_EQ(read_kept_errors(*store_), (std::vector<KeptError>{{kNow, "met on the window's thread"}}));

  // Any other thread flushes in place.
  std::thread other([&] { kept.keep_error("met on a task", kNow + 1); });
  const std::thread::id other_id = other.get_id();
  other.join();
  // Still the one flush from before: the runner is used only for the thread named in
  // set_flush_runner.
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(used_on, (std::vector<std::thread::id>{task_id, other_id}));
  EXPECT_EQ(read_kept_errors(*store_).size(), 2u);

  // Without a runner (the pools are gone) the window's thread flushes again.
  kept.set_flush_runner({}, {});
  kept.keep_error("after the pools", kNow + 2);
  EXPECT_EQ(used_on.size(), 3u);
  EXPECT_EQ(read_kept_errors(*store_).size(), 3u);
}

TEST_F(KeptErrorsTest, ClosedStoreLeavesTheBufferAlone) {
  hook();
  // The flush gets the lock but finds no store, so its callback does not run and the buffer is not
  // taken.
  kept_.keep_error("while closed", kNow);
  open();
  kept_.flush();
  EXPECT_TRUE(kept_.buffered().empty());
  EXPECT_EQ(read_kept_errors(*store_).size(), 1u);
}

TEST_F(KeptErrorsTest, AStoredObjectIsReplacedByAOneEntryList) {
  // A single record is not a list, so reading gives an empty one, and the next stored error
  // overwrites the value.
  set_local("report.errors", R"({"at":1,"text":"not a list"})");
  hook();
  open();
  kept_.keep_error("fresh", kNow);
  EXPECT_EQ(read_kept_errors(*store_), (std::vector<KeptError>{{kNow, "fresh"}}));
}

TEST_F(KeptErrorsTest, ReadingRefusesAnythingButTheList) {
  struct Row {
    const char* name;
    const char* json;
    std::size_t count;
  };
  const Row rows[] = {
      {"a list", R"([{"at":2,"text":"b"},{"at":1,"text":"a"}])", 2},
      {"a string", R"("x")", 0},
      {"text missing", R"([{"at":2}])", 0},
      {"at not whole", R"([{"at":2.5,"text":"a"}])", 0},
      // A whole number written as a fraction is still a fraction.
      {"at written 1.0", R"([{"at":1.0,"text":"a"}])", 0},
      {"array form", R"([[2,"b"]])", 1},
      {"unknown keys passed over", R"([{"at":2,"text":"b","by":"x"}])", 1},
      {"one bad element spoils it", R"([{"at":2,"text":"b"},3])", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_local("report.errors", row.json);
    EXPECT_EQ(read_kept_errors(*store_).size(), row.count);
  }
}

TEST_F(KeptErrorsTest, EqualTimes) {
  ASSERT_TRUE(store_kept_error(*store_, kNow, "first"));
  ASSERT_TRUE(store_kept_error(*store_, kNow, "second"));
  // store_kept_error puts the new entry in front before the stable sort, so the later call wins a
  // tie.
  EXPECT_EQ(read_kept_errors(*store_), (std::vector<KeptError>{{kNow, "second"}, {kNow, "first"}}));

  // A fault report merges the buffer behind stored entries of its time.
  hook();
  kept_.keep_error("buffered", kNow);  // the store is closed to the flush
  EXPECT_EQ(kept_.for_report(&*store_, kNow),
            (std::vector<KeptError>{{kNow, "second"}, {kNow, "first"}, {kNow, "buffered"}}));
  EXPECT_TRUE(kept_.buffered().empty());
  EXPECT_EQ(read_kept_errors(*store_).size(), 3u);
}

TEST_F(KeptErrorsTest, StoringRedactsWithTheStore) {
  add_room("r1", "Secret Project");
  ASSERT_TRUE(store_kept_error(*store_, kNow, "Secret Project failed"));
  EXPECT_EQ(read_kept_errors(*store_), (std::vector<KeptError>{{kNow, "a room failed"}}));
}

TEST_F(KeptErrorsTest, ReportWithoutAStoreListsTheBufferAgedAndNewestFirst) {
  hook("/data/nolvane");
  add_room("r1", "Secret Project");
  // Each keeping measures age from its own time. At kNow - 1 this entry is exactly 604'800'000 ms
  // old and still stays; only the report at kNow makes it one ms too old.
  kept_.keep_error("very old", kNow - 604'800'001);
  kept_.keep_error("Secret Project at /data/nolvane/x", kNow - 10);
  kept_.keep_error("newest", kNow - 1);
  // The room's name is still there because hiding it takes the store; the folder is already
  // replaced, as keep_error knows it from the hook.
  EXPECT_EQ(
      kept_.for_report(nullptr, kNow),
      (std::vector<KeptError>{{kNow - 1, "newest"}, {kNow - 10, "Secret Project at the app's folder/x"}}));
  EXPECT_EQ(kept_.buffered().size(), 2u);
}

TEST_F(KeptErrorsTest, KeepingFromManyThreadsWhileAReportHoldsTheLock) {
  hook();
  open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < 50; ++k) kept_.keep_error("t" + std::to_string(t), kNow + k);
    });
  }
  // The report takes the state lock first and the buffer's mutex inside it,
  // while the keeping threads take the buffer's mutex and only try the lock.
  for (int k = 0; k < 20; ++k) {
    std::lock_guard held(state_.lock);
    // The times kept run from kNow to kNow + 49, so nothing is dropped for its age and only the
    // count limit is at work.
    EXPECT_LE(kept_.for_report(&*store_, kNow + 50).size(), kKeptErrorCount);
  }
  for (auto& thread : threads) thread.join();
  // Tries made while a report held the lock were refused; with the threads joined, this one moves
  // what they left behind.
  kept_.flush();
  EXPECT_TRUE(kept_.buffered().empty());
  EXPECT_EQ(read_kept_errors(*store_).size(), kKeptErrorCount);
}

}  // namespace
}  // namespace nolvane::app
