#include "mls/welcome_messages.h"

#include "mls/crypto_basics.h"

namespace nolvane::mls {

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  write_to_be_signed(w);
  return w.take();
}

void GroupInfo::write_to_be_signed(Writer& w) const {
  tls_write(w, group_context);
  tls_write(w, extensions);
  tls_write(w, confirmation_tag);
  tls_write(w, signer);
}

Bytes GroupInfo::sign_content() const {
  Writer w;
  // The label and the headers take well under 64 bytes.
  w.reserve(encoded_size(*this) + 64);
  write_sign_label(w, "GroupInfoTBS");
  w.vector([&](Writer& tbs) { write_to_be_signed(tbs); });
  return w.take();
}

}  // namespace nolvane::mls
