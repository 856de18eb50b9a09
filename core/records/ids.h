// Random ids the program mints: message ids (16 random bytes) and agent ids
// (6 random bytes), both as lower-case hexadecimal.
#pragma once

#include <string>

namespace nolvane::core::records {

inline constexpr const char* kMessageIdRandomFailed =
    "the system's random source failed; message ids need it";
inline constexpr const char* kAgentIdRandomFailed = "the system's random source failed; agent ids need it";

// 32 lower-case hexadecimal characters from the system's random source.
// Throws std::runtime_error(kMessageIdRandomFailed) when the source fails: an
// id is never made from anything else.
std::string new_message_id();

// 12 lower-case hexadecimal characters; throws std::runtime_error
// (kAgentIdRandomFailed) when the system's random source fails.
std::string new_agent_id();

}  // namespace nolvane::core::records
