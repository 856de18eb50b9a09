/*
 * Builds the timeline of one room from the local stores and answers the `messages` command with it
 * as JSON. messages_body turns the arguments into a time span, collects the held-back agent posts
 * and passes both to rows_of_room, where add_messages and add_notes fill one list that is then
 * sorted and merged. Both share one NameCache, and files and mentions are read in bulk before the
 * loop that makes the rows. The core lock stays held until the rows are complete, because they are
 * read from stores borrowed under it. A failed read ends the call with a sentence, except for an
 * agent's own store or damaged record, which is passed over.
 */
#include "app/commands/room_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/own_identity.h"
#include "app/rows/json_writer.h"
#include "app/rows/message_rows.h"
#include "app/rows/names.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/store_readers.h"
#include "core/net/client.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/profiles.h"
#include "core/store/repairs.h"
#include "core/store/store.h"
#include "core/store/sync_position.h"
#include "proto/identity.h"

namespace nolvane::app::commands {

namespace {

namespace store_ns = core::store;
using rows::MessageView;

// Reduces an identity to its person, so that two identities of one account compare equal. The copy
// does not depend on the lifetime of the argument.
std::string account_of(std::string_view identity) { return std::string(proto::person_of(identity)); }

// The switch has no default label, so a compiler that checks enum switches can point out a new
// enumerator. Sent leaves by the break and shares the last return with a value outside the enum.
std::string_view delivery_word(store_ns::Delivery delivery) {
  switch (delivery) {
    case store_ns::Delivery::Waiting:
      return "waiting";
    case store_ns::Delivery::Failed:
      return "failed";
    case store_ns::Delivery::Sent:
      break;
  }
  return "sent";
}

// An empty optional is unequal to both kinds, so a post without a review falls through to
// "automatic".
std::string_view agent_word(const std::optional<store_ns::ReviewKind>& review) {
  if (review == store_ns::ReviewKind::Reviewed) return "reviewed";
  if (review == store_ns::ReviewKind::Edited) return "edited";
  return "automatic";
}

// Used for the repair, unreadable, resume and waiting rows; name-change notes come from
// rows::name_note_row instead. What is not set here keeps MessageView's defaults, and the delivery
// word is "sent" even for a waiting row, which is told apart by its kind.
MessageView note_row(std::string id, std::string kind, std::string text, std::int64_t at) {
  MessageView row;
  row.id = std::move(id);
  row.kind = std::move(kind);
  row.text = std::move(text);
  row.at = at;
  row.delivery = "sent";
  return row;
}

// The agent form keeps the person beside the agent id; without an agent id the mention is of the
// person alone.
core::records::Mention mention_party(const store_ns::MentionRow& row) {
  if (row.agent_id) return {core::records::Mention::Agent{row.person, *row.agent_id}};
  return {core::records::Mention::Person{row.person}};
}

// Names looked up once per identity (or person) within one call.
class NameCache {
 public:
  // Store, room and `me` are kept as references or views, so the caller's objects must outlive the
  // cache. The one agent record reader serves both author and mention lookups.
  NameCache(const store_ns::Store& store, std::string_view room, const std::optional<std::string>& me)
      : store_(store), room_(room), me_(me), agents_(rows::store_agent_records(store)) {}

  // The pointer leads into a std::map, whose entries stay in place when others are added, so it
  // remains valid as long as the cache does. A failed lookup stores nothing and passes its error
  // on.
  expected<const PersonName*, std::string> author(const std::string& identity) {
    auto found = authors_.find(identity);
    if (found == authors_.end()) {
      NV_TRY(PersonName name, rows::author_name(store_, room_, me_, identity, agents_));
      found = authors_.emplace(identity, std::move(name)).first;
    }
    return &found->second;
  }

