// libFuzzer target for clean_picture: any bytes, told as any of the four
// cleanable kinds or by their first bytes, must give a result or an error,
// never a read past the input; a cleaned picture is a picture of its kind
// that cleans to itself and is at most one orientation block longer.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/files/picture_clean.h"
#include "core/files/picture_kind.h"

namespace {

using namespace nolvane::core::files;

std::string_view kind_name(CleanKind kind) {
  switch (kind) {
    case CleanKind::Jpeg:
      return "JPEG";
    case CleanKind::Png:
      return "PNG";
    case CleanKind::Webp:
      return "WebP";
    case CleanKind::Gif:
      return "GIF";
  }
  std::abort();
}

void check(nolvane::BytesView input, std::optional<std::string_view> told) {
  auto cleaned = told ? clean_picture(input, told) : clean_picture(input);
  if (!cleaned) {
    if (cleaned.error().to_string().empty()) std::abort();
    return;
  }
  // The largest orientation block, the PNG chunk, is 38 bytes.
  if (cleaned->bytes.size() > input.size() + 38) std::abort();
  if (picture_kind(cleaned->bytes) != kind_name(cleaned->kind)) std::abort();
  auto again = clean_picture(cleaned->bytes);
  if (!again || again->bytes != cleaned->bytes || again->kind != cleaned->kind) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nolvane::BytesView input(data, size);
  check(input, std::nullopt);
  // The first byte picks a cleaner for the rest, so each walks any bytes,
  // not only those that start with its signature.
  if (size > 0) {
    static constexpr std::string_view kKinds[] = {"JPEG", "PNG", "WebP", "GIF"};
    check(input.subspan(1), kKinds[data[0] % 4]);
  }
  return 0;
}
