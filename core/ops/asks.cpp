/*
 * Builds the "ask" requests for dropped files and skipped history, and runs the pass that follows
 * a linked history. Both request forms end in one helper that sends the body and reads the ask id.
 * The pass reads the linked rooms, the remembered asks and the message files before it sends an
 * ask, ending with one text if a read fails. It groups gone files by room, sends them in runs and
 * records each run after its answer. The store carries progress between passes: a recorded file is
 * skipped, and the room list stays until it can be dropped.
 */
#include "core/ops/asks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/asked_files.h"
#include "core/store/kept_files.h"
#include "core/store/settings.h"

namespace nolvane::core::net {
namespace {

using RoomFile = std::pair<std::string, std::string>;

// Takes the body over whole; a failed request, a refusal or a missing text id each returns early
// as an error.
expected<std::string, NetError> ask_id(RelayClient& client, json::Value body) {
  NV_TRY(Answer answer, client.request("ask", std::move(body)));
  NV_TRY(const json::Value ok, std::move(answer).ok_payload());
  return answer_text(ok, "id");
}

// The gone files of one room still to be asked, in first-seen order.
struct Group {
  std::string room;
  std::vector<std::string> refs;
};

}  // namespace

expected<std::string, NetError> send_ask(RelayClient& client, std::string_view room,
                                         const std::vector<std::string>& refs) {
  // Started as an array so that an empty refs list is still sent as [] rather than left unset.
  json::Value list = json::Array{};
  for (const std::string& ref : refs) list.push(ref);
  json::Value body;
  body.set("kind", "files");
  body.set("room", room);
  body.set("refs", std::move(list));
  return ask_id(client, std::move(body));
}

expected<std::string, NetError> send_history_ask(RelayClient& client, std::string_view room,
                                                 std::uint64_t from, std::uint64_t to) {
  json::Value body;
  body.set("kind", "history");
  body.set("room", room);
  body.set("from", from);
  body.set("to", to);
  return ask_id(client, std::move(body));
}

std::string history_ask_failure(std::string_view room, std::uint64_t from, std::uint64_t to,
                                const NetError& error) {
  return fmt::format(
      "the history of room {} from place {} to place {} could not be asked from this device's other devices: "
      "{}",
      room, from, to, error.to_string());
}

std::vector<std::string> ask_linked_history_files(RelayClient& client) {
  // An agent has no linked history, and an identity that does not read has nothing to ask with.
  auto agent = own_identity_is_agent(client);
  if (!agent || *agent) return {};
  auto found = store_of(client, "asking for the linked history's files");
  if (!found) return {found.error().to_string()};
  store::Store& store = **found;

  auto linked = store::linked_history_rooms(store);
  if (!linked)
    return {fmt::format("the linked history's rooms could not be read: {}", linked.error().message())};
  if (linked->empty()) return {};
  const std::set<std::string> rooms(linked->begin(), linked->end());

  auto remembered = store::file_asks(store);
  if (!remembered) {
    return {fmt::format("the files already asked of this device's other devices could not be read: {}",
                        remembered.error().message())};
  }
  const std::set<RoomFile> asked(remembered->begin(), remembered->end());

  auto files = store::all_message_files(store);
  if (!files) {
    return {fmt::format("the files of the linked history could not be read: {}", files.error().message())};
  }

  std::vector<Group> groups;
  // Maps a room to its index in groups; an index stays valid when push_back moves the vector, a
  // pointer would not.
  std::map<std::string, std::size_t> group_of_room;
  // A file named by two messages is asked once.
  std::set<RoomFile> taken;
  bool still_expected = false;
  for (const store::MessageFileState& file : *files) {
    if (file.deleted || !rooms.contains(file.room)) continue;
    if (std::holds_alternative<store::KeepState::Gone>(file.keep.value)) {
      RoomFile key{file.room, file.file_ref};
      // Remembered files never enter taken; for the rest a failed insert marks a ref already
      // collected in this pass.
      if (asked.contains(key) || !taken.insert(key).second) continue;
      // groups.size() is the index the new group will get, so the push must follow at once when
      // made is true.
      auto [at, made] = group_of_room.try_emplace(file.room, groups.size());
      if (made) groups.push_back(Group{file.room, {}});
      groups[at->second].refs.push_back(file.file_ref);
    } else if (std::holds_alternative<store::KeepState::NotKept>(file.keep.value)) {
      // Still to come from the relay through the downloads of kept files.
      if (!still_expected && keep_rule_for_asked_file(store, file.room, file.mime)) still_expected = true;
    }
  }

  std::vector<std::string> problems;
  bool all_asked = true;
  for (const Group& group : groups) {
    // With 250 refs the runs are [0,100), [100,200) and [200,250); min cuts the last one short.
    for (std::size_t start = 0; start < group.refs.size(); start += kRefsPerAsk) {
      const std::size_t end = std::min(group.refs.size(), start + kRefsPerAsk);
      const std::vector<std::string> run(group.refs.begin() + static_cast<std::ptrdiff_t>(start),
                                         group.refs.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto sent = send_ask(client, group.room, run); !sent) {
        // Nothing remembered: the next pass asks these again.
        problems.push_back(
            fmt::format("the files of room {} could not be asked from this device's other "
                        "devices: {}",
                        group.room, sent.error().to_string()));
        all_asked = false;
        continue;
      }
      // Read after the answer, once per run, so its refs share one time; a clock without a reading
      // records 0.
      const std::int64_t at = now_ms(client.clock()).value_or(0);
      for (const std::string& ref : run) {
        // A ref left unrecorded is asked again in the next pass, which the kept room list makes
        // possible.
        if (auto kept = store::ask_for_file(store, group.room, ref, at); !kept) {
          problems.push_back(
              fmt::format("the file {} in room {} was asked, but the ask could not be recorded: {}", ref,
                          group.room, kept.error().message()));
          all_asked = false;
        }
      }
    }
  }

  // Forgetting the rooms ends the work for good, so it waits for both: no wanted download
  // outstanding and no ask or record that failed.
  if (!still_expected && all_asked) {
    if (auto forgot = store::forget_linked_history_rooms(store); !forgot) {
      problems.push_back(
          fmt::format("the linked history's files were asked, but the ask could not be remembered: {}",
                      forgot.error().message()));
    }
  }
  return problems;
}

}  // namespace nolvane::core::net
