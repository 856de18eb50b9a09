// prompt_standin DELAY_MS: the desktop's keyring prompter for the GUI smoke
// test, gcr's mock prompter on the session bus. Every unlock prompt is
// answered with Cancel DELAY_MS after it shows, so the window can be looked at
// while one waits. Prints "prompter NAME" once (the daemon's
// GNOME_KEYRING_TEST_PROMPTER), then "prompt N" as the Nth prompt shows and
// "answered N" once it is answered. Ends with the process that started it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// gcr's prompter double (libgcr-base-3); its header ships only with the
// development package, which nothing else here needs.
extern "C" {
const char* gcr_mock_prompter_start(void);
void gcr_mock_prompter_set_delay_msec(unsigned delay_msec);
void gcr_mock_prompter_expect_password_cancel(void);
int gcr_mock_prompter_is_prompting(void);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prompt_standin DELAY_MS\n");
    return 2;
  }
  const char* name = gcr_mock_prompter_start();
  if (name == nullptr) {
    std::fprintf(stderr, "prompt_standin: the mock prompter did not start\n");
    return 1;
  }
  gcr_mock_prompter_set_delay_msec(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)));
  gcr_mock_prompter_expect_password_cancel();
  std::printf("prompter %s\n", name);
  std::fflush(stdout);
  int shown = 0;
  bool prompting = false;
  const pid_t parent = ::getppid();
  while (::getppid() == parent) {
    const bool now = gcr_mock_prompter_is_prompting() != 0;
    if (now && !prompting) std::printf("prompt %d\n", ++shown);
    if (!now && prompting) {
      std::printf("answered %d\n", shown);
      // A further prompt is answered too, and counted: the test fails on it.
      gcr_mock_prompter_expect_password_cancel();
    }
    std::fflush(stdout);
    prompting = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
