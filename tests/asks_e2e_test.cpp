// Asks between a person's devices against a real nolvane-relay: Q's device
// E1 holds room R with P's devices D1 and D2. D2 asks for R's history and
// for files; D1 prepares the answers, uploads them and sends "answer" as
// the exchange step will; D2 takes them in. An ask is answered once across
// a reconnect, the linked pass asks its files in runs, and D1 stays
// connected while it seals a long history. Clients read a ManualClock
// started at the real time; the stores keep the real clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/ask_answers.h"
#include "core/ops/asks.h"
#include "core/ops/devices.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/account_key.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "crypto/hash.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Looks for Answered events whose id equals the given ask, so the answer to another ask does not
// end the wait. The queue is only read here: the event stays in it, and a later count of Answered
// events still includes the one returned. If several carry the id, the first queued is given back.
net::event::Answered wait_for_answer(Member& m, std::string_view ask) {
  auto answers = [&](const net::EventQueue& q) {
    std::vector<net::event::Answered> out;
    for (auto& a : queued<net::event::Answered>(q)) {
      if (a.id == ask) out.push_back(a);
    }
    return out;
  };
  wait_for(m, [&](const net::EventQueue& q) { return !answers(q).empty(); }, "the answer");
  return answers(m.client->events()).front();
}

