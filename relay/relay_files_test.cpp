// Room files and blobs end to end: tokens from the WebSocket requests, bytes
// over plain HTTP to a real relay process.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "relay/power_cut.h"
#include "relay/relay.h"
#include "relay/relay_fixture.h"
#include "relay/requests.h"

namespace nolvane::relay::testing {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Bytes that differ everywhere, so a misplaced piece shows.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  // This is xorshift32, a generator that depends on `seed` alone, so a failing run repeats with
  // the same bytes. A zero state would stay zero for good, and the `+ 1` makes seed 0 start from
  // 1. The seeds used in these tests, 1 to 24, don't produce a zero state.
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The cast keeps the low 8 bits of the 32-bit state, so one round of the three shifts gives
    // one byte.
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::string sha_hex(BytesView bytes) { return hex_encode(crypto::sha256(bytes)); }

// `content_range` stays empty when the answer carries no such header. Callers compare it as text,
// so it holds the header's exact value.
struct Transfer {
  int status = 0;
  std::string body;
  std::string content_range;
};

// The socket refers to `io`, so the caller's `io_context` must outlive it. Callers declare the
// context first for that reason. A failed connect throws.
tcp::socket connect_to(net::io_context& io, unsigned short port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

Transfer read_answer(tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast caps a response body at 8 MB unless told otherwise, which would fail the 50 MiB download
  // below with a body limit error.
  parser.body_limit(boost::none);
  // This form of `read` blocks until the whole message is in and throws if the connection ends
  // early. The power cut test depends on that throw to tell "no answer" from a refusal.
  http::read(socket, buffer, parser);
  const auto& res = parser.get();
  Transfer out{static_cast<int>(res.result_int()), res.body(), ""};
  if (auto it = res.find(http::field::content_range); it != res.end())
    out.content_range = std::string(it->value());
  return out;
}

// A whole request: `body` sent with `length` as its content length.
Transfer transfer(unsigned short port, const std::string& method, const std::string& path,
                  const std::string& token, BytesView body = {}, std::optional<std::size_t> length = {},
                  const std::string& range = "") {
  // The context is never run, since each socket call here is blocking. Each transfer has a
  // connection of its own, which closes when the function returns.
  net::io_context io;
  tcp::socket socket = connect_to(io, port);
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\n";
  if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
  if (!range.empty()) head += "range: " + range + "\r\n";
  // `length` lets the head claim a size that the body does not have. With an empty body and a
  // length of 2 << 30, the relay sees a 2 GiB upload announced while the test sends nothing after
  // the head.
  if (method == "PUT") head += "content-length: " + std::to_string(length.value_or(body.size())) + "\r\n";
  head += "\r\n";
  net::write(socket, net::buffer(head));
  // Passing `ec` keeps a failed body write from throwing. Its value is not looked at, because the
  // status read next decides the outcome.
  boost::system::error_code ec;
  // A refusal on the head may close the connection before the body is sent.
  net::write(socket, net::buffer(body.data(), body.size()), ec);
  return read_answer(socket);
}

Transfer put(unsigned short port, const std::string& path, const std::string& token, BytesView body) {
  return transfer(port, "PUT", path, token, body);
}
Transfer get(unsigned short port, const std::string& path, const std::string& token,
             const std::string& range = "") {
  // The two empty arguments stand for the body and its length, which a GET does not send. They are
  // spelled out to reach the range parameter behind them.
  return transfer(port, "GET", path, token, {}, {}, range);
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With `ec` given, a folder that can't be opened yields an empty list instead of an exception,
  // so "no files" and "no folder" look the same to the callers.
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

// Polls until `done` holds, for at most 5 s.
template <typename Done>
bool eventually(Done done) {
  // 100 rounds of 50 ms make the 5 s. The call after the loop gives the condition a last chance
  // after the final sleep, so `done` may run up to 101 times and must not change what it checks.
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The request is put together as text: `size` goes in as a bare JSON number and `sha` between
// quotes without escaping, so it must be plain hex.
std::string blob_start(std::size_t size, const std::string& sha) {
  return R"({"t":"blobStart","kind":"transfer","size":)" + std::to_string(size) + R"(,"sha256":")" + sha +
         R"("})";
}
// The room name is not escaped either, so it must not contain quotes or backslashes.
std::string file_start(const std::string& room, std::size_t size, const std::string& sha) {
  return R"({"t":"fileStart","room":")" + room + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
         sha + R"("})";
}

class FilesTest : public RelayTest {
 protected:
  // An upload in progress has its file here. The tests expect the folder to be empty again after
  // each upload, whether it was accepted, refused or cut.
  fs::path uploads() const { return fs::path(dir_.path()) / "uploads"; }
  // Finished room files and blobs both land here, so a count of this folder covers the two kinds
  // together.
  fs::path held() const { return fs::path(dir_.path()) / "held"; }
  // The person is part of the path, so the same id under another person gives a different path.
  // The token tests use this to ask for Alice's blob under Bob's name.
  std::string blob_path(const TestPerson& p, const std::string& id) const {
    return "/blobs/" + p.person + "/" + id;
  }

