/*
 * Turns received JSON text into a checked MessageContent and a MessageContent back into JSON text.
 * Reading goes through parse_message_content: it tests the encoding, reads version and kind, sets
 * content from a newer program aside, and hands the rest to read_kind, which fills the variant.
 * Both directions then meet in validate_message_content, so to_json refuses what the reader would
 * refuse. Writer and Checker are visitors with one overload for each alternative of the variant.
 * The functions share nothing but constant tables, and the order of those tables is tied to the
 * types in the header.
 */
#include "core/records/message.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/records/fingerprint.h"
#include "proto/identity.h"

namespace nolvane::core::records {

namespace {

// In the order of Review's enumerators: Reviewed, then Edited. Keep both in step.
constexpr std::string_view kReviewWords[] = {"reviewed", "edited"};
// kind() indexes this table with value.index(), so the order must match the alternatives of
// MessageContent::value: React is alternative 3 and "react" is entry 3. The parser also uses it as
// the list of known kinds. A new kind needs an entry here, an alternative, a Writer and a Checker
// overload, and its own branch in read_kind.
constexpr std::string_view kKinds[] = {"post",   "edit", "delete", "react",   "seen",
                                       "typing", "room", "resume", "profile", "provider"};
// Compared byte for byte, so case matters. The error text in Checker spells the same list out and
// has to change with it.
constexpr std::string_view kProviders[] = {"anthropic", "ollama-local", "ollama-cloud", "other"};

// The limits are inclusive: 32 files pass and 33 are refused.
constexpr std::size_t kMaxFiles = 32;
constexpr std::size_t kMaxMentions = 32;
constexpr std::size_t kMaxRecords = 400;

// Gives back an unexpected rather than a finished result, so the same helper serves functions that
// return FieldCheck, a mention list or a MessageContent.
unexpected<ContentError> invalid(std::string_view field, std::string_view message) {
  return unexpected(ContentError::invalid(field_error(field, message)));
}

// Builds the path of a list element for error texts: indexed("files", 2, ".name") gives
// "files[2].name".
std::string indexed(std::string_view field, std::size_t i, std::string_view rest = {}) {
  return std::string(field) + "[" + std::to_string(i) + "]" + std::string(rest);
}

// Plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character fall
// outside them, so accented letters are refused.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_lower_hex_of(std::string_view text, std::size_t length) {
  return text.size() == length && is_lower_hex(text);
}

// ---- writing ----

json::Value mention_value(const Mention& m) {
  json::Value out;
  if (const auto* p = std::get_if<Mention::Person>(&m.value)) {
    out.set("person", p->person);
  } else {
    // Mention has just two alternatives, so what is not a Person is an Agent.
    const auto& a = std::get<Mention::Agent>(m.value);
    // The form that read_mentions splits again. It can be split without doubt because
    // check_mentions has already limited both parts to hex characters, which leaves the joining
    // slash as the only one.
    out.set("agent", a.person + "/" + a.agent);
  }
  return out;
}

json::Value mentions_value(const std::vector<Mention>& mentions) {
  json::Array out;
  for (const Mention& m : mentions) out.push_back(mention_value(m));
  return json::Value(std::move(out));
}

json::Value roles_value(const StatedRoles& roles) {
  json::Value out;
  out.set("n", roles.n);
  out.set("hash", roles.hash);
  if (roles.effective) {
    json::Value eff = json::Value(json::Object{});
    // A missing owner leaves its key out, while admins is written even when the list is empty.
    if (roles.effective->owner) eff.set("owner", *roles.effective->owner);
    json::Array admins;
    for (const std::string& a : roles.effective->admins) admins.emplace_back(a);
    eff.set("admins", json::Value(std::move(admins)));
    out.set("effective", std::move(eff));
  }
  // An empty map is left out, and read_kind turns a missing "keys" into an empty map, so the two
  // states are one and the same after a round trip.
  if (!roles.keys.empty()) out.set("keys", json::to_value(roles.keys));  // a std::map keeps byte order
  return out;
}

// Adds the keys of one kind to the object in which to_json has already set v, id and kind. It
// holds a reference, so that object must outlive the visit.
struct Writer {
  json::Value& out;
  void operator()(const MessageContent::Post& p) {
    // Written even when empty, as in a post that has only files. The optional parts below are left
    // out when they hold nothing.
    out.set("text", p.text);
    if (p.reply_to) out.set("reply_to", *p.reply_to);
    if (!p.files.empty()) out.set("files", json::to_value(p.files));
    if (!p.mentions.empty()) out.set("mentions", mentions_value(p.mentions));
    // Held as a pair so that both keys are written or neither, which is what read_kind demands of
    // a post.
    if (p.agent_review) {
      out.set("agent", p.agent_review->first);
      out.set("review", json::to_value(p.agent_review->second));
    }
  }
  void operator()(const MessageContent::Edit& e) {
    out.set("target", e.target);
    out.set("text", e.text);
    if (!e.mentions.empty()) out.set("mentions", mentions_value(e.mentions));
  }
  void operator()(const MessageContent::Delete& d) { out.set("target", d.target); }
  void operator()(const MessageContent::Seen& s) { out.set("target", s.target); }
  void operator()(const MessageContent::React& r) {
    out.set("target", r.target);
    out.set("emoji", r.emoji);
  }
  // Typing and Resume have no keys beyond the id, but std::visit needs an overload for them to
  // compile.
  void operator()(const MessageContent::Typing&) {}
  void operator()(const MessageContent::Resume&) {}
  void operator()(const MessageContent::Room& r) {
    out.set("name", r.name);
    if (r.roles) out.set("roles", roles_value(*r.roles));
    if (r.description) out.set("description", *r.description);
  }
  void operator()(const MessageContent::Profile& p) { out.set("records", json::to_value(p.records)); }
  void operator()(const MessageContent::Provider& p) {
    out.set("agent", p.agent);
    out.set("provider", p.provider);
    if (p.model) out.set("model", *p.model);
    // Written for false as well, because ProviderIn lists the key as required.
    out.set("outside", p.outside);
  }
};

// ---- checking ----

FieldCheck check_mentions(const std::vector<Mention>& mentions) {
  if (mentions.size() > kMaxMentions) {
    return invalid("mentions", "at most " + std::to_string(kMaxMentions) + " people may be mentioned");
  }
  // The prefixes keep persons and agents apart, so a person may be mentioned next to one of their
  // own agents. Only the same person twice, or the same agent of the same person twice, is
  // refused.
  std::set<std::string> keys;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    std::string key;
    if (const auto* p = std::get_if<Mention::Person>(&mentions[i].value)) {
      NV_TRY_VOID(check_account_id(indexed("mentions", i, ".person"), p->person));
      key = "person:" + p->person;
    } else {
      const auto& a = std::get<Mention::Agent>(mentions[i].value);
      NV_TRY_VOID(check_account_id(indexed("mentions", i, ".agent.person"), a.person));
      if (!proto::is_agent_id(a.agent))
        return invalid(indexed("mentions", i, ".agent"), "must be exactly 12 lower-case hex characters");
      key = "agent:" + a.person + "/" + a.agent;
    }
    if (!keys.insert(key).second)
      return invalid(indexed("mentions", i), "the same person or agent is mentioned twice");
  }
  return {};
}

