#include "core/records/ids.h"

#include "base/encoding.h"
#include "crypto/random.h"

namespace nolvane::core::records {

std::string new_message_id() { return hex_encode(crypto::random_bytes_or_throw(16, kMessageIdRandomFailed)); }

std::string new_agent_id() { return hex_encode(crypto::random_bytes_or_throw(6, kAgentIdRandomFailed)); }

}  // namespace nolvane::core::records
