/*
 * Checks that a client from `model_list_client` gives up at its whole limit when a loopback server
 * takes the connection but sends nothing.
 */
#include "app/agents/labels.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nolvane::app {
namespace {

using namespace std::chrono_literals;

TEST(ModelListClient, AServerThatNeverAnswersFailsAtTheLimit) {
  // Accepts through its backlog and never reads or answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Port 0 let the kernel choose a free port; `getsockname` writes it back into `address` for the
  // URL below.
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  auto client = model_list_client({.connect = 200ms, .whole = 500ms});
  ASSERT_TRUE(client) << client.error();
  auto answer = client->get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/tags");
  ::close(listener);
  ASSERT_FALSE(answer);
  // Without its first letter the text matches both "Timed out" and "timed out".
  EXPECT_NE(answer.error().text().find("imed out"), std::string::npos) << answer.error().text();
}

}  // namespace
}  // namespace nolvane::app