FieldCheck check_stated_roles(const StatedRoles& roles) {
  NV_TRY_VOID(check_sha256_text("roles.hash", roles.hash));
  if (roles.effective) {
    const EffectiveIn& eff = *roles.effective;
    if (eff.owner) NV_TRY_VOID(check_account_id("roles.effective.owner", *eff.owner));
    // The list is compared with a sorted copy free of duplicates, so wrong order is refused, not
    // repaired. {"b","a"} sorts to {"a","b"} and differs; {"a","a"} shrinks to {"a"} and differs.
    // An empty list passes.
    std::vector<std::string> sorted = eff.admins;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted != eff.admins)
      return invalid("roles.effective.admins", "must be sorted and without the same person twice");
    for (std::size_t i = 0; i < eff.admins.size(); ++i) {
      const std::string field = indexed("roles.effective.admins", i);
      NV_TRY_VOID(check_account_id(field, eff.admins[i]));
      // The owner is kept out of the admins, so a person has one stated role at most. Without a
      // stated owner there is nothing to compare.
      if (eff.owner && eff.admins[i] == *eff.owner) return invalid(field, "must not name the owner");
    }
  }
  // Errors here name "roles.keys" as a whole, not the person whose entry failed.
  for (const auto& [person, fingerprint] : roles.keys) {
    NV_TRY_VOID(check_account_id("roles.keys", person));
    if (!is_key_fingerprint(fingerprint)) {
      return invalid("roles.keys", "each fingerprint must be exactly 20 lower-case hex characters");
    }
  }
  return {};
}

