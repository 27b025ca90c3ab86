// How replies reach a driver that waits for each one before it sends the next
// line, and what happens when the surroundings are unusual.
#include <csignal>
#include <string>
#include <thread>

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

// The reader of standard output goes away right after the first prompt.
session reader_gone(const options &o = {}) {
  session s = started(o);
  close(s.out);
  s.out = -1;
  return s;
}

TEST(Delivery, VanishedReaderEndsTheProcessByBrokenPipe) {
  session s = reader_gone();
  send(s, "hello\n");
  result r = finish(s);
  EXPECT_TRUE(r.killed_by(SIGPIPE));
}

// With the signal ignored, dovrel reads on to the end of its input, waiting
// for it rather than spinning on failed writes.
TEST(Delivery, VanishedReaderWithSignalIgnoredRunsToEndOfInput) {
  options o;
  o.ignore_sigpipe = true;
  session s = reader_gone(o);
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(send(s, "hello\n/clear\n"));
  usleep(500000);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_LT(r.cpu_seconds, 0.25);
}

} // namespace
} // namespace dovrel_test
