// The exchange with the person's own devices against a real nolvane-relay:
// B's device B1 holds room R with A's devices A1 and A2. A1 keeps B's files
// through the device files pass; A2 asks A1 for files and history, A1's
// exchange answers, and A2's exchange takes the answers in. Each exchange
// runs over a CoreState that holds the device's client for the call.
// Clients read a ManualClock started at the real time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/loop/exchange.h"
#include "app/test_support.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/ask_answers.h"
#include "core/ops/asks.h"
#include "core/ops/devices.h"
#include "core/ops/own_answers.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/device_files.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every answered notice, once `count` came and a round trip brought any more.
std::vector<net::event::Answered> answers_after(Member& m, std::size_t count) {
  wait_for(
      m, [&](const net::EventQueue& q) { return queued<net::event::Answered>(q).size() >= count; },
      "the answers");
  // The reply is not used. The request only makes a round trip, so that an answer too many has
  // time to arrive and the callers' exact counts can catch it.
  ok_of(*m.client, "keyPackages", json::Object{{"identity", m.identity}});
  m.client->drain_incoming();
  return queued<net::event::Answered>(m.client->events());
}

// Records the paths it hashes.
struct CountingHash {
  // Both fields sit behind shared pointers because the test passes a copy of this object in the
  // exchange's options: the copies write to one list, which the test's own object can read
  // afterwards. A plain mutex member would also make the type impossible to copy.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<fs::path>> hashed = std::make_shared<std::vector<fs::path>>();
  expected<Bytes, std::string> operator()(const fs::path& path) const {
    {
      // The lock covers the list alone and is released before the hashing, so one long hash does
      // not hold up another call.
      std::lock_guard lock(*mutex);
      hashed->push_back(path);
    }
    return files::hash_file(path);
  }
};

// Each test starts with a relay process of its own and a room that B1 owns and both of A's devices
// have joined. The tests post from B1, shape the client's queues or the store of A1 or A2 by hand,
// run exchange() and then check four things: the reported errors, the store's state, the files on
// disk and the queues left in the client.
class ExchangeLive : public ::testing::Test {
 protected:
  // The steps depend on each other: the relay gives the address the sign-ups need, the sign-ups
  // give the persons the members are made for, and the room needs the key packages of A1 and A2. A
  // failed assertion here ends SetUp and the test body is not run.
  void SetUp() override {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<net::live::RelayProcess>(binary, relay_flags());
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    // Set before the members are made, since each client gets a pointer to this clock.
    clock_.set_ms(*read_clock_ms());
    a_ = net::live::sign_up(server_, "ann@example.org", "ann.042");
    b_ = net::live::sign_up(server_, "bob@example.org", "bob.042");
    a1_ = member(a_, "a1");
    a2_ = member(a_, "a2");
    b1_ = member(b_, "b1");

    roles_.owner = b_.person;
    open_room(b1_, kRoom, roles_);
    // One key package per device is enough, because B1 takes one for each of them just below. Both
    // must be published before they are taken.
    publish_key_packages(a1_, 1);
    publish_key_packages(a2_, 1);
    const Bytes p1 = take_key_package(b1_, a1_.identity);
    const Bytes p2 = take_key_package(b1_, a2_.identity);
    // One change adds both devices, so the flush below has to report exactly one item taken, while
    // two welcomes go out, one per added device.
    ASSERT_TRUE(outbox::enqueue_change(b1_.store(), kRoom, "add-a", {p1, p2}, {}, now_of(b1_)));
    ASSERT_EQ(flush_outbox(b1_, kRoom).taken.size(), 1u);
    // B1 reads its own change back from the room before it sends the welcomes that follow from it.
    read_room(b1_, kRoom);
    ASSERT_EQ(send_welcomes(b1_), 2);
    join_from_welcome(a1_, wait_for_welcome(a1_, kRoom), roles_, b1_);
    join_from_welcome(a2_, wait_for_welcome(a2_, kRoom), roles_, b1_);
  }

  // SetUp calls this, not a constructor, so a derived fixture's override takes effect before the
  // relay starts.
  virtual std::vector<std::string> relay_flags() const { return {}; }