// Holds the rules of each kind's own fields and stops at the first failure. The id is not looked
// at here, since validate_message_content checks it before visiting.
struct Checker {
  FieldCheck operator()(const MessageContent::Post& p) const {
    if (p.reply_to) NV_TRY_VOID(check_id_text("reply_to", *p.reply_to));
    if (p.agent_review && !proto::is_agent_id(p.agent_review->first)) {
      return invalid("agent", "must be exactly 12 lower-case hex characters");
    }
    // The count is tested before the loop, so an overlong list is refused without checking its
    // entries.
    if (p.files.size() > kMaxFiles)
      return invalid("files", "at most " + std::to_string(kMaxFiles) + " files are allowed");
    for (std::size_t i = 0; i < p.files.size(); ++i) {
      const FileIn& f = p.files[i];
      NV_TRY_VOID(check_file_name(indexed("files", i, ".name"), f.name));
      NV_TRY_VOID(check_file_type(indexed("files", i, ".type"), f.type));
      NV_TRY_VOID(check_ref_text(indexed("files", i, ".ref"), f.ref));
      if (!is_lower_hex_of(f.key, 64))
        return invalid(indexed("files", i, ".key"), "must be exactly 64 lowercase hex characters");
      if (!is_lower_hex_of(f.sha256, 64)) {
        return invalid(indexed("files", i, ".sha256"), "must be exactly 64 lowercase hex characters");
      }
    }
    NV_TRY_VOID(check_mentions(p.mentions));
    // Text may be empty when a file is there. Mentions or a reply_to alone do not make a post.
    if (p.text.empty() && p.files.empty()) return invalid("text", "a post needs text or at least one file");
    return {};
  }
  FieldCheck operator()(const MessageContent::Edit& e) const {
    NV_TRY_VOID(check_id_text("target", e.target));
    // An edit carries no files, so its text must hold more than white space. Trimming serves this
    // test only; the stored text keeps its spaces.
    if (trim_white_space(e.text).empty()) return invalid("text", "an edit needs text");
    return check_mentions(e.mentions);
  }
  FieldCheck operator()(const MessageContent::Delete& d) const { return check_id_text("target", d.target); }
  FieldCheck operator()(const MessageContent::Seen& s) const { return check_id_text("target", s.target); }
  FieldCheck operator()(const MessageContent::React& r) const {
    NV_TRY_VOID(check_id_text("target", r.target));
    return check_emoji(r.emoji);
  }
  FieldCheck operator()(const MessageContent::Typing&) const { return {}; }
  FieldCheck operator()(const MessageContent::Resume&) const { return {}; }
  FieldCheck operator()(const MessageContent::Room& r) const {
    NV_TRY_VOID(check_room_name(r.name));
    if (r.description) NV_TRY_VOID(check_room_description(*r.description));
    if (r.roles) NV_TRY_VOID(check_stated_roles(*r.roles));
    return {};
  }
  FieldCheck operator()(const MessageContent::Profile& p) const {
    // One to 400 records are allowed, and a single empty record text refuses the entire message.
    if (p.records.empty()) return invalid("records", "a profile message needs at least one record");
    if (p.records.size() > kMaxRecords) {
      return invalid("records", "at most " + std::to_string(kMaxRecords) + " records are allowed");
    }
    for (std::size_t i = 0; i < p.records.size(); ++i) {
      if (p.records[i].record.empty()) return invalid(indexed("records", i, ".record"), "must not be empty");
    }
    return {};
  }
  FieldCheck operator()(const MessageContent::Provider& p) const {
    // parse_identity also takes device identities, so the kind of identity needs the separate
    // is_agent test below. Its own error text becomes the message for the field.
    auto identity = proto::parse_identity(p.agent);
    if (!identity) return invalid("agent", identity.error());
    if (!identity->is_agent()) return invalid("agent", "must be an agent key identity, not a device");
    if (std::find(std::begin(kProviders), std::end(kProviders), p.provider) == std::end(kProviders)) {
      return invalid("provider", "must be anthropic, ollama-local, ollama-cloud or other");
    }
    if (p.model) NV_TRY_VOID(check_model(*p.model));
    return {};
  }
};

// ---- reading ----

template <typename Record>
expected<Record, ContentError> read_record(std::string_view text) {
  // A failure to read the JSON into the record counts as Malformed, whereas a broken field rule
  // goes through invalid() and counts as Invalid.
  auto r = json::read_text<Record>(text);
  if (!r) return unexpected(ContentError::malformed(std::move(r).error()));
  return std::move(*r);
}