// Each test gets a fixture of its own, with a new relay, two new people and three devices already
// joined to the room. SetUp therefore runs in a fixed order: the relay first, since every client
// needs its address, then the people, their devices, and the room last.
class AsksLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    // The clock is set before any client exists and is not moved afterwards, so whatever the
    // clients stamp in a test carries this one value. The linked pass test relies on that when it
    // looks for an exact asked_at.
    clock_.set_ms(*read_clock_ms());
    p_ = net::live::sign_up(server_, "pat@example.org", "pat.042");
    q_ = net::live::sign_up(server_, "quinn@example.org", "quinn.042");
    d1_ = member(p_, "d1");
    d2_ = member(p_, "d2");
    e1_ = member(q_, "e1");

    roles_.owner = q_.person;
    open_room(e1_, kRoom, roles_);
    // Each of P's devices must have a key package at the relay before E1 can take one to add it,
    // so both publish first and E1 takes one per identity.
    publish_key_packages(d1_, 1);
    publish_key_packages(d2_, 1);
    const Bytes p1 = take_key_package(e1_, d1_.identity);
    const Bytes p2 = take_key_package(e1_, d2_.identity);
    // Both key packages go into a single change. The outbox therefore hands over one item, while
    // the welcomes that follow number two, one for each added device.
    ASSERT_TRUE(outbox::enqueue_change(e1_.store(), kRoom, "add-p", {p1, p2}, {}, now_of(e1_)));
    ASSERT_EQ(flush_outbox(e1_, kRoom).taken.size(), 1u);
    read_room(e1_, kRoom);
    ASSERT_EQ(send_welcomes(e1_), 2);
    join_from_welcome(d1_, wait_for_welcome(d1_, kRoom), roles_, e1_);
    join_from_welcome(d2_, wait_for_welcome(d2_, kRoom), roles_, e1_);
  }

  // A published and connected device "{person}/{device}" whose store (with
  // its kept files) lies in a folder of its own, behind a client reading clock_.
  Member member(const net::live::Person& person, std::string_view device) {
    // The device name doubles as the folder name, so two members made in one test need different
    // names or they would open the same store.db.
    const fs::path folder = dir_.path() / device;
    fs::create_directories(folder);
    Member m =
        member_with_store(server_, folder / "store.db", person, device, net::ClientOptions{.clock = &clock_});
    if (auto published = net::publish_device_http(*m.client, person.session); !published) {
      throw std::runtime_error(published.error().to_string());
    }
    // A failure is thrown and not asserted, because gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns a Member.
    if (auto connected = m.client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
    return m;
  }

  // Builds a client with other connection limits over a store that already exists. The store is
  // moved in, so the caller must have taken it out of the old client first. The device keeps its
  // identity and its data, and the new client still has to be connected.
  std::unique_ptr<RelayClient> client_over(std::unique_ptr<net::ClientStore> store,
                                           net::ConnectionLimits limits) {
    auto client = RelayClient::create(std::move(store), server_,
                                      net::ClientOptions{.limits = limits, .clock = &clock_});
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::make_unique<RelayClient>(std::move(*client));
  }

  // E1 posts each text, with the files given to the first one.
  void post(const std::vector<std::string>& texts, std::vector<records::FileIn> files = {}) {
    for (const std::string& text : texts) {
      records::MessageContent content;
      // The exchange hands the files to the first message and leaves an empty vector for the rest.
      // With two texts and three files, the first post carries all three and the second none.
      // Everything is queued before the single flush below, so the messages leave in the order of
      // the texts.
      content.value = records::MessageContent::Post{records::new_message_id(), text, std::nullopt,
                                                    std::exchange(files, {}),  {},   std::nullopt};
      if (auto queued = outbox::enqueue_message(e1_.store(), kRoom, content, now_of(e1_)); !queued) {
        throw std::runtime_error("enqueue: " + queued.error().message());
      }
    }
    flush_outbox(e1_, kRoom);
  }

  // What the exchange step will do with D1's prepared answers: upload each,
  // send one "answer" per ask, and remove the sealed snapshots.
  void upload_and_answer() {
    // Taking the list out empties the client's own, so a second call does not upload the same
    // answers again. It also means a reference a test holds to answer_uploads sees an empty vector
    // once this has run.
    std::vector<net::AnswerUpload> uploads = std::exchange(d1_.client->answer_uploads, {});
    std::map<std::string, json::Value> files_of;
    for (const net::AnswerUpload& up : uploads) {
      auto sent = net::http_upload(*d1_.client, up.address, up.token, up.path, up.size);
      ASSERT_TRUE(sent) << sent.error().to_string();
      if (up.files) {
        // try_emplace adds an empty array only for the first file of an ask; later files find that
        // array and append to it. Two kept files of one ask thus give two uploads but one entry
        // here, holding two ref and blob pairs.
        auto [at, made] = files_of.try_emplace(up.ask, json::Array{});
        at->second.push(json::Object{{"ref", *up.file_ref}, {"blob", up.blob}});
        continue;
      }
      // A history answer is complete with its one blob, so it is sent at once, together with the
      // key as base64. The key is read without a check: an upload that is not for files must carry
      // one.
      json::Value body;
      body.set("ask", up.ask);
      body.set("blob", up.blob);
      body.set("key", base64_encode(*up.key));
      ok_of(*d1_.client, "answer", std::move(body));
    }
    // File answers wait until the upload loop is done, because each names the blobs of all its
    // ask's files and is sent only once.
    for (auto& [ask, files] : files_of) {
      json::Value body;
      body.set("ask", ask);
      body.set("files", std::move(files));
      ok_of(*d1_.client, "answer", std::move(body));
    }
    // The snapshots go last, as the uploads above read them from disk by path. A failed assertion
    // leaves the function before this point, and callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // so that the test stops there too.
    for (const fs::path& temp : std::exchange(d1_.client->answer_temp_files, {}))
      files::remove_file_if_present(temp);
  }

  // The messages of R in a store: id and text, in id order.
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

  // Members are destroyed in reverse order of declaration: the devices go first, then the clock,
  // the relay and finally this folder, which holds the stores and must outlast the clients that
  // have them open.
  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;  // outlives the clients that read it
  net::live::Person p_, q_;
  Member d1_, d2_, e1_;
  store::RoomRoles roles_;
};

