#include "core/sync/deliver.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "core/files/keep_times.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/posting.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/store/db.h"
#include "core/store/kept_files.h"
#include "core/store/outbox.h"
#include "core/sync/flush.h"

namespace nolvane::core::net {

namespace {

constexpr std::string_view kRoomRefused = "the room refused this post";

std::vector<std::string> refs_of(const std::vector<records::FileIn>& files) {
  std::vector<std::string> refs;
  refs.reserve(files.size());
  for (const records::FileIn& file : files) refs.push_back(file.ref);
  return refs;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The failed row of `id` in the room, if any.
expected<std::optional<outbox::FailedPost>, NetError> failed_row(store::Store& store, std::string_view room,
                                                                 std::string_view id) {
  auto failed = outbox::failed_outbox_messages(store, room);
  if (!failed) return unexpected(NetError::store(std::move(failed.error())));
  for (outbox::FailedPost& row : *failed) {
    if (row.local_id == id) return std::optional(std::move(row));
  }
  return std::optional<outbox::FailedPost>();
}

expected<void, NetError> queue_new(store::Store& store, std::string_view room, const OutgoingPost& post,
                                   std::int64_t now) {
  const std::string text = post.text.value_or("");
  if (auto checked = check_suspicious_text(store, room, text); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  auto mentions = records::read_mentions(post.mentions);
  if (!mentions) return unexpected(NetError::store(store::StoreError::refused(mentions.error().message())));
  records::MessageContent::Post content;
  content.id = post.id;
  content.text = text;
  content.reply_to = post.reply_to;
  content.files = post.files;
  content.mentions = std::move(*mentions);
  content.agent_review = post.agent_review;
  if (auto queued = outbox::enqueue_message(store, room, records::MessageContent{std::move(content)}, now);
      !queued) {
    return unexpected(NetError::store(std::move(queued.error())));
  }
  return {};
}

// The refs of the post's waiting row as its stored content names them.
expected<std::vector<std::string>, NetError> stored_refs(store::Store& store, std::string_view room,
                                                         std::string_view id) {
  auto rows = outbox::pending_outbox(store, room);
  if (!rows) return unexpected(NetError::store(std::move(rows.error())));
  for (outbox::OutboxItem& row : *rows) {
    if (row.local_id == id) return std::move(row.file_refs);
  }
  return std::vector<std::string>();
}

std::string file_label(const OutgoingPost& post, std::string_view ref) {
  for (const records::FileIn& file : post.files) {
    if (file.ref == ref) return file.name;
  }
  return std::string(ref);
}

}  // namespace

expected<std::optional<std::vector<std::string>>, NetError> queue_outgoing_post(RelayClient& client,
                                                                                std::string_view room,
                                                                                const OutgoingPost& post) {
  NV_TRY(store::Store * store, store_of(client, "delivering a post"));
  auto now = now_ms(client.clock());
  if (!now) {
    forget_kept_files(*store, room, refs_of(post.files));
    return unexpected(std::move(now.error()));
  }
  return queue_outgoing_post_in(*store, room, post, *now,
                                [&client](std::string text) { report_error(client, std::move(text)); });
}

expected<std::optional<std::vector<std::string>>, NetError> queue_outgoing_post_in(
    store::Store& store, std::string_view room, const OutgoingPost& post, std::int64_t now,
    const std::function<void(std::string)>& report) {
  const std::vector<std::string> given_refs = refs_of(post.files);
  // Until the post is queued every failure forgets the copies the caller made for it.
  const auto not_queued = [&](NetError error) -> expected<std::optional<std::vector<std::string>>, NetError> {
    forget_kept_files(store, room, given_refs);
    return unexpected(std::move(error));
  };

  // A received message is named "room:place"; an own id never looks like one.
  if (post.id.empty() || post.id.find(':') != std::string::npos) {
    return not_queued(NetError::store(store::StoreError::invalid(
        fmt::format("a local id is not empty and has no ':' (received messages use room:place): {}",
                    quoted_text(post.id)))));
  }
  auto delivery = store::message_delivery(store, post.id);
  if (!delivery) return not_queued(NetError::store(std::move(delivery.error())));

  std::vector<std::string> refs;
  bool resent = false;
  if (!*delivery) {
    auto queued = queue_new(store, room, post, now);
    if (!queued) return not_queued(std::move(queued.error()));
    refs = given_refs;
  } else if (**delivery != store::Delivery::Failed) {
    return std::optional<std::vector<std::string>>();
  } else {
    // A failed post goes out again under its own id: answering with the
    // stored failure would leave it unsendable for ever.
    auto row = failed_row(store, room, post.id);
    if (!row) return not_queued(std::move(row.error()));
    if (!*row) return not_queued(NetError::refused(std::string(kRoomRefused)));
    if (auto requeued = outbox::requeue_failed_post(store, room, post.id, now); !requeued) {
      return not_queued(NetError::store(std::move(requeued.error())));
    }
    resent = true;
    // The stored content is what goes out; copies made for other files
    // belong to no post.
    auto stored = stored_refs(store, room, post.id);
    if (!stored) {
      report(fmt::format("the post {} is queued again, but its files could not be read: {}", post.id,
                         stored.error().to_string()));
    } else {
      refs = std::move(*stored);
    }
    std::vector<std::string> strays;
    for (const std::string& ref : given_refs) {
      if (!contains(refs, ref)) strays.push_back(ref);
    }
    forget_kept_files(store, room, strays);
  }

  // From here the post is queued: nothing fails the call but its own row.
  // The marks share one commit (one disk sync, not one per file); each sits
  // in a savepoint of its own, so a mark that fails rolls back alone.
  auto marks = store::Transaction::begin(store.connection());
  for (const std::string& ref : refs) {
    if (resent) {
      // The earlier failure removed the copies; one that is not back is
      // left to the keep rules rather than recorded as kept.
      auto kept = files::kept_file_path(store, room, ref);
      std::error_code ec;
      if (!kept || !std::filesystem::is_regular_file(*kept, ec)) continue;
    }
    std::optional<store::Savepoint> one;
    if (marks) {
      if (auto begun = store::Savepoint::begin(store.connection(), "mark_kept"))
        one.emplace(std::move(*begun));
    }
    if (auto marked = store::mark_file_kept(store, room, ref, now, kept_copy_reader(store)); !marked) {
      report(fmt::format("the post {} is queued, but its file {} could not be recorded as kept: {}", post.id,
                         file_label(post, ref), marked.error().message()));
      continue;
    }
    if (one) (void)one->commit();
  }
  if (marks) {
    if (auto committed = marks->commit(); !committed) {
      report(fmt::format("the post {} is queued, but its files could not be recorded as kept: {}", post.id,
                         committed.error().message()));
    }
  }

  return std::optional(std::move(refs));
}

expected<std::string, NetError> deliver_post(RelayClient& client, std::string_view room,
                                             const OutgoingPost& post) {
  NV_TRY(const std::optional<std::vector<std::string>> queued, queue_outgoing_post(client, room, post));
  if (!queued) return post.id;
  NV_TRY(store::Store * store, store_of(client, "delivering a post"));
  const std::vector<std::string>& refs = *queued;
  const std::vector<std::string> given_refs = refs_of(post.files);

  // Whatever the room step met, the row now says what became of the post.
  (void)flush_and_confirm_room(client, room);

  auto failed = failed_row(*store, room, post.id);
  if (!failed) {
    report_error(client,
                 fmt::format("the post {} is queued, but whether the room took it could not be read: {}",
                             post.id, failed.error().to_string()));
    return post.id;
  }
  if (*failed) {
    std::vector<std::string> forget = refs;
    for (const std::string& ref : given_refs) {
      if (!contains(forget, ref)) forget.push_back(ref);
    }
    forget_kept_files(*store, room, forget);
    return unexpected(NetError::refused(std::move((*failed)->failed_reason)));
  }
  return post.id;
}

}  // namespace nolvane::core::net
