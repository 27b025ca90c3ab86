// Faults at every call, as SQLite's I/O-error loop and coreutils' strace
// tests make them: dovrel runs under strace, which fails its N-th read, write
// or select with a chosen error (with when=N+K, every K-th call after it
// too), for every N over a dialogue that crosses reads and fills an output
// block. What a driver sees then:
// - EINTR and EAGAIN change no byte, and dovrel exits with status 0;
// - a failed write loses the bytes of that call alone, and the dialogue goes
//   on to status 0, but EPIPE ends dovrel by the broken-pipe signal;
// - a failed read ends the dialogue with status 0: every line before it has
//   its whole answer, the line it cuts gets none;
// - a failed wait for a descriptor (select) changes no byte.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

const std::string strace = DOVREL_STRACE;

// One write into dovrel's standard input, which it takes in a read of its
// own, and what dovrel writes once it has read it: the answers to the lines
// it completes.
struct piece {
  std::string bytes;
  std::string answers;
};

std::string times(int n, const std::string &s) {
  std::string all;
  for (int i = 0; i < n; i++)
    all += s;
  return all;
}

// Lines split over reads, and one read whose answers fill more than the
// 64 KiB output block. The last line has no LF: end of input answers it.
const std::vector<piece> dialogue = {
    {"why is cpu high?\n", cpu_reply()},
    {"/cle", ""},
    {"ar\ncategory=lat", ack},
    {"ency please\n\n", latency_reply() + prompt},
    {times(70, "why\n"), times(70, cpu_reply())},
    {"/compact\r\nhello", ack},
};
const std::string &answered_at_end = cpu_reply();

// A system call strace logged: its name, first argument and result.
struct call {
  std::string name;
  long fd;
  long ret;
};

// Parses a line of strace's log, "PID name(fd, ...) = ret ..."; false for
// any other line.
bool parse(const std::string &line, call &c) {
  size_t at = line.find_first_not_of("0123456789 ");
  size_t open = line.find('(', at);
  size_t equals = line.rfind(" = ");
  if (at == std::string::npos || open == std::string::npos ||
      equals == std::string::npos || equals < open)
    return false;
  c.name = line.substr(at, open - at);
  if (c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
      std::string::npos)
    return false;
  c.fd = std::strtol(line.c_str() + open + 1, nullptr, 10);
  c.ret = std::strtol(line.c_str() + equals + 3, nullptr, 10);
  return true;
}

struct traced {
  result r;
  std::vector<call> calls; // when logged
};

// Runs the dialogue under strace with these injections (strace's
// -e inject=...). With log, the read, write and select calls come back.
traced run_traced(const std::vector<std::string> &injections, bool log) {
  std::string log_path =
      testing::TempDir() + "dovrel-faults-" + std::to_string(getpid()) + ".log";
  options o;
  o.program = strace;
  o.args = {"-f", "-qq",
            "-s", "0",
            "-e", "trace=read,write,/select",
            "-e", "signal=none",
            "-o", log ? log_path : std::string("/dev/null")};
  for (const std::string &inject : injections) {
    o.args.emplace_back("-e");
    o.args.push_back("inject=" + inject);
  }
  for (const std::string &arg : command_line())
    o.args.push_back(arg);
  o.timeout = milliseconds(20000); // a hang, not a slow run
  std::vector<std::string> pieces;
  pieces.reserve(dialogue.size());
  for (const piece &p : dialogue)
    pieces.push_back(p.bytes);
  traced t;
  t.r = run_in_steps(pieces, o);
  if (log) {
    std::ifstream in(log_path);
    call c;
    for (std::string line; std::getline(in, line);)
      if (parse(line, c))
        t.calls.push_back(c);
    unlink(log_path.c_str());
  }
  return t;
}

std::vector<call> named(const std::vector<call> &calls,
                        const std::string &name) {
  std::vector<call> some;
  for (const call &c : calls)
    if (c.name == name)
      some.push_back(c);
  return some;
}

// What a driver sees in the run without faults, and the calls that made it.
struct plan {
  result clean;
  std::vector<call> reads, writes; // every one, in order
  size_t first_read = 0;           // of standard input, counted from 1
  // Injections that make every other read of standard input and every
  // other write block, so that dovrel waits with select before each retry.
  std::vector<std::string> blocking;
  std::string wait; // the name of the select call
  size_t waits = 0; // select calls with blocking
};

