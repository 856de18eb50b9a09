/*
 * Decides whether a newer release is on offer and tells the user about it. update_task sleeps on
 * its timer, copies the server address out of the locked state and calls check_for_update, which
 * builds and vets the address, fills in its placeholders, fetches it and hands a 200 body to
 * read_release. There compare_versions decides whether the release counts as newer, working on
 * string views of the two version texts. The version last announced is a local of update_task, so
 * it lasts only as long as that task. Failures travel back as error texts.
 */
#include "app/updates/updates.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>
#include <vector>

#include "app/support/desktop_notifications.h"
#include "core/net/address.h"
#include "core/net/http.h"

namespace nolvane::app {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty text is refused too, which is what rejects "1.4.2-" and "1.4.2+a..b": split_dots gives
// each of them an empty piece.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces: "" gives one empty piece and "a..b" gives "a", "" and "b", so that callers
// can refuse them. The pieces are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Holds views into the text given to parse_version, so it must not outlive that text.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty only when the text has no pre-release part, since an empty identifier fails the parse;
  // compare_versions relies on this.
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros in the three numbers, as Semantic Versioning says.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6, which is over the
    // limit of 1844674407370955160; with d = 5 the limit is one higher and the number fits.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut off first because it may contain hyphens: in "1.0.0+a-b" the "-" must
  // not be taken for the start of a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = split_dots(text.substr(plus + 1));
    for (auto id : v.build)
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones stay in the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    // Numeric pre-release identifiers may not have leading zeros, while build ones may: "1.4.2-01"
    // is refused and "1.4.2+01" is accepted.
    for (auto id : v.pre)
      if (!identifier_chars(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  // Byte order; a prefix is the smaller.
  const int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

// Numeric identifiers by value; for build metadata, at equal value the one
// with more leading zeros is greater.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Leaves at least one digit, so "00" becomes "0" and not an empty text.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  auto x = strip(a), y = strip(b);
  // Without leading zeros the longer number is the larger, and at equal length text order is value
  // order. Nothing is converted to an integer, so identifiers of any length compare without
  // overflow.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (auto c = compare_text(x, y); c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_text(a, b);
}

std::strong_ordering compare_lists(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b) {
  // The first differing pair decides. Length counts only when one list is a prefix of the other,
  // so "alpha" is below "alpha.1", and an empty list is below any other.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::string fill_placeholders(std::string address, const UpdaterConfig& config) {
  const std::pair<std::string, std::string> fills[] = {
      {"target", config.target}, {"arch", config.arch}, {"current_version", config.current_version}};
  for (const auto& [name, value] : fills) {
    // Both spellings are tried because update_address returns the braces percent-encoded.
    for (const std::string& form : {"{{" + name + "}}", "%7B%7B" + name + "%7D%7D"}) {
      // The search goes on after the inserted value, so a value containing its own placeholder
      // cannot make the loop run forever.
      for (auto at = address.find(form); at != std::string::npos; at = address.find(form, at + value.size()))
        address.replace(at, form.size(), value);
    }
  }
  return address;
}

expected<std::optional<OfferedUpdate>, std::string> read_release(std::string_view body,
                                                                 const UpdaterConfig& config) {
  auto value = json::parse(body);
  if (!value) return unexpected("the release is not JSON: " + value.error());
  const json::Value* version = value->find("version");
  const json::Value* url = value->find("url");
  const json::Value* signature = value->find("signature");
  const json::Value* notes = value->find("notes");
  if (!version || !version->if_string() || !url || !url->if_string() || !signature || !signature->if_string())
    return unexpected(std::string("the release lacks its version, url or signature"));
  // A null "notes" counts the same as an absent one; any other non-text value fails the whole
  // release.
  if (notes && !notes->is_null() && !notes->if_string())
    return unexpected(std::string("the release notes are not text"));
  auto order = compare_versions(*version->if_string(), config.current_version);
  if (!order) return unexpected(fmt::format("{} is not a version", *version->if_string()));
  // An equal or older version is a successful check that offers nothing, not an error.
  if (*order != std::strong_ordering::greater) return std::optional<OfferedUpdate>();
  OfferedUpdate offered{*version->if_string(), std::nullopt, *url->if_string(), *signature->if_string()};
  if (notes && notes->if_string()) offered.notes = *notes->if_string();
  return std::optional<OfferedUpdate>(std::move(offered));
}

}  // namespace

expected<std::string, std::string> update_address(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string encoded(kUpdatePath);
  std::string path;
  // Raw braces are not allowed in a URL and would fail the parse below.
  for (char c : encoded) path += c == '{' ? "%7B" : c == '}' ? "%7D" : std::string(1, c);
  std::string address = std::string(server) + path;
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed)
    return unexpected(fmt::format("the update address could not be made from the server address: {}",
                                  parsed.error().message()));
  // The parsed result is a view into the local address, so its text is copied out before
  // returning.
  return std::string(parsed->buffer());
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (auto c : {x->major <=> y->major, x->minor <=> y->minor, x->patch <=> y->patch})
    if (c != 0) return c;
  // With equal numbers, the version without a pre-release part is the greater: "1.4.2" is above
  // "1.4.2-beta.1". If both or neither have one, the lists below decide.
  if (x->pre.empty() != y->pre.empty())
    return x->pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(x->pre, y->pre); c != 0) return c;
  return compare_lists(x->build, y->build);
}