  // A blob of Alice's, announced and uploaded; gives its id.
  std::string upload_blob(WsClient& alice, BytesView bytes) {
    std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
    std::string id = json_member_text(started, "id");
    // EXPECT is needed here because ASSERT contains a bare `return`, which doesn't compile in a
    // function that returns a string. After a failed upload the id is still returned, and the
    // caller's own checks fail later.
    EXPECT_EQ(put(port(), blob_path(alice_, id), json_member_text(started, "token"), bytes).status, 200);
    return id;
  }
};

TEST_F(FilesTest, ABlobUploadCutAtHalfLeavesNothingAndTheNextUploadSucceeds) {
  WsClient alice = connect_device(port(), alice_laptop_);
  // 50u << 20 is 52,428,800 bytes, so the half sent below is 26,214,400. That is large enough to
  // tell a body streamed to disk from one gathered in memory.
  const Bytes bytes = pattern(50u << 20, 1);
  std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  std::string id = json_member_text(started, "id");
  std::string token = json_member_text(started, "token");
  ASSERT_FALSE(id.empty()) << started;
  const std::string path = blob_path(alice_, id);
  {
    net::io_context io;
    tcp::socket socket = connect_to(io, port());
    net::write(socket,
               net::buffer("PUT " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\n"
                           "authorization: Bearer " +
                           token + "\r\ncontent-length: " + std::to_string(bytes.size()) + "\r\n\r\n"));
    // The head promised the full 50 MiB, so after this half the relay is still waiting for the
    // rest and the upload counts as open.
    net::write(socket, net::buffer(bytes.data(), bytes.size() / 2));
    // The body goes to disk as it comes, not into memory.
    EXPECT_TRUE(eventually([&] {
      // The size test must come second: `parts[0]` exists only if the folder holds a file. The 4
      // MiB of slack covers bytes still in socket or relay buffers, so 21 MiB on disk is enough.
      auto parts = files_in(uploads());
      return parts.size() == 1 && fs::file_size(parts[0]) >= bytes.size() / 2 - (4u << 20);
    }));
  }  // cut
  // The relay learns of the closed socket in its own time, so the removal is polled for and not
  // checked at once.
  EXPECT_TRUE(eventually([&] { return files_in(uploads()).empty(); }));
  EXPECT_TRUE(files_in(held()).empty());
  // The id was announced but has no finished body, and the answer must be the same as for an id
  // that never existed.
  EXPECT_EQ(err_of(alice.request(R"({"t":"blobGet","blob":")" + id + R"("})")), "no such blob");

  // Uploads do not resume: the whole body again, with the same token.
  EXPECT_EQ(put(port(), path, token, bytes).status, 200);
  EXPECT_TRUE(files_in(uploads()).empty());
  std::string granted = ok_of(alice.request(R"({"t":"blobGet","blob":")" + id + R"("})"));
  EXPECT_EQ(json_member_text(granted, "size"), std::to_string(bytes.size()));
  Transfer down = get(port(), path, json_member_text(granted, "token"));
  EXPECT_EQ(down.status, 200);
  // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both 50 MiB strings on
  // a mismatch.
  EXPECT_TRUE(down.body == std::string(bytes.begin(), bytes.end()));
}

TEST_F(FilesTest, ADownloadCutAtHalfResumesWithARangeToTheSameBytes) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "files");
  const Bytes bytes = pattern(3u << 20, 2);
  std::string started = ok_of(alice.request(file_start("files", bytes.size(), sha_hex(bytes))));
  std::string ref = json_member_text(started, "ref");
  // The first "files" is the fixed part of the path and the second is the name of the room opened
  // above.
  const std::string path = "/files/files/" + ref;
  ASSERT_EQ(put(port(), path, json_member_text(started, "token"), bytes).status, 200);

  std::string granted = ok_of(alice.request(R"({"t":"fileGet","room":"files","ref":")" + ref + R"("})"));
  EXPECT_EQ(json_member_text(granted, "size"), std::to_string(bytes.size()));
  std::string token = json_member_text(granted, "token");
  std::string first_half;
  {
    net::io_context io;
    tcp::socket socket = connect_to(io, port());
    net::write(socket, net::buffer("GET " + path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\n"
                                   "authorization: Bearer " +
                                   token + "\r\n\r\n"));
    beast::flat_buffer buffer;
    // A `buffer_body` parser hands out the body in pieces through memory that the caller supplies,
    // so the test can stop in the middle. A `string_body` parser would read to the end.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser);
    ASSERT_EQ(parser.get().result_int(), 200u);
    std::vector<char> piece(64 * 1024);
    // Half of 3 MiB is 1,572,864 bytes, which is 24 full pieces of 65,536. The loop then ends and
    // the block closes the socket with the rest unread.
    while (first_half.size() < bytes.size() / 2) {
      // The parser moves `data` forward and lowers `size` as it fills the piece, so both must be
      // set again before each read.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      // `need_buffer` means that the piece is full and more body follows, which is the normal end
      // of a round here. Another error fails the test.
      if (ec && ec != http::error::need_buffer) FAIL() << ec.message();
      // After the read, `size` holds the room left in the piece, so the difference is the number
      // of bytes received.
      first_half.append(piece.data(), piece.size() - parser.get().body().size);
    }
  }  // cut

  // The same token serves the rest from where the partial file ends.
  Transfer rest = get(port(), path, token, "bytes=" + std::to_string(first_half.size()) + "-");
  EXPECT_EQ(rest.status, 206);
  // The last position in Content-Range is inclusive. With 1,572,864 bytes already held, the header
  // reads "bytes 1572864-3145727/3145728".
  EXPECT_EQ(rest.content_range, "bytes " + std::to_string(first_half.size()) + "-" +
                                    std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
  EXPECT_TRUE(first_half + rest.body == std::string(bytes.begin(), bytes.end()));

  Transfer at_end = get(port(), path, token, "bytes=" + std::to_string(bytes.size()) + "-");
  EXPECT_EQ(at_end.status, 416);
  EXPECT_EQ(at_end.content_range, "bytes */" + std::to_string(bytes.size()));
  EXPECT_EQ(get(port(), path, token, "bytes=" + std::to_string(bytes.size() + 7) + "-").status, 416);
}