// Expects a kind from kKinds, which parse_message_content has made sure of. The text is read again
// from the start, this time into the record of that kind. Apart from the agent and review pairing
// and the shape of mentions, field rules are left to validate_message_content.
expected<MessageContent, ContentError> read_kind(std::string_view kind, std::string_view text) {
  if (kind == "post") {
    NV_TRY(PostIn in, read_record<PostIn>(text));
    // Both or neither. The step below that fills agent_review tests only agent and dereferences
    // review on the strength of this.
    if (in.agent.has_value() != in.review.has_value())
      return invalid("review", "agent and review come only together");
    NV_TRY(std::vector<Mention> mentions, read_mentions(in.mentions));
    MessageContent::Post post{std::move(in.id),    std::move(in.text),  std::move(in.reply_to),
                              std::move(in.files), std::move(mentions), std::nullopt};
    if (in.agent) post.agent_review.emplace(std::move(*in.agent), *in.review);
    return MessageContent{std::move(post)};
  }
  if (kind == "edit") {
    NV_TRY(EditIn in, read_record<EditIn>(text));
    NV_TRY(std::vector<Mention> mentions, read_mentions(in.mentions));
    return MessageContent{MessageContent::Edit{std::move(in.id), std::move(in.target), std::move(in.text),
                                               std::move(mentions)}};
  }
  // The two kinds have the same keys and share one record, so only the alternative that is built
  // tells them apart. Typing and resume do likewise further down.
  if (kind == "delete" || kind == "seen") {
    NV_TRY(TargetIn in, read_record<TargetIn>(text));
    if (kind == "delete")
      return MessageContent{MessageContent::Delete{std::move(in.id), std::move(in.target)}};
    return MessageContent{MessageContent::Seen{std::move(in.id), std::move(in.target)}};
  }
  if (kind == "react") {
    NV_TRY(ReactIn in, read_record<ReactIn>(text));
    return MessageContent{MessageContent::React{std::move(in.id), std::move(in.target), std::move(in.emoji)}};
  }
  if (kind == "typing" || kind == "resume") {
    NV_TRY(TypingIn in, read_record<TypingIn>(text));
    if (kind == "typing") return MessageContent{MessageContent::Typing{std::move(in.id)}};
    return MessageContent{MessageContent::Resume{std::move(in.id)}};
  }
  if (kind == "room") {
    NV_TRY(RoomIn in, read_record<RoomIn>(text));
    MessageContent::Room room{std::move(in.id), std::move(in.name), std::nullopt, std::move(in.description)};
    if (in.roles) {
      room.roles = StatedRoles{in.roles->n, std::move(in.roles->hash), std::move(in.roles->effective),
                               in.roles->keys.value_or(std::map<std::string, std::string>{})};
    }
    return MessageContent{std::move(room)};
  }
  if (kind == "profile") {
    NV_TRY(ProfileIn in, read_record<ProfileIn>(text));
    return MessageContent{MessageContent::Profile{std::move(in.id), std::move(in.records)}};
  }
  // Reached for "provider" by elimination. A kind added to kKinds without a branch above would end
  // up here and be read as a ProviderIn.
  NV_TRY(ProviderIn in, read_record<ProviderIn>(text));
  return MessageContent{MessageContent::Provider{std::move(in.id), std::move(in.agent),
                                                 std::move(in.provider), std::move(in.model), in.outside}};
}

}  // namespace

std::string ContentError::message() const {
  // The parentheses matter: + binds tighter than ?:, so without them the text would be added only
  // to the "invalid" case and lost for a malformed one.
  return (kind == Kind::Malformed ? "malformed message: " : "invalid message: ") + text;
}

std::string field_error(std::string_view field, std::string_view message) {
  return std::string(field) + ": " + std::string(message);
}

// The argument only selects the overload and its value is ignored. The span points to a constant
// table, so it stays valid for the whole run.
std::span<const std::string_view> json_words(Review) { return kReviewWords; }

const std::string& MessageContent::id() const {
  // The return type is spelled out because a plain lambda would return a copy, and id() would then
  // hand out a reference to a destroyed temporary. The reference is good only while this content
  // lives unchanged.
  return std::visit([](const auto& k) -> const std::string& { return k.id; }, value);
}

std::string_view MessageContent::kind() const { return kKinds[value.index()]; }