UpdaterConfig updater_config(std::string current_version) {
  UpdaterConfig config;
  config.current_version = std::move(current_version);
  config.public_key = std::string(built_in_update_key());
#if defined(__x86_64__)
  config.arch = "x86_64";
#elif defined(__aarch64__)
  config.arch = "aarch64";
#elif defined(__arm__)
  config.arch = "arm";
#else
  // Any processor not named above is reported as x86.
  config.arch = "x86";
#endif
  return config;
}

std::string release_comment(std::string_view version, const UpdaterConfig& config) {
  return fmt::format("nolvane {} {} {}", version, config.target, config.arch);
}

expected<std::optional<OfferedUpdate>, std::string> check_for_update(const UpdaterConfig& config,
                                                                     std::string_view server,
                                                                     std::function<bool()> quitting) {
  NV_TRY(auto address, update_address(server));
  auto parts = core::net::split_address(address);
  if (!parts) return unexpected("the update address was refused: " + parts.error());
  // The rule of relay addresses: plain http only to this computer itself.
  if (parts->scheme != "https" && !(parts->scheme == "http" && core::net::is_loopback_host(parts->host)))
    return unexpected(fmt::format(
        "the update address was refused: only https is allowed, or http to this computer, not {}://{}",
        parts->scheme, parts->host));
  auto client = core::net::HttpClient::make();
  if (!client) return unexpected("the updater could not start: " + client.error().text());
  // The default argument is an empty function, which must not be handed on as a callback since
  // calling it would throw.
  if (quitting) client->set_quitting(std::move(quitting));
  // Filled only after the scheme and host were checked, so a refused address never gets as far as
  // a request.
  auto answer = client->get(fill_placeholders(address, config));
  if (!answer) return unexpected("could not check for updates: " + answer.error().text());
  if (answer->status == 204) return std::optional<OfferedUpdate>();
  if (answer->status != 200)
    return unexpected(fmt::format("could not check for updates: the server answered {}: {}", answer->status,
                                  core::net::error_reason_from_body(answer->body)));
  auto offered = read_release(answer->body, config);
  if (!offered) return unexpected("could not check for updates: " + offered.error());
  return offered;
}

json::Value update_info_row(const UpdateInfo& info) {
  json::Value row;
  row.set("current", info.current);
  if (info.available) row.set("available", *info.available);
  if (info.notes) row.set("notes", *info.notes);
  return row;
}

void update_task(AppHandle& app, UpdateTimer& timer) {
  if (!timer.wait(kFirstUpdateCheck)) return;
  // Empty until the first announcement. An empty optional is unequal to every string, so the first
  // offer is announced.
  std::optional<std::string> announced;
  const UpdaterConfig config = updater_config(app.version);
  do {
    std::string server;
    {
      // The lock covers only the copy of the address; holding it through the request would block
      // every other user of the state while the server is slow. Copying on each round also picks
      // up a changed server.
      CoreLock lock = lock_app_state(*app.state.core());
      server = lock->server;
    }
    auto offered = check_for_update(config, server, app.state.relay_quitting());
    if (!offered) {
      // A failed check leaves `announced` alone and is tried again after the normal wait.
      spdlog::debug("the update check failed: {}", offered.error());
    } else if (*offered && (*offered)->version != announced) {
      show_notifications(
          app, {{"nolvane", fmt::format("nolvane {} is ready; update it in Settings", (*offered)->version)}});
      announced = (*offered)->version;
    }
  } while (timer.wait(kUpdateCheckEvery));
}

// The task captures both arguments by reference, so `app` as well as `timer` must stay alive until
// it has ended.
void spawn_update_task(AppHandle& app, UpdateTimer& timer) {
  app.pools.spawn([&app, &timer] { update_task(app, timer); });
}

}  // namespace nolvane::app