TEST_F(FilesTest, AnUploadMustMatchItsSizeAndHashAndCompletesOnce) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const Bytes bytes = pattern(100'000, 3);
  // One announcement serves all the rows below, so they also show that a refused upload leaves the
  // token and the id usable.
  std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  const std::string path = blob_path(alice_, json_member_text(started, "id"));
  const std::string token = json_member_text(started, "token");
  Bytes flipped = bytes;
  // The size stays at 100,000, so the hash alone can reveal this change.
  flipped[77'777] ^= 1;
  Bytes longer = bytes;
  longer.push_back(0);
  struct Row {
    const char* name;
    Bytes body;
    std::optional<std::size_t> length;
    int status;
    std::string error;
  };
  // The order matters: the refused bodies come before the accepted one, since after a success the
  // relay answers "already uploaded" and no longer compares the body.
  const Row rows[] = {
      {"one byte short", Bytes(bytes.begin(), bytes.end() - 1), std::nullopt, 409,
       "the upload does not match its size or hash"},
      {"one byte more", longer, std::nullopt, 409, "the upload does not match its size or hash"},
      {"one bit flipped", flipped, std::nullopt, 409, "the upload does not match its size or hash"},
      // Refused on its head, before any body.
      {"beyond any blob", {}, std::size_t{2} << 30, 413, "the request body is too large"},
      {"the announced bytes", bytes, std::nullopt, 200, ""},
      {"the same bytes again", bytes, std::nullopt, 409, "this file is already uploaded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Transfer t = transfer(port(), "PUT", path, token, row.body, row.length);
    EXPECT_EQ(t.status, row.status) << t.body;
    // The successful row has an empty `error`, and its body is not examined.
    if (!row.error.empty()) {
      EXPECT_EQ(json_member_text(t.body, "error"), row.error);
    }
    EXPECT_TRUE(eventually([&] { return files_in(uploads()).empty(); }));
  }
  // This download comes after the repeated upload, so it also shows that the second attempt left
  // the stored bytes as they were.
  std::string granted =
      ok_of(alice.request(R"({"t":"blobGet","blob":")" + json_member_text(started, "id") + R"("})"));
  EXPECT_EQ(get(port(), path, json_member_text(granted, "token")).body,
            std::string(bytes.begin(), bytes.end()));
}

TEST_F(FilesTest, ATokenServesOneMethodOnOnePathOfItsOwnPerson) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  const Bytes a = pattern(1000, 4), b = pattern(2000, 5);
  std::string id_a = upload_blob(alice, a);
  std::string id_b = upload_blob(alice, b);
  std::string get_a =
      json_member_text(ok_of(alice.request(R"({"t":"blobGet","blob":")" + id_a + R"("})")), "token");
  // This third upload is announced but never sent, so its token is still open when the rows use
  // it. Their refusals can't come from a finished upload.
  std::string started = ok_of(alice.request(blob_start(a.size(), sha_hex(a))));
  std::string put_c = json_member_text(started, "token");
  std::string path_c = blob_path(alice_, json_member_text(started, "id"));

  struct Row {
    const char* name;
    std::string method, path, token;
  };
  // Each of the first five rows pairs a real token with a request that differs from its grant, in
  // the method or in the path. The last two have no granted token at all.
  const Row rows[] = {
      {"a download token for another blob", "GET", blob_path(alice_, id_b), get_a},
      {"a download token to upload", "PUT", blob_path(alice_, id_a), get_a},
      {"an upload token to download", "GET", path_c, put_c},
      {"an upload token on another path", "PUT", blob_path(alice_, id_b), put_c},
      // Another person's path for the same blob id.
      {"a token under another person", "GET", blob_path(bob_, id_a), get_a},
      {"no token", "GET", blob_path(alice_, id_a), ""},
      {"a made-up token", "GET", blob_path(alice_, id_a), std::string(64, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Transfer t =
        transfer(port(), row.method, row.path, row.token, row.method == "PUT" ? BytesView(a) : BytesView());
    // The answer is the same 401 for a wrong path, a wrong method and an unknown token, so it
    // doesn't tell the caller which of them failed.
    EXPECT_EQ(t.status, 401) << t.body;
    EXPECT_EQ(json_member_text(t.body, "error"), "the token is not valid");
  }
  // The refused attempts must not use up the token: it still serves the path it was granted for.
  EXPECT_EQ(get(port(), blob_path(alice_, id_a), get_a).body, std::string(a.begin(), a.end()));

  // Bob's device asks for Alice's blob: his lookups are under his own person.
  EXPECT_EQ(err_of(bob.request(R"({"t":"blobGet","blob":")" + id_a + R"("})")), "no such blob");
  // Room files are for members only.
  open_room(alice, "mine");
  std::string file = ok_of(alice.request(file_start("mine", a.size(), sha_hex(a))));
  ASSERT_EQ(
      put(port(), "/files/mine/" + json_member_text(file, "ref"), json_member_text(file, "token"), a).status,
      200);
  EXPECT_EQ(err_of(bob.request(file_start("mine", a.size(), sha_hex(a)))), "not a member of this room");
  EXPECT_EQ(err_of(bob.request(R"({"t":"fileGet","room":"mine","ref":")" + json_member_text(file, "ref") +
                               R"("})")),
            "not a member of this room");
  // Alice is a member, so this passes the membership check and fails on the ref itself.
  EXPECT_EQ(err_of(alice.request(R"({"t":"fileGet","room":"mine","ref":"nothing-here"})")), "no such file");
}

// An identity that leaves a room, or the directory, keeps no token of it:
// neither a download token for the room's file nor an upload token.
TEST_F(FilesTest, TokensEndWithTheirIdentitysRemoval) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "shared");
  const Bytes bytes = pattern(3000, 8);
  std::string file = ok_of(alice.request(file_start("shared", bytes.size(), sha_hex(bytes))));
  const std::string path = "/files/shared/" + json_member_text(file, "ref");
  ASSERT_EQ(put(port(), path, json_member_text(file, "token"), bytes).status, 200);

  struct Row {
    const char* name;
    const char* device;
    // An ASSERT that fails inside one of these functions returns from that function alone, and the
    // loop still goes on to the checks after it. The second parameter is the device's own
    // connection, which leaving a room needs.
    std::function<void(const TestDevice&, WsClient&)> end;
  };
  const Row rows[] = {
      {"removed by the room's owner", "gone-aaaaaa",
       [&](const TestDevice& d, WsClient&) {
         ASSERT_EQ(
             ok_of(alice.request(R"({"t":"removal","room":"shared","identity":")" + d.identity + R"("})")),
             "{}");
       }},
      {"left the room", "gone-bbbbbb",
       [&](const TestDevice&, WsClient& own) {
         ASSERT_EQ(ok_of(own.request(R"({"t":"leave","room":"shared"})")), "{}");
       }},
      {"removed as a device", "gone-cccccc",
       [&](const TestDevice& d, WsClient&) {
         ASSERT_TRUE(
             json_has(bob.request(R"({"t":"removeDevice","identity":")" + d.identity + R"("})"), "ok"));
       }},
      // Last: the reset retires every identity of Bob's.
      {"an account reset", "gone-dddddd",
       [&](const TestDevice&, WsClient&) {
         // The seed is a fixed 32 bytes, so the new account key is the same in each run.
         auto key = crypto::ed25519_from_seed(Bytes(32, 11));
         ASSERT_EQ(
             http_call(port(), "POST", "/account/reset",
                       R"({"accountKey":")" + hex_encode(key.public_key) + R"("})", "Bearer " + bob_.session)
                 .status,
             200);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new device for each row is needed because the previous row has just ended the one before
    // it.
    TestDevice device = publish_device(port(), bob_, row.device);
    // This brings the new identity into the room. Without it the `fileGet` and `fileStart` below
    // would be refused as coming from a non-member.
    ASSERT_EQ(ok_of(alice.request(R"({"t":"welcome","to":")" + device.identity +
                                  R"(","room":"shared","seq":0,"bytes":""})")),
              "{}");
    WsClient own = connect_device(port(), device);
    std::string download = json_member_text(ok_of(own.request(R"({"t":"fileGet","room":"shared","ref":")" +
                                                              json_member_text(file, "ref") + R"("})")),
                                            "token");
    // This upload is announced now and sent only after the removal, so its token is still unused
    // when the identity ends.
    std::string upload = ok_of(own.request(file_start("shared", bytes.size(), sha_hex(bytes))));
    // The token is shown to work first, so the 401 after `end` can be laid to the removal and not
    // to a bad grant.
    ASSERT_EQ(get(port(), path, download).status, 200);
    row.end(device, own);
    Transfer read = get(port(), path, download);
    EXPECT_EQ(read.status, 401);
    EXPECT_EQ(json_member_text(read.body, "error"), "the token is not valid");
    Transfer written = put(port(), "/files/shared/" + json_member_text(upload, "ref"),
                           json_member_text(upload, "token"), bytes);
    EXPECT_EQ(written.status, 401);
  }
  // Alice's own token still serves.
  std::string hers = json_member_text(ok_of(alice.request(R"({"t":"fileGet","room":"shared","ref":")" +
                                                          json_member_text(file, "ref") + R"("})")),
                                      "token");
  EXPECT_EQ(get(port(), path, hers).status, 200);
}