  // Gives each device its own folder and store, publishes the device with the person's session and
  // then connects it. Failures throw because the function returns a value, and gtest's ASSERT
  // macros work only in functions that return void.
  Member member(const net::live::Person& person, std::string_view device) {
    const fs::path folder = dir_.path() / device;
    fs::create_directories(folder);
    Member m =
        member_with_store(server_, folder / "store.db", person, device, net::ClientOptions{.clock = &clock_});
    if (auto published = net::publish_device_http(*m.client, person.session); !published) {
      throw std::runtime_error(published.error().to_string());
    }
    if (auto connected = m.client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
    return m;
  }

  // B1 uploads each file and posts them in one message; A1 and A2 read it.
  std::vector<records::FileIn> post_files(const std::vector<Bytes>& contents) {
    std::vector<records::FileIn> ins;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      // One source path serves each file in turn. Opening it with trunc drops the previous
      // content, so a shorter file does not end in bytes of a longer one.
      const fs::path source = dir_.path() / "source.bin";
      // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
      // flushed and the file is closed before the upload reads it.
      std::ofstream(source, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(contents[i].data()),
                 static_cast<std::streamsize>(contents[i].size()));
      // The index gives the names f0.bin, f1.bin and so on, which the expected error texts in the
      // tests spell out.
      auto in = net::upload_room_file(*b1_.client, kRoom, source, "f" + std::to_string(i) + ".bin",
                                      "application/octet-stream");
      if (!in) throw std::runtime_error("upload: " + in.error().to_string());
      ins.push_back(*in);
    }
    post("files", ins);
    return ins;
  }

  // Queues the message in B1's outbox, sends it, and has A1 and A2 read the room, so both stores
  // know the message and its files when this returns.
  void post(std::string text, std::vector<records::FileIn> files = {}) {
    records::MessageContent content;
    content.value = records::MessageContent::Post{
        records::new_message_id(), std::move(text), std::nullopt, std::move(files), {}, std::nullopt};
    if (auto queued = outbox::enqueue_message(b1_.store(), kRoom, content, now_of(b1_)); !queued) {
      throw std::runtime_error("enqueue: " + queued.error().message());
    }
    flush_outbox(b1_, kRoom);
    read_room(a1_, kRoom);
    read_room(a2_, kRoom);
  }

  // Covers both file kinds, so the choice of files does not depend on how a test's file is
  // classed. The tests that use the device files pass call this first and then expect their files
  // to be queued.
  void keep_everything(Member& m) {
    for (const auto kind : {files::FileKind::Photo, files::FileKind::Other}) {
      if (!files::set_keep_time(m.store(), kind, files::KeepTime::Forever))
        throw std::runtime_error("keep time");
    }
  }

  // One exchange over a CoreState that holds the member's client for the call.
  void exchange(Member& m, const app::ExchangeOptions& options = {}) {
    app::SharedCore core;
    // The client is moved into the core and, after the call, into a new object, so the old one is
    // gone. References into it taken before an exchange must not be used afterwards; the tests
    // copy part paths and sizes out first.
    core.state.device.emplace(std::move(*m.client));
    app::exchange_with_own_devices(core, pools_, options);
    if (core.state.device) {
      m.client = std::make_unique<RelayClient>(std::move(*core.state.device));
    } else {
      // The exchange left no client in the core, so the member gets a null pointer in place of a
      // moved-from client.
      m.client.reset();
    }
  }

