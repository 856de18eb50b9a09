// Posting an agent's answer that its owner reviewed, and finishing the
// answers this computer kept while it sent them from drafts. Both are safe
// to repeat: what became of the post id decides what is done, so an answer
// is never posted twice and one whose sending failed goes out again under
// the same id.
//
// Run on the task that holds this device's client (lent or under the state
// lock); neither takes a lock of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/store/types.h"

namespace nolvane::app::answering {

struct ReviewedPost {
  std::string room;
  std::string post;  // the message id the answer is posted under
  std::string text;
  std::string agent;
  std::vector<core::agent::DraftFile> files;
  std::optional<std::string> reply_to;
  bool edited = false;  // marked "edited", else "reviewed"
};

inline constexpr std::string_view kMarkdownType = "text/markdown";

// By the post id's delivery: waiting or sent is left alone; failed is sent
// again under its id (no upload); otherwise the files go up one by one as
// text/markdown, then the post. The first failure ends it; files uploaded
// before it stay on the relay.
[[nodiscard]] expected<void, core::net::NetError> post_reviewed_answer(core::net::RelayClient& client,
                                                                       const ReviewedPost& post);

// The reviewed draft of kept words; words that are no draft are Unexpected
// "the kept words of draft {} do not fit the format: {}".
[[nodiscard]] expected<core::answering::Draft, core::net::NetError> kept_draft_words(
    const core::store::KeptDraft& row);

// The post the kept words make: their post id and edit mark, the words' draft.
ReviewedPost kept_reviewed_post(const core::store::KeptDraft& row, const core::answering::Draft& words);

// "the reviewed answer could not be posted: {}".
std::string reviewed_post_failure(const core::net::NetError& error);

// Each kept answer, oldest first: forgotten without this computer's own
// link to a post, or once its post waits or is sent (posting it first when
// it was never queued); handed back for review when its post failed or
// posting it failed now (the row stays for the next pass). A store failure,
// a kept row naming another post than the link, kept words that are no
// draft, or an unknown delivery stops it and drops the drafts handed back.
[[nodiscard]] expected<std::vector<core::answering::Draft>, core::net::NetError> finish_kept_answers(
    core::net::RelayClient& client);

}  // namespace nolvane::app::answering