// Unfinished uploads are capped apart from the rate, so the cap shows.
class UploadStartTest : public FilesTest {
 protected:
  // The test makes 122 start requests and finishes none of them. A cap of 1000 is far above that,
  // so a refusal must come from the rate.
  std::vector<std::string> extra_args() override { return {"--max-unfinished-uploads", "1000"}; }
};

TEST_F(UploadStartTest, StartsBeyondTheWriteRateAreRefusedWithTheRateLimit) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "busy");
  const Bytes bytes = pattern(100, 9);
  struct Row {
    const char* name;
    std::string request;
  };
  const Row rows[] = {
      {"fileStart", file_start("busy", bytes.size(), sha_hex(bytes))},
      {"blobStart", blob_start(bytes.size(), sha_hex(bytes))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts 1 to 60 pass and the 61st is refused. The second kind still expects its own 60,
    // although the first has just used up its allowance.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(json_has(alice.request(row.request), "ok")) << i;
    std::string refused = alice.request(row.request);
    EXPECT_EQ(err_of(refused), "slow down; try again in a moment");
    EXPECT_EQ(json_member_text(refused, "refused"), "rate limit");
  }
}

class FewUploadsTest : public FilesTest {
 protected:
  // The cap is low enough to be reached in a few requests, well under the 60 starts that the rate
  // allows.
  std::vector<std::string> extra_args() override { return {"--max-unfinished-uploads", "3"}; }
};