void make_plan(plan &p) {
  traced t = run_traced({}, true);
  p.clean = t.r;
  std::string expected = prompt;
  for (const piece &d : dialogue)
    expected += d.answers;
  expected += answered_at_end;
  ASSERT_TRUE(p.clean.exited_zero()) << p.clean.status << p.clean.err;
  ASSERT_EQ(p.clean.err, banner);
  ASSERT_TRUE(p.clean.out == expected) << "the run without faults differs";

  // Reads of other descriptors (a dynamic loader's) come first; from the
  // first of standard input on, there is one for each piece, and one for
  // the end of input.
  p.reads = named(t.calls, "read");
  while (p.first_read < p.reads.size() && p.reads[p.first_read].fd != 0)
    p.first_read++;
  p.first_read++;
  std::vector<long> sizes, expected_sizes;
  for (size_t i = p.first_read - 1; i < p.reads.size(); i++) {
    ASSERT_EQ(p.reads[i].fd, 0) << "read " << i + 1;
    sizes.push_back(p.reads[i].ret);
  }
  for (const piece &d : dialogue)
    expected_sizes.push_back(long(d.bytes.size()));
  expected_sizes.push_back(0);
  ASSERT_EQ(sizes, expected_sizes) << "the pieces did not come a read each";

  p.writes = named(t.calls, "write");
  size_t out = 0, err = 0;
  for (const call &c : p.writes) {
    ASSERT_TRUE(c.fd == 1 || c.fd == 2) << "a write to descriptor " << c.fd;
    (c.fd == 1 ? out : err) += size_t(c.ret);
  }
  ASSERT_EQ(out, p.clean.out.size());
  ASSERT_EQ(err, p.clean.err.size());

  p.blocking = {"read:error=EAGAIN:when=" + std::to_string(p.first_read) + "+2",
                "write:error=EAGAIN:when=1+2"};
  traced waiting = run_traced(p.blocking, true);
  ASSERT_TRUE(waiting.r.exited_zero()) << waiting.r.err;
  ASSERT_TRUE(waiting.r.out == p.clean.out);
  for (const call &c : waiting.calls) {
    if (c.name != "read" && c.name != "write") {
      ASSERT_TRUE(p.wait.empty() || p.wait == c.name) << c.name;
      p.wait = c.name;
      p.waits++;
    }
  }
  ASSERT_GT(p.waits, 0U) << "dovrel never waited with select";
}

// Where got first differs from want, for a failure's message.
std::string difference(const std::string &got, const std::string &want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    at++;
  return std::to_string(got.size()) + " bytes where " +
         std::to_string(want.size()) + " were due, the first difference at " +
         std::to_string(at);
}

enum class outcome {
  unchanged,   // every byte as without the fault, status 0
  write_lost,  // the failed calls' bytes are missing, status 0
  broken_pipe, // the output up to the failed write, then SIGPIPE
  input_ends,  // the answers to the lines read before, status 0
};

struct fault {
  const char *error;
  outcome then;
  std::vector<int> steps; // K of when=N+K; 0 fails the N-th call alone
};

void PrintTo(const fault &f, std::ostream *os) { *os << f.error; }

// What a driver sees: both outputs, and how dovrel ends.
struct seen {
  std::string out, err;
  bool broken_pipe = false; // killed by SIGPIPE rather than status 0
};

class Faults : public testing::TestWithParam<fault> {
protected:
  void SetUp() override {
    if (strace.empty())
      GTEST_SKIP() << "strace is not installed (Debian package strace)";
    if (emulated())
      GTEST_SKIP() << "the program runs in an emulator, whose calls strace "
                      "would fail in its place";
    if (sanitized())
      GTEST_SKIP() << "the sanitizer runtime makes calls of its own, and "
                      "its leak check cannot run under strace";
    options o;
    o.program = strace;
    o.args = {"-o", "/dev/null", "true"};
    result r = run("", o);
    if (!r.exited_zero())
      GTEST_SKIP() << "strace cannot trace here (is ptrace refused?): "
                   << r.err;
    ASSERT_NO_FATAL_FAILURE(make_plan(p));
  }

  // Runs the dialogue with the nth of the count calls of syscall failing
  // (with step, every step-th after it too), and the other injections, and
  // checks what a driver sees against expect(the calls that failed); false
  // when dovrel hung.
  template <class Expect>
  bool check(const std::string &syscall, size_t count, size_t nth, int step,
             Expect expect, std::vector<std::string> injections = {}) {
    std::string injection =
        syscall + ":error=" + GetParam().error + ":when=" + std::to_string(nth);
    if (step != 0)
      injection += "+" + std::to_string(step);
    std::set<size_t> failed;
    for (size_t n = nth; n <= count; n += size_t(step)) {
      failed.insert(n);
      if (step == 0)
        break;
    }
    injections.push_back(injection);
    result r = run_traced(injections, false).r;
    if (r.timed_out) {
      ADD_FAILURE() << injection << ": dovrel hung";
      return false;
    }
    seen want = expect(failed);
    EXPECT_TRUE(want.broken_pipe ? r.killed_by(SIGPIPE) : r.exited_zero())
        << injection << ": status " << r.status;
    EXPECT_TRUE(r.out == want.out)
        << injection << ": standard output has " << difference(r.out, want.out);
    EXPECT_TRUE(r.err == want.err)
        << injection << ": standard error has " << difference(r.err, want.err);
    return true;
  }

