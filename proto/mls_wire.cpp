/*
 * Reads leading fields from encoded MLS messages in wire order. The header functions start a fresh
 * Reader and call read_start, which takes the version and format; the format decides what follows.
 * They read several fields in a row and ask ok() once at the end, so no field may be used before
 * that check. read_key_package instead decodes the whole message and copies facts out of it.
 */
#include "proto/mls_wire.h"

#include "mls/codec.h"
#include "mls/framed_content.h"
#include "mls/messages.h"

namespace nolvane::proto {
namespace {

std::optional<WireFormat> read_start(mls::Reader& r) {
  const std::uint16_t version = r.u16();
  const std::uint16_t format = r.u16();
  if (!r.ok() || version != static_cast<std::uint16_t>(mls::ProtocolVersion::kMls10)) return std::nullopt;
  // An unknown format number passes here; callers compare it with the formats they accept.
  return static_cast<WireFormat>(format);
}

}  // namespace

bool is_wire_format(BytesView mls_message, WireFormat format) {
  mls::Reader r(mls_message);
  auto start = read_start(r);
  return start && *start == format;
}

std::optional<MessageHeader> read_message_header(BytesView mls_message) {
  mls::Reader r(mls_message);
  auto format = read_start(r);
  if (!format) return std::nullopt;
  MessageHeader header;
  header.wire_format = *format;
  if (*format == WireFormat::kPrivateMessage) {
    header.group_id = r.opaque();
    header.epoch = r.u64();
    header.content_type = r.u8();
  } else if (*format == WireFormat::kPublicMessage) {
    header.group_id = r.opaque();
    header.epoch = r.u64();
    // The sender and the authenticated data lie before the content type and vary in length, so
    // both must be read to reach it.
    mls::Sender sender;
    sender.tls_read(r);
    (void)r.opaque();  // authenticated_data
    header.content_type = r.u8();
  } else {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return header;
}

std::optional<GroupPosition> read_group_info(BytesView mls_message) {
  mls::Reader r(mls_message);
  auto format = read_start(r);
  if (!format || *format != WireFormat::kGroupInfo) return std::nullopt;
  (void)r.u16();  // group_context.version
  (void)r.u16();  // cipher_suite
  Bytes group = r.opaque();
  const std::uint64_t epoch = r.u64();
  // An empty group id is refused here even when all reads succeed; read_message_header makes no
  // such test.
  if (!r.ok() || group.empty()) return std::nullopt;
  return GroupPosition{std::move(group), epoch};
}

std::optional<KeyPackageFacts> read_key_package(BytesView mls_message) {
  auto message = mls::decode<mls::MlsMessage>(mls_message, "key package");
  if (!message) return std::nullopt;
  const auto* package = std::get_if<mls::KeyPackage>(&message->message);
  if (package == nullptr) return std::nullopt;
  const auto* basic = std::get_if<mls::BasicCredential>(&package->leaf_node.credential.body);
  if (basic == nullptr) return std::nullopt;
  KeyPackageFacts facts;
  // Copied as raw bytes; whether they form an identity text is not checked.
  facts.identity.assign(basic->identity.begin(), basic->identity.end());
  facts.signature_key = package->leaf_node.signature_key;
  for (const mls::Extension& e : package->extensions) {
    if (e.extension_type == mls::ExtensionType::kLastResort) facts.last_resort = true;
  }
  return facts;
}

}  // namespace nolvane::proto