expected<std::string, ContentError> MessageContent::to_json() const {
  // Comes before any writing, so a content that breaks a rule yields an error and no text.
  NV_TRY_VOID(validate_message_content(*this));
  json::Value out;
  // The one version that read_kind handles. The parser reports anything higher as Newer.
  out.set("v", 1);
  out.set("id", id());
  out.set("kind", kind());
  std::visit(Writer{out}, value);
  return json::write(out);
}

FieldCheck validate_message_content(const MessageContent& content) {
  // The id is common to all kinds and goes first, so a bad id is reported ahead of other faults.
  NV_TRY_VOID(check_id_text("id", content.id()));
  return std::visit(Checker{}, content.value);
}

// Settles only the shape of each mention: exactly one of the two keys, and an agent text that
// splits in two. Hex rules, the limit on the count and duplicates are left to check_mentions. One
// bad entry fails the whole list.
expected<std::vector<Mention>, ContentError> read_mentions(const std::vector<MentionIn>& records) {
  std::vector<Mention> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MentionIn& m = records[i];
    if (m.person && m.agent)
      return invalid(indexed("mentions", i), "must name a person or an agent, not both");
    if (!m.person && !m.agent) return invalid(indexed("mentions", i), "must name a person or an agent");
    if (m.person) {
      out.push_back(Mention{Mention::Person{*m.person}});
      continue;
    }
    const std::string& a = *m.agent;
    std::size_t slash = a.find('/');
    // Takes exactly one slash with text on both sides. In "p/a" the slash is at 1 and the size is
    // 3, which gives "p" and "a". "/a", "p/", "pa" and "p/a/b" are refused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == a.size() ||
        a.find('/', slash + 1) != std::string::npos) {
      return invalid(indexed("mentions", i), "an agent mention is \"<person>/<agent id>\"");
    }
    out.push_back(Mention{Mention::Agent{a.substr(0, slash), a.substr(slash + 1)}});
  }
  return out;
}

