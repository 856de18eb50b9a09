// Authorised transfers and blobs against a real nolvane-relay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/transfers.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace nolvane::core::net {
namespace {

namespace fs = std::filesystem;
using live::Device;
using live::DeviceStore;
using live::Person;

// Replaces whatever the path held, since trunc empties the file first; an earlier, longer part
// can't leave a tail behind.
void write_file(const fs::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives none when the file can't be opened, so a test can tell "no file" from an empty one: the
// size 0 row expects none, not an empty Bytes.
std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a test its own relay process, two signed-up people and an empty scratch folder. Clients
// come from connected(), and upload_blob() leaves a blob on the relay for a test to fetch. Both
// helpers throw on failure because gtest's ASSERT macros return without a value and so fit only
// void functions.
class TransfersLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // An environment value wins over the path compiled in, and an empty value counts as unset. The
    // access check then turns a wrong path into a readable failure before a process is started
    // from it.
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    ASSERT_EQ(access(binary, X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<live::RelayProcess>(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    // mkdtemp replaces the trailing XXXXXX inside the string itself, so the pattern has to be a
    // mutable string and dir_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "nolvane-transfers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    alice_ = live::sign_up(server_, "alice@example.com", "alice.042");
    bob_ = live::sign_up(server_, "bob@example.com", "bob.042");
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown and hiding the
    // test's own result.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Publishes a new device for the person straight at the relay, then connects a client for it.
  // `through` replaces the address the client is given, not the one used for publishing, so a
  // proxy sees the client's traffic alone. An empty `through` means the relay itself.
  RelayClient connected(const Person& person, const std::string& device_part, const std::string& through = {},
                        ClientOptions options = {}) {
    Device device = live::publish_device(server_, person, device_part);
    auto client = RelayClient::create(std::make_unique<DeviceStore>(std::move(device)),
                                      through.empty() ? server_ : through, options);
    if (!client) throw std::runtime_error(client.error().to_string());
    if (auto up = client->connect(); !up) throw std::runtime_error(up.error().to_string());
    return std::move(*client);
  }

  // A blob of `bytes` uploaded by `client`; gives its id.
  std::string upload_blob(RelayClient& client, const Bytes& bytes) {
    // The name is the same on each call, so a later upload overwrites the earlier source file; the
    // blob's id is what a caller keeps.
    const fs::path source = dir_ / "upload.bin";
    write_file(source, bytes);
    // The hash and size announced here are those of the bytes just written to the source file. The
    // relay compares them with what arrives and answers 409 when they differ.
    auto started = start_blob_upload(client, "transfer", crypto::sha256(bytes), bytes.size());
    if (!started) throw std::runtime_error(started.error().to_string());
    auto sent = http_upload(client, started->address, started->token, source, bytes.size());
    if (!sent) throw std::runtime_error(sent.error().to_string());
    return started->id;
  }

  std::unique_ptr<live::RelayProcess> relay_;
  std::string server_;
  fs::path dir_;
  Person alice_, bob_;
};

// One blob, three clients: a1 uploads it, a2 belongs to the same person and can fetch it, and b
// belongs to someone else and is told there is no such blob.
TEST_F(TransfersLive, ABlobReachesTheOtherDeviceOfItsPersonOnly) {
  RelayClient a1 = connected(alice_, "laptop");
  RelayClient a2 = connected(alice_, "desktop");
  RelayClient b = connected(bob_, "laptop");
  const Bytes bytes = crypto::random_bytes_or_throw(300'000, "blob");
  const std::string id = upload_blob(a1, bytes);

  auto got = get_blob(a2, id);
  ASSERT_TRUE(got) << got.error().to_string();
  // The person in the address is Alice's, taken from the client's identity; get_blob is passed the
  // id alone.
  EXPECT_EQ(got->address, server_ + "/blobs/" + alice_.person + "/" + id);
  const fs::path into = dir_ / "into.bin";
  auto done = http_download(a2, got->address, got->token, into, bytes.size());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(into), bytes);
  struct stat info{};
  ASSERT_EQ(::stat(into.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others, as the download sets them when it makes the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Bob's devices look only among Bob's blobs.
  auto other = get_blob(b, id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), NetError::refused("no such blob"));
}

// Runs one download per row against the same 200,000-byte blob and checks both the result and the
// exact bytes left on disk, since a part that a failed call leaves behind is what the next call
// builds on.
TEST_F(TransfersLive, ADownloadContinuesStartsOverOrStopsAsThePartOnDiskSays) {
  RelayClient a1 = connected(alice_, "laptop");
  const Bytes bytes = crypto::random_bytes_or_throw(200'000, "blob");
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const Bytes half(bytes.begin(), bytes.begin() + 100'000);
  // 200,010 bytes on disk against a size of 200,000: no range can continue that, so the download
  // has to rewrite the file, and the ten extra bytes must be gone afterwards.
  Bytes longer = bytes;
  longer.resize(bytes.size() + 10, 0x5a);
  // As long as the blob but different in its first byte. If the complete part were fetched again,
  // the file would end up equal to the blob instead of staying stale.
  Bytes stale = bytes;
  stale[0] ^= 0xff;

  struct Row {
    const char* name;
    std::optional<Bytes> part;  // on disk before the call
    bool real_token;            // a made-up token proves that no request was sent
    std::uint64_t size;
    std::optional<NetError> error;
    std::optional<Bytes> after;  // none: no file
  };
  // With 100,000 of 200,000 bytes on disk, the request asks for "bytes=100000-" and appends. With
  // 200,000 on disk and a size of 200,005, it asks for "bytes=200000-", which starts at the file's
  // end and earns the 416. With no part and a size of 150,000, the relay sends 200,000 and the
  // download stops with 150,000 written. The made-up token in the last row does reach the relay,
  // because half a part needs a request.
  const Row rows[] = {
      {"no part", std::nullopt, true, bytes.size(), std::nullopt, bytes},
      {"half a part is continued", half, true, bytes.size(), std::nullopt, bytes},
      {"a part longer than the size starts over", longer, true, bytes.size(), std::nullopt, bytes},
      // Nothing compares a complete part's bytes: that is the caller's hash check.
      {"a complete part costs no request", stale, false, bytes.size(), std::nullopt, stale},
      {"size 0 and no part makes nothing", std::nullopt, false, 0, std::nullopt, std::nullopt},
      {"a size above the relay's is refused and the part kept", bytes, true, bytes.size() + 5,
       NetError::refused(
           "the server answered 416 Range Not Satisfiable: the range starts at or past the end of the file"),
       bytes},
      {"a size below the relay's stops there", std::nullopt, true, 150'000,
       NetError::connection_failed("the download failed: the server sent more than 150000 bytes"),
       Bytes(bytes.begin(), bytes.begin() + 150'000)},
      {"a wrong token is refused and the part untouched", half, false, bytes.size(),
       NetError::refused("the server answered 401 Unauthorized: the token is not valid"), half},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path part = dir_ / "part.bin";
    // Rows share one path, so the file left by the row before has to go first; a row without a
    // part must start with no file at all.
    fs::remove(part);
    if (row.part) write_file(part, *row.part);
    auto done = http_download(a1, blob->address, row.real_token ? blob->token : "made-up", part, row.size);
    if (row.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), row.error->to_string());
    } else {
      EXPECT_TRUE(done) << done.error().to_string();
    }
    // Checked after failures too: a refusal must leave the part as it was, and an oversized body
    // must leave exactly the first `size` bytes.
    EXPECT_EQ(read_file(part), row.after);
  }
}

// The digest is made from the bytes as they arrive, so it exists when the call wrote the file from
// byte 0. The rows pair two such cases with two where part or all of the file was already there.
TEST_F(TransfersLive, AHashedDownloadGivesTheDigestOnlyOfAFileItWroteWhole) {
  RelayClient a1 = connected(alice_, "laptop");
  const Bytes bytes = crypto::random_bytes_or_throw(200'000, "blob");
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  Bytes longer = bytes;
  longer.resize(bytes.size() + 10, 0x5a);

  struct Row {
    const char* name;
    std::optional<Bytes> part;  // on disk before the call
    std::optional<Bytes> digest;
  };
  const Row rows[] = {
      {"no part", std::nullopt, crypto::sha256(bytes)},
      {"a part longer than the size starts over", longer, crypto::sha256(bytes)},
      // The caller hashes these from disk: part of the file was not seen.
      {"half a part is continued", Bytes(bytes.begin(), bytes.begin() + 100'000), std::nullopt},
      {"a complete part costs no request", bytes, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path part = dir_ / "part.bin";
    fs::remove(part);
    if (row.part) write_file(part, *row.part);
    // The hashed form takes an HTTP client and limits, as it has no overload for a relay client,
    // so the test passes those of a1.
    auto done =
        http_download_hashed(a1.http(), a1.transfer_limits(), blob->address, blob->token, part, bytes.size());
    ASSERT_TRUE(done) << done.error().to_string();
    // The expected holds an optional: a download without a digest is still a success, and `*done`
    // is then an empty optional, which equals the row's none.
    EXPECT_EQ(*done, row.digest);
    EXPECT_EQ(read_file(part), bytes);
  }

  // A failure is http_download's, with its text.
  const fs::path part = dir_ / "part.bin";
  fs::remove(part);
  auto short_one =
      http_download_hashed(a1.http(), a1.transfer_limits(), blob->address, blob->token, part, 150'000);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(),
            NetError::connection_failed("the download failed: the server sent more than 150000 bytes"));
}

// Announces one content and sends another, then tries a source file that does not exist. The first
// failure comes from the relay and is Refused; the second arises on this side and is
// ConnectionFailed.
TEST_F(TransfersLive, AnUploadUnlikeWhatWasAnnouncedIsRefusedWithTheRelaysReason) {
  RelayClient a1 = connected(alice_, "laptop");
  const Bytes announced = crypto::random_bytes_or_throw(5'000, "blob");
  Bytes sent = announced;
  // Index 4,999 is the last of 5,000 bytes. The length still fits the announcement, so the hash is
  // what gives the change away.
  sent[4'999] ^= 1;
  const fs::path source = dir_ / "upload.bin";
  write_file(source, sent);
  auto started = start_blob_upload(a1, "transfer", crypto::sha256(announced), announced.size());
  ASSERT_TRUE(started) << started.error().to_string();
  auto done = http_upload(a1, started->address, started->token, source, sent.size());
  ASSERT_FALSE(done);
  EXPECT_EQ(
      done.error(),
      NetError::refused("the server answered 409 Conflict: the upload does not match its size or hash"));

  // The size of 1 plays no part, as opening the file already fails. The expected text names the
  // file without its folder.
  auto missing = http_upload(a1, started->address, started->token, dir_ / "absent.bin", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            NetError::connection_failed("opening absent.bin failed: No such file or directory"));
}

// The ids cover an empty string, path steps, a slash, a space and a letter outside ASCII. The kind
// tells who said no: the local check gives Unexpected, while a refusal by the relay would be
// Refused.
TEST_F(TransfersLive, ABlobIdUnfitForAnAddressIsRefusedBeforeAnythingIsSent) {
  RelayClient a1 = connected(alice_, "laptop");
  for (const char* id : {"", "../../files/x", "a/b", "id with space", "é"}) {
    SCOPED_TRACE(id);
    auto got = get_blob(a1, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), NetError::Kind::Unexpected);
  }
  // 256 characters is the longest id accepted, so 256 and 257 test both sides of the limit.
  EXPECT_TRUE(is_transfer_id(std::string(256, 'a')));
  EXPECT_FALSE(is_transfer_id(std::string(257, 'a')));
}

// Bytes through a misbehaving proxy: every cut is made good by the next call.
class TransfersThroughProxy : public TransfersLive {
 protected:
  // The proxy is given the relay's port, so the relay has to be running before the proxy is made.
  void SetUp() override {
    TransfersLive::SetUp();
    proxy_ = std::make_unique<live::TcpProxy>(relay_->port());
  }
  void TearDown() override {
    // Taken down in the opposite order to SetUp: the proxy goes while the relay it forwards to
    // still exists.
    proxy_.reset();
    TransfersLive::TearDown();
  }
  std::unique_ptr<live::TcpProxy> proxy_;
};

// Three downloads work on one part file: the first is cut midway, the second fetches the remainder
// by range, and the third asks for a range but gets the whole body. The proxy's byte counter tells
// the last two apart, since the finished file looks the same after both.
TEST_F(TransfersThroughProxy, ACutDownloadResumesWithARangeAndAStrippedRangeRewritesItWhole) {
  RelayClient a1 = connected(alice_, "laptop", proxy_->address());
  const Bytes bytes = crypto::random_bytes_or_throw(20 << 20, "blob");
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path part = dir_ / "part.bin";

  // The blob is 20,971,520 bytes, so the cut comes after 10,485,760 bytes towards the client. The
  // answer's head counts among bytes sent, and what reached the disk can vary, so the test checks
  // that the part lies between nothing and the whole instead of an exact length.
  proxy_->cut_to_client_after(bytes.size() / 2);
  auto cut = http_download(a1, blob->address, blob->token, part, bytes.size());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().to_string().starts_with("the connection failed: the download failed: "))
      << cut.error().to_string();
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());

  // The rest only: the relay answered the range with 206.
  const auto before = proxy_->sent_to_client();
  auto resumed = http_download(a1, blob->address, blob->token, part, bytes.size());
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(read_file(part), bytes);
  // The 4,096 bytes leave room for the answer's head and other traffic on the proxy. If 10,000,000
  // bytes were kept, the limit would be 10,971,520 + 4,096 = 10,975,616, well under the 20,971,520
  // that a full resend takes.
  EXPECT_LT(proxy_->sent_to_client() - before, static_cast<std::int64_t>(bytes.size() - kept + 4096));
  // Nothing but the protocol, the token and the range is sent.
  const std::string path = blob->address.substr(proxy_->address().size());
  EXPECT_EQ(proxy_->last_request_head(),
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy_->port()) +
                "\r\nnolvane-protocol: 1\r\nauthorization: Bearer " + blob->token +
                "\r\nrange: bytes=" + std::to_string(kept) + "-\r\n\r\n");

  // Without the range the relay sends everything with 200, which replaces the part.
  fs::resize_file(part, bytes.size() / 3);
  proxy_->strip_range(true);
  const auto again = proxy_->sent_to_client();
  auto whole = http_download(a1, blob->address, blob->token, part, bytes.size());
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(read_file(part), bytes);
  EXPECT_GE(proxy_->sent_to_client() - again, static_cast<std::int64_t>(bytes.size()));
}

// The part has a wrong first byte, so appending to it could never give the blob back. Matching
// bytes and a digest together show that the 200 restarted both the file and the hash from byte 0.
TEST_F(TransfersThroughProxy, ARangeAnsweredWholeIsHashedWhole) {
  RelayClient a1 = connected(alice_, "laptop", proxy_->address());
  const Bytes bytes = crypto::random_bytes_or_throw(200'000, "blob");
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path part = dir_ / "part.bin";
  Bytes stale(bytes.begin(), bytes.begin() + 50'000);
  stale[0] ^= 0xff;
  write_file(part, stale);
  proxy_->strip_range(true);
  auto whole =
      http_download_hashed(a1.http(), a1.transfer_limits(), blob->address, blob->token, part, bytes.size());
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, crypto::sha256(bytes));
  EXPECT_EQ(read_file(part), bytes);
}

// The relay dies during a download and comes back, and the part file bridges the gap. The test
// then asks for a new address and token and lets http_download continue from whatever reached the
// disk.
TEST_F(TransfersThroughProxy, ARelayKilledMidDownloadAndStartedAgainFinishesIt) {
  RelayClient a1 = connected(alice_, "laptop", proxy_->address());
  const Bytes bytes = crypto::random_bytes_or_throw(8 << 20, "blob");
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path part = dir_ / "part.bin";

  // At 64 KiB per 5 ms, 8 MiB takes 128 steps, about 640 ms. That leaves time to kill the relay
  // after 2 MiB, while most of the blob is still to come.
  proxy_->slow(64 * 1024, std::chrono::milliseconds(5));
  const auto start = proxy_->sent_to_client();
  // Needs its own thread because http_download blocks this one. The 30 s limit ends the wait even
  // if the bytes stop coming, so the join below returns.
  std::thread killer([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (proxy_->sent_to_client() - start < (2 << 20) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    relay_->kill_hard();
  });
  auto cut = http_download(a1, blob->address, blob->token, part, bytes.size());
  // Joined before the assert: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable would end the whole process.
  killer.join();
  ASSERT_FALSE(cut);
  proxy_->slow(0, {});
  ASSERT_TRUE(relay_->restart());
  // The old connection ended with the killed relay, so the client has to drop it and connect again
  // before get_blob can ask for anything.
  a1.drop_connection();
  ASSERT_TRUE(a1.connect());
  auto fresh = get_blob(a1, id);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto done = http_download(a1, fresh->address, fresh->token, part, bytes.size());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(part), bytes);
}

// The stall limit counts time without a byte, not the length of a transfer. A slow but steady
// transfer well past the limit has to succeed, and one that is held still has to fail.
TEST_F(TransfersThroughProxy, ASlowTransferOutlastsTheStallLimitAndTheConnectionStaysAlive) {
  ClientOptions options;
  options.transfers = {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)};
  // A pong is due well within one transfer, but not within the second for
  // which a busy disk can hold up the relay while it writes the upload.
  options.limits.ping_period = std::chrono::milliseconds(300);
  options.limits.pong = std::chrono::milliseconds(2000);
  RelayClient a1 = connected(alice_, "laptop", proxy_->address(), options);
  const Bytes bytes = crypto::random_bytes_or_throw(1 << 20, "blob");

  // About 3 s each way, never a second without a byte.
  proxy_->slow(16 * 1024, std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const fs::path part = dir_ / "part.bin";
  auto done = http_download(a1, blob->address, blob->token, part, bytes.size());
  ASSERT_TRUE(done) << done.error().to_string();
  // Two seconds is twice the stall limit, which shows that the transfers really were slow enough
  // to test it.
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(read_file(part), bytes);
  // This request travels over the relay connection, not as an HTTP transfer, so an answer shows
  // that the pings kept it up meanwhile.
  EXPECT_TRUE(get_blob(a1, id)) << "the connection should still answer";

  // Held back past the stall limit, the same download fails and keeps nothing new.
  proxy_->slow(0, {});
  proxy_->hold_to_client(true);
  // Goes to a new path, because part.bin is complete by now and would succeed without a request.
  auto held = http_download(a1, blob->address, blob->token, dir_ / "other.bin", bytes.size());
  proxy_->hold_to_client(false);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), NetError::connection_failed("the HTTP call failed: nothing moved for 1000 ms"));
}

// An upload has no range to continue from. After the cut, upload_blob announces the same bytes
// again and sends them from the start under a new grant.
TEST_F(TransfersThroughProxy, AnUploadCutAtHalfFailsAndTheNextOneGoesThrough) {
  RelayClient a1 = connected(alice_, "laptop", proxy_->address());
  const Bytes bytes = crypto::random_bytes_or_throw(4 << 20, "blob");
  const fs::path source = dir_ / "upload.bin";
  write_file(source, bytes);
  auto started = start_blob_upload(a1, "transfer", crypto::sha256(bytes), bytes.size());
  ASSERT_TRUE(started) << started.error().to_string();
  proxy_->cut_to_server_after(bytes.size() / 2);
  auto cut = http_upload(a1, started->address, started->token, source, bytes.size());
  ASSERT_FALSE(cut);
  // Only the kind is checked, because a cut can show up while sending or while reading the answer,
  // and the two have different texts.
  EXPECT_EQ(cut.error().kind(), NetError::Kind::ConnectionFailed);

  const std::string id = upload_blob(a1, bytes);
  auto blob = get_blob(a1, id);
  ASSERT_TRUE(blob) << blob.error().to_string();
  auto done = http_download(a1, blob->address, blob->token, dir_ / "back.bin", bytes.size());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(dir_ / "back.bin"), bytes);
}

// 599 has no standard phrase, so it takes the fallback text instead of an empty one.
TEST(StatusWithPhrase, StandardPhrasesAndTheUnknown) {
  EXPECT_EQ(status_with_phrase(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_with_phrase(409), "409 Conflict");
  EXPECT_EQ(status_with_phrase(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace nolvane::core::net
