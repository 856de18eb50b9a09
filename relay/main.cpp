// nolvane-relay: the relay server for local use and tests.
//   nolvane-relay --listen 127.0.0.1:0 --data DIR [--tls-cert PEM --tls-key PEM]
//                 [--public-url URL] [--<window>-ms N ...]
//   nolvane-relay --help
// The first line of standard output is the bound address.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "relay/server.h"

namespace {

// Printed by --help and by every usage error. The parser in main does not read this text, so a new
// option has to be added both here and to main's chain by hand.
constexpr const char* kUsage =
    "usage: nolvane-relay --listen HOST:PORT --data DIR [--tls-cert PEM --tls-key PEM]\n"
    "       [--public-url URL] [--hello-timeout-ms N] [--idle-timeout-ms N]\n"
    "       [--posting-window-ms N] [--rate-window-ms N] [--entry-keep-ms N]\n"
    "       [--nickname-hold-ms N] [--session-keep-ms N] [--login-keep-ms N]\n"
    "       [--connects-per-window N] [--take-key-package-per-target N]\n"
    "       [--request-pending-ms N] [--claim-slack-ms N] [--ask-keep-ms N]\n"
    "       [--answered-keep-ms N] [--draft-tombstone-keep-ms N] [--writes-per-window N]\n"
    "       [--token-keep-ms N] [--file-keep-ms N] [--blob-keep-ms N] [--upload-keep-ms N]\n"
    "       [--invite-keep-ms N] [--invite-window-ms N] [--report-keep-ms N]\n"
    "       [--pair-unjoined-ms N] [--pair-total-ms N] [--welcomes-per-target N]\n"
    "       [--welcomes-per-sender N] [--max-queued-bytes N] [--max-open-ask-bytes N]\n"
    "       [--max-queued-answer-bytes N] [--max-unfinished-uploads N]\n"
    "       [--failed-connects-per-address N] [--max-role-chain-bytes N] [--test-sign-in]\n"
    "       [--invitation-needed]\n"
    "       [--update-answer FILE]\n"
    "       nolvane-relay --help\n";

// Printed after kUsage, and for --help only: an error shows the short form, so that its reason is
// not scrolled away by the long list.
constexpr const char* kOptions =
    "\n"
    "  --listen HOST:PORT      where to serve WebSocket and HTTP; port 0 lets the system pick.\n"
    "                          The first line of standard output is the bound address.\n"
    "  --data DIR              the folder that keeps relay.db (required)\n"
    "  --tls-cert PEM, --tls-key PEM\n"
    "                          serve TLS; without both only loopback addresses are served\n"
    "  --public-url URL        the address clients use, for links the relay hands out\n"
    "                          (default: taken from the bound address)\n"
    "  --hello-timeout-ms N    time a new connection has for its hello\n"
    "  --idle-timeout-ms N     a connection that sends nothing this long is closed\n"
    "  --posting-window-ms N   the window of agents' posting limits\n"
    "  --rate-window-ms N      the window of the rate limits\n"
    "  --entry-keep-ms N       how long room entries are kept\n"
    "  --nickname-hold-ms N    how long a deleted account's nickname stays reserved\n"
    "  --session-keep-ms N     how long a sign-in session lasts\n"
    "  --login-keep-ms N       how long an unfinished sign-in is kept\n"
    "  --connects-per-window N connections per identity in a rate window\n"
    "  --take-key-package-per-target N\n"
    "                          key packages taken of one identity in a rate window\n"
    "  --request-pending-ms N  an answer request nobody claimed this long expires\n"
    "  --claim-slack-ms N      added to a claim's time limit before the request fails;\n"
    "                          may be negative, to make deadlines pass at once in tests\n"
    "  --ask-keep-ms N         how long an ask between a person's devices stays open\n"
    "  --answered-keep-ms N    how long an answer waits for its asker to connect\n"
    "  --draft-tombstone-keep-ms N\n"
    "                          how long a posted or discarded draft is still listed\n"
    "  --writes-per-window N   asks, answer requests, settings and drafts an identity\n"
    "                          writes in a rate window, each\n"
    "  --token-keep-ms N       how long a file or blob transfer token lasts\n"
    "  --file-keep-ms N        how long an uploaded room file is kept\n"
    "  --blob-keep-ms N        how long an uploaded blob is kept\n"
    "  --upload-keep-ms N      how long a started upload may stay unfinished\n"
    "  --invite-keep-ms N      how long an invitation can be used\n"
    "  --invite-window-ms N    the window of a person's invitation allowance\n"
    "  --report-keep-ms N      how long fault reports are kept\n"
    "  --pair-unjoined-ms N    a pairing attempt nobody joined ends after this long\n"
    "  --pair-total-ms N       any pairing attempt ends after this long\n"
    "  --welcomes-per-target N Welcomes one person may keep waiting for one device\n"
    "  --welcomes-per-sender N Welcomes one identity may keep waiting in all\n"
    "  --max-queued-bytes N    a connection whose unread frames hold more is closed\n"
    "  --max-open-ask-bytes N  what a person's open asks may hold, as asked notices\n"
    "  --max-queued-answer-bytes N\n"
    "                          what answered notices waiting for one asker may hold\n"
    "  --max-unfinished-uploads N\n"
    "                          uploads one identity started and did not finish\n"
    "  --max-role-chain-bytes N\n"
    "                          the role records one room may hold in all (read pages carry them)\n"
    "  --failed-connects-per-address N\n"
    "                          upgrades of one address without a hello in a rate window\n"
    "  --checkpoint-pages N    pages of the log that wait before a checkpoint copies them\n"
    "  --log-restart-pages N   a log this long begins again from its start\n"
    "  --test-sign-in          serve the built-in sign-in provider, which signs anyone in\n"
    "                          by e-mail alone (loopback only; for tests and local use)\n"
    "  --invitation-needed     sign up only people with an open invitation\n"
    "  --update-answer FILE    answer GET /updates/... with this file's JSON release\n"
    "                          (read for every request) instead of 204\n"
    "  -h, --help              show this text\n"
    "\n"
    "Clients send the header \"nolvane-protocol: 1\" on every call except the sign-in\n"
    "provider's browser pages; see relay/README.md.\n";

// Writes the reason and the short usage to standard error, which leaves standard output empty for
// a caller waiting for the address. It returns 2 for main to pass on as the exit code, distinct
// from the 1 of a relay that failed to start or run.
int usage(const std::string& why) {
  std::cerr << "nolvane-relay: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

// Fills a RelaySettings from the arguments, then builds and runs the server with it. An option not
// given keeps the default from RelaySettings, and one given twice keeps its last value. Exit codes
// are 0 after help or a finished run, 1 for an exception and 2 for bad arguments.
int main(int argc, char** argv) {
  nolvane::relay::RelaySettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Asked for, the usage is the answer rather than an error.
    if (arg == "--help" || arg == "-h") {
      // Returns at once, so --help needs no --data and later arguments are not looked at. Earlier
      // ones already were: a bad option before --help still ends in a usage error.
      std::cout << kUsage << kOptions;
      return 0;
    }
    // The options without a value have to be handled before the value is read below. Otherwise
    // "--test-sign-in --data DIR" would swallow "--data" as a value and then stop at DIR as an
    // unknown option.
    if (arg == "--test-sign-in") {
      settings.test_sign_in = true;
      continue;
    }
    if (arg == "--invitation-needed") {
      settings.invitation_needed = true;
      continue;
    }
    // Checked before the name is looked up, so an unknown option standing last is reported as
    // needing a value, not as unknown.
    if (i + 1 >= argc) return usage(arg + " needs a value");
    // Advances i past the value, so the loop continues with the next option. The value is taken as
    // it stands, even when it begins with dashes.
    std::string value = argv[++i];
    // Reads the whole of value as a decimal number of zero or more. On failure out stays
    // untouched, which the branches with a local n = 0 rely on before they cast it.
    auto number = [&](std::int64_t& out) {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use. For "" or "abc" end is still at the
      // start, for "15s" it points at the 's', and "-1" is read whole but is below zero: all four
      // are refused, while "0" passes.
      if (end == value.c_str() || *end != '\0' || n < 0) return false;
      out = n;
      return true;
    };
    // As number but without the lower bound, so "-1" passes. Only --claim-slack-ms uses it, since
    // a negative slack puts deadlines in the past.
    auto signed_number = [&](std::int64_t& out) {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0') return false;
      out = n;
      return true;
    };
    // For limits that count things. Zero is refused here, unlike in number, because a limit of 0
    // would admit nothing.
    auto count = [&](int& out) {
      std::int64_t n = 0;
      // The upper bound also keeps the cast to int below from losing digits: 1000000 fits, and
      // anything larger has been refused.
      if (!number(n) || n < 1 || n > 1'000'000) return false;
      out = static_cast<int>(n);
      return true;
    };
    // Stays true for the text options, whose values are stored without a check here; the numeric
    // branches set it from their parser, and one test after the chain reports the failure for them
    // all.
    bool ok = true;
    if (arg == "--listen")
      settings.listen = value;
    else if (arg == "--data")
      settings.data_dir = value;
    else if (arg == "--tls-cert")
      settings.tls_cert = value;
    else if (arg == "--tls-key")
      settings.tls_key = value;
    else if (arg == "--public-url")
      settings.public_url = value;
    else if (arg == "--update-answer")
      settings.update_answer_file = value;
    else if (arg == "--hello-timeout-ms")
      ok = number(settings.hello_timeout_ms);
    else if (arg == "--idle-timeout-ms")
      ok = number(settings.idle_timeout_ms);
    else if (arg == "--posting-window-ms")
      ok = number(settings.posting_window_ms);
    else if (arg == "--rate-window-ms")
      ok = number(settings.rate_window_ms);
    else if (arg == "--entry-keep-ms")
      ok = number(settings.entry_keep_ms);
    else if (arg == "--nickname-hold-ms")
      ok = number(settings.nickname_hold_ms);
    else if (arg == "--session-keep-ms")
      ok = number(settings.session_keep_ms);
    else if (arg == "--login-keep-ms")
      ok = number(settings.login_keep_ms);
    else if (arg == "--token-keep-ms")
      ok = number(settings.token_keep_ms);
    else if (arg == "--file-keep-ms")
      ok = number(settings.file_keep_ms);
    else if (arg == "--blob-keep-ms")
      ok = number(settings.blob_keep_ms);
    else if (arg == "--upload-keep-ms")
      ok = number(settings.upload_keep_ms);
    else if (arg == "--invite-keep-ms")
      ok = number(settings.invite_keep_ms);
    else if (arg == "--invite-window-ms")
      ok = number(settings.invite_window_ms);
    else if (arg == "--report-keep-ms")
      ok = number(settings.report_keep_ms);
    else if (arg == "--connects-per-window")
      ok = count(settings.connects_per_window);
    else if (arg == "--take-key-package-per-target")
      ok = count(settings.take_key_package_per_target);
    else if (arg == "--request-pending-ms")
      ok = number(settings.request_pending_ms);
    else if (arg == "--claim-slack-ms")
      ok = signed_number(settings.claim_slack_ms);
    else if (arg == "--ask-keep-ms")
      ok = number(settings.ask_keep_ms);
    else if (arg == "--answered-keep-ms")
      ok = number(settings.answered_keep_ms);
    else if (arg == "--draft-tombstone-keep-ms")
      ok = number(settings.draft_tombstone_keep_ms);
    else if (arg == "--writes-per-window")
      ok = count(settings.person_writes_per_window);
    else if (arg == "--pair-unjoined-ms")
      ok = number(settings.pair_unjoined_ms);
    else if (arg == "--pair-total-ms")
      ok = number(settings.pair_total_ms);
    else if (arg == "--welcomes-per-target")
      ok = count(settings.welcomes_per_target);
    else if (arg == "--failed-connects-per-address")
      ok = count(settings.failed_connects_per_address);
    else if (arg == "--welcomes-per-sender")
      ok = count(settings.welcomes_per_sender);
    else if (arg == "--max-role-chain-bytes") {
      // Parsed into a local first because the setting is a std::size_t, which number cannot write
      // to.
      std::int64_t n = 0;
      // Up to the default: more would let a page outgrow the client's frame.
      ok = number(n) && n >= 65536 && n <= (4 << 20);
      // Stored even when the range check failed, with n then 0 or the refused number. That value
      // is never used, as the test of ok after the chain returns before a server is built. The
      // accepted range is 65536 to 4194304, both included.
      settings.max_role_chain_bytes = static_cast<std::size_t>(n);
    } else if (arg == "--checkpoint-pages" || arg == "--log-restart-pages") {
      // The two options share the rule of at least 1. The conditional below names the setting
      // itself, not a copy, so the assignment reaches whichever option was given.
      std::int64_t n = 0;
      ok = number(n) && n >= 1;
      (arg == "--checkpoint-pages" ? settings.checkpoint_pages : settings.log_restart_pages) = n;
    } else if (arg == "--max-queued-bytes") {
      // The floor is 1024 bytes: 1023 is refused and 1024 accepted.
      std::int64_t n = 0;
      ok = number(n) && n >= 1024;
      settings.max_queued_bytes = static_cast<std::size_t>(n);
    } else if (arg == "--max-open-ask-bytes" || arg == "--max-queued-answer-bytes" ||
               arg == "--max-unfinished-uploads") {
      std::int64_t n = 0;
      ok = number(n) && n >= 1;
      // A reference, so that the assignment below changes the chosen setting. This works only
      // while all three settings have the same type; with mixed types the conditional would yield
      // a temporary that auto& cannot bind to.
      auto& cap = arg == "--max-open-ask-bytes"        ? settings.max_open_ask_bytes
                  : arg == "--max-queued-answer-bytes" ? settings.max_queued_answer_bytes
                                                       : settings.max_unfinished_uploads;
      cap = static_cast<std::size_t>(n);
    } else
      return usage("unknown option " + arg);
    // Reached by text that is no number and also by numbers outside an option's range, such as
    // "--max-queued-bytes 512", with the same wording for both.
    if (!ok) return usage(arg + " needs a whole number");
  }
  // Can be tested only after the loop, since options come in any order. It also catches an empty
  // value given to --data.
  if (settings.data_dir.empty()) return usage("--data is required");
  // Standard output carries the bound address alone; the log goes to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("relay"));
  // Covers both the constructor and run(), so a failure at start and one while serving end the
  // same way, with exit code 1.
  try {
    nolvane::relay::Server server(settings);
    // With port 0 the system picks the port, so this line is how a caller learns it. std::endl
    // flushes: on a pipe the address could otherwise sit in the buffer for as long as run() works.
    std::cout << server.bound_address() << std::endl;
    server.run();
  } catch (const std::exception& e) {
    spdlog::critical("the relay could not start or stopped: {}", e.what());
    // Repeats the reason as a plain line in the same form as the usage errors, beside the
    // formatted log record; both go to standard error.
    std::cerr << "nolvane-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
