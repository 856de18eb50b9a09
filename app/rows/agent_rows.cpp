/*
 * Turns the agent-side records into JSON text, with keys in the order of the calls. The enum
 * settings go out as words taken from the agents' own code, and nested warnings and draft files
 * rely on the writers declared there too, so a change in that code also changes the text produced
 * here.
 */
#include "app/rows/agent_rows.h"

namespace nolvane::app::rows {

void append_json(std::string& out, const AgentSummary& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).boolean("private", row.is_private);
  o.list("computers", row.computers).boolean("runnable", row.runnable).integer("perMinute", row.per_minute);
  o.text_if("reason", row.reason).boolean("outside", row.outside);
  o.text_if("providerWords", row.provider_words).text_if("model", row.model);
  o.true_only("needsTest", row.needs_test);
  o.close();
}

void append_json(std::string& out, const RoomAgentView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).boolean("owner", row.owner);
  o.boolean("canRemove", row.can_remove).text_if("privateReason", row.private_reason);
  o.list("warnings", row.warnings).boolean("canAnswerNow", row.can_answer_now);
  o.text("providers", row.providers).boolean("missingKeys", row.missing_keys);
  o.text_if("runFailed", row.run_failed).time_if("stillAnsweringAt", row.still_answering_at);
  o.close();
}

void append_json(std::string& out, const AgentInRoomSettings& row) {
  JsonObject o(out);
  // The words come from the same functions the tests check directly, so the screens never see the
  // enums' numeric values.
  o.text("react", reacts_word(row.react)).text("answers", answers_word(row.answers));
  o.boolean("files", row.files).list("roomLimits", row.room_limits).list("warnings", row.warnings);
  o.close();
}

void append_json(std::string& out, const TestResult& row) {
  JsonObject o(out);
  o.text_if("answer", row.answer).list("files", row.files).integer("secs", row.secs);
  // A missing cost leaves the key out, but a cost that is not a number is written as null, so a
  // reader has to expect both.
  o.number_if("cost", row.cost).text_if("error", row.error);
  o.close();
}

void append_json(std::string& out, const OutsideAgentAdded& row) {
  JsonObject o(out);
  o.text("id", row.id).text("name", row.name).text("providerWords", row.provider_words);
  o.text_if("model", row.model).text("identityLine", row.identity_line);
  o.close();
}

void append_json(std::string& out, const DraftView& row) {
  JsonObject o(out);
  o.text("id", row.id).text("agent", row.agent).text("agentName", row.agent_name).text("room", row.room);
  o.text("roomName", row.room_name).text("text", row.text).list("files", row.files);
  // These optionals keep their keys when empty, unlike the model of AgentSummary, which is left
  // out. A draft without a reply target, model or computer therefore has the same set of keys as a
  // full one.
  o.list("warnings", row.warnings).text_or_null("replyTo", row.reply_to).text_or_null("model", row.model);
  o.text_or_null("computer", row.computer).text("why", row.why).time("at", row.at);
  o.boolean("agentInRoom", row.agent_in_room);
  o.close();
}

}  // namespace nolvane::app::rows