TEST_F(FewUploadsTest, UnfinishedUploadsOfAnIdentityAreCappedUntilOneCompletes) {
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(alice, "few");
  const Bytes bytes = pattern(100, 10);
  // Two blobs and one room file fill the three places, so the two kinds must be counted together
  // for the fourth start to be refused.
  std::string first = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  ASSERT_TRUE(json_has(alice.request(blob_start(bytes.size(), sha_hex(bytes))), "ok"));
  ASSERT_TRUE(json_has(alice.request(file_start("few", bytes.size(), sha_hex(bytes))), "ok"));
  std::string refused = alice.request(file_start("few", bytes.size(), sha_hex(bytes)));
  EXPECT_EQ(err_of(refused), "slow down; try again in a moment");
  EXPECT_EQ(json_member_text(refused, "refused"), "rate limit");
  // The cap is Alice's: Bob starts his own.
  EXPECT_TRUE(json_has(bob.request(blob_start(bytes.size(), sha_hex(bytes))), "ok"));
  // A finished upload frees its place.
  ASSERT_EQ(
      put(port(), blob_path(alice_, json_member_text(first, "id")), json_member_text(first, "token"), bytes)
          .status,
      200);
  // With the first upload finished, two are still open, and this start takes the third place
  // again.
  EXPECT_TRUE(json_has(alice.request(blob_start(bytes.size(), sha_hex(bytes))), "ok"));
}

// Without a length in its head, a body is counted as it comes and refused
// as soon as it outgrows the announced size.
TEST_F(FilesTest, AChunkedBodyLongerThanAnnouncedIsRefusedAsItComes) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const Bytes bytes = pattern(1000, 11);
  std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  net::io_context io;
  tcp::socket socket = connect_to(io, port());
  // 1,500 bytes are 500 more than announced, and 1,500 in hex is the 5dc in the chunk header
  // below.
  std::string chunk(1500, 'x');
  net::write(socket,
             net::buffer("PUT " + blob_path(alice_, json_member_text(started, "id")) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\nauthorization: Bearer " +
                         json_member_text(started, "token") +
                         "\r\ntransfer-encoding: chunked\r\n\r\n5dc\r\n" + chunk + "\r\n"));
  // The closing zero-length chunk is never sent, so a relay that waited for the end of the body
  // would never answer and this read would hang.
  Transfer refused = read_answer(socket);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json_member_text(refused.body, "error"), "the upload does not match its size or hash");
  EXPECT_TRUE(eventually([&] { return files_in(uploads()).empty(); }));
}