  plan p;
};

// What a driver sees when the given write calls fail: the other calls'
// bytes. With up_to, the output ends before the first failed call, and
// dovrel by SIGPIPE.
seen without(const plan &p, const std::set<size_t> &failed, bool up_to) {
  seen want;
  want.broken_pipe = up_to && !failed.empty();
  size_t out = 0, err = 0;
  for (size_t n = 1; n <= p.writes.size(); n++) {
    const call &c = p.writes[n - 1];
    if (up_to && failed.count(n) != 0)
      break;
    bool to_out = c.fd == 1;
    size_t &at = to_out ? out : err;
    if (failed.count(n) == 0)
      (to_out ? want.out : want.err) +=
          (to_out ? p.clean.out : p.clean.err).substr(at, size_t(c.ret));
    at += size_t(c.ret);
  }
  return want;
}

class ReadFaults : public Faults {};

TEST_P(ReadFaults, AtEveryRead) {
  const fault &f = GetParam();
  size_t last = p.reads.size();
  for (int step : f.steps) {
    for (size_t n = p.first_read; n <= last + 1; n++) {
      bool went_on = check("read", last, n, step, [&](const auto &failed) {
        seen want{p.clean.out, p.clean.err};
        if (f.then == outcome::input_ends && !failed.empty()) {
          // The pieces read before the failed read, and their answers.
          want.out = prompt;
          for (size_t i = p.first_read; i < *failed.begin(); i++)
            want.out += dialogue[i - p.first_read].answers;
        }
        return want;
      });
      if (!went_on)
        return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFaults,
    testing::Values(fault{"EINTR", outcome::unchanged, {0, 2}},
                    fault{"EAGAIN", outcome::unchanged, {0, 2}},
                    fault{"EIO", outcome::input_ends, {0}},
                    fault{"ECONNRESET", outcome::input_ends, {0}},
                    fault{"EBADF", outcome::input_ends, {0}}),
    [](const auto &info) { return std::string(info.param.error); });

class WriteFaults : public Faults {};

TEST_P(WriteFaults, AtEveryWrite) {
  const fault &f = GetParam();
  size_t last = p.writes.size();
  for (int step : f.steps) {
    for (size_t n = 1; n <= last + 1; n++) {
      bool went_on = check("write", last, n, step, [&](const auto &failed) {
        if (f.then == outcome::unchanged)
          return without(p, {}, false);
        return without(p, failed, f.then == outcome::broken_pipe);
      });
      if (!went_on)
        return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaults,
    testing::Values(fault{"EINTR", outcome::unchanged, {0, 2}},
                    fault{"EAGAIN", outcome::unchanged, {0, 2}},
                    fault{"EIO", outcome::write_lost, {0, 1, 2}},
                    fault{"ENOSPC", outcome::write_lost, {0, 1, 2}},
                    fault{"EFBIG", outcome::write_lost, {0, 1, 2}},
                    fault{"EBADF", outcome::write_lost, {0, 1, 2}},
                    fault{"ECONNRESET", outcome::write_lost, {0, 1, 2}},
                    fault{"EPIPE", outcome::broken_pipe, {0}}),
    [](const auto &info) { return std::string(info.param.error); });

class WaitFaults : public Faults {};

// dovrel waits only where a read or write would block, so here every other
// one does (plan::blocking).
TEST_P(WaitFaults, AtEveryWait) {
  auto unchanged = [&](const auto &) { return seen{p.clean.out, p.clean.err}; };
  for (int step : GetParam().steps) {
    for (size_t n = 1; n <= p.waits + 1; n++) {
      if (!check(p.wait, p.waits, n, step, unchanged, p.blocking))
        return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WaitFaults,
    testing::Values(fault{"EINTR", outcome::unchanged, {0, 2}},
                    fault{"EAGAIN", outcome::unchanged, {0, 2}},
                    fault{"ENOMEM", outcome::unchanged, {0, 2}}),
    [](const auto &info) { return std::string(info.param.error); });

} // namespace
} // namespace dovrel_test
