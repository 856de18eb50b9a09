// The exchange's steps that need no relay: a closed store, nothing queued,
// keeping an answered file, and taking the lock back for the same client.
// The transfers themselves are tried against a real relay in
// tests/exchange_e2e_test.cpp.
#include "app/loop/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/loop/exchange_common.h"
#include "app/test_support.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/net/store_adapter.h"
#include "core/records/message.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
namespace net = core::net;
namespace store = core::store;
using namespace std::chrono_literals;

// Tests the exchange on a real store with one room, one message and one asked-for file, and with a
// relay client that has no relay to reach. The fixture moves its store into that client and puts
// the client into the shared state, as the steps expect to find it. The tests then change that
// state by hand: they take the client out, lend it to a thread, swap it for another or make the
// store refuse an update. Each puts the client back afterwards, since later rows and blocks use
// the same state.
constexpr std::string_view kRoom = "kitchen";
constexpr std::string_view kRef = "ref-1";

class ExchangeTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // ?1 is bound once and used twice, so the room's id and its name are both "kitchen".
    auto room = conn().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom});
    ASSERT_TRUE(room) << room.error().message();
    store::StoredMessage m;
    m.id = "m1";
    m.room = kRoom;
    m.author = std::string(32, 'b') + "/laptop";
    m.sent_at = 1000;
    m.text = "a file";
    ASSERT_TRUE(store::insert_message(*store_, m));
    ASSERT_TRUE(store::add_message_file(
        *store_, m.id,
        {core::records::FileIn{"f.bin", 10, "application/octet-stream", std::string(kRef),
                               std::string(64, 'a'), std::string(64, 'b')}}));
    // The open ask, made at time 500, is what the keeping test later expects to be cleared on
    // success and still there after a failure.
    ASSERT_TRUE(store::ask_for_file(*store_, kRoom, kRef, 500));
    // The client takes over the store, so from here on tests reach it through device_store() and
    // not through store_.
    core_.state.device.emplace(make_client(std::move(*store_)));
    store_.reset();
  }

  net::RelayClient make_client(store::Store s) {
    // Nothing listens on port 9 of this computer; no step here reaches the relay.
    auto client = net::RelayClient::create(net::client_store_of(std::move(s)), "http://127.0.0.1:9",
                                           {.clock = &clock_});
    // Throws because gtest's ASSERT macros need a function returning void, and this one returns
    // the client.
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }

  net::RelayClient& client() { return *core_.state.device; }
  store::Store& device_store() { return **net::store_of(client(), "test"); }

  fs::path write(std::string_view name, std::string_view bytes) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  net::ReceivedAnswer files_answer() {
    net::ReceivedAnswer a;
    a.room = std::string(kRoom);
    a.name = "f.bin";
    a.files = true;
    // Gives kept/kitchen/ref-1 under the test's folder; room and reference match the rows made in
    // SetUp, so marking the file kept finds its record.
    a.kept_path = dir_.path() / "kept" / kRoom / kRef;
    a.part_path = core::files::join_file_name(a.kept_path, ".part");
    a.file_ref = std::string(kRef);
    return a;
  }

  SharedCore core_;
  TaskPools pools_{1};
};