  // The view of a mention of `party`, at `index`.
  expected<rows::MentionView, std::string> mention(std::uint64_t index, const store_ns::MentionRow& party) {
    // The optional agent id is part of the key, so a person and each agent of that person get
    // separate entries.
    auto key = std::make_pair(party.person, party.agent_id);
    auto found = mentions_.find(key);
    if (found == mentions_.end()) {
      // The view is made with index 0 because the cached one belongs to no particular place in a
      // text.
      NV_TRY(rows::MentionView view,
             rows::mention_view(store_, room_, me_, 0, mention_party(party), agents_));
      found = mentions_.emplace(std::move(key), std::move(view)).first;
    }
    // Works on a copy, so setting the index leaves the cached view alone: a person mentioned at 0
    // and again at 2 costs one lookup and gives two views.
    rows::MentionView view = found->second;
    view.index = index;
    return view;
  }

  // Takes a bare person, so callers holding an identity pass it through account_of first. Only the
  // name is kept, not the nickname, and the pointer stays valid as in author().
  expected<const std::string*, std::string> person(const std::string& person) {
    auto found = people_.find(person);
    if (found == people_.end()) {
      NV_TRY(PersonName name, person_display_name(store_, room_, person));
      found = people_.emplace(person, std::move(name.name)).first;
    }
    return &found->second;
  }

