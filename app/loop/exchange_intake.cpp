// Step 4 of the exchange: taking in the answers to this device's asks.
#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "app/errors/readable.h"
#include "app/loop/exchange.h"
#include "app/loop/exchange_common.h"
#include "base/encoding.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/room_files.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/kept_files.h"

namespace nolvane::app {

namespace net = core::net;

namespace {

std::optional<std::string> fetch_file_answer(ExchangeRun& run, core::net::HttpClient& http,
                                             const net::TransferLimits& limits,
                                             const net::ReceivedAnswer& a) {
  if (auto made = detail::ensure_private_file(a.part_path); !made) return std::move(made.error());
  // A download that broke off keeps its part file, so the next fetch resumes it.
  if (auto done = net::http_download(http, limits, a.address, a.token, a.part_path, a.expected_size); !done) {
    return done.error().to_string();
  }
  // A copy of the wrong size is never read in full.
  if (const std::uint64_t length = detail::length_or_zero(a.part_path); length != a.expected_size) {
    core::files::remove_file_if_present(a.part_path);
    return fmt::format("{} is {} bytes, not the {} its message names; the fetched copy was removed", a.name,
                       length, a.expected_size);
  }
  auto hashed = detail::hash_on_pool(run, a.part_path);
  if (!hashed) return fmt::format("the hashing task failed: {}", hashed.error());
  if (!*hashed) return fmt::format("{} was fetched but {}", a.name, hashed->error());
  // Exactly as the message names it: an upper-case or missing text never matches.
  if (hex_encode(**hashed) != a.sha256_text.value_or("")) {
    core::files::remove_file_if_present(a.part_path);
    return fmt::format("{} does not match the SHA-256 its message names; the fetched copy was removed",
                       a.name);
  }
  return std::nullopt;
}

core::snapshot::HistoryAnswer history_answer_of(const net::ReceivedAnswer& a) {
  core::snapshot::HistoryAnswer out;
  out.room = a.room;
  out.path = a.path;
  out.key = a.key.copy();
  out.sha256 = a.sha256;
  out.sealed_size = core::files::sealed_length(a.plain_size);
  out.asked = {a.asked_from, a.asked_to};
  // A record that names no range vouches for none, so no gap closes on its word.
  if (a.from && a.to) out.answered = {*a.from, *a.to};
  return out;
}

}  // namespace

std::optional<std::string> fetch_answer(ExchangeRun& run, const net::TransferLimits& limits,
                                        const net::ReceivedAnswer& a) {
  auto http = run.http();
  if (!http) return std::move(http.error());
  if (a.files) return fetch_file_answer(run, **http, limits, a);
  if (auto made = detail::ensure_private_file(a.path); !made) return std::move(made.error());
  // Its key, digest and size are checked as it is read in.
  if (auto done = net::http_download(**http, limits, a.address, a.token, a.path,
                                     core::files::sealed_length(a.plain_size));
      !done) {
    return done.error().to_string();
  }
  return std::nullopt;
}

expected<void, std::string> keep_answered_file(net::RelayClient& client, const net::ReceivedAnswer& a) {
  if (a.part_path.empty()) return unexpected(std::string("a files answer has no part path"));
  if (a.kept_path.empty()) return unexpected(std::string("a files answer has no kept path"));
  if (a.file_ref.empty()) return unexpected(std::string("a files answer has no file reference"));
  if (a.kept_path.has_parent_path()) {
    if (auto made = core::files::make_kept_files_folder(a.kept_path.parent_path()); !made) {
      return unexpected(made.error().to_string());
    }
  }
  auto store = net::store_of(client, "keeping an answered file");
  if (!store) return unexpected(store.error().to_string());
  if (std::error_code ec; std::filesystem::rename(a.part_path, a.kept_path, ec), ec) {
    return unexpected(fmt::format("{} could not be put in its kept place: {}", a.name, ec.message()));
  }
  // From here a failure takes the copy out again: a kept place without its mark would never be
  // fetched anew, while the ask stays open for the next answer.
  auto now = now_unix_ms(client.clock());
  if (!now) {
    core::files::remove_file_if_present(a.kept_path);
    return unexpected(std::move(now.error()));
  }
  if (auto kept =
          core::store::mark_file_kept(**store, a.room, a.file_ref, *now, net::kept_copy_reader(**store));
      !kept) {
    core::files::remove_file_if_present(a.kept_path);
    return unexpected(kept.error().message());
  }
  if (auto cleared = core::store::clear_file_ask(**store, a.room, a.file_ref); !cleared) {
    return unexpected(cleared.error().message());
  }
  return {};
}

std::vector<std::string> take_in_answers(ExchangeRun& run) {
  CoreLock lock = lock_app_state(run.core());
  if (!lock->device) return {};
  net::RelayClient& client = *lock->device;
  std::vector<net::ReceivedAnswer> answers = std::exchange(client.received_answers, {});
  if (answers.empty()) return {};
  // The temporary files of exactly these answers; a pass running meanwhile lists its own.
  std::vector<std::filesystem::path> temps = std::exchange(client.received_answer_temp_files, {});
  const detail::ClientMark mark = detail::mark_of(client);
  const net::TransferLimits limits = client.transfer_limits();
  lock.unlock();

  std::vector<std::optional<std::string>> failures;
  failures.reserve(answers.size());
  for (const net::ReceivedAnswer& a : answers) {
    failures.push_back(fetch_answer(run, limits, a));
    if (run.options().after_transfer) run.options().after_transfer();
  }

  std::optional<CoreLock> again = detail::relock_same_client(run.core(), mark);
  if (!again) {
    detail::remove_files(temps);
    return {};
  }
  net::RelayClient& same = *(*again)->device;
  std::vector<std::string> errors;
  auto store = net::store_of(same, "taking in answers");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const net::ReceivedAnswer& a = answers[i];
    std::optional<std::string> failure = std::move(failures[i]);
    if (!failure && !store) failure = store.error().to_string();
    if (!failure && a.files) {
      if (auto kept = keep_answered_file(same, a); !kept) failure = std::move(kept.error());
    } else if (!failure) {
      if (auto read = core::snapshot::parse_history_answer(**store, history_answer_of(a)); !read) {
        failure = read.error().to_string();
      }
    }
    if (!failure) continue;
    errors.push_back(fmt::format("the answer about room {} could not be taken in: {}", a.room, *failure));
    // The gap is asked for again by the next pass.
    if (!a.files) same.asked_gaps.erase({a.room, a.asked_from, a.asked_to});
  }
  detail::remove_files(temps);
  return errors;
}

}  // namespace nolvane::app