// D2 never reads the room here, so its store is empty until it parses the answer. Whatever
// messages it holds at the end can only have come from D1's snapshot.
TEST_F(AsksLive, AHistoryAskIsAnsweredAndReadIntoTheAskingDevice) {
  ASSERT_NO_THROW(post({"one", "two", "three"}));
  read_room(d1_, kRoom);
  const auto written = messages_of(d1_);
  ASSERT_EQ(written.size(), 3u);
  ASSERT_TRUE(messages_of(d2_).empty());

  auto id = net::send_history_ask(*d2_.client, kRoom, 0, 1000);
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(d1_, 1);
  EXPECT_EQ(net::send_transfer(*d1_.client), std::vector<std::string>{});
  ASSERT_EQ(d1_.client->answer_uploads.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(upload_and_answer());

  const net::event::Answered answered = wait_for_answer(d2_, *id);
  EXPECT_EQ(answered.room, kRoom);
  EXPECT_EQ(answered.what, net::AskWhat(net::AskHistory{0, 1000}));
  ASSERT_TRUE(answered.blob);
  ASSERT_TRUE(answered.key);
  // The key in the answer is itself sealed. D2 can open it with its own store because D1 and D2
  // belong to the same person.
  auto opened = store::open_person_data(d2_.store(), *answered.key);
  ASSERT_TRUE(opened) << opened.error().message();
  auto record = net::read_history_key(opened->data());
  ASSERT_TRUE(record) << record.error().to_string();
  // The range ends where D1 has read to.
  EXPECT_EQ(record->from, 0u);
  // The ask reaches to 1000, but the record must end at D1's next sequence number, so the answered
  // range is narrower than the asked one. Both ranges are handed to the parser below.
  EXPECT_EQ(record->to, *store::next_seq(d1_.store(), kRoom));

  auto blob = net::get_blob(*d2_.client, *answered.blob);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path path = dir_.path() / "history.sealed";
  // The record gives the size before sealing, while the relay serves the sealed bytes, so the
  // length to download is computed from it.
  const std::uint64_t sealed_size = files::sealed_length(record->size);
  auto fetched = net::http_download(*d2_.client, blob->address, blob->token, path, sealed_size);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fs::file_size(path), sealed_size);

  snapshot::HistoryAnswer answer;
  answer.room = kRoom;
  answer.path = path;
  answer.key = record->key.copy();
  answer.sha256 = record->sha256;
  answer.sealed_size = sealed_size;
  answer.asked = {0, 1000};
  answer.answered = {record->from, record->to};
  auto taken = snapshot::parse_history_answer(d2_.store(), answer);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(messages_of(d2_), written);
}

TEST_F(AsksLive, AFilesAskIsAnsweredWithTheKeptCopiesOnly) {
  std::vector<records::FileIn> ins;
  for (int i = 0; i < 3; ++i) {
    const fs::path source = dir_.path() / ("source" + std::to_string(i));
    // The files are 5000, 5001 and 5002 bytes of a, b and c. Their hashes and sizes all differ, so
    // an answer that mixed up two files would fail the checks below.
    std::ofstream(source, std::ios::binary) << std::string(5000 + i, static_cast<char>('a' + i));
    auto in = net::upload_room_file(*e1_.client, kRoom, source, "f" + std::to_string(i) + ".bin",
                                    "application/octet-stream");
    ASSERT_TRUE(in) << in.error().to_string();
    ins.push_back(*in);
  }
  ASSERT_NO_THROW(post({"three files"}, ins));
  read_room(d1_, kRoom);
  // D1 fetches only the first and the third file. The ask names all three, so the second has to be
  // missing from the answer.
  for (int i : {0, 2}) {
    auto kept = net::fetch_kept_file(*d1_.client, kRoom, message_file_of(ins[i]));
    ASSERT_TRUE(kept) << kept.error().to_string();
  }

  auto id = net::send_ask(*d2_.client, kRoom, {ins[0].ref, ins[1].ref, ins[2].ref});
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(d1_, 1);
  EXPECT_EQ(net::send_transfer(*d1_.client), std::vector<std::string>{});
  const std::vector<net::AnswerUpload>& uploads = d1_.client->answer_uploads;
  ASSERT_EQ(uploads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Upload 0 belongs to file 0 and upload 1 to file 2, since file 1 was not kept.
    const records::FileIn& in = ins[i * 2];
    SCOPED_TRACE(in.ref);
    EXPECT_EQ(uploads[i].file_ref, in.ref);
    // The kept copy is the sealed file the relay served: its hash is the message's.
    EXPECT_EQ(hex_encode(uploads[i].sha256), in.sha256);
    EXPECT_EQ(hex_encode(crypto::sha256(store::testing::file_bytes(uploads[i].path))), in.sha256);
  }
  // The blob names are copied now because uploads refers to the client's own vector, which
  // upload_and_answer empties.
  const std::vector<std::string> blobs = {uploads[0].blob, uploads[1].blob};
  ASSERT_NO_FATAL_FAILURE(upload_and_answer());

  const net::event::Answered answered = wait_for_answer(d2_, *id);
  EXPECT_EQ(answered.files, (std::vector<net::AnsweredFile>{{ins[0].ref, blobs[0]}, {ins[2].ref, blobs[1]}}));
  // D2 fetches one and finds the message's hash.
  auto blob = net::get_blob(*d2_.client, blobs[1]);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path path = dir_.path() / "file.sealed";
  ASSERT_TRUE(
      net::http_download(*d2_.client, blob->address, blob->token, path, files::sealed_length(ins[2].size)));
  EXPECT_EQ(hex_encode(crypto::sha256(store::testing::file_bytes(path))), ins[2].sha256);
}

