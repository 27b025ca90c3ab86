// dovrel on a pseudo-terminal, as a person or a terminal-driving harness sees
// it: standard input, output and error are all the terminal.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/resource.h>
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
    std::string piece = read_bytes(fd, 1, patience);
    if (piece.empty())
      break;
    got += piece;
  }
  return got;
}

// Waits for the child to end, at most the patience, then kills it.
int wait_exit(terminal &term) {
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + patience;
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

// The terminal's output processing turns every LF into CR LF.
std::string crlf(const std::string &s) {
  std::string t;
  for (char c : s)
    t += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return t;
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
  EXPECT_EQ(read_until(term.master, prompt), crlf(banner) + prompt);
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

TEST(Terminal, EchoesTheLineAndSendsEveryLfAsCrLf) {
  terminal term = open_terminal(false);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, "> "), crlf(banner) + prompt);
  write(term.master, "why?\r", 5);
  EXPECT_EQ(read_until(term.master, crlf(cpu_reply())),
            "why?\r\n" + crlf(cpu_reply()));
  write(term.master, "\x04", 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#ifdef __linux__
// Linux's canonical mode holds 4095 bytes and the LF; it drops what a longer
// line holds beyond that, so the key past the limit is lost and the session
// goes on.
TEST(Terminal, CutsALineAtTheTerminalsLimitAndGoesOn) {
  terminal term = open_terminal(true);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  const std::string key = "category=latency";
  std::string longest = std::string(4095 - key.size(), 'x') + key + "\n";
  std::string longer = std::string(4096 - key.size(), 'x') + key + "\n";
  write(term.master, longest.data(), longest.size());
  EXPECT_EQ(read_until(term.master, latency_reply()), latency_reply());
  write(term.master, longer.data(), longer.size());
  EXPECT_EQ(read_until(term.master, cpu_reply()), cpu_reply());
  write(term.master, "/clear\n", 7);
  EXPECT_EQ(read_until(term.master, ack), ack);
  write(term.master, "\x04", 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// Ctrl-D inside a line hands over what was typed, without an LF: dovrel
// holds it, so "/clear" and "x" make one line "/clearx". A second Ctrl-D
// after a part is end of input: the part is answered as the last line.
TEST(Terminal, CtrlDInsideALineHandsOverThePart) {
  terminal term = open_terminal(true);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  write(term.master, "/clear\x04", 7);
  write(term.master, "x\n", 2);
  EXPECT_EQ(read_until(term.master, cpu_reply()), cpu_reply());
  write(term.master, "/compact\x04", 9);
  write(term.master, "\x04", 1);
  EXPECT_EQ(read_until(term.master, ack), ack);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Hangs up the terminal and waits for the child; its processor time goes to
// cpu_seconds.
int hang_up(terminal &term, double &cpu_seconds) {
  close(term.master);
  int status = -1;
  rusage usage{};
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (wait4(term.pid, &status, WNOHANG, &usage) != term.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(term.pid, SIGKILL);
      waitpid(term.pid, nullptr, 0);
      return -1;
    }
    usleep(1000);
  }
  auto sec = [](timeval t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
  };
  cpu_seconds = sec(usage.ru_utime) + sec(usage.ru_stime);
  return status;
}

// Runtimes hand their terminal to a child as /dev/tty, left non-blocking,
// and macOS's poll() refuses /dev/tty. dovrel waits all the same, asleep,
// both for a line and for room to write its replies.
TEST(Terminal, WaitsAsleepOnANonblockingTerminalThatPollRefuses) {
  terminal_options opts;
  opts.nonblocking_dev_tty = true;
  opts.poll_refused = true;
  terminal term = open_terminal(opts);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  EXPECT_TRUE(sleeps(term.pid)) << "spins while waiting for a line";

  // More replies than the terminal holds, none of them read yet.
  std::string requests, replies;
  for (int i = 0; i < 200; i++) {
    requests += "why?\n";
    replies += cpu_reply();
  }
  ASSERT_EQ(write(term.master, requests.data(), requests.size()),
            ssize_t(requests.size()));
  // Asleep before it has read them is not yet waiting to write.
  pollfd replying = {term.master, POLLIN, 0};
  ASSERT_EQ(poll(&replying, 1, int(patience.count())), 1);
  EXPECT_TRUE(sleeps(term.pid)) << "spins while waiting to write";
  EXPECT_EQ(read_until(term.master, replies), replies);

  // The hang-up ends dovrel either way: reading fails, or the session
  // leader is sent SIGHUP, whichever comes first.
  double cpu_seconds = -1;
  int status = hang_up(term, cpu_seconds);
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
              (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP))
      << status;
  EXPECT_LT(cpu_seconds, 0.5);
}

struct signal_key {
  const char *name;
  char key;
  int sig;
};

void PrintTo(const signal_key &k, std::ostream *os) { *os << k.name; }
std::string key_name(const testing::TestParamInfo<signal_key> &info) {
  return info.param.name;
}

class TerminalKeys : public testing::TestWithParam<signal_key> {};

TEST_P(TerminalKeys, EndDovrelByTheirSignal) {
  terminal term = open_terminal(true);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  write(term.master, "/clear\n", 7);
  EXPECT_EQ(read_until(term.master, ack), ack);
  write(term.master, &GetParam().key, 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().sig)
      << status;
}

INSTANTIATE_TEST_SUITE_P(Interrupt, TerminalKeys,
                         testing::Values(signal_key{"ctrl_c", '\x03', SIGINT},
                                         signal_key{"ctrl_backslash", '\x1c',
                                                    SIGQUIT}),
                         key_name);

class IgnoredTerminalKeys : public testing::TestWithParam<signal_key> {};

// A parent that ignores a key's signal (a shell's background job ignores
// SIGINT and SIGQUIT; some harnesses SIGTSTP) leaves dovrel running: the
// terminal discards what was typed of the line, and the next line is
// answered as usual.
TEST_P(IgnoredTerminalKeys, LeaveDovrelRunning) {
  terminal_options opts;
  opts.signals.ignored = {GetParam().sig};
  terminal term = open_terminal(opts);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  write(term.master, "why", 3);
  write(term.master, &GetParam().key, 1);
  write(term.master, "/clear\n", 7);
  EXPECT_EQ(read_until(term.master, ack), ack);
  write(term.master, "\x04", 1);
  int status = wait_exit(term);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Ignored, IgnoredTerminalKeys,
                         testing::Values(signal_key{"ctrl_c", '\x03', SIGINT},
                                         signal_key{"ctrl_backslash", '\x1c',
                                                    SIGQUIT},
                                         signal_key{"ctrl_z", '\x1a', SIGTSTP}),
                         key_name);

// Under nohup, which ignores SIGHUP, a hang-up is the end of the input.
TEST(Terminal, HangUpUnderNohupEndsWithStatusZero) {
  terminal_options opts;
  opts.signals.ignored = {SIGHUP};
  terminal term = open_terminal(opts);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  double cpu_seconds = -1;
  int status = hang_up(term, cpu_seconds);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace dovrel_test