 private:
  const store_ns::Store& store_;
  std::string_view room_;
  const std::optional<std::string>& me_;
  rows::AgentRecordReader agents_;
  std::map<std::string, PersonName, std::less<>> authors_;
  std::map<std::string, std::string, std::less<>> people_;
  // By person and agent id (none for a person).
  std::map<std::pair<std::string, std::optional<std::string>>, rows::MentionView> mentions_;
};

// `me` is this account, `device` this device's own identity: only its own
// posts can be posted again or removed here. The posts the store reads at
// the room's end go to `at_end`, with their own clock as their date.
expected<void, std::string> add_messages(const store_ns::Store& store, store_ns::Store* repair,
                                         std::string_view room, const std::optional<std::string>& me,
                                         const std::optional<std::string>& device, NameCache& names,
                                         const TimelineSpan& span, std::vector<MessageView>& out,
                                         std::vector<MessageView>& at_end) {
  // One bound is enough to make the span a stretch; only a span with neither bound reads the whole
  // room.
  auto messages = span.whole() ? store_ns::room_messages(store, room)
                               : store_ns::room_messages_between(store, room, span.from, span.before);
  if (!messages) return unexpected("the messages could not be read: " + messages.error().message());
  // This list is read for the store and not for the room; the set built from it is asked once for
  // each message below.
  auto unaccepted_rows = store_ns::unaccepted_devices(store);
  if (!unaccepted_rows) {
    return unexpected(fmt::format("the unaccepted devices of {} could not be read: {}", room,
                                  unaccepted_rows.error().message()));
  }
  std::set<std::string, std::less<>> unaccepted;
  for (auto& row : *unaccepted_rows) unaccepted.insert(std::move(row.identity));
  // A stretch reads its own messages' files and mentions; the whole room's
  // are read by room, the cheaper way for every message.
  std::vector<std::string> ids;
  // Deleted messages are left out here as the row loop skips them too. For the whole room `ids`
  // stays empty and is not used.
  if (!span.whole()) {
    ids.reserve(messages->size());
    for (const store_ns::StoredMessage& message : *messages)
      if (!message.deleted) ids.push_back(message.id);
  }
  auto room_files = span.whole() ? store_ns::room_files_with_keep_states(store, room)
                                 : store_ns::messages_files_with_keep_states(store, room, ids);
  if (!room_files)
    return unexpected("the files of a message could not be read: " + room_files.error().message());
  const auto& files = room_files->by_message;
  auto mentions =
      span.whole() ? store_ns::room_message_mentions(store, room) : store_ns::messages_mentions(store, ids);
  if (!mentions)
    return unexpected("the mentions of a message could not be read: " + mentions.error().message());
  std::map<std::string, std::string, std::less<>> provider_words;
  // Only keep_states is moved out. `files` still refers to by_message in room_files, which
  // therefore has to live until the loop ends.
  rows::RoomFileStates file_states(store, repair, room, std::move(room_files->keep_states));
  out.reserve(out.size() + messages->size());

  for (store_ns::StoredMessage& message : *messages) {
    if (message.deleted) continue;
    MessageView row;
    NV_TRY(const PersonName* author, names.author(message.author));
    row.author = author->name;
    row.author_nickname = author->nickname;
    // A message from an unaccepted device still gets its row with author, date and delivery, but
    // no files, mentions, provider words or text.
    row.hidden_new_key = unaccepted.contains(message.author);
    auto identity = proto::parse_identity(message.author);
    // An identity that does not parse counts as no agent: the row then goes without agent and
    // provider words, and the call does not fail.
    const bool agent = identity && identity->is_agent();
    if (agent) row.agent_word = std::string(agent_word(message.review));
    if (!row.hidden_new_key) {
      if (auto found = files.find(message.id); found != files.end()) {
        NV_TRY(row.files, file_states.rows(found->second));
      }
      if (auto found = mentions->find(message.id); found != mentions->end()) {
        for (const store_ns::MentionRow& mention : found->second) {
          NV_TRY(rows::MentionView view, names.mention(static_cast<std::uint64_t>(mention.idx), mention));
          row.mentions.push_back(std::move(view));
        }
      }
      if (agent) {
        // Cached by author, so an agent with a hundred posts in the span causes one store read for
        // its provider.
        auto words = provider_words.find(message.author);
        if (words == provider_words.end()) {
          auto stated = store_ns::agent_provider_in_room(store, room, message.author);
          if (!stated) {
            return unexpected("the stated provider of a message's author could not be read: " +
                              stated.error().message());
          }
          // The list holds one row or none; when it is empty, agent_provider_text supplies the
          // words for an unstated provider.
          std::vector<store_ns::AgentProviderRow> list;
          if (*stated) list.push_back(std::move(**stated));
          words = provider_words.emplace(message.author, agent_provider_text(list)).first;
        }
        row.provider_words = words->second;
      }
    }
    // `mine` compares accounts and own_device the whole identity, so a post from another device of
    // this account is mine but not own_device. With no stored identity both are false.
    row.mine = me && *me == account_of(message.author);
    row.own_device = device && *device == message.author;
    // An unaccepted key takes precedence, so the two hidden flags are not set together.
    row.hidden_suspicious = !row.hidden_new_key && message.hidden_suspicious;
    // The id may be moved only now, because the file and mention lookups above still needed it.
    // The author is compared and looked up but never moved.
    row.id = std::move(message.id);
    row.kind = "message";
    // The store already reads an unaccepted author's text as empty.
    row.text = row.hidden_new_key ? std::string() : std::move(message.text);
    row.at = message.sent_at;
    row.delivery = std::string(delivery_word(message.delivery));
    row.failed_reason = std::move(message.failed_reason);
    (message.at_end ? at_end : out).push_back(std::move(row));
  }
  return {};
}

// Appends four kinds of notes, one after the other: repairs, unreadable entries, name changes and
// resumes. Each kind is read for the whole room and filtered by the span here. The result is not
// in time order across the kinds, so rows_of_room has to sort it.
expected<void, std::string> add_notes(const store_ns::Store& store, std::string_view room, NameCache& names,
                                      const TimelineSpan& span, std::vector<MessageView>& out) {
  auto repairs = store_ns::room_repairs(store, room);
  if (!repairs) {
    return unexpected(
        fmt::format("the repair notes of {} could not be read: {}", room, repairs.error().message()));
  }
  for (const store_ns::RepairRecord& repair : *repairs) {
    if (!span.holds(repair.at_ms)) continue;
    // Several left-out identities can belong to one account. The map holds one name for each
    // account, and the notice gets it together with the full list of identities.
    std::map<std::string, std::string> people;
    for (const std::string& identity : repair.left_out) {
      std::string account = account_of(identity);
      if (people.contains(account)) continue;
      NV_TRY(const std::string* name, names.person(account));
      people.emplace(std::move(account), *name);
    }
    // The prefix keeps the ids of different kinds apart, and the id also decides between rows of
    // the same time. It is compared as text, so at equal times "repair-10" stands before
    // "repair-2".
    out.push_back(note_row(fmt::format("repair-{}", repair.seq), "repair",
                           rows::room_repaired_notice(repair.left_out, people), repair.at_ms));
  }

  auto unreadable = store_ns::unreadable_entries(store, room);
  if (!unreadable) {
    return unexpected(
        fmt::format("the unreadable notes of {} could not be read: {}", room, unreadable.error().message()));
  }
  for (const store_ns::UnreadableEntry& entry : *unreadable) {
    if (!span.holds(entry.at)) continue;
    out.push_back(note_row(
        fmt::format("unreadable-{}", entry.seq), "unreadable",
        error_text_with_names(store, fmt::format("A message here could not be read: {}", entry.reason)),
        entry.at));
  }

  auto notes = store_ns::profile_notes(store, room);
  if (!notes) {
    return unexpected(
        fmt::format("the display-name notes of {} could not be read: {}", room, notes.error().message()));
  }
  // With three notes of which only the last lies in the span, the two skipped ones raise the
  // number to 2, and the row gets the same number 2 as in a read of the whole room.
  std::uint64_t number = 0;
  for (const store_ns::ProfileNote& note : *notes) {
    // numbered through the whole room, so that a row keeps its id in every stretch
    if (!span.holds(note.at)) {
      ++number;
      continue;
    }
    NV_TRY(const std::string* name, names.person(note.person));
    out.push_back(rows::name_note_row(
        number++, error_text_with_names(store, rows::name_change_check_error(*name, note.reason)), note.at));
  }

  auto resumes = store_ns::room_resumes(store, room);
  if (!resumes) {
    return unexpected(
        fmt::format("the resume notes of {} could not be read: {}", room, resumes.error().message()));
  }
  for (const store_ns::ResumeRow& resume : *resumes) {
    if (!span.holds(resume.at)) continue;
    // This wording stays when the resume has no author; otherwise the author's identity is reduced
    // to the account to find the name.
    std::string text = "someone let the agents go on";
    if (resume.author) {
      NV_TRY(const std::string* name, names.person(account_of(*resume.author)));
      text = fmt::format("{} let the agents go on", *name);
    }
    out.push_back(note_row(fmt::format("resume-{}", resume.id), "resume", std::move(text), resume.at));
  }
  return {};
}

// Posts of this computer's agents that their posting limit holds back,
// dated when they may go. An agent without a record here, deleted or with
// a damaged record, is passed over, and so is one whose store cannot be
// read; only the device store failing fails the list.
expected<std::vector<MessageView>, std::string> agent_waiting_rows(
    std::map<std::string, core::net::RelayClient>& agents, const store_ns::Store& store,
    std::string_view room) {
  std::vector<MessageView> out;
  for (auto& [agent, client] : agents) {
    auto record = core::agent::read_agent_record(store, agent);
    if (!record) {
      if (record.error().kind == core::agent::AgentReadError::Kind::Store)
        return unexpected(std::move(record.error().text));
      continue;
    }
    if (!*record || (*record)->deleted) continue;
    // The waiting posts are in the agent's own store, reached through its client, while its record
    // above came from the device store.
    auto agent_store = core::net::store_of(client, "the agent's waiting posts");
    if (!agent_store) continue;
    auto pending = core::outbox::pending_outbox(**agent_store, room);
    if (!pending) continue;
    for (const core::outbox::OutboxItem& item : *pending) {
      // The time is also the row's date, so a pending item without one has no place in the
      // timeline and gets no row.
      if (!item.waiting_until) continue;
      // The text is left empty: the row says that a post waits and until when, not what it
      // contains.
      MessageView row = note_row("waiting-" + item.local_id, "waiting", "", *item.waiting_until);
      row.author = (*record)->name;
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

std::string provider_label(std::string_view provider, const std::optional<std::string>& model) {
  std::string label(core::agent::provider_word_label(provider));
  if (!model) return label;
  // The trimmed view points into *model and is appended at once. A model of " m1 " adds " · m1",
  // while one of blanks only leaves the label as it is.
  if (std::string_view trimmed = trim_white_space(*model); !trimmed.empty()) {
    label += " · ";
    label += trimmed;
  }
  return label;
}

std::string agent_provider_text(const std::vector<store_ns::AgentProviderRow>& stated) {
  if (stated.empty()) return "provider not stated yet";
  // The set does both the sorting and the removal of repeats: two statements with the same
  // provider and model leave one label, two models of one provider leave two.
  std::set<std::string> labels;
  bool outside = false;
  for (const store_ns::AgentProviderRow& row : stated) {
    // One outside row marks the whole text. A row with an empty provider adds no label but still
    // counts here.
    outside = outside || row.outside;
    if (!row.provider.empty()) labels.insert(provider_label(row.provider, row.model));
  }
  std::string text;
  for (const std::string& label : labels) {
    if (!text.empty()) text += ", ";
    text += label;
  }
  if (outside) return text.empty() ? "outside agent" : text + " · outside agent";
  return text;
}

namespace {

// Does the work of both room_message_rows overloads. `repair` is the store in which a vanished
// copy's kept mark may be cleared, or null when the store is only being read.
expected<std::vector<MessageView>, std::string> rows_of_room(const store_ns::Store& store,
                                                             store_ns::Store* repair, std::string_view room,
                                                             std::vector<MessageView> waiting,
                                                             const TimelineSpan& span) {
  NV_TRY(std::optional<std::string> device, stored_own_identity(store));
  // Without a stored identity `me` stays empty, and no row is marked as this account's. It is
  // declared before `names`, which keeps a reference to it.
  std::optional<std::string> me;
  if (device) me = account_of(*device);
  NameCache names(store, room, me);
  std::vector<MessageView> out;
  std::vector<MessageView> at_end;
  NV_TRY_VOID(add_messages(store, repair, room, me, device, names, span, out, at_end));
  // Marks where the messages end and the notes begin. It is kept as a count because the appends
  // that follow may reallocate the vector and invalidate an iterator.
  const std::size_t message_count = out.size();
  NV_TRY_VOID(add_notes(store, room, names, span, out));
  // The waiting rows come for the whole room, so the span is applied to them here. They join the
  // notes and are sorted with them.
  for (MessageView& row : waiting)
    if (span.holds(row.at)) out.push_back(std::move(row));
  // Equal times are ordered by id, so the order does not depend on which kind of row was read
  // first.
  const auto earlier = [](const MessageView& a, const MessageView& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  };
  // The store gives the messages in this order already: only the few notes
  // need sorting and merging in, which keeps the order a stable sort of the
  // whole list gives without moving every row.
  const auto notes = out.begin() + static_cast<std::ptrdiff_t>(message_count);
  std::stable_sort(notes, out.end(), earlier);
  // inplace_merge needs both halves sorted, so the messages are checked first and the full sort is
  // the fallback. With messages at 10 and 30 and a note at 20, only the note has to be merged in
  // between.
  if (std::is_sorted(out.begin(), notes, earlier))
    std::inplace_merge(out.begin(), notes, out.end(), earlier);
  else
    std::stable_sort(out.begin(), out.end(), earlier);
  // Own posts that carry this device's clock stand after every row, each
  // dated after the row before it and not before the span, whatever that
  // clock said: the page keeps rows in date order and reads again by date,
  // so a post stays at the end until reading gives it the relay's time.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // Without a start the smallest value is used, so in an otherwise empty room the first such post
  // keeps its own date.
  std::int64_t after = span.from.value_or(std::numeric_limits<std::int64_t>::min());
  if (!out.empty()) after = std::max(after, out.back().at == kLast ? kLast : out.back().at + 1);
  // If the last row is at 100 and two posts carry 90 and 95, they become 101 and 102; one carrying
  // 500 would keep it and push the next to at least 501. At the largest value the date repeats,
  // since adding one would overflow.
  for (MessageView& row : at_end) {
    row.at = std::max(row.at, after);
    after = row.at == kLast ? kLast : row.at + 1;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Chosen for a store that may be written: the same store is read and repaired.
expected<std::vector<MessageView>, std::string> room_message_rows(store_ns::Store& store,
                                                                  std::string_view room,
                                                                  std::vector<MessageView> waiting,
                                                                  const TimelineSpan& span) {
  return rows_of_room(store, &store, room, std::move(waiting), span);
}

expected<std::vector<MessageView>, std::string> room_message_rows(const store_ns::Store& store,
                                                                  std::string_view room,
                                                                  std::vector<MessageView> waiting,
                                                                  const TimelineSpan& span) {
  return rows_of_room(store, nullptr, room, std::move(waiting), span);
}

// The lock is taken before the store is looked up and released only when the rows are complete.
// Failures of the reads below pass through ui_error here, as the helpers return plain sentences.
CommandResult messages_body(AppHandle& app, const CommandArgs& args) {
  CoreLock lock = lock_for_reading(*app.state.core());
  auto read = read_store(*lock);
  if (!read) return unexpected(ui_error(read.error()));
  const store_ns::Store* const store = &read->get();
  const std::string room = args.string("room");
  TimelineSpan span;
  // A missing `from` is null and sets no bound; a value that is present but no whole number is
  // refused and not treated as missing.
  if (const json::Value& from = args.value("from"); !from.is_null()) {
    span.from = from.if_int64();
    if (!span.from) return unexpected(ui_error("the command messages needs from as a whole number"));
  }
  const std::optional<std::uint32_t> older = args.optional_integer("older");
  const std::optional<std::uint32_t> newer = args.optional_integer("newer");
  const json::Value& before = args.value("before");
  // Each of the three sets or replaces the end of the span in its own way, so two of them together
  // would have no clear meaning.
  if ((older ? 1 : 0) + (newer ? 1 : 0) + (before.is_null() ? 0 : 1) > 1)
    return unexpected(ui_error("the command messages takes at most one of older, newer and before"));
  if (!before.is_null()) {
    span.before = before.if_int64();
    if (!span.before) return unexpected(ui_error("the command messages needs before as a whole number"));
  }
  if (older) {
    // With `older`, the given `from` is the upper end, so it moves to `before` and leaves `from`
    // empty. For from 1000, where the stretch is found to start at 400, the span runs from 400 up
    // to but not including 1000.
    span.before = std::exchange(span.from, std::nullopt);
    auto start = store_ns::room_stretch_start(*store, room, span.before, *older);
    if (!start) return unexpected(ui_error("the messages could not be read: " + start.error().message()));
    span.from = *start;
  }
  // An absent `newer` does not equal 0, so it passes both branches. For 0, both bounds are the
  // same time, or `before` is the smallest value, and no date can satisfy that.
  if (newer == 0u) {
    // none asked for: an empty stretch, not the rest of the room
    span.before = span.from.value_or(std::numeric_limits<std::int64_t>::min());
  } else if (newer) {
    // `before` is exclusive, hence the added one: if the last counted message is at 700, the span
    // ends before 701 and keeps every row dated 700. At the largest value nothing is added, as it
    // would overflow, and the span stays open.
    auto end = store_ns::room_stretch_end(*store, room, span.from, *newer);
    if (!end) return unexpected(ui_error("the messages could not be read: " + end.error().message()));
    // every row of the last counted message's time; fewer left: the rest of the room
    if (*end && **end < std::numeric_limits<std::int64_t>::max()) span.before = **end + 1;
  }
  auto waiting = agent_waiting_rows(lock->agent_clients, *store, room);
  if (!waiting) return unexpected(ui_error(waiting.error()));
  // `own` is set when the device's own store may be used for writing, which selects the overload
  // that repairs; otherwise the const one is called.
  auto rows = read->own ? room_message_rows(*read->own, room, std::move(*waiting), span)
                        : room_message_rows(*store, room, std::move(*waiting), span);
  if (!rows) return unexpected(ui_error(rows.error()));
  // Only the finished rows are needed from here on, so others need not wait for the lock while the
  // JSON is written.
  lock.unlock();
  return Reply::written(rows::to_json(*rows));
}

}  // namespace nolvane::app::commands