TEST_F(ExchangeTest, AClosedStoreOrNothingQueuedTouchesNoFileAndReportsNothing) {
  const fs::path sealed = write("nolvane-sealed-x.tmp", "sealed");
  const fs::path blob = write("nolvane-blob-x.tmp", "");
  client().answer_temp_files.push_back(sealed);
  client().received_answer_temp_files.push_back(blob);
  struct Row {
    const char* name;
    bool closed;
  };
  const Row rows[] = {{"nothing queued", false}, {"the store closed", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<net::RelayClient> put_aside;
    if (row.closed) {
      put_aside = std::move(core_.state.device);
      // Moving from an optional leaves it engaged around a moved-from client; without the reset
      // the state would not look closed.
      core_.state.device.reset();
    }
    testing::ReportedErrors reported;
    exchange_with_own_devices(core_, pools_);
    EXPECT_TRUE(reported.texts().empty());
    // Temporary files wait for the uploads and answers they belong to.
    EXPECT_TRUE(fs::exists(sealed));
    EXPECT_TRUE(fs::exists(blob));
    EXPECT_TRUE(core_.mutex.try_lock()) << "the lock was left held";
    core_.mutex.unlock();
    // The checks after the loop read the lists through client(), so the client has to be back by
    // then.
    if (put_aside) core_.state.device = std::move(put_aside);
  }
  EXPECT_EQ(client().answer_temp_files, std::vector<fs::path>{sealed});
  EXPECT_EQ(client().received_answer_temp_files, std::vector<fs::path>{blob});
}

TEST_F(ExchangeTest, KeepingAnAnsweredFileMarksItOrLeavesNoCopyBehind) {
  struct Row {
    const char* name;
    std::function<void(net::ReceivedAnswer&)> change;
    bool refuse_mark;
    std::string error;  // empty: kept
    bool copy_kept;
  };
  // "kept" has to stay the last row: it marks the file kept and clears the ask, and nothing sets
  // them back, so a failing row after it would find the wrong state.
  const Row rows[] = {
      {"no part path", [](net::ReceivedAnswer& a) { a.part_path.clear(); }, false,
       "a files answer has no part path", false},
      {"no kept path", [](net::ReceivedAnswer& a) { a.kept_path.clear(); }, false,
       "a files answer has no kept path", false},
      {"no file reference", [](net::ReceivedAnswer& a) { a.file_ref.clear(); }, false,
       "a files answer has no file reference", false},
      // The fetched copy is not where the answer says.
      {"nothing to rename", [](net::ReceivedAnswer& a) { a.part_path += ".gone"; }, false,
       "f.bin could not be put in its kept place: No such file or directory", false},
      // The renamed copy goes again, so that disk and store agree and the next ask fetches it anew.
      {"the mark fails after the rename", [](net::ReceivedAnswer&) {}, true, "the disk refused", false},
      {"kept", [](net::ReceivedAnswer&) {}, false, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net::ReceivedAnswer a = files_answer();
    fs::create_directories(a.kept_path.parent_path());
    // Written before row.change, so the "nothing to rename" row points away from a copy that does
    // exist. The content is arbitrary, because keep_answered_file checks neither length nor
    // digest; fetch_answer does that earlier.
    std::ofstream(a.part_path, std::ios::binary) << "sealed bytes";
    row.change(a);
    auto& conn = device_store().connection();
    if (row.refuse_mark) {
      // The trigger aborts an update of message_files, so the rename succeeds and the mark after
      // it fails. Its text comes back in the error, which is searched for as a part because more
      // may surround it.
      ASSERT_TRUE(conn.execute_batch(
          "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON message_files BEGIN SELECT RAISE(ABORT, 'the disk "
          "refused'); END"));
    }
    auto kept = keep_answered_file(client(), a);
    if (row.refuse_mark) {
      ASSERT_TRUE(conn.execute_batch("DROP TRIGGER refuse"));
    }

    if (row.error.empty()) {
      EXPECT_TRUE(kept) << kept.error();
    } else {
      ASSERT_FALSE(kept);
      EXPECT_NE(kept.error().find(row.error), std::string::npos) << kept.error();
    }
    // Taken from a fresh answer, because the row may have cleared the paths in `a`.
    const fs::path kept_path = files_answer().kept_path;
    EXPECT_EQ(fs::exists(kept_path), row.copy_kept);
    const auto state = store::file_keep_state(device_store(), kRoom, kRef).value();
    EXPECT_EQ(std::holds_alternative<store::KeepState::Kept>(state.value), row.copy_kept);
    // The ask is settled only with the file kept.
    EXPECT_EQ(store::file_asked_at(device_store(), kRoom, kRef).value().has_value(), !row.copy_kept);
    // Clears both places for the next row; removing a file that is not there is no error.
    fs::remove(kept_path);
    fs::remove(files_answer().part_path);
  }
}

TEST_F(ExchangeTest, TheLockComesBackOnlyWithTheSameClient) {
  const detail::ClientMark mark = detail::mark_of(client());
  // Lent to a long job and back: the same client, waited for.
  {
    CoreLock lock = lock_app_state(core_);
    // With no client in the state, this flag is what makes relock_same_client wait instead of
    // giving up at once.
    lock->busy = true;
    std::optional<net::RelayClient> lent = std::move(lock->device);
    lock->device.reset();
    lock.unlock();
    std::thread job([&] {
      std::this_thread::sleep_for(100ms);
      CoreLock back = lock_app_state(core_);
      back->device = std::move(lent);
      back->busy = false;
    });
    // The lock comes back only with the client in place, which the job sets in its last locked
    // section. So the join below cannot block on the lock held in `again`.
    auto again = detail::relock_same_client(core_, mark);
    job.join();
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->device);
  }
  // Another store put in meanwhile: gone.
  {
    // Keeping the first client alive also keeps its store's address in use, so the second store
    // cannot land on it and pass for the same mark.
    std::optional<net::RelayClient> first = std::move(core_.state.device);
    core_.state.device.emplace(make_client(store::testing::open_real(dir_.path() / "other.db")));
    EXPECT_FALSE(detail::relock_same_client(core_, mark));
    core_.state.device = std::move(first);
  }
  // The store closed: gone, without a wait.
  {
    std::optional<net::RelayClient> first = std::move(core_.state.device);
    core_.state.device.reset();
    // Neither busy nor backup_running is set here, so the missing client is taken as gone.
    EXPECT_FALSE(detail::relock_same_client(core_, mark));
    core_.state.device = std::move(first);
  }
  // The client has been moved out and back three times, yet the mark still fits: it is the address
  // of the client's store, not of the client.
  EXPECT_TRUE(detail::relock_same_client(core_, mark));
}

}  // namespace
}  // namespace nolvane::app
