// Signals, as a driver meets them: a reader gone ends dovrel by the
// broken-pipe signal whatever the parent left; every other signal state a
// parent leaves, ignored or blocked, leaves the dialogue as it is; stop and
// continue lose nothing; a terminal's signal keys end dovrel unless their
// signals are ignored.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// A signal state a parent leaves.
struct signal_state {
  const char *name;
  inherited_signals signals;
};

void PrintTo(const signal_state &c, std::ostream *os) { *os << c.name; }

// What a parent may leave the broken-pipe signal: its default action,
// ignored (systemd, Python's os.system, a shell's trap '' PIPE), blocked, or
// both. A vanished reader ends dovrel by that signal all the same, as the
// default action would: ignored here stands for macOS's F_SETNOSIGPIPE too,
// where a write fails with EPIPE and no signal comes.
const signal_state pipe_signal_states[] = {
    {"default", {}},
    {"ignored", {{SIGPIPE}, {}}},
    {"blocked", {{}, {SIGPIPE}}},
    {"ignored_and_blocked", {{SIGPIPE}, {SIGPIPE}}},
    // What nohup and a shell's background job leave, besides.
    {"ignored_with_hangup_and_interrupt_ignored",
     {{SIGPIPE, SIGHUP, SIGINT, SIGQUIT}, {}}},
};

class VanishedReader : public testing::TestWithParam<signal_state> {};

// Endless requests, and a reader of standard output that takes the start of
// the replies and goes away: dovrel ends, the way `yes | dovrel | head` must.
TEST_P(VanishedReader, MidStreamEndsDovrelByBrokenPipe) {
  options o;
  o.signals = GetParam().signals;
  session s = start(o);
  // Endless but for the patience, so that a dovrel that never ends fails.
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::thread writer([&] {
    while (std::chrono::steady_clock::now() < deadline &&
           send(s, "why is cpu high?\n")) {
    }
  });
  EXPECT_EQ(read_bytes(s.out, 10, patience).size(), 10U);
  close(s.out);
  s.out = -1;
  writer.join();
  result r = finish(s);
  EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.status;
  EXPECT_EQ(r.err, banner);
}