TEST_F(AsksLive, AnAskIsAnsweredOnceAcrossAReconnect) {
  std::vector<records::FileIn> ins;
  const fs::path source = dir_.path() / "source";
  std::ofstream(source, std::ios::binary) << "a file to ask for";
  auto in = net::upload_room_file(*e1_.client, kRoom, source, "f.txt", "text/plain");
  ASSERT_TRUE(in) << in.error().to_string();
  ASSERT_NO_THROW(post({"a file"}, {*in}));
  read_room(d1_, kRoom);
  ASSERT_TRUE(net::fetch_kept_file(*d1_.client, kRoom, message_file_of(*in)));

  auto id = net::send_ask(*d2_.client, kRoom, {in->ref});
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(d1_, 1);
  // The connection breaks before D1 answers; the relay hands the open ask over again after ready.
  d1_.client->mark_dead();
  ASSERT_TRUE(d1_.client->connect());
  // The first Asked event is still queued when the ask comes again, so the wait is for two events
  // of one ask. send_transfer must fold them into a single upload and take both off the queue.
  wait_for_asks(d1_, 2);
  EXPECT_EQ(net::send_transfer(*d1_.client), std::vector<std::string>{});
  EXPECT_EQ(d1_.client->answer_uploads.size(), 1u);
  EXPECT_TRUE(queued<net::event::Asked>(d1_.client->events()).empty());
  ASSERT_NO_FATAL_FAILURE(upload_and_answer());

  wait_for_answer(d2_, *id);
  // The relay sends the answered notice before it answers D1, so one round
  // trip of D2's brings every notice of it.
  ok_of(*d2_.client, "keyPackages", json::Object{{"identity", d2_.identity}});
  d2_.client->drain_incoming();
  EXPECT_EQ(queued<net::event::Answered>(d2_.client->events()).size(), 1u);

  // An answered ask is not handed over again.
  d1_.client->mark_dead();
  ASSERT_TRUE(d1_.client->connect());
  // The round trip gives a repeated ask the chance to arrive on the new connection; without it the
  // empty check could pass too early.
  ok_of(*d1_.client, "keyPackages", json::Object{{"identity", d1_.identity}});
  EXPECT_EQ(net::send_transfer(*d1_.client), std::vector<std::string>{});
  EXPECT_TRUE(d1_.client->answer_uploads.empty());
}