// Large uploads wait for "100 Continue" (libcurl asks for it), so a refused
// one is answered before any of its body is sent.
TEST_F(FilesTest, AnUploadThatAsksToContinueIsAnsweredBeforeItsBody) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const Bytes bytes = pattern(3u << 20, 10);
  std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  const std::string path = blob_path(alice_, json_member_text(started, "id"));
  auto head = [&](const std::string& token) {
    return "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nnolvane-protocol: 1\r\nauthorization: Bearer " +
           token + "\r\ncontent-length: " + std::to_string(bytes.size()) + "\r\nexpect: 100-continue\r\n\r\n";
  };
  {
    net::io_context io;
    tcp::socket socket = connect_to(io, port());
    // No body follows on this connection. The 401 can arrive only if the relay checks the token
    // before it waits for the bytes.
    net::write(socket, net::buffer(head("not-the-token")));
    Transfer refused = read_answer(socket);
    EXPECT_EQ(refused.status, 401);
  }
  net::io_context io;
  tcp::socket socket = connect_to(io, port());
  net::write(socket, net::buffer(head(json_member_text(started, "token"))));
  // A 1xx answer has no body, so the parser is done at the end of its head. `read_answer` drops
  // its buffer on return, which loses nothing here: the final answer can't come before the body is
  // sent.
  Transfer go_on = read_answer(socket);
  EXPECT_EQ(go_on.status, 100);
  net::write(socket, net::buffer(bytes.data(), bytes.size()));
  EXPECT_EQ(read_answer(socket).status, 200);
}

TEST_F(FilesTest, SizeCapsAreTheAnnouncedOnes) {
  WsClient alice = connect_device(port(), alice_laptop_);
  open_room(alice, "caps");
  // No body is sent in this test, so the hash just has to fill its field and is never compared
  // with any bytes.
  const std::string sha(64, '0');
  // The caps are inclusive: 22,020,096 bytes pass for a room file and one more is refused. For a
  // blob the same holds at 1,073,741,824.
  EXPECT_TRUE(json_has(alice.request(file_start("caps", 21u << 20, sha)), "ok"));
  EXPECT_EQ(err_of(alice.request(file_start("caps", (21u << 20) + 1, sha))), "the file is too large");
  EXPECT_TRUE(json_has(alice.request(blob_start(1u << 30, sha)), "ok"));
  EXPECT_EQ(err_of(alice.request(blob_start((1u << 30) + 1, sha))), "the blob is too large");
}

class FileWindowsTest : public FilesTest {
 protected:
  std::vector<std::string> extra_args() override {
    // All three windows are 800 ms, so the 1,000 ms sleep in the test outlasts each of them. What
    // has to succeed before the sleep must fit inside 800 ms.
    return {"--token-keep-ms", "800", "--blob-keep-ms", "800", "--upload-keep-ms", "800"};
  }
};

TEST_F(FileWindowsTest, TokensBlobsAndUnfinishedUploadsExpire) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const Bytes bytes = pattern(5000, 6);
  // One blob is finished and the other merely announced, so the test covers the expiry of stored
  // blobs and of open uploads.
  std::string kept = upload_blob(alice, bytes);
  std::string started = ok_of(alice.request(blob_start(bytes.size(), sha_hex(bytes))));
  std::string never = json_member_text(started, "id");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  Transfer late = put(port(), blob_path(alice_, never), json_member_text(started, "token"), bytes);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(json_member_text(late.body, "error"), "the token is not valid");
  EXPECT_EQ(err_of(alice.request(R"({"t":"blobGet","blob":")" + kept + R"("})")), "no such blob");
  EXPECT_EQ(err_of(alice.request(R"({"t":"blobGet","blob":")" + never + R"("})")), "no such blob");
}

TEST_F(FilesTest, AResetDropsTheAccountsBlobs) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string id = upload_blob(alice, pattern(4000, 7));
  ASSERT_EQ(files_in(held()).size(), 1u);
  auto key = crypto::ed25519_from_seed(Bytes(32, 9));
  ASSERT_EQ(http_call(port(), "POST", "/account/reset",
                      R"({"accountKey":")" + hex_encode(key.public_key) + R"("})", "Bearer " + alice_.session)
                .status,
            200);
  // There is no polling here: the file must be gone by the time the reset has been answered.
  EXPECT_TRUE(files_in(held()).empty());
}

