#include "app/rows/agent_rows.h"

namespace nolvane::app::rows {

std::string_view reacts_word(Reacts reacts) {
  switch (reacts) {
    case Reacts::Click:
      return "click";
    case Reacts::Mine:
      return "mine";
    case Reacts::Anyone:
      return "anyone";
    case Reacts::Every:
      return "every";
  }
  return "click";
}

std::string_view answers_word(Answers answers) { return answers == Answers::Own ? "own" : "review"; }

std::string_view provider_kind_word(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ClaudeApi:
      return "claude_api";
    case ProviderKind::Subscription:
      return "subscription";
    case ProviderKind::Ollama:
      return "ollama";
  }
  return "claude_api";
}

void append_json(std::string& out, const AgentSummary& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).boolean("private", row.is_private);
  o.list("computers", row.computers).boolean("runnable", row.runnable).integer("perMinute", row.per_minute);
  o.text_if("reason", row.reason).boolean("outside", row.outside);
  o.text_if("providerWords", row.provider_words).text_if("model", row.model);
  o.close();
}

void append_json(std::string& out, const SetupWarning& row) {
  JsonObject o(out);
  o.text("code", row.code).text("reason", row.reason);
  o.close();
}

void append_json(std::string& out, const RoomAgentView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).boolean("owner", row.owner);
  o.boolean("canRemove", row.can_remove).text_if("privateReason", row.private_reason);
  o.list("warnings", row.warnings).boolean("canAnswerNow", row.can_answer_now);
  o.text("providers", row.providers).boolean("missingKeys", row.missing_keys);
  o.close();
}

void append_json(std::string& out, const AgentInRoomSettings& row) {
  JsonObject o(out);
  o.text("react", reacts_word(row.react)).text("answers", answers_word(row.answers));
  o.boolean("files", row.files).list("roomLimits", row.room_limits).list("warnings", row.warnings);
  o.close();
}

void append_json(std::string& out, const TestResult& row) {
  JsonObject o(out);
  o.text_if("answer", row.answer).list("files", row.files).integer("secs", row.secs);
  o.number_if("cost", row.cost).text_if("error", row.error);
  o.close();
}

void append_json(std::string& out, const OutsideRequestPreview& row) {
  JsonObject o(out);
  o.text("name", row.name).text("provider", row.provider).text("providerWords", row.provider_words);
  o.text_if("model", row.model).text("fingerprint", row.fingerprint);
  o.close();
}

void append_json(std::string& out, const OutsideAgentAdded& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).text("providerWords", row.provider_words);
  o.text_if("model", row.model).text("identityLine", row.identity_line);
  o.close();
}

void append_json(std::string& out, const ProviderInfo& row) {
  JsonObject o(out);
  o.text("id", row.id).text("kind", provider_kind_word(row.kind));
  if (row.kind == ProviderKind::Ollama) o.text_if("baseUrl", row.base_url);
  o.close();
}

void append_json(std::string& out, const DraftFile& row) {
  JsonObject o(out);
  o.text("name", row.name).text("text", row.text);
  o.close();
}

void append_json(std::string& out, const DraftView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("agent", row.agent).text("agentName", row.agent_name).text("room", row.room);
  o.text("roomName", row.room_name).text("text", row.text).list("files", row.files);
  o.list("warnings", row.warnings).text_or_null("replyTo", row.reply_to).text_or_null("model", row.model);
  o.text_or_null("computer", row.computer).text("why", row.why).time("at", row.at);
  o.boolean("agentInRoom", row.agent_in_room);
  o.close();
}

void append_json(std::string& out, const FolderSpec& row) {
  JsonObject o(out);
  o.text("path", row.path).boolean("subfolders", row.subfolders);
  o.close();
}

void append_json(std::string& out, const ToolSpec& row) {
  JsonObject o(out);
  o.text("name", row.name).text("command", row.command).list("args", row.args).list("allowed", row.allowed);
  o.close();
}

void append_json(std::string& out, const Limits& row) {
  JsonObject o(out);
  o.integer("secs", row.secs).number("usd", row.usd).integer("turns", row.turns);
  o.close();
}

void append_json(std::string& out, const AgentSetup& row) {
  JsonObject o(out);
  o.list("folders", row.folders).list("skills", row.skills).list("tools", row.tools);
  o.text("provider", row.provider).text("model", row.model).record("limits", row.limits);
  o.boolean("globalClaudeMd", row.global_claude_md).text_or_null("testPassed", row.test_passed);
  o.close();
}

void append_json(std::string& out, const AgentRoom& row) {
  JsonObject o(out);
  o.text_if("label", row.label).list_if_any("orders", row.orders).text("reacts", reacts_word(row.reacts));
  o.text("answers", answers_word(row.answers)).boolean("files", row.files);
  o.close();
}

}  // namespace nolvane::app::rows
