// Limits a driver may meet: the line limit, big inputs, the edges of the
// blocks dovrel writes its output in, and the resource limits a parent sets.
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

const std::string cpu = cpu_reply();
const std::string lat = latency_reply();

struct io_case {
  const char *name;
  std::string input;
  std::string output; // after the first prompt marker
};

void PrintTo(const io_case &c, std::ostream *os) { *os << c.name; }

class LineLimit : public testing::TestWithParam<io_case> {};

TEST_P(LineLimit, DecidesWhatIsAnswered) {
  result r = run(GetParam().input);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.err, banner);
  EXPECT_EQ(r.out, prompt + GetParam().output);
}

// A line may hold 65535 bytes before its LF, a CR included; one more byte ends
// the dialogue with no output for that line.
std::string line_of(size_t n, const std::string &head = "category=latency") {
  return head + std::string(n - head.size(), 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Limit, LineLimit,
    testing::Values(
        io_case{"longest_line", line_of(line_limit - 1) + "\n/clear\n",
                lat + ack},
        io_case{"longest_line_with_cr",
                line_of(line_limit - 2) + "\r\n/clear\n", lat + ack},
        io_case{"longest_last_line", "/clear\n" + line_of(line_limit - 1),
                ack + lat},
        io_case{"too_long", "/clear\n" + line_of(line_limit) + "\n/clear\n",
                ack},
        io_case{"too_long_by_cr", line_of(line_limit - 1) + "\r\n/clear\n", ""},
        io_case{"too_long_last_line", "/clear\n" + line_of(line_limit), ack},
        io_case{"far_too_long", line_of(1 << 20) + "\n/clear\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// An endless line without LF: dovrel stops reading soon after the limit,
// answers nothing for it and exits 0.
TEST(LineLimit, EndlessLineIsRefusedSoonAfterTheLimit) {
  session s = start();
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  const std::string block(1 << 16, 'a');
  size_t accepted = 0;
  const size_t offered = size_t(300) << 20;
  while (accepted < offered) {
    size_t n = send_some(s.in, block);
    accepted += n;
    if (n < block.size())
      break; // the reading end is gone: dovrel has ended
  }
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner);
  // The limit, one read's worth and what the pipe itself holds.
  EXPECT_LT(accepted, size_t(1) << 20);
}

TEST(BigInput, ManyLinesInOneWriteAreAllAnswered) {
  std::string input, expected = prompt;
  for (int i = 0; i < 5000; i++) {
    input += i % 3 == 0   ? "category=latency\n"
             : i % 3 == 1 ? "/clear\n"
                          : "x\n";
    expected += i % 3 == 0 ? lat : i % 3 == 1 ? ack : cpu;
  }
  result r = run(input);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected);
}

// dovrel sends its output in blocks of 64 KiB. A reply that ends one byte
// before a block's end, at it or one byte after it, or that starts a new
// block, comes whole, and the dialogue goes on.
struct boundary_case {
  const char *name;
  long end; // where the last reply ends, from the block's end
};

void PrintTo(const boundary_case &c, std::ostream *os) { *os << c.name; }

class OutputBlocks : public testing::TestWithParam<boundary_case> {};

TEST_P(OutputBlocks, LoseAndDoubleNothingAtTheirEdges) {
  const size_t block = 65536;
  const size_t end = size_t(long(block) + GetParam().end);
  const size_t start = end - cpu.size(); // of the last reply
  // Analysis replies, then a command if the count is odd, then blank lines
  // (two bytes each) up to the byte where the last reply starts.
  std::string input, expected = prompt;
  while (expected.size() + cpu.size() + ack.size() <= start) {
    input += "why\n";
    expected += cpu;
  }
  if ((start - expected.size()) % 2 != 0) {
    input += "/clear\n";
    expected += ack;
  }
  while (expected.size() < start) {
    input += "\n";
    expected += prompt;
  }
  input += "why\n/clear\n";
  expected += cpu;
  ASSERT_EQ(expected.size(), end);
  expected += ack;
  result r = run(input);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, OutputBlocks,
    testing::Values(boundary_case{"reply_ends_a_byte_before", -1},
                    boundary_case{"reply_ends_at_the_end", 0},
                    boundary_case{"reply_ends_a_byte_after", 1},
                    boundary_case{"reply_starts_a_block", long(cpu.size())}),
    [](const auto &info) { return std::string(info.param.name); });

struct limit_case {
  const char *name;
  limit lim;
};

void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }

class ResourceLimits : public testing::TestWithParam<limit_case> {};

// Containers and CI runners start tools under tight limits. Wherever cat
// still runs, dovrel must hold the whole dialogue.
TEST_P(ResourceLimits, WhereCatRunsTheWholeDialogueDoes) {
  if (!runs_bare())
    GTEST_SKIP() << "the limits would meet the emulator's or the sanitizer "
                    "runtime's needs, not dovrel's";
  options o;
  o.inherit_env = false; // the environment counts against the stack limit
  o.limits = {GetParam().lim};
  options cat = o;
  cat.program = "/bin/cat";
  result reference = run(every_kind_of_line, cat);
  if (!reference.exited_zero() || reference.out != every_kind_of_line)
    GTEST_SKIP() << "cat itself cannot run under this limit";
  result r = run(every_kind_of_line, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, every_kind_of_line_output());
  EXPECT_EQ(r.err, banner);
}

INSTANTIATE_TEST_SUITE_P(
    Tight, ResourceLimits,
    testing::Values(limit_case{"stack_16k", {RLIMIT_STACK, 16 << 10}},
                    limit_case{"address_space_3m", {RLIMIT_AS, 3 << 20}},
                    limit_case{"data_512k", {RLIMIT_DATA, 512 << 10}},
                    limit_case{"open_files_3", {RLIMIT_NOFILE, 3}},
                    limit_case{"open_files_4", {RLIMIT_NOFILE, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace dovrel_test
