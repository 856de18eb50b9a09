// libFuzzer target for everything the relay reads from a peer: request
// frames (through the whole request path, with storage in a temporary
// folder), MLS headers, GroupInfos, KeyPackages and role records.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "proto/mls_wire.h"
#include "relay/relay.h"
#include "relay/requests.h"
#include "relay/role_chain.h"

namespace {

class NullHub : public nolvane::relay::Hub {
 public:
  void send(const std::string&, const std::string&, const void*) override {}
  void close_identity(const std::string&, const std::string&) override {}
  bool is_live(const std::string&) const override { return false; }
};

nolvane::relay::Relay& fuzz_relay() {
  static NullHub hub;
  static nolvane::relay::Relay* relay = [] {
    nolvane::relay::RelaySettings settings;
    std::string dir = (std::filesystem::temp_directory_path() / "nolvane-relay-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    settings.data_dir = dir;
    return new nolvane::relay::Relay(settings, hub);
  }();
  return *relay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nolvane::BytesView bytes(data, size);
  nolvane::relay::Sender sender;
  sender.identity = std::string(32, 'a') + "/fuzz-000000";
  sender.person = std::string(32, 'a');
  sender.device = "fuzz-000000";
  (void)nolvane::relay::handle_frame(fuzz_relay(), sender, text);
  (void)nolvane::proto::read_message_header(bytes);
  (void)nolvane::proto::read_group_info(bytes);
  (void)nolvane::proto::read_key_package(bytes);
  (void)nolvane::relay::read_role_record(text);
  return 0;
}