  // Tells what the store records, not what is on disk. The tests look at the file at kept_path
  // separately, since either could be wrong alone.
  bool kept(Member& m, const records::FileIn& in) {
    return std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(m.store(), kRoom, in.ref).value().value);
  }
  fs::path kept_path(Member& m, const records::FileIn& in) {
    return files::kept_file_path(m.store(), kRoom, in.ref).value();
  }
  // A kept copy is the sealed file as the relay served it.
  std::string kept_hash(Member& m, const records::FileIn& in) {
    // A failed hash returns its error text instead of throwing, so the caller's comparison fails
    // and prints the reason.
    auto hashed = files::hash_file(kept_path(m, in));
    return hashed ? hex_encode(*hashed) : hashed.error();
  }

  // Sorted by id, so two devices' lists compare equal even if their rows were stored in a
  // different order.
  std::vector<std::pair<std::string, std::string>> messages_of(Member& m) {
    auto rows = m.store().connection().query_all<std::pair<std::string, std::string>>(
        "SELECT id, text FROM messages WHERE room = ?1 ORDER BY id", {kRoom},
        [](const store::Row& r) -> expected<std::pair<std::string, std::string>, store::StoreError> {
          NV_TRY(std::string id, r.text(0));
          NV_TRY(std::string text, r.text(1));
          return std::pair{std::move(id), std::move(text)};
        });
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::move(*rows);
  }

  // Members are destroyed in reverse order of declaration: the clients go while the relay still
  // runs, and the folder that holds their stores goes last.
  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;  // outlives the clients that read it
  net::live::Person a_, b_;
  Member a1_, a2_, b1_;
  store::RoomRoles roles_;
  app::TaskPools pools_{1};
};

