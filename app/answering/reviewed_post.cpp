/*
 * Sends a reviewed answer to its room and works through the answers kept while they were being
 * sent. post_reviewed_answer looks up the post id's delivery before it uploads or posts, and
 * finish_kept_answers does the same for each kept row to choose between dropping the row, handing
 * its draft back and posting it. Store errors are wrapped as net errors, so callers deal with one
 * error type.
 */
#include "app/answering/reviewed_post.h"

#include <fmt/format.h>

#include <utility>

#include "core/net/answer.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_files.h"
#include "core/store/outbox.h"
#include "core/store/profiles.h"
#include "core/store/queries.h"
#include "core/sync/deliver.h"

namespace nolvane::app::answering {
namespace {

using core::net::NetError;
using core::store::Delivery;

// Expects files that are already uploaded. The post goes out under the id chosen beforehand, which
// is what lets a repeat find its delivery.
core::net::OutgoingPost outgoing(const ReviewedPost& post, std::vector<core::records::FileIn> files) {
  core::net::OutgoingPost out;
  out.id = post.post;
  out.text = post.text;
  out.reply_to = post.reply_to;
  out.files = std::move(files);
  out.agent_review.emplace(post.agent,
                           post.edited ? core::records::Review::Edited : core::records::Review::Reviewed);
  return out;
}

unexpected<NetError> store_failure(core::store::StoreError error) {
  return unexpected(NetError::store(std::move(error)));
}

}  // namespace

expected<void, NetError> post_reviewed_answer(core::net::RelayClient& client, const ReviewedPost& post) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "posting a reviewed answer"));
  auto delivery = core::store::message_delivery(*store, post.post);
  if (!delivery) return store_failure(std::move(delivery.error()));
  // An empty delivery means the post was never queued and goes on to the upload. Only a failed one
  // is sent again.
  if (*delivery && **delivery != Delivery::Failed) return {};
  std::vector<core::records::FileIn> files;
  // A failed post goes out again from its stored content, files included.
  if (!*delivery) {
    for (const core::agent::DraftFile& file : post.files) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.text.data());
      NV_TRY(core::records::FileIn in,
             core::net::upload_room_file(client, post.room, BytesView(bytes, file.text.size()), file.name,
                                         kMarkdownType));
      files.push_back(std::move(in));
    }
  }
  NV_TRY(std::string posted, core::net::deliver_post(client, post.room, outgoing(post, std::move(files))));
  (void)posted;
  return {};
}

expected<core::answering::Draft, NetError> kept_draft_words(const core::store::KeptDraft& row) {
  auto draft = core::answering::read_draft_text(row.body);
  if (!draft) {
    return core::net::unexpected_answer(
        fmt::format("the kept words of draft {} do not fit the format: {}", row.draft, draft.error()));
  }
  return std::move(*draft);
}

ReviewedPost kept_reviewed_post(const core::store::KeptDraft& row, const core::answering::Draft& words) {
  // The fields are filled by position, and the first four are all strings, so a swapped pair would
  // still compile.
  return ReviewedPost{words.room, row.post, words.text, words.agent, words.files, words.reply_to, row.edited};
}

std::string reviewed_post_failure(const NetError& error) {
  return "the reviewed answer could not be posted: " + error.to_string();
}

expected<std::vector<core::answering::Draft>, NetError> finish_kept_answers(core::net::RelayClient& client) {
  NV_TRY(core::store::Store * store, core::net::store_of(client, "finishing kept answers"));
  auto rows = core::store::kept_drafts(*store);
  if (!rows) return store_failure(std::move(rows.error()));
  std::vector<core::answering::Draft> handed_back;
  for (const core::store::KeptDraft& row : *rows) {
    // The link is checked before the words are read, so a row without a link is dropped even if
    // its words no longer fit the format.
    auto linked = core::store::own_post_of_draft(*store, row.draft);
    if (!linked) return store_failure(std::move(linked.error()));
    if (!*linked) {
      // The relay was never told this computer posts it: nothing to finish.
      if (auto forgot = core::store::forget_kept_draft(*store, row.draft); !forgot)
        return store_failure(std::move(forgot.error()));
      continue;
    }
    if (**linked != row.post) {
      return store_failure(core::store::StoreError::invalid(
          fmt::format("the kept words of draft {} name post {}, but this device's link names {}", row.draft,
                      row.post, **linked)));
    }
    NV_TRY(core::answering::Draft draft, kept_draft_words(row));
    // Read as the raw word, so that an unknown state can be named in the error.
    auto word = core::store::message_delivery_word(*store, row.post);
    if (!word) return store_failure(std::move(word.error()));
    std::optional<Delivery> delivery;
    if (*word) {
      auto known = core::store::parse_delivery(**word);
      if (!known) {
        return store_failure(core::store::StoreError::corrupt(
            fmt::format("post {} has delivery {}, which is not a known state", row.post, **word)));
      }
      delivery = *known;
    }
    // An empty delivery does not equal Failed, so a post that was never queued passes on to the
    // posting below.
    if (delivery == Delivery::Failed) {
      handed_back.push_back(std::move(draft));
      continue;
    }
    if (!delivery) {
      // kept_reviewed_post copies the words, so the draft is still whole when a failure hands it
      // back.
      if (auto posted = post_reviewed_answer(client, kept_reviewed_post(row, draft)); !posted) {
        // Not reported: the draft goes back to the list and the row is tried again.
        handed_back.push_back(std::move(draft));
        continue;
      }
    }
    // Reached only when the post waits, is sent or was just posted. Forgetting comes last: if the
    // run stops before it, the row remains and the next pass looks up the delivery again.
    if (auto forgot = core::store::forget_kept_draft(*store, row.draft); !forgot)
      return store_failure(std::move(forgot.error()));
  }
  return handed_back;
}

}  // namespace nolvane::app::answering