expected<ParsedContent, ContentError> parse_message_content(BytesView bytes) {
  // Views the same bytes as char without copying. The bytes need to last only for the call, since
  // the result owns its strings.
  return parse_message_content(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

expected<ParsedContent, ContentError> parse_message_content(std::string_view text) {
  if (!is_valid_utf8(text)) return unexpected(ContentError::malformed("not valid UTF-8"));
  // Trimmed only to look at the first character; the reader below gets the full text. The test for
  // empty has to come first, because front() on an empty view is undefined.
  std::string_view rest = trim_white_space_start(text);
  if (rest.empty() || rest.front() != '{') return unexpected(ContentError::malformed("not a JSON object"));
  NV_TRY(VersionKind head, read_record<VersionKind>(text));
  if (head.v == 0) return unexpected(ContentError::malformed("v must be at least 1"));
  // Points into head, which therefore has to stay in place until the kind has been used. Null
  // covers both a missing kind and one that is not a string.
  const std::string* kind = head.kind ? head.kind->if_string() : nullptr;
  if (!kind) {
    // A later version may have changed what kind looks like, so this is not an error:
    // {"v":2,"kind":5} gives Newer with an empty kind and v 2. With v 1 the same kind is
    // Malformed.
    if (head.v > 1) return ParsedContent{ParsedContent::Newer{"", head.v}};
    return unexpected(ContentError::malformed("kind must be a string"));
  }
  // A known kind in a later version is not read either, as its keys may differ:
  // {"v":2,"kind":"post"} gives Newer{"post", 2}. An unknown kind in the present version, say
  // {"v":1,"kind":"poll"}, gives Newer{"poll", 1}.
  if (head.v > 1 || std::find(std::begin(kKinds), std::end(kKinds), *kind) == std::end(kKinds)) {
    return ParsedContent{ParsedContent::Newer{*kind, head.v}};
  }
  // From here v is 1 and the kind is in kKinds, as read_kind expects.
  NV_TRY(MessageContent content, read_kind(*kind, text));
  NV_TRY_VOID(validate_message_content(content));
  return ParsedContent{std::move(content)};
}

// ---- field checks ----

FieldCheck check_id_text(std::string_view field, std::string_view value) {
  if (value.empty()) return invalid(field, "must not be empty");
  // Counts bytes, which equals characters for any value that passes the ASCII test below.
  if (value.size() > 64) return invalid(field, "must be at most 64 characters");
  if (!std::all_of(value.begin(), value.end(), is_id_byte))
    return invalid(field, "may only hold letters, digits, '-' and '_'");
  return {};
}

FieldCheck check_account_id(std::string_view field, std::string_view value) {
  if (!is_lower_hex_of(value, 32)) return invalid(field, "must be exactly 32 lowercase hex characters");
  return {};
}

FieldCheck check_sha256_text(std::string_view field, std::string_view value) {
  if (!is_lower_hex_of(value, 64)) return invalid(field, "must be exactly 64 lowercase hex characters");
  return {};
}

FieldCheck check_file_name(std::string_view field, std::string_view value) {
  // The limit applies to char_count, not to the byte size used for ids, so a name in a non-Latin
  // script is not cut short by its longer encoding.
  const std::size_t chars = char_count(value);
  if (chars == 0) return invalid(field, "must not be empty");
  if (chars > 255) return invalid(field, "must be at most 255 characters");
  // Both separators are refused whatever the platform, so the name stays a single path component.
  if (has_control_char(value) || value.find_first_of("/\\") != std::string_view::npos) {
    return invalid(field, "may not hold control characters, '/' or '\\'");
  }
  // These two name directories, not files. Only the whole name is compared, so ".profile" passes.
  if (value == "." || value == "..") return invalid(field, "may not be '.' or '..'");
  return {};
}

FieldCheck check_file_type(std::string_view field, std::string_view value) {
  // Only length and control characters are tested; a "type/subtype" form is not demanded.
  const std::size_t chars = char_count(value);
  if (chars == 0) return invalid(field, "must not be empty");
  if (chars > 127) return invalid(field, "must be at most 127 characters");
  if (has_control_char(value)) return invalid(field, "may not hold control characters");
  return {};
}

FieldCheck check_file_fields(std::string_view name, std::string_view type) {
  NV_TRY_VOID(check_file_name("name", name));
  return check_file_type("type", type);
}

FieldCheck check_ref_text(std::string_view field, std::string_view value) {
  if (value.empty()) return invalid(field, "must not be empty");
  // Same alphabet as an id text, but with room for 256 bytes instead of 64.
  if (value.size() > 256) return invalid(field, "must be at most 256 characters");
  if (!std::all_of(value.begin(), value.end(), is_id_byte))
    return invalid(field, "may only hold letters, digits, '-' and '_'");
  return {};
}

FieldCheck check_emoji(std::string_view value) {
  if (value.empty()) return invalid("emoji", "must not be empty");
  // Bytes, not characters, because one visible emoji can be a sequence of code points. A family of
  // four joined by three zero-width joiners takes 4 * 4 + 3 * 3 = 25 bytes and fits.
  if (value.size() > 32) return invalid("emoji", "must be at most 32 bytes");
  if (has_white_space(value) || has_control_char(value)) {
    return invalid("emoji", "may not hold whitespace or control characters");
  }
  return {};
}

FieldCheck check_room_name(std::string_view value) {
  const std::size_t chars = char_count(value);
  if (chars == 0) return invalid("name", "must not be empty");
  if (chars > 100) return invalid("name", "must be at most 100 characters");
  if (has_control_char(value)) return invalid("name", "may not hold control characters");
  return {};
}

FieldCheck check_room_description(std::string_view value) {
  const std::size_t chars = char_count(value);
  // Absent and empty are kept distinct: a room without a description leaves the key out.
  if (chars == 0) return invalid("description", "must not be empty; leave it out for no description");
  if (chars > 500) return invalid("description", "must be at most 500 characters");
  // Goes through the code points one by one, because has_control_char offers no way to exempt the
  // line feed.
  for (char32_t c : decode_utf8(value)) {
    if (c != U'\n' && is_control_char(c)) {
      return invalid("description", "may not hold control characters other than line breaks");
    }
  }
  return {};
}

FieldCheck check_model(std::string_view value) {
  // Only the upper limit is checked, so an empty model name passes.
  if (char_count(value) > 64) return invalid("model", "must be at most 64 characters");
  return {};
}

FieldCheck check_author(std::string_view value) {
  // The slash decides which rule applies. An id text cannot contain one, so no valid id is
  // mistaken for an identity. Unlike the agent field of a Provider, an identity here may belong to
  // a device.
  if (value.find('/') == std::string_view::npos) return check_id_text("author", value);
  auto identity = proto::parse_identity(value);
  if (!identity) return invalid("author", identity.error());
  return {};
}

}  // namespace nolvane::core::records
