// Surroundings that parents and harnesses really produce: odd descriptors,
// stop and continue, an endless line. dovrel must not crash, hang, spin or
// lose a reply in any of them.
#include <algorithm>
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

const milliseconds patience{10000};
const std::string input = "/clear\nhello\n";
const std::string answered = prompt + ack + cpu_reply();

struct descriptor_case {
  const char *name;
  stream in, out, err;
  std::string out_expected, err_expected;
};

void PrintTo(const descriptor_case &c, std::ostream *os) { *os << c.name; }

class Descriptors : public testing::TestWithParam<descriptor_case> {};

TEST_P(Descriptors, GoAsFarAsTheyCanAndExitZero) {
  const descriptor_case &c = GetParam();
  options o;
  o.in = c.in;
  o.out = c.out;
  o.err = c.err;
  result r = run(input, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, c.out_expected);
  EXPECT_EQ(r.err, c.err_expected);
}

INSTANTIATE_TEST_SUITE_P(
    Standard, Descriptors,
    testing::Values(descriptor_case{"stdin_closed", stream::closed,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_dev_null", stream::dev_null,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_directory", stream::directory,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_endless_nul_bytes", stream::dev_zero,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdout_closed", stream::pipe,
                                    stream::closed, stream::pipe, "", banner},
                    descriptor_case{"stdout_dev_null", stream::pipe,
                                    stream::dev_null, stream::pipe, "", banner},
                    descriptor_case{"stderr_closed", stream::pipe, stream::pipe,
                                    stream::closed, answered, ""},
                    descriptor_case{"stdout_and_stderr_closed", stream::pipe,
                                    stream::closed, stream::closed, "", ""},
                    descriptor_case{"all_closed", stream::closed,
                                    stream::closed, stream::closed, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Hostile, StopAndContinueLoseAndDoubleNothing) {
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

// An endless line without LF: dovrel stops reading soon after the limit,
// answers nothing for it and exits 0.
TEST(Hostile, EndlessLineIsRefusedSoonAfterTheLimit) {
  session s = start();
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  const std::string block(1 << 16, 'a');
  size_t accepted = 0;
  const size_t offered = size_t(300) << 20;
  while (accepted < offered) {
    ssize_t n = write(s.in, block.data(), block.size());
    if (n > 0) {
      accepted += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p = {s.in, POLLOUT, 0};
      if (poll(&p, 1, int(patience.count())) <= 0)
        break;
    } else {
      break; // the reading end is gone: dovrel has ended
    }
  }
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner);
  // The limit, one read's worth and what the pipe itself holds.
  EXPECT_LT(accepted, size_t(1) << 20);
}

} // namespace
} // namespace dovrel_test
