// The relay's settings: where it listens, where it keeps its data, and every
// time window and size cap, so that tests can shorten the windows.
#pragma once

#include <cstdint>
#include <string>

namespace nolvane::relay {

struct RelaySettings {
  std::string listen = "127.0.0.1:0";
  std::string data_dir;
  std::string tls_cert;  // PEM paths; both or neither
  std::string tls_key;
  // The address clients use, for links the relay hands out; derived from the
  // bound address when empty.
  std::string public_url;

  // Connection timing, in milliseconds.
  std::int64_t hello_timeout_ms = 30'000;
  std::int64_t idle_timeout_ms = 90'000;
  std::int64_t http_timeout_ms = 30'000;

  // Windows.
  std::int64_t posting_window_ms = 60'000;
  std::int64_t rate_window_ms = 60'000;
  std::int64_t entry_keep_ms = 90LL * 24 * 3600 * 1000;
  // A deleted account's nickname stays reserved this long.
  std::int64_t nickname_hold_ms = 90LL * 24 * 3600 * 1000;
  std::int64_t welcome_keep_ms = 30LL * 24 * 3600 * 1000;
  std::int64_t rejoin_keep_ms = 30LL * 24 * 3600 * 1000;
  std::int64_t login_keep_ms = 15LL * 60 * 1000;
  std::int64_t session_keep_ms = 12LL * 3600 * 1000;
  std::int64_t signup_keep_ms = 3600LL * 1000;
  std::int64_t role_future_ms = 24LL * 3600 * 1000;
  // Answer requests: a pending one expires, a claim lasts its time limit plus
  // the slack (tests give a negative slack so that a deadline passes at
  // once), a settled one is kept, and its id stays taken for longer.
  std::int64_t request_pending_ms = 10LL * 60 * 1000;
  std::int64_t claim_slack_ms = 60'000;
  std::int64_t request_keep_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t request_id_keep_ms = 30LL * 24 * 3600 * 1000;
  // Asks stay open this long; an undelivered answered notice waits this long.
  std::int64_t ask_keep_ms = 30LL * 24 * 3600 * 1000;
  std::int64_t answered_keep_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t draft_tombstone_keep_ms = 30LL * 24 * 3600 * 1000;
  // Files and blobs: tokens, complete uploads, and uploads never finished.
  std::int64_t token_keep_ms = 3600LL * 1000;
  std::int64_t file_keep_ms = 90LL * 24 * 3600 * 1000;
  std::int64_t blob_keep_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t upload_keep_ms = 24LL * 3600 * 1000;
  // Invitations: how long one can be used, the window of the monthly
  // allowance, and how long fault reports are kept.
  std::int64_t invite_keep_ms = 14LL * 24 * 3600 * 1000;
  std::int64_t invite_window_ms = 30LL * 24 * 3600 * 1000;
  int invites_per_window = 5;
  // Sign-ups need an open invitation; otherwise one given that cannot be used
  // is passed over.
  bool invitation_needed = false;
  std::int64_t report_keep_ms = 365LL * 24 * 3600 * 1000;
  // A pairing attempt nobody joined ends after the first, any after the second.
  std::int64_t pair_unjoined_ms = 600'000;
  std::int64_t pair_total_ms = 30LL * 60 * 1000;

  // Rates per window.
  int connects_per_window = 10;
  int take_key_package_per_requester = 60;
  int take_key_package_per_target = 30;
  int auth_calls_per_address = 10;
  // ask, request, putSetting and putDraft, each per identity.
  int person_writes_per_window = 60;
  int reports_per_window = 10;
  // Upgrades that never pass the hello, per client address: they may not
  // count against an identity, or a stranger could lock its device out.
  int failed_connects_per_address = 60;
  // Welcomes stored and not yet taken: per (sender's person, target), so a
  // stranger cannot use up the allowance of the people who really add the
  // target, and per sending identity.
  int welcomes_per_target = 20;
  int welcomes_per_sender = 500;
  // Pairing attempts one person may have open at once.
  int pairings_per_person = 16;

  // Sizes.
  std::size_t max_frame_bytes = 4u << 20;
  std::size_t max_entry_bytes = 1u << 20;
  std::size_t max_group_bytes = 2u << 20;  // Welcome and GroupInfo
  std::size_t max_key_package_bytes = 64u << 10;
  int max_single_use_packages = 100;
  std::size_t max_http_body = 1u << 20;
  std::size_t read_page_entries = 100;
  std::size_t read_page_bytes = 1u << 20;
  int max_key_reset_people = 1000;
  // Settings, drafts, asks and answer requests.
  std::size_t person_page_items = 100;  // settings and drafts pages
  std::size_t max_setting_name_bytes = 128;
  std::size_t min_setting_bytes = 28;  // a sealed body is never shorter
  std::size_t max_setting_bytes = 256u << 10;
  std::size_t max_draft_bytes = 262'144;
  std::size_t max_request_bytes = 1'048'576;  // an answer request and a request's answer
  std::size_t max_ask_refs = 1000;
  // A person's open asks, as the asked notices they make, and the answered
  // notices queued for one asker. The catch-up sends both in batches; these
  // bound what is kept.
  std::size_t max_open_ask_bytes = 64u << 20;
  std::size_t max_queued_answer_bytes = 64u << 20;
  std::size_t max_device_agents = 100;
  // Posting limits one person keeps, one per agent it published.
  std::size_t max_agent_limits = 1000;
  // Uploads one identity started and did not finish, each a row kept for the
  // upload keep time.
  std::size_t max_unfinished_uploads = 100;
  std::uint64_t max_file_bytes = 21u << 20;
  std::uint64_t max_blob_bytes = 1u << 30;
  std::size_t max_report_bytes = 20'000;
  // What a client may attach to one post.
  std::size_t max_files_per_send = 32;
  // A role record accepted by open, openPrivate or setRoles, and the whole
  // chain of a room: every read page carries the chain, and a page must fit
  // the client's 16 MiB frame whatever the escaping doubles.
  std::size_t max_role_record_bytes = 16u << 10;
  std::size_t max_role_list = 200;
  std::size_t max_role_chain_bytes = 4u << 20;
  // Answers and notices waiting for a peer that does not read; past this the
  // connection is closed. Catch-up goes out in batches below it.
  std::size_t max_queued_bytes = 32u << 20;
  std::size_t catch_up_batch_bytes = 8u << 20;
  // The log: checkpointed off the I/O thread once this many pages wait to
  // be copied, and begun again from its start once it is this long (48 MiB
  // of pages), its file then cut back to that length.
  std::int64_t checkpoint_pages = 1000;
  std::int64_t log_restart_pages = 12288;
  // The largest frame on a pairing socket.
  std::size_t max_pair_frame_bytes = 1u << 20;

  // The built-in sign-in provider signs anyone in by e-mail alone: for tests
  // and the local default only, and only on loopback.
  bool test_sign_in = false;

  // A file whose JSON text answers GET /updates/..., read anew for every
  // request so that tests can offer another version; empty answers 204.
  std::string update_answer_file;

  // Tests only, from the environment, never from the command line: every
  // request of this identity meets a failing database.
  std::string storage_fault_identity;
  // Tests only, from the environment: the database may grow this many pages
  // past its size at start, and a write past that meets a full disk.
  std::int64_t test_spare_pages = -1;
};

}  // namespace nolvane::relay