INSTANTIATE_TEST_SUITE_P(Signals, VanishedReader,
                         testing::ValuesIn(pipe_signal_states),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

struct gone_case {
  const char *name;
  stream out, err;
  std::string err_expected;
};

void PrintTo(const gone_case &c, std::ostream *os) { *os << c.name; }

class ReaderGoneAtStart
    : public testing::TestWithParam<std::tuple<gone_case, signal_state>> {};

// A reader gone before dovrel writes a byte, on either stream, a pipe or a
// socket: the first write ends dovrel, whatever input is still to come.
TEST_P(ReaderGoneAtStart, FirstWriteEndsDovrelByBrokenPipe) {
  const gone_case &c = std::get<0>(GetParam());
  options o;
  o.out = c.out;
  o.err = c.err;
  o.signals = std::get<1>(GetParam()).signals;
  std::string requests;
  for (int i = 0; i < 1000; i++)
    requests += "/clear\n";
  result r = run(requests, o);
  EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.status;
  EXPECT_EQ(r.err, c.err_expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ReaderGoneAtStart,
    testing::Combine(
        testing::Values(
            gone_case{"stdout_pipe", stream::reader_gone, stream::pipe, banner},
            gone_case{"stdout_socket", stream::socket_closed, stream::pipe,
                      banner},
            gone_case{"stderr_pipe", stream::pipe, stream::reader_gone, ""},
            gone_case{"stderr_socket", stream::pipe, stream::socket_closed,
                      ""}),
        testing::ValuesIn(pipe_signal_states)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::get<1>(info.param).name;
    });

// Every signal but SIGKILL and SIGSTOP, which cannot be ignored or blocked.
std::vector<int> all_signals() {
  std::vector<int> all;
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      all.push_back(sig);
  return all;
}

class InheritedSignals : public testing::TestWithParam<signal_state> {};

// dovrel handles no signal of its own: whatever a parent ignored or blocked
// stays so, and the dialogue is the same.
TEST_P(InheritedSignals, LeaveTheDialogueAsItIs) {
  options o;
  o.signals = GetParam().signals;
  result r = run(every_kind_of_line, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, every_kind_of_line_output());
  EXPECT_EQ(r.err, banner);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, InheritedSignals,
    testing::Values(signal_state{"nohup", {{SIGHUP}, {}}},
                    signal_state{"background_job", {{SIGINT, SIGQUIT}, {}}},
                    signal_state{"job_control_ignored",
                                 {{SIGTSTP, SIGTTIN, SIGTTOU}, {}}},
                    signal_state{"every_signal_ignored", {all_signals(), {}}},
                    signal_state{"every_signal_blocked", {{}, all_signals()}}),
    [](const auto &info) { return std::string(info.param.name); });

// A termination request that the parent blocked waits: dovrel answers on,
// and ends as usual at the end of its input.
TEST(InheritedSignals, BlockedTerminationRequestIsHeldOff) {
  options o;
  o.signals.blocked = {SIGTERM};
  session s = start(o);
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  kill(s.pid, SIGTERM);
  ASSERT_TRUE(send(s, "/clear\n"));
  EXPECT_EQ(read_bytes(s.out, ack.size(), patience), ack);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.err, banner);
}

TEST(JobControl, StopAndContinueLoseAndDoubleNothing) {
  session s = start();
  std::string expected = prompt;
  for (int i = 0; i < 3000; i++)
    expected += i % 2 != 0 ? latency_reply() : ack;
  std::thread writer([&] {
    for (int i = 0; i < 3000; i++)
      send(s, i % 2 != 0 ? "category=latency\n" : "/compact\n");
  });
  std::string got;
  for (int round = 0; got.size() < expected.size(); round++) {
    if (round % 8 == 0) {
      kill(s.pid, SIGSTOP);
      usleep(2000);
      kill(s.pid, SIGCONT);
    }
    size_t want = std::min(size_t(8192), expected.size() - got.size());
    std::string piece = read_bytes(s.out, want, patience);
    if (piece.empty())
      break;
    got += piece;
  }
  writer.join();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(r.err, banner);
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
  ASSERT_TRUE(send_all(term.master, "/clear\n"));
  EXPECT_EQ(read_until(term.master, ack), ack);
  ASSERT_TRUE(send_all(term.master, std::string(1, GetParam().key)));
  result r = wait_terminal(term);
  EXPECT_TRUE(r.killed_by(GetParam().sig)) << r.status;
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
  ASSERT_TRUE(send_all(term.master, "why"));
  ASSERT_TRUE(send_all(term.master, std::string(1, GetParam().key)));
  ASSERT_TRUE(send_all(term.master, "/clear\n"));
  EXPECT_EQ(read_until(term.master, ack), ack);
  ASSERT_TRUE(send_all(term.master, "\x04"));
  result r = wait_terminal(term);
  EXPECT_TRUE(r.exited_zero()) << r.status;
}

INSTANTIATE_TEST_SUITE_P(Ignored, IgnoredTerminalKeys,
                         testing::Values(signal_key{"ctrl_c", '\x03', SIGINT},
                                         signal_key{"ctrl_backslash", '\x1c',
                                                    SIGQUIT},
                                         signal_key{"ctrl_z", '\x1a', SIGTSTP}),
                         key_name);

// Under nohup, which ignores SIGHUP, a hang-up is the end of the input.
TEST(HangUp, UnderNohupEndsWithStatusZero) {
  terminal_options opts;
  opts.signals.ignored = {SIGHUP};
  terminal term = open_terminal(opts);
  ASSERT_GT(term.pid, 0);
  EXPECT_EQ(read_until(term.master, prompt), banner + prompt);
  result r = hang_up(term);
  EXPECT_TRUE(r.exited_zero()) << r.status;
}

} // namespace
} // namespace dovrel_test
