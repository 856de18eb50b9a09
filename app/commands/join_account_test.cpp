// The new computer's linking task up to the account message against a
// scripted relay: the pairing connection's address and refusals, its first
// frame, its ends, and the texts the command makes of them.
#include "app/commands/join_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/commands/link_commands.h"
#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace scripted = core::net::scripted;
using namespace std::chrono_literals;
// The person part of the test identity, which the pairing address is expected to carry.
const std::string kPerson(32, 'a');

// The command's text of one run of the task against `script`.
std::string linking_text(scripted::FakeRelay::Script script, std::string* target = nullptr,
                         std::string_view name = "desk") {
  // The relay and the directory are declared before the store and the outcome, so they are
  // destroyed after them. The database file must not lose its directory while a store still has it
  // open.
  scripted::FakeRelay relay(std::move(script));
  core::store::testing::TempDir dir;
  core::store::Store store = core::store::testing::open_real(dir.path() / "n.db");
  // The identity is a person and a device joined by a slash. Only the part before the slash is
  // expected in the connection's address.
  if (!core::store::set_identity(store, kPerson + "/desk-a1b2c3")) throw std::runtime_error("identity");
  auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)), relay.address());
  if (!client) throw std::runtime_error(client.error().to_string());
  // The address is given a trailing slash on purpose: the wanted target still starts with a single
  // slash, as in "/pair".
  auto link = core::net::begin_new_device_link(relay.address() + "/", "the-session", "123456");
  if (!link) throw std::runtime_error(link.error().to_string());
  // Two seconds replace the default frame wait, so the row in which no answer comes ends quickly.
  // Its wanted text says 5 minutes all the same, so that wording does not follow the wait passed
  // in.
  JoinOutcome outcome = link_as_new_device(std::move(*client), *link, name, 2s);
  if (target) *target = relay.seen().target;
  if (!outcome.error) return "linked";
  // A client beside an error means that only the history failed. The scripts here stop before the
  // account message, so a client at this point would be wrong.
  EXPECT_FALSE(outcome.client) << "nothing is handed back before the history";
  return link_code_wrong_text(*outcome.error);
}

TEST(LinkAsNewDevice, ThePairingConnectionsEarlyEndsAreWordedForThePerson) {
  // The extra key shows that the first frame is judged by its "t" alone.
  const auto opened = scripted::text(R"({"t":"opened","relay":"extra keys are fine"})");
  struct Row {
    const char* name;
    scripted::FakeRelay::Script script;
    std::string want;
  };
  // Script members a row does not name keep their defaults. The two 404 rows differ only in the
  // body, so it is the text "no such pairing", not the status, that leads to the advice to get a
  // new code. The close rows differ in the same way: 4000 with "the code was wrong" gives that
  // advice, while 1000 with another reason is quoted after "the linking ended". Refused upgrades
  // and a wrong first frame do not carry that phrase.
  const Row rows[] = {
      {"a refused upgrade",
       {.refuse = std::pair<unsigned, std::string>{403, R"({"error":"this is another person's pairing"})"}},
       "linking failed: the server refused the pairing connection (403): this is another person's pairing"},
      // A spent code (one try each) or one that ran out: no attempt left.
      {"no such pairing",
       {.refuse = std::pair<unsigned, std::string>{404, R"({"error":"no such pairing"})"}},
       "the code was wrong; get a new one on your other device"},
      {"another 404",
       {.refuse = std::pair<unsigned, std::string>{404, R"({"error":"not here"})"}},
       "linking failed: the server refused the pairing connection (404): not here"},
      {"a first frame that is not opened",
       {.first = {scripted::text(R"({"t":"welcome"})")}},
       R"(linking failed: the server sent something unexpected: the relay did not open the pairing: {"t":"welcome"})"},
      // Pong and non-msg frames are passed over; the close is read.
      {"the wrong code while waiting for the exchange",
       {.first = {scripted::text("pong"), opened},
        .before_ready = {scripted::text(R"({"t":"note"})"),
                         scripted::close_with(4000, "the code was wrong")}},
       "the code was wrong; get a new one on your other device"},
      {"another close",
       {.first = {opened}, .before_ready = {scripted::close_with(1000, "the pairing ended")}},
       "linking failed: the server refused: the linking ended: the pairing ended"},
      {"a binary frame",
       {.first = {opened}, .before_ready = {scripted::binary("xx")}},
       "linking failed: the server refused: the linking ended: the server sent something unexpected: a "
       "binary "
       "frame"},
      {"no frame within the frame wait",
       {.first = {opened}, .send_ready = false},
       "linking failed: the server refused: the linking ended: the other device did not answer the pairing "
       "within 5 minutes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string target;
    EXPECT_EQ(linking_text(row.script, &target), row.want);
    // Checked for each row, the refused upgrades included, because the relay sees the request's
    // target before it answers.
    EXPECT_EQ(target, "/pair?person=" + kPerson + "&pairing=code");
  }
}

// One name for each rule: a single space is blank once trimmed, "desk\n" holds a control
// character, and the last has 64 digits and an x, 65 characters, one over the limit.
TEST(LinkAsNewDevice, ANameThatCannotBeShownEndsTheTaskBeforeAnyConnection) {
  for (const std::string_view name :
       {std::string_view(" "), std::string_view("desk\n"),
        std::string_view("0123456789012345678901234567890123456789012345678901234567890123x")}) {
    SCOPED_TRACE(name);
    std::string target;
    EXPECT_EQ(
        linking_text({}, &target, name),
        "linking failed: the linking message is not valid: a device name is 1 to 64 characters, without "
        "control characters");
    // An empty target means the relay received no request, so the name was refused before the
    // pairing connection was tried.
    EXPECT_EQ(target, "");
  }
}

}  // namespace
}  // namespace nolvane::app::commands