TEST_F(FilesTest, ARestartedRelayKeepsFilesBlobsAndInvitations) {
  const Bytes blob = pattern(200'000, 8), file = pattern(70'000, 9);
  // These are declared outside the block because they are needed after the restart, while the
  // connection inside it closes before the relay stops.
  std::string blob_id, ref, code;
  {
    WsClient alice = connect_device(port(), alice_laptop_);
    open_room(alice, "kept");
    blob_id = upload_blob(alice, blob);
    std::string started = ok_of(alice.request(file_start("kept", file.size(), sha_hex(file))));
    ref = json_member_text(started, "ref");
    ASSERT_EQ(put(port(), "/files/kept/" + ref, json_member_text(started, "token"), file).status, 200);
    code = json_member_text(ok_of(alice.request(R"({"t":"invite"})")), "code");
  }
  // What a relay stopped in the middle of an upload leaves behind.
  std::ofstream(uploads() / "0123456789abcdef0123456789abcdef.part") << "half of something";
  // The stream above is a temporary that closes at the end of its statement, so the leftover file
  // is in place before the relay starts again.
  restart();
  EXPECT_TRUE(eventually([&] { return files_in(uploads()).empty(); }));
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string granted = ok_of(alice.request(R"({"t":"blobGet","blob":")" + blob_id + R"("})"));
  EXPECT_EQ(get(port(), blob_path(alice_, blob_id), json_member_text(granted, "token")).body,
            std::string(blob.begin(), blob.end()));
  granted = ok_of(alice.request(R"({"t":"fileGet","room":"kept","ref":")" + ref + R"("})"));
  EXPECT_EQ(get(port(), "/files/kept/" + ref, json_member_text(granted, "token")).body,
            std::string(file.begin(), file.end()));
  Json list = Json::parse(ok_of(alice.request(R"({"t":"invites"})")));
  // One invitation listed and four left means that the one made before the restart still counts
  // against the account.
  EXPECT_EQ(list.at("invites").size(), 1u);
  EXPECT_EQ(list.at("left").whole(), 4);
  // Signing up with the code shows that the invitation can still be used, not merely listed.
  auto made = http_call(port(), "POST", "/signup",
                        R"({"signup":")" + signup_token(port(), "carol@example.com") +
                            R"(","nickname":"carol.789","accountKey":")" + std::string(64, 'c') +
                            R"(","invitation":")" + code + R"("})");
  EXPECT_EQ(made.status, 200) << made.body;
}