TEST_F(ExchangeLive, A1KeepsBsFilesAndACopyOneByteShortIsRemovedUnhashed) {
  std::vector<Bytes> contents;
  // The sizes run from 1,000 to 1,005 bytes, so the six files differ in length as well as in
  // content.
  for (int i = 0; i < 6; ++i) contents.push_back(crypto::random_bytes_or_throw(1'000 + i, "file"));
  const std::vector<records::FileIn> ins = post_files(contents);
  keep_everything(a1_);
  // The sync pass queues the first four; the exchange's second batch runs the pass for the rest.
  EXPECT_TRUE(net::fetch_device_files(*a1_.client).empty());
  ASSERT_EQ(a1_.client->pending_moves.size(), 4u);
  net::KeptDownload& short_one = a1_.client->pending_moves[1];
  // The test relies on the queue having the order in which the files were posted; this check stops
  // it if index 1 is another file.
  ASSERT_EQ(short_one.file_ref, ins[1].ref);
  // The file store names one byte more than the relay serves.
  short_one.sealed_size += 1;
  // The raised size and the part path are copied out now because the queue entry does not survive
  // the exchange. The error text must name the real size, said - 1, and then the raised one, said.
  const std::uint64_t said = short_one.sealed_size;
  const fs::path short_part = short_one.part_path;

  CountingHash hash;
  app::testing::ReportedErrors reported;
  exchange(a1_, {.hash = hash, .after_transfer = {}});

  EXPECT_EQ(reported.texts(),
            std::vector<std::string>{fmt::format(
                "the file f1.bin could not be kept: f1.bin is {} bytes, not the {} the file store said; the "
                "fetched copy was removed",
                said - 1, said)});
  EXPECT_FALSE(fs::exists(short_part));
  // The size check has to come before the hash: a copy of the wrong length is rejected without
  // reading it through.
  EXPECT_EQ(std::count(hash.hashed->begin(), hash.hashed->end(), short_part), 0)
      << "the short copy was hashed";
  // Six files less the short one, each hashed once. This also shows that the two files beyond the
  // first four were fetched in the same exchange.
  EXPECT_EQ(hash.hashed->size(), 5u);
  for (std::size_t i = 0; i < ins.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept(a1_, ins[i]), i != 1);
    if (i != 1) {
      EXPECT_EQ(kept_hash(a1_, ins[i]), ins[i].sha256);
    }
  }
  EXPECT_TRUE(a1_.client->moving.empty());
  EXPECT_TRUE(a1_.client->pending_moves.empty());
}

TEST_F(ExchangeLive, AKeptFileWhoseFetchBreaksOffLeavesNoPartialCopy) {
  const std::vector<records::FileIn> ins = post_files({crypto::random_bytes_or_throw(1u << 20, "file")});
  keep_everything(a1_);
  ASSERT_TRUE(net::fetch_device_files(*a1_.client).empty());
  ASSERT_EQ(a1_.client->pending_moves.size(), 1u);
  net::KeptDownload& d = a1_.client->pending_moves[0];
  // The file's bytes come through a proxy that cuts them at half.
  net::live::TcpProxy proxy(relay_->port());
  // The next line cuts off server_.size() characters, which is right only if the address really
  // begins with the relay's.
  ASSERT_TRUE(d.address.starts_with(server_));
  // Only the server part is swapped for the proxy's, and the rest of the address stays, so the
  // proxy passes on a request the relay knows.
  d.address = proxy.address() + d.address.substr(server_.size());
  // The file is 1,048,576 bytes before sealing and the cut comes at 524,288, so the transfer
  // starts well and breaks off midway.
  proxy.cut_to_client_after(512 * 1024);
  const fs::path part = d.part_path;

  app::testing::ReportedErrors reported;
  exchange(a1_);
  ASSERT_EQ(reported.texts().size(), 1u);
  // Only the start is compared, because the rest of the text is the detail of the failed download.
  EXPECT_TRUE(reported.texts()[0].starts_with(
      "the file f0.bin could not be kept: the connection failed: the download failed: "))
      << reported.texts()[0];
  // Nothing may stay behind in three places: the part file, the store's record and the final path.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(kept(a1_, ins[0]));
  EXPECT_FALSE(fs::exists(kept_path(a1_, ins[0])));
}

TEST_F(ExchangeLive, KeptFilesAreHashedAsTheyArriveOrWhenContinuedAndAWrongHashKeepsNothing) {
  std::vector<Bytes> contents;
  for (int i = 0; i < 4; ++i) contents.push_back(crypto::random_bytes_or_throw(70'000 + i, "file"));
  const std::vector<records::FileIn> ins = post_files(contents);
  keep_everything(a1_);
  ASSERT_TRUE(net::fetch_device_files(*a1_.client).empty());
  ASSERT_EQ(a1_.client->pending_moves.size(), 4u);
  // B1 holds the sealed form of what it uploaded at its own kept path. The first half of that is
  // what an earlier fetch by A1, broken off midway, would have left in the part file.
  auto sealed_half = [&](std::size_t i) {
    std::ifstream in(kept_path(b1_, ins[i]), std::ios::binary);
    Bytes bytes(std::istreambuf_iterator<char>(in), {});
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  struct Row {
    const char* name;
    bool wrong_hash;            // the file store names another hash
    std::optional<Bytes> part;  // left by an earlier run
    bool kept;
  };
  // One flipped bit in byte 10 leaves the length right, so only the hash can show the damage.
  Bytes damaged = sealed_half(3);
  damaged[10] ^= 0x01;
  // Row i goes with file i and with entry i of the queue, so the order here must match the order
  // of posting.
  const Row rows[] = {
      {"hashed as it arrives", false, std::nullopt, true},
      {"a wrong hash", true, std::nullopt, false},
      {"a sound part continued", false, sealed_half(2), true},
      {"a damaged part continued", false, damaged, false},
  };
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < 4; ++i) {
    net::KeptDownload& d = a1_.client->pending_moves[i];
    ASSERT_EQ(d.file_ref, ins[i].ref);
    // This changes the hash the download expects, not the bytes, so an intact file has to be
    // turned down.
    if (rows[i].wrong_hash) d.sha256[0] ^= 0x01;
    if (rows[i].part) {
      // The temporary stream closes at the end of the statement, so the whole half is on disk
      // before the exchange looks at it.
      std::ofstream(d.part_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(rows[i].part->data()),
                 static_cast<std::streamsize>(rows[i].part->size()));
      // Sets the mode to read and write for the owner alone, whatever the umask gave the new file.
      fs::permissions(d.part_path, fs::perms::owner_read | fs::perms::owner_write);
    }
    parts.push_back(d.part_path);
  }

  app::testing::ReportedErrors reported;
  exchange(a1_);
  // The f3.bin error also proves that the part was continued: a fetch started afresh would have
  // replaced the flipped bit and matched. The sound part alone could not show this, as it ends in
  // a kept file either way.
  EXPECT_EQ(
      reported.texts(),
      (std::vector<std::string>{
          "the file f1.bin could not be kept: f1.bin does not match its hash; the fetched copy was removed",
          "the file f3.bin could not be kept: f3.bin does not match its hash; the fetched copy was "
          "removed"}));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(kept(a1_, ins[i]), rows[i].kept);
    EXPECT_FALSE(fs::exists(parts[i]));
    if (rows[i].kept) {
      EXPECT_EQ(kept_hash(a1_, ins[i]), ins[i].sha256);
    } else {
      EXPECT_FALSE(fs::exists(kept_path(a1_, ins[i])));
    }
  }
}

TEST_F(ExchangeLive, TwoFileAsksGetTwoAnswersAndAnUpperCaseHashIsNeverKept) {
  const std::vector<records::FileIn> ins = post_files(
      {crypto::random_bytes_or_throw(70'000, "file"), crypto::random_bytes_or_throw(3'000, "file")});
  // A1 needs its own kept copies first, because it answers A2's asks from them.
  for (const records::FileIn& in : ins)
    ASSERT_TRUE(net::fetch_kept_file(*a1_.client, kRoom, message_file_of(in)));

  std::vector<std::string> asks;
  for (const records::FileIn& in : ins) {
    // Asking has two halves: this records the ask in A2's store, where it stays open until the
    // file is kept, and send_ask sends it to the other device.
    ASSERT_TRUE(store::ask_for_file(a2_.store(), kRoom, in.ref, now_of(a2_)));
    auto id = net::send_ask(*a2_.client, kRoom, {in.ref});
    ASSERT_TRUE(id) << id.error().to_string();
    asks.push_back(*id);
  }
  wait_for_asks(a1_, 2);
  {
    app::testing::ReportedErrors reported;
    exchange(a1_);
    EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
  }
  EXPECT_TRUE(a1_.client->answer_uploads.empty());

  // One "answer" per ask, each naming only its own file.
  const std::vector<net::event::Answered> answered = answers_after(a2_, 2);
  ASSERT_EQ(answered.size(), 2u);
  // Grouped by ask id, so an answer with the wrong file, or both files under one id, makes the
  // comparison below fail.
  std::map<std::string, std::vector<std::string>> refs_of;
  for (const net::event::Answered& a : answered) {
    for (const net::AnsweredFile& f : a.files) refs_of[a.id].push_back(f.ref);
  }
  EXPECT_EQ(refs_of, (std::map<std::string, std::vector<std::string>>{{asks[0], {ins[0].ref}},
                                                                      {asks[1], {ins[1].ref}}}));

  // The second file's message names its hash in upper case on A2.
  ASSERT_TRUE(a2_.store().connection().execute(
      "UPDATE message_files SET sha256 = upper(sha256) WHERE file_ref = ?1", {ins[1].ref}));
  net::SyncReport report;
  // Turns the queued notices into entries in received_answers, each with a part path. Nothing is
  // kept yet; the exchange below does that.
  net::take_answers(*a2_.client, report);
  EXPECT_TRUE(report.ask_errors.empty());
  ASSERT_EQ(a2_.client->received_answers.size(), 2u);
  // Index 1 is the second file because the answers arrived in the order of the asks.
  const fs::path upper_part = a2_.client->received_answers[1].part_path;

  app::testing::ReportedErrors reported;
  exchange(a2_);
  // The bytes are those B uploaded; only the letter case of the stored hash differs. The
  // comparison is exact, so the file is refused.
  EXPECT_EQ(reported.texts(),
            std::vector<std::string>{"the answer about room kitchen could not be taken in: f1.bin "
                                     "does not match the SHA-256 its message names; the fetched "
                                     "copy was removed"});
  EXPECT_TRUE(kept(a2_, ins[0]));
  EXPECT_EQ(kept_hash(a2_, ins[0]), ins[0].sha256) << "kept sealed, as fetched";
  EXPECT_FALSE(store::file_asked_at(a2_.store(), kRoom, ins[0].ref).value());
  EXPECT_FALSE(kept(a2_, ins[1]));
  EXPECT_FALSE(fs::exists(kept_path(a2_, ins[1])));
  EXPECT_FALSE(fs::exists(upper_part));
  EXPECT_TRUE(store::file_asked_at(a2_.store(), kRoom, ins[1].ref).value()) << "the ask stays open";
}

TEST_F(ExchangeLive, AnAskWhoseFileFailedToUploadIsAnsweredWithTheOthers) {
  const std::vector<records::FileIn> ins = post_files(
      {crypto::random_bytes_or_throw(2'000, "file"), crypto::random_bytes_or_throw(2'001, "file")});
  for (const records::FileIn& in : ins)
    ASSERT_TRUE(net::fetch_kept_file(*a1_.client, kRoom, message_file_of(in)));
  // One ask names both files, so a failed upload of one must not hold back the other's answer.
  auto id = net::send_ask(*a2_.client, kRoom, {ins[0].ref, ins[1].ref});
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(a1_, 1);
  // Run by hand so that the uploads are queued but not yet made, which lets the test spoil one
  // token before the exchange sends them.
  ASSERT_TRUE(net::send_transfer(*a1_.client).empty());
  ASSERT_EQ(a1_.client->answer_uploads.size(), 2u);
  // The relay refuses the first upload's token.
  a1_.client->answer_uploads[0].token = "not-the-token";

  app::testing::ReportedErrors reported;
  exchange(a1_);
  ASSERT_EQ(reported.texts().size(), 1u);
  // The file's ref reads as an id and is hidden by the error path.
  EXPECT_EQ(
      reported.texts()[0],
      "the answer the file (id hidden) in room kitchen could not be uploaded: the server refused: the server "
      "answered 401 Unauthorized: the token is not valid");
  const std::vector<net::event::Answered> answered = answers_after(a2_, 1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].id, *id);
  // The answer carries the ask's id but names only the file that was uploaded; the failed one is
  // left out.
  ASSERT_EQ(answered[0].files.size(), 1u);
  EXPECT_EQ(answered[0].files[0].ref, ins[1].ref);
}

TEST_F(ExchangeLive, AHistoryGapIsAnsweredBeforeAFilesAskAndReadIn) {
  const std::vector<records::FileIn> ins = post_files({crypto::random_bytes_or_throw(2'000, "file")});
  ASSERT_TRUE(net::fetch_kept_file(*a1_.client, kRoom, message_file_of(ins[0])));
  post("one");
  post("two");
  // A2 missed these: its store holds none of the room's messages, and a gap where one was.
  ASSERT_TRUE(a2_.store().connection().execute("DELETE FROM messages WHERE room = ?1", {kRoom}));
  ASSERT_TRUE(store::add_gap(a2_.store(), kRoom, 1, 2, now_of(a2_)));
  // A1's rows are the reference for the end of the test: the message with the file, "one" and
  // "two".
  const auto written = messages_of(a1_);
  ASSERT_EQ(written.size(), 3u);

  // The files ask goes first, yet its answer comes after the history's.
  auto files_ask = net::send_ask(*a2_.client, kRoom, {ins[0].ref});
  ASSERT_TRUE(files_ask) << files_ask.error().to_string();
  auto history_ask = net::send_history_ask(*a2_.client, kRoom, 0, 1000);
  ASSERT_TRUE(history_ask) << history_ask.error().to_string();
  // Sending the history ask directly is paired with this entry, which must equal the range just
  // asked, 0 to 1000. The last check of the test looks for the same entry.
  a2_.client->asked_gaps.insert({std::string(kRoom), 0, 1000});
  wait_for_asks(a1_, 2);
  {
    app::testing::ReportedErrors reported;
    exchange(a1_);
    EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
  }
  const std::vector<net::event::Answered> answered = answers_after(a2_, 2);
  ASSERT_EQ(answered.size(), 2u);
  // The order is the reverse of the asks: the history's answer comes first although the files ask
  // was sent first.
  EXPECT_EQ(answered[0].id, *history_ask);
  EXPECT_EQ(answered[1].id, *files_ask);

  // Only the history is taken in here.
  net::EventQueue others;
  for (net::RelayEvent& e : a2_.client->events()) {
    // The id is read before the event is moved. Events of other types stay in the queue, and only
    // the answer to the files ask is dropped.
    const auto* a = std::get_if<net::event::Answered>(&e);
    if (a == nullptr || a->id == *history_ask) others.push_back(std::move(e));
  }
  a2_.client->events() = std::move(others);
  net::SyncReport report;
  net::take_answers(*a2_.client, report);
  EXPECT_TRUE(report.ask_errors.empty()) << report.ask_errors.front();
  ASSERT_EQ(a2_.client->received_answer_temp_files.size(), 1u);
  // Copied out because the exchange empties the list, and the path is needed to check that the
  // file was deleted.
  const fs::path temp = a2_.client->received_answer_temp_files.front();

  app::testing::ReportedErrors reported;
  exchange(a2_);
  EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
  // Ids and texts both match A1's, so the three deleted messages are back, with none missing or
  // doubled.
  EXPECT_EQ(messages_of(a2_), written);
  EXPECT_TRUE(store::room_gaps(a2_.store(), kRoom).value().empty());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(a2_.client->received_answer_temp_files.empty());
  EXPECT_TRUE(a2_.client->asked_gaps.contains({std::string(kRoom), 0, 1000})) << "taken in, not asked again";
}

TEST_F(ExchangeLive, AClientRemovedWhileTransfersRunDropsTheirOutcomes) {
  const std::vector<records::FileIn> ins = post_files(
      {crypto::random_bytes_or_throw(1'000, "file"), crypto::random_bytes_or_throw(1'001, "file")});
  keep_everything(a1_);
  ASSERT_TRUE(net::fetch_device_files(*a1_.client).empty());
  ASSERT_EQ(a1_.client->pending_moves.size(), 2u);
  auto history_ask = net::send_history_ask(*a2_.client, kRoom, 0, 1000);
  ASSERT_TRUE(history_ask) << history_ask.error().to_string();
  wait_for_asks(a1_, 1);
  ASSERT_TRUE(net::send_transfer(*a1_.client).empty());
  ASSERT_EQ(a1_.client->answer_temp_files.size(), 1u);
  const fs::path sealed = a1_.client->answer_temp_files.front();

  // The store closes after each first transfer of a step; it comes back between the steps.
  app::SharedCore core;
  // The test does the work of exchange() itself, because it has to act between the steps. Until
  // the client is moved back near the end, a1_.client is moved from and the store is reached
  // through the core.
  core.state.device.emplace(std::move(*a1_.client));
  std::optional<RelayClient> taken;
  int transfers = 0;
  app::ExchangeOptions options;
  options.after_transfer = [&] {
    ++transfers;
    app::CoreLock lock = app::lock_app_state(core);
    // The batch has two transfers and the hook runs after each. The second finds the client
    // already gone, and without this test it would overwrite the one saved in taken.
    if (lock->device) {
      taken = std::move(lock->device);
      // Moving from an optional leaves it engaged with a moved-from client. The reset empties it,
      // so the run sees that there is no client.
      lock->device.reset();
    }
  };
  app::testing::ReportedErrors reported;
  auto step1 = [&] {
    app::ExchangeRun run(core, pools_, options);
    return app::collect_kept_files(run);
  };
  EXPECT_TRUE(step1().empty());
  // Removing the client after the first transfer does not cancel the second, so the hook runs
  // twice.
  EXPECT_EQ(transfers, 2) << "the batch's transfers run to their end";
  ASSERT_TRUE(taken);
  core.state.device = std::move(taken);
  // Both downloads finished, yet neither may be recorded as kept, since the client was gone when
  // their outcomes came due.
  for (const records::FileIn& in : ins) {
    SCOPED_TRACE(in.name);
    Store& s = **net::store_of(*core.state.device, "test");
    EXPECT_FALSE(std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(s, kRoom, in.ref).value().value));
  }

  {
    app::ExchangeRun run(core, pools_, options);
    EXPECT_TRUE(app::answer_own_asks(run).empty());
  }
  // Two downloads in the first step and one upload of the history answer in this one.
  EXPECT_EQ(transfers, 3);
  ASSERT_TRUE(taken);
  // Nothing was sent for the upload, and its sealed snapshot did not stay behind.
  EXPECT_FALSE(fs::exists(sealed));
  EXPECT_TRUE(reported.texts().empty());
  a1_.client = std::make_unique<RelayClient>(std::move(*taken));
  EXPECT_TRUE(a1_.client->answer_uploads.empty());
  // The round trip gives an answer that was sent by mistake time to arrive, so the empty queue
  // below means something.
  ok_of(*a2_.client, "keyPackages", json::Object{{"identity", a2_.identity}});
  a2_.client->drain_incoming();
  EXPECT_TRUE(queued<net::event::Answered>(a2_.client->events()).empty());
}

// The relay forgets files after 3 s here.
class ExchangeExpiredLive : public ExchangeLive {
 protected:
  // 3,000 ms leaves time for A1 to fetch its copy right after the post, and keeps the wait for the
  // expiry short.
  std::vector<std::string> relay_flags() const override { return {"--file-keep-ms", "3000"}; }
};

TEST_F(ExchangeExpiredLive, A2GetsAFileTheRelayExpiredFromA1) {
  const std::vector<records::FileIn> ins = post_files({crypto::random_bytes_or_throw(65'536, "file")});
  const records::FileIn& in = ins[0];
  ASSERT_TRUE(net::fetch_kept_file(*a1_.client, kRoom, message_file_of(in)));
  // A real sleep is needed because the relay is a separate process that does not read the test's
  // ManualClock. It lasts 500 ms longer than the relay keeps files.
  std::this_thread::sleep_for(3'500ms);
  keep_everything(a2_);
  // Shows first that the relay really refuses the file, so the copy A2 ends up with can only come
  // from A1's answer.
  auto gone = net::fetch_kept_file(*a2_.client, kRoom, message_file_of(in));
  ASSERT_FALSE(gone);
  ASSERT_EQ(gone.error(), net::NetError::refused("the server no longer has it"));

  ASSERT_TRUE(store::ask_for_file(a2_.store(), kRoom, in.ref, now_of(a2_)));
  auto id = net::send_ask(*a2_.client, kRoom, {in.ref});
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(a1_, 1);
  {
    app::testing::ReportedErrors reported;
    exchange(a1_);
    EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
  }
  const std::vector<net::event::Answered> answered = answers_after(a2_, 1);
  ASSERT_EQ(answered.size(), 1u) << "one answer";
  EXPECT_EQ(answered[0].id, *id);

  net::SyncReport report;
  net::take_answers(*a2_.client, report);
  ASSERT_EQ(a2_.client->received_answers.size(), 1u);
  const fs::path part = a2_.client->received_answers.front().part_path;
  EXPECT_EQ(a2_.client->received_answers.front().expected_size, files::sealed_length(65'536));

  app::testing::ReportedErrors reported;
  exchange(a2_);
  EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
  EXPECT_TRUE(kept(a2_, in));
  // Written as a number, 65,536 + 16 = 65,552, so the check does not lean on sealed_length, which
  // the expected size above was compared with.
  EXPECT_EQ(fs::file_size(kept_path(a2_, in)), 65'552u);
  EXPECT_EQ(kept_hash(a2_, in), in.sha256) << "kept sealed, as fetched";
  EXPECT_FALSE(store::file_asked_at(a2_.store(), kRoom, in.ref).value()) << "the ask is settled";
  EXPECT_FALSE(fs::exists(part));
  // The kept copy opens to B's bytes.
  const fs::path out = dir_.path() / "out.bin";
  // The relay no longer has the file, so this can succeed only from A2's kept copy, which is
  // sealed and has to be opened on the way to out.bin.
  ASSERT_TRUE(net::fetch_room_file(*a2_.client, kRoom, out, message_file_of(in)));
  EXPECT_EQ(store::testing::file_bytes(out).size(), 65'536u);
}

}  // namespace
}  // namespace nolvane::e2e
