// The few pieces of RFC 9420 wire format the relay reads, through mls/'s codec
// and types: the header of a room message (group, epoch, content type), the
// group context of a GroupInfo, and the identity, key and last-resort mark of
// a KeyPackage. The relay never decrypts; everything past these fields stays
// opaque. Length prefixes are read as mls/ reads them: a non-minimal one is
// refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "mls/wire_types.h"

namespace nolvane::proto {

using mls::ContentType;
using mls::WireFormat;

// struct { ProtocolVersion version; WireFormat wire_format; select (wire_format) {
//   case mls_public_message: PublicMessage;   // FramedContent first
//   case mls_private_message: PrivateMessage; ... } } MLSMessage;
// FramedContent: opaque group_id<V>; uint64 epoch; Sender sender;
//   opaque authenticated_data<V>; ContentType content_type; ...
// PrivateMessage: opaque group_id<V>; uint64 epoch; ContentType content_type; ...
struct MessageHeader {
  WireFormat wire_format = WireFormat::kReserved;
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint8_t content_type = 0;  // as sent; compare with ContentType
};

// Nothing when the bytes are not a public or private message with a
// readable header; what follows the header is not read.
std::optional<MessageHeader> read_message_header(BytesView mls_message);

// MLSMessage(mls_group_info) -> GroupInfo { GroupContext group_context; ... }
// GroupContext: version, cipher_suite, opaque group_id<V>, uint64 epoch, ...
struct GroupPosition {
  Bytes group_id;
  std::uint64_t epoch = 0;
};
// Nothing unless a GroupInfo starts with a non-empty group id and an epoch.
std::optional<GroupPosition> read_group_info(BytesView mls_message);

// MLSMessage(mls_key_package), decoded whole and exactly by mls/, with a
// basic credential in its leaf node.
struct KeyPackageFacts {
  std::string identity;  // the basic credential's identity bytes
  Bytes signature_key;
  bool last_resort = false;
};
std::optional<KeyPackageFacts> read_key_package(BytesView mls_message);

// True when the bytes are an MLSMessage of the given wire format (header only).
bool is_wire_format(BytesView mls_message, WireFormat format);

}  // namespace nolvane::proto