// Four uploads are answered, then the power goes in the middle of a fifth,
// right after its bytes were renamed into held/ and that folder synced. Every
// upload answered 200 is served after the cut; the cut one is not, and the
// next sweep removes the file it left.
TEST_F(FilesTest, EveryAnsweredUploadOutlivesAPowerCutAndACutOneLeavesNothing) {
  PowerCut power(dir_.path());
  // The old relay is let go before the new one starts. With the assignment alone, `power.start`
  // would run first, while the old relay still had the same data directory.
  relay_.reset();
  // The 5 has to match the fifth PUT below. A change in the number of uploads, or an earlier one
  // into held/, would move the cut.
  relay_ = power.start(extra_args(), "/held", 5);
  struct Sent {
    bool blob;
    Bytes bytes;
    std::string name;  // the ref or the blob id
    std::string token;
  };
  std::vector<Sent> uploads;
  {
    WsClient alice = connect_device(port(), alice_laptop_);
    open_room(alice, "kept");
    // Started first, so that no later request syncs what a PUT answered.
    for (std::uint32_t i = 0; i < 5; ++i) {
      // Odd rounds are blobs and even ones room files, so the four answered uploads cover both
      // kinds twice and the cut one, with index 4, is a room file. Sizes run from 30,000 to 34,000
      // bytes, each with its own seed, so mixed-up files would show.
      Sent u{i % 2 == 1, pattern(30'000 + 1000 * i, 20 + i), "", ""};
      const std::string sha = sha_hex(u.bytes);
      std::string started = ok_of(
          alice.request(u.blob ? blob_start(u.bytes.size(), sha) : file_start("kept", u.bytes.size(), sha)));
      u.name = json_member_text(started, u.blob ? "id" : "ref");
      u.token = json_member_text(started, "token");
      ASSERT_FALSE(u.name.empty()) << started;
      uploads.push_back(std::move(u));
    }
  }
  auto url = [&](const Sent& u) { return u.blob ? blob_path(alice_, u.name) : "/files/kept/" + u.name; };
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(put(port(), url(uploads[i]), uploads[i].token, uploads[i].bytes).status, 200);
  }
  // The connection ends without a response, which makes the read inside `put` throw. A refusal
  // with any status would not throw, and would fail this line.
  EXPECT_ANY_THROW(put(port(), url(uploads[4]), uploads[4].token, uploads[4].bytes));  // no answer
  power.cut(relay_);
  ASSERT_EQ(files_in(held()).size(), 5u);  // the cut upload's file is there

  restart();
  WsClient alice = connect_device(port(), alice_laptop_);
  auto granted = [&](const Sent& u) {
    return alice.request(u.blob ? R"({"t":"blobGet","blob":")" + u.name + R"("})"
                                : R"({"t":"fileGet","room":"kept","ref":")" + u.name + R"("})");
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = granted(uploads[i]);
    Transfer down = get(port(), url(uploads[i]), json_member_text(ok_of(answer), "token"));
    EXPECT_EQ(down.status, 200) << answer;
    EXPECT_TRUE(down.body == std::string(uploads[i].bytes.begin(), uploads[i].bytes.end()));
  }
  // The file is on disk but its upload was never recorded as finished, so the relay must not grant
  // a download for it.
  EXPECT_EQ(err_of(granted(uploads[4])), uploads[4].blob ? "no such blob" : "no such file");
  // The count falls from 5 to 4: the sweep removes the unrecorded file and must leave the four
  // answered ones.
  EXPECT_TRUE(eventually([&] { return files_in(held()).size() == 4; }));
}

// A hub with no one connected, which lets the tests below run a `Relay` inside the test process
// without sockets. Messages are dropped and each identity counts as offline.
class NullHub : public Hub {
 public:
  void send(const std::string&, const std::string&, const void*) override {}
  void close_identity(const std::string&, const std::string&) override {}
  bool is_live(const std::string&) const override { return false; }
};

// The fuzz target starts from these; each must reach its handler.
TEST(RequestFuzzSeeds, EveryCheckedInSeedIsAnsweredAsAKnownRequest) {
  TempDir dir;
  NullHub hub;
  RelaySettings settings;
  settings.data_dir = dir.path();
  Relay relay(settings, hub);
  Sender sender;
  sender.person = std::string(32, 'a');
  // An identity is the person, a slash and the device name, so this must be built from the same
  // values as the two fields beside it.
  sender.identity = sender.person + "/seed-000000";
  sender.device = "seed-000000";
  const fs::path seeds = fs::path(NOLVANE_SOURCE_DIR) / "relay" / "fuzz_seeds";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration. These iterators don't skip whitespace, so the seed's spaces and
    // newlines reach the handler.
    std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string answer = handle_frame(relay, sender, frame);
    EXPECT_FALSE(answer.empty());
    // Refusals for other reasons are accepted, since a seed may name a room or blob that this
    // empty relay does not have. These two texts would mean that the frame never reached a
    // handler.
    EXPECT_EQ(answer.find("unknown request"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("malformed request"), std::string::npos) << answer;
    ++count;
  }
  // An empty folder would pass the loop without checking anything, so a minimum count is required.
  EXPECT_GE(count, 27);
}

// A download token is the one write whose answer leaves without an fsync:
// lost with the disk, it costs one more request. Writes already waiting
// still hold the answer back, as does a grant that writes nothing new.
TEST(DownloadTokens, AGrantLeavesASyncedBatchSyncedAndWaitsBehindOtherWrites) {
  TempDir dir;
  NullHub hub;
  RelaySettings settings;
  settings.data_dir = dir.path();
  Relay relay(settings, hub);
  Sender sender;
  sender.person = std::string(32, 'a');
  sender.identity = sender.person + "/desk-000000";
  sender.device = "desk-000000";
  const std::string blob(32, 'b');
  // The row describes a finished blob directly, without an upload: ?5 fills both `created` and
  // `completed`. Its path must equal "/blobs/", the sender's person, a slash and the id used in
  // the request below.
  ASSERT_TRUE(relay.db().execute(
      "INSERT INTO held_files (path, kind, owner, uploader, size, sha256, stored, created, completed) "
      "VALUES (?1, 2, ?2, ?3, 5, ?4, 'stored1', ?5, ?5)",
      {"/blobs/" + sender.person + "/" + blob, sender.person, sender.identity, std::string(64, 'c'),
       relay.now()}));
  // The insert above is itself a waiting write. Without this sync the first `unsynced()` check
  // would be true whatever the grant did.
  relay.sync_writes();
  auto tokens = [&] {
    return relay.db()
        .query_one<std::int64_t>("SELECT count(*) FROM transfer_tokens", {},
                                 [](const sqlite::Row& r) { return r.integer(0); })
        .value();
  };
  const std::string request = R"({"t":"blobGet","id":1,"blob":")" + blob + R"("})";

  std::string answer = handle_frame(relay, sender, request);
  ASSERT_NE(answer.find("\"token\""), std::string::npos) << answer;
  // The two checks belong together: a token row was written, as the count shows, and yet nothing
  // is left waiting for a sync.
  EXPECT_FALSE(relay.unsynced());
  EXPECT_EQ(tokens(), 1);

  // An unrelated write is left waiting on purpose, so the next grant joins a batch that is not yet
  // synced.
  ASSERT_TRUE(relay.db().execute("INSERT INTO sessions (token, person, expires) VALUES ('t', 'p', 1)", {}));
  answer = handle_frame(relay, sender, request);
  ASSERT_NE(answer.find("\"token\""), std::string::npos) << answer;
  EXPECT_TRUE(relay.unsynced());  // the session row above still waits, and the answer with it
  relay.sync_writes();
  EXPECT_FALSE(relay.unsynced());
  // The same request was granted twice and the count went from 1 to 2, so the second grant made a
  // new token row instead of reusing the first.
  EXPECT_EQ(tokens(), 2);
}

}  // namespace
}  // namespace nolvane::relay::testing
