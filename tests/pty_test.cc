// dovrel on a pseudo-terminal, as a person or a terminal-driving harness sees
// it: standard input, output and error are all the terminal.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// Reads from the terminal until the output ends with want or time runs out.
std::string read_until(int fd, const std::string &want) {
  std::string got;
  while (got.size() < want.size() ||
         got.compare(got.size() - want.size(), want.size(), want) != 0) {
    std::string piece = read_bytes(fd, 1, milliseconds(60000));
    if (piece.empty())
      break;
    got += piece;
  }
  return got;
}

// Waits up to a minute for the child to end, then kills it.
int wait_exit(terminal &term) {
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(term.pid, &status, WNOHANG) != term.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(term.pid, SIGKILL);
      waitpid(term.pid, nullptr, 0);
      status = -1;
      break;
    }
    // Keep the terminal drained so the child is never held up writing. Once
    // the child has let go of the terminal, reads fail at once: the sleep
    // paces the loop then.
    char buf[4096];
    if (read(term.master, buf, sizeof buf) <= 0)
      usleep(1000);
  }
  close(term.master);
  return status;
}

TEST(Terminal, BannerComesBeforeThePromptAndRepliesAreExact) {
  terminal term = open_terminal(true);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  write(term.master, "Category=Latency\n", 17);
  EXPECT_EQ(read_until(term.master, latency_reply()), latency_reply());
  write(term.master, "/compact\n", 9);
  EXPECT_EQ(read_until(term.master, ack), ack);
  char eof = 4; // end of input at the start of a line
  write(term.master, &eof, 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Terminal, PersonTypingAtACookedTerminal) {
  terminal term = open_terminal(false);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), "All tools are now trusted (!). "
                                             "Tarvik will execute tools "
                                             "without asking for "
                                             "confirmation.\r\n> ");
  write(term.master, "/COMPACT\r", 9); // Enter sends CR; the terminal makes LF
  EXPECT_EQ(read_until(term.master, "ok\r\n> "), "/COMPACT\r\nok\r\n> ");
  write(term.master, "hi\r", 3);
  std::string reply = read_until(term.master, "\r\n> ");
  EXPECT_NE(reply.find("<<<FINAL_CTX_END>>>\r\n> "), std::string::npos);
  EXPECT_NE(reply.find("CPU spike"), std::string::npos);
  char eof = 4;
  write(term.master, &eof, 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace dovrel_test