TEST_F(AsksLive, TheLinkedPassAsksGoneFilesInRunsAndThenLetsTheRoomsGo) {
  Store& s = d2_.store();
  std::vector<std::string> refs;
  ASSERT_TRUE(s.connection().execute_batch("BEGIN IMMEDIATE"));
  for (int i = 0; i < 250; ++i) {
    // Counting from 1000 keeps every number at four digits, gone-1000 to gone-1249, so text order
    // and insertion order agree when the runs are compared.
    const std::string ref = "gone-" + std::to_string(1000 + i);
    store::StoredMessage m;
    m.id = "linked-" + std::to_string(1000 + i);
    m.room = kRoom;
    m.author = e1_.identity;
    m.sent_at = 1000 + i;
    m.text = "a file of the linked history";
    ASSERT_TRUE(store::insert_message(s, m));
    ASSERT_TRUE(store::add_message_file(
        s, m.id,
        {records::FileIn{"f.bin", 10, "application/pdf", ref, std::string(64, 'a'), std::string(64, 'b')}}));
    ASSERT_TRUE(store::mark_file_gone(s, kRoom, ref));
    refs.push_back(ref);
  }
  ASSERT_TRUE(s.connection().execute_batch("COMMIT"));
  ASSERT_TRUE(store::set_linked_history_rooms(s, {std::string(kRoom)}));

  EXPECT_EQ(net::ask_linked_history_files(*d2_.client), std::vector<std::string>{});

  wait_for_asks(d1_, 3);
  const auto asks = queued<net::event::Asked>(d1_.client->events());
  ASSERT_EQ(asks.size(), 3u);
  // Half-open index ranges into refs: 250 files in runs of at most 100 give 100, 100 and 50.
  const std::size_t runs[][2] = {{0, 100}, {100, 200}, {200, 250}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asks[i].by, d2_.identity);
    EXPECT_EQ(asks[i].room, kRoom);
    EXPECT_EQ(asks[i].what, net::AskWhat(net::AskFiles{std::vector<std::string>(refs.begin() + runs[i][0],
                                                                                refs.begin() + runs[i][1])}));
  }
  const std::int64_t at = *read_clock_ms(clock_);
  EXPECT_EQ(count(d2_, "SELECT count(*) FROM file_asks WHERE room = ?1 AND asked_at = ?2", {kRoom, at}), 250);
  EXPECT_TRUE(store::linked_history_rooms(s)->empty());
}

TEST_F(AsksLive, SealingALongHistorySpansManyPingsAndTheConnectionLives) {
  // D1 again, now pinging every 20 ms and waiting at most 500 ms for the pong.
  net::ConnectionLimits limits;
  limits.ping_period = 20ms;
  limits.pong = 500ms;
  // The store moves from the old client into the new one. The reference s is taken only after
  // this, from the client that now owns the store.
  d1_.client = client_over(std::move(*d1_.client).into_store(), limits);
  ASSERT_TRUE(d1_.client->connect());
  Store& s = d1_.store();
  ASSERT_TRUE(s.connection().execute_batch("BEGIN IMMEDIATE"));
  for (int i = 0; i < 20000; ++i) {
    store::StoredMessage m;
    m.id = "long-" + std::to_string(100000 + i);
    m.room = kRoom;
    m.author = e1_.identity;
    m.sent_at = 1000 + i;
    m.text = "a long history of the kitchen, message " + std::to_string(i);
    ASSERT_TRUE(store::insert_message(s, m));
  }
  ASSERT_TRUE(s.connection().execute_batch("COMMIT"));

  auto id = net::send_history_ask(*d2_.client, kRoom, 0, 1000);
  ASSERT_TRUE(id) << id.error().to_string();
  wait_for_asks(d1_, 1);
  // Measured on the steady clock, since clock_ stands still during the test. The sealing must take
  // more than five ping periods, 5 × 20 ms = 100 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::send_transfer(*d1_.client), std::vector<std::string>{});
  const auto took = std::chrono::steady_clock::now() - start;
  // Not a speed target: a history sealed within a few pings would prove nothing.
  ASSERT_GT(took, 5 * limits.ping_period) << "the history was sealed too quickly to span several pings";
  ASSERT_EQ(d1_.client->answer_uploads.size(), 1u);
  EXPECT_FALSE(d1_.client->needs_reconnect());
  // The requests right after it go through on the same connection.
  ASSERT_NO_FATAL_FAILURE(upload_and_answer());
  const net::event::Answered answered = wait_for_answer(d2_, *id);
  EXPECT_TRUE(answered.blob);
}

}  // namespace
}  // namespace nolvane::e2e
