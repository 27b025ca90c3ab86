// dovrel on a pseudo-terminal, as a person or a terminal-driving harness sees
// it: standard input, output and error are all the terminal. (The terminal's
// signal keys and hang-ups under nohup: see signals_test.cc.)
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// The terminal's output processing turns every LF into CR LF.
std::string crlf(const std::string &s) {
  std::string t;
  for (char c : s)
    t += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return t;
}

// A dialogue on a terminal: what the driver writes at each step, and what it
// then reads, up to and including the step's last byte. Every dialogue ends
// with Ctrl-D on an empty line, and dovrel with status 0.
struct terminal_case {
  const char *name;
  bool raw; // no echo and no output processing
  std::vector<std::pair<std::string, std::string>> steps;
};

void PrintTo(const terminal_case &c, std::ostream *os) { *os << c.name; }

class TerminalDialogue : public testing::TestWithParam<terminal_case> {};

TEST_P(TerminalDialogue, GivesExactlyTheseBytes) {
  const terminal_case &c = GetParam();
  terminal term = open_terminal(c.raw);
  ASSERT_GT(term.pid, 0);
  // The banner, on the same terminal, comes before the first prompt.
  std::string start = (c.raw ? banner : crlf(banner)) + prompt;
  EXPECT_EQ(read_until(term.master, prompt), start);
  for (const auto &[typed, shown] : c.steps) {
    ASSERT_TRUE(send_all(term.master, typed));
    EXPECT_EQ(read_until(term.master, shown), shown)
        << testing::PrintToString(typed);
  }
  result r = wait_terminal(term);
  EXPECT_TRUE(r.exited_zero()) << r.status;
}

std::vector<terminal_case> terminal_cases() {
  std::vector<terminal_case> cases = {
      {"raw_replies_are_exact",
       true,
       {{"Category=Latency\n", latency_reply()},
        {"/compact\n", ack},
        {"\x04", ""}}},
      // A person typing at a terminal in its usual mode: Enter sends CR,
      // which the terminal hands on as LF; it echoes the line and sends
      // every LF as CR LF.
      {"cooked_echoes_the_line_and_sends_lf_as_crlf",
       false,
       {{"/COMPACT\r", "/COMPACT\r\nok\r\n> "},
        {"hi\r", "hi\r\n" + crlf(cpu_reply())},
        {"why?\r", "why?\r\n" + crlf(cpu_reply())},
        {"\x04", ""}}},
      // Ctrl-D inside a line hands over what was typed, without an LF:
      // dovrel holds it, so "/clear" and "x" make one line "/clearx". A
      // second Ctrl-D after a part is end of input: the part is answered as
      // the last line.
      {"ctrl_d_inside_a_line_hands_over_the_part",
       true,
       {{"/clear\x04", ""},
        {"x\n", cpu_reply()},
        {"/compact\x04", ""},
        {"\x04", ack}}}};
#ifdef __linux__
  // Linux's canonical mode holds 4095 bytes and the LF; it drops what a
  // longer line holds beyond that, so the key past the limit is lost and
  // the session goes on.
  const std::string key = "category=latency";
  cases.push_back(
      {"line_cut_at_the_terminals_limit",
       true,
       {{std::string(4095 - key.size(), 'x') + key + "\n", latency_reply()},
        {std::string(4096 - key.size(), 'x') + key + "\n", cpu_reply()},
        {"/clear\n", ack},
        {"\x04", ""}}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalDialogue,
                         testing::ValuesIn(terminal_cases()),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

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
  ASSERT_TRUE(readable(term.master, patience));
  EXPECT_TRUE(sleeps(term.pid)) << "spins while waiting to write";
  EXPECT_EQ(read_until(term.master, replies), replies);

  // The hang-up ends dovrel either way: reading fails, or the session
  // leader is sent SIGHUP, whichever comes first.
  result r = hang_up(term);
  EXPECT_TRUE(r.exited_zero() || r.killed_by(SIGHUP)) << r.status;
  EXPECT_LT(r.cpu_seconds, 0.5);
}

} // namespace
} // namespace dovrel_test
