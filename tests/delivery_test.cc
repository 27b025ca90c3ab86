// How replies reach a driver that waits for each one before it sends the next
// line, and what happens when the surroundings are unusual.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// Starting, the banner and the first prompt arrive before any input is sent.
session started(const options &o = {}) {
  session s = start(o);
  EXPECT_EQ(read_bytes(s.err, banner.size(), patience), banner);
  EXPECT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  return s;
}

TEST(Delivery, EachReplyArrivesWholeBeforeTheNextLine) {
  session s = started();
  const std::pair<std::string, std::string> steps[] = {
      {"category=latency\n", latency_reply()},
      {"/compact\n", ack},
      {"hello\r\n", cpu_reply()},
      {" \n", prompt},
      {"CATEGORY=LATENCY\n", latency_reply()}};
  for (const auto &[line, reply] : steps) {
    ASSERT_TRUE(send(s, line));
    EXPECT_EQ(read_bytes(s.out, reply.size(), patience), reply) << line;
    EXPECT_TRUE(quiet(s.out, milliseconds(20))) << "extra output: " << line;
  }
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Delivery, LineSentInPiecesIsAnsweredOnceWhole) {
  session s = started();
  const std::string line = "what is category=LATENCY doing?\n";
  for (char c : line.substr(0, line.size() - 1)) {
    ASSERT_TRUE(send(s, std::string(1, c)));
    EXPECT_TRUE(quiet(s.out, milliseconds(2)));
  }
  ASSERT_TRUE(send(s, "\n"));
  EXPECT_EQ(read_bytes(s.out, latency_reply().size(), patience),
            latency_reply());
  ASSERT_TRUE(send(s, "/cle"));
  EXPECT_TRUE(quiet(s.out, milliseconds(20)));
  ASSERT_TRUE(send(s, "ar"));
  result r = finish(s); // the last line ends at end of input, without LF
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, ack);
}

TEST(Delivery, ManyLinesInOneWriteAreAllAnswered) {
  std::string input, expected = prompt;
  for (int i = 0; i < 5000; i++) {
    input += i % 3 == 0   ? "category=latency\n"
             : i % 3 == 1 ? "/clear\n"
                          : "x\n";
    expected += i % 3 == 0 ? latency_reply() : i % 3 == 1 ? ack : cpu_reply();
  }
  result r = run(input);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected);
}

// A parent runtime may hand over non-blocking pipes: a read that would block
// is not end of input, and a full pipe does not drop a reply.
TEST(Delivery, NonBlockingPipesWithASlowReaderLoseNothing) {
  options o;
  o.in = stream::nonblocking_pipe;
  o.out = stream::nonblocking_pipe;
  session s = started(o);
  std::string expected;
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      send(s, i % 2 != 0 ? "category=latency\n" : "why\n");
      if (i % 50 == 0)
        usleep(20000); // the program finds its input empty and must wait
    }
    close(s.in);
    s.in = -1;
  });
  for (int i = 0; i < 400; i++)
    expected += i % 2 != 0 ? latency_reply() : cpu_reply();
  std::string got;
  while (got.size() < expected.size()) {
    std::string piece = read_bytes(s.out, 4096, patience);
    if (piece.empty())
      break;
    got += piece;
    usleep(500); // a slow reader keeps the pipe full
  }
  writer.join();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(r.out, "");
}

// What a parent may leave the broken-pipe signal: its default action,
// ignored (systemd, Python's os.system, a shell's trap '' PIPE), blocked, or
// both. A vanished reader ends dovrel by that signal all the same, as the
// default action would: ignored here stands for macOS's F_SETNOSIGPIPE too,
// where a write fails with EPIPE and no signal comes.
struct pipe_signal_case {
  const char *name;
  inherited_signals signals;
};

void PrintTo(const pipe_signal_case &c, std::ostream *os) { *os << c.name; }

const pipe_signal_case pipe_signal_cases[] = {
    {"default", {}},
    {"ignored", {{SIGPIPE}, {}}},
    {"blocked", {{}, {SIGPIPE}}},
    {"ignored_and_blocked", {{SIGPIPE}, {SIGPIPE}}},
    // What nohup and a shell's background job leave, besides.
    {"ignored_with_hangup_and_interrupt_ignored",
     {{SIGPIPE, SIGHUP, SIGINT, SIGQUIT}, {}}},
};

class VanishedReader : public testing::TestWithParam<pipe_signal_case> {};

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

struct gone_case {
  const char *name;
  stream out, err;
  std::string err_expected;
};

void PrintTo(const gone_case &c, std::ostream *os) { *os << c.name; }

class ReaderGoneAtStart
    : public testing::TestWithParam<std::tuple<gone_case, pipe_signal_case>> {};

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

INSTANTIATE_TEST_SUITE_P(Signals, VanishedReader,
                         testing::ValuesIn(pipe_signal_cases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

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
        testing::ValuesIn(pipe_signal_cases)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::get<1>(info.param).name;
    });

} // namespace
} // namespace dovrel_test
