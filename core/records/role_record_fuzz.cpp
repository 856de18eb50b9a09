// libFuzzer target for the role-record reader (proto::read_role_record and
// the client's RoleRecord around it). A text is refused with a text or read
// to a record whose written form reads back to the same record and writes
// to itself and is no longer than the text (it differs only in whitespace,
// member order and escapes). A second line is checked as the link after the
// first, without signatures; that never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/role_record.h"
#include "proto/role_record.h"

namespace {

using namespace nolvane;
using nolvane::core::records::HashedRoleRecord;
using nolvane::core::records::RoleRecord;
using nolvane::core::records::SignedRoleRecord;

constexpr std::int64_t kNow = 1'800'000'000'000;

void check_one(std::string_view text) {
  auto fields = proto::read_role_record(text);
  auto record = RoleRecord::parse(text);
  if (fields.has_value() != record.has_value()) std::abort();
  if (!record) {
    if (record.error().empty() || record.error() != fields.error()) std::abort();
    return;
  }
  const std::string written = record->to_text();
  auto again = RoleRecord::parse(written);
  if (!again || !(*again == *record) || again->to_text() != written) std::abort();
  // Only whitespace and member order may differ from the written form.
  if (written.size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_one(text);
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string_view first = text.substr(0, lf);
  const std::string_view second = text.substr(lf + 1);
  check_one(second);
  auto opening =
      RoleRecord::verify_chain(nullptr, SignedRoleRecord{std::string(first), ""}, std::nullopt, kNow);
  if (!opening) {
    if (opening.error().empty()) std::abort();
    return 0;
  }
  const HashedRoleRecord before = *opening;
  auto link =
      RoleRecord::verify_chain(&before, SignedRoleRecord{std::string(second), ""}, std::nullopt, kNow);
  if (!link && link.error().empty()) std::abort();
  return 0;
}
