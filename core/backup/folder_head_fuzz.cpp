// libFuzzer target for the backup folder's head reader, both its plain form
// and the form whose `at` is the text an older nolvane refuses. A text is
// refused with a text or read to a head; one whose key texts are
// hexadecimal, as the writer is only ever given, writes a form that reads
// back to the same head and writes to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/backup/folder_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolvane;
  auto head = core::backup::read_folder_head(BytesView(data, size));
  if (!head) {
    if (head.error().empty()) std::abort();
    return 0;
  }
  const auto hex = [](const crypto::SecretBytes& text) {
    return std::all_of(text.view().begin(), text.view().end(),
                       [](std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  if (!hex(head->account_key) || !hex(head->content_key)) return 0;
  const auto written = core::backup::write_folder_head(*head);
  auto again = core::backup::read_folder_head(written.view());
  if (!again || !(*again == *head)) std::abort();
  const auto rewritten = core::backup::write_folder_head(*again);
  if (rewritten.view().size() != written.view().size() ||
      !std::equal(rewritten.view().begin(), rewritten.view().end(), written.view().begin()))
    std::abort();
  return 0;
}
