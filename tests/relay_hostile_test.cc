// dovrel-relay against consoles, drivers and journals that do not behave as
// dovrel and its drivers do: replies with endings of their own, a console
// that writes as it reads, lines too long to hold, a journal that takes no
// more records, and a driver that goes away. The relay must never be the
// reason a session hangs, or loses a line's record.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

using std::chrono::steady_clock;
using strings = std::vector<std::string>;

strings joined(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A console given as a shell script.
strings console(const std::string &script) {
  return {"--", "/bin/sh", "-c", script};
}

// Replies that end with the prompt marker, but not as dovrel's do.
const std::string answers =
    "printf '> '; while IFS= read -r l; do printf 'answer\\n> '; done";
// A console that writes back each byte as it reads it.
const std::string echo = "printf '> '; exec cat";

std::string file_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The journal's records, each without its time.
strings records(const std::string &path) {
  strings all;
  std::istringstream text(file_text(path));
  for (std::string line; std::getline(text, line);) {
    size_t at = line.rfind(", \"ms\": ");
    all.push_back(at == std::string::npos ? line : line.substr(0, at) + "}");
  }
  return all;
}

bool has(const strings &all, const std::string &record) {
  return std::find(all.begin(), all.end(), record) != all.end();
}

// True when pid has ended, a zombie included, within the patience.
bool gone(pid_t pid) {
  auto deadline = steady_clock::now() + patience;
  for (;;) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return true;
#ifdef __linux__
    std::string stat = process_file(pid, "stat");
    size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0)
      return true;
#endif
    if (steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

const char *side_name(bool on_terminal) {
  return on_terminal ? "terminal" : "pipes";
}

// ---- Input always flows

// Each way the relay may stand in front of a console, each of which makes
// it pass the bytes on itself.
struct shape {
  const char *name;
  strings args;
};

void PrintTo(const shape &s, std::ostream *os) { *os << s.name; }

const shape shapes[] = {
    {"journal", {"--journal", "/dev/null"}},
    {"latency", {"--latency", "5"}},
    {"slices", {"--slice", "3"}},
    {"a_fault_never_reached", {"--at", "5000", "--then", "exit"}},
};

class OtherEndings : public testing::TestWithParam<std::tuple<shape, bool>> {};

// The relay cannot tell where such replies end: it still passes each line
// at once, however many wait for an ending that never comes.
TEST_P(OtherEndings, EachLineIsAnsweredInTurn) {
  const shape &sh = std::get<0>(GetParam());
  link l =
      open_link(std::get<1>(GetParam()), joined(sh.args, console(answers)));
  ASSERT_EQ(read_bytes(l.out(), 2, patience), "> ");
  for (int i = 1; i <= 1500; i++) {
    ASSERT_TRUE(send_all(l.in(), "q" + std::to_string(i) + "\n"));
    ASSERT_EQ(read_bytes(l.out(), 9, patience), "answer\n> ") << "line " << i;
  }
  close_link(l);
}

INSTANTIATE_TEST_SUITE_P(Relay, OtherEndings,
                         testing::Combine(testing::ValuesIn(shapes),
                                          testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  "_" + side_name(std::get<1>(info.param));
                         });

class Unasked : public testing::TestWithParam<shape> {};

// What a console writes when no line has asked for it goes on at once: a
// driver may wait for it before it sends its next line.
TEST_P(Unasked, OutputComesAtOnce) {
  session s = start(relay_options(
      joined(GetParam().args,
             console("printf '> '; sleep 0.2; printf 'tick\\n'; exec cat"))));
  EXPECT_EQ(read_bytes(s.out, 2, patience), "> ");
  EXPECT_EQ(read_bytes(s.out, 5, patience), "tick\n");
  kill(s.pid, SIGKILL);
  finish(s);
}

INSTANTIATE_TEST_SUITE_P(Relay, Unasked, testing::ValuesIn(shapes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// More replies wait for an ending than the relay keeps: it stops numbering
// them, says so in the journal, and passes every byte on.
TEST(RelayBacklog, NumberingStopsAndEveryByteGoesOn) {
  temp_dir dir;
  const std::string journal = dir.path + "/journal";
  std::string lines;
  const int count = 300000;
  for (int i = 0; i < count; i++)
    lines += "x\n";
  options o = relay_options(
      joined({"--journal", journal, "--slice", "65536"}, console("exec cat")));
  o.timeout = patience;
  result r = run(lines, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_TRUE(r.out == lines) << r.out.size() << " bytes";
  strings got = records(journal);
  EXPECT_TRUE(has(got, R"({"n": 262144, "unnumbered": "backlog"})"));
  EXPECT_TRUE(
      has(got, R"({"n": )" + std::to_string(count) + R"(, "line": "x"})"));
}

// ---- Both directions at once

struct long_input {
  const char *name;
  std::string bytes;
};

void PrintTo(const long_input &c, std::ostream *os) { *os << c.name; }

const long_input long_inputs[] = {
    {"a_megabyte_line", std::string(1 << 20, 'y') + "\n"},
    {"no_newline", std::string(300000, 'z')},
    {"lines_just_under_the_limit",
     std::string(65535, 'w') + "\n" + std::string(65535, 'v') + "\n"},
};

class EchoingConsole
    : public testing::TestWithParam<std::tuple<shape, long_input>> {};

// While the relay writes to the console, it reads what the console writes
// back, and passes it on.
TEST_P(EchoingConsole, GetsLongInputBackWhole) {
  const std::string &input = std::get<1>(GetParam()).bytes;
  options o =
      relay_options(joined(std::get<0>(GetParam()).args, console(echo)));
  o.timeout = patience;
  result r = run(input, o);
  ASSERT_FALSE(r.timed_out) << "deadlocked";
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_TRUE(r.out == "> " + input) << r.out.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Relay, EchoingConsole,
                         testing::Combine(testing::ValuesIn(shapes),
                                          testing::ValuesIn(long_inputs)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  "_" + std::get<1>(info.param).name;
                         });

// On a terminal, in raw mode, as a driver of a real console may use one.
TEST(RelayOnATerminal, EchoingConsoleGetsLongInputBackWhole) {
  const std::string input(300000, 'z');
  link l = open_link(true, joined({"--latency", "1"}, console(echo)));
  ASSERT_EQ(read_bytes(l.out(), 2, patience), "> ");
  std::thread writer([&] { EXPECT_TRUE(send_all(l.in(), input)); });
  std::string got = read_bytes(l.out(), input.size(), patience);
  writer.join();
  EXPECT_TRUE(got == input) << got.size() << " bytes";
  close_link(l);
}

// ---- Every line recorded

// A line of the limit or more is recorded by its length and its ends, and
// every line after it as usual. The console reads them all: dovrel would
// end at such a line.
TEST(RelayJournal, RecordsLongLinesAndEveryLineAfter) {
  temp_dir dir;
  const std::string journal = dir.path + "/journal";
  std::string euros;
  for (int i = 0; i < 30; i++)
    euros += "\xe2\x82\xac";
  const std::string lng = "category=latency" + std::string(70000, 'x') + euros;
  const std::string tail_end(300000, 't');
  const std::string input = "/clear\n" + lng + "\n/clear\nwhy?\n" +
                            std::string(65536, 'a') + "\nlast\n" + tail_end;
  session s =
      start(relay_options(joined({"--journal", journal, "--latency", "1"},
                                 console("printf '> '; exec cat >/dev/null"))));
  ASSERT_EQ(read_bytes(s.out, 2, patience), "> ");
  ASSERT_TRUE(send(s, input));
  result r = finish(s, patience);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, "");
  // The last 64 bytes of the long line begin inside a character.
  const std::string head = lng.substr(0, 64);
  const strings expected = {
      R"({"n": 0, "kind": "prompt", "bytes": 2})",
      R"({"n": 1, "line": "/clear"})",
      R"({"n": 2, "unnumbered": "long line"})",
      R"({"n": 2, "long_line": )" + std::to_string(lng.size()) +
          R"(, "head": ")" + head +
          R"(", "tail_base64": "rOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrA=="})",
      R"({"n": 3, "line": "/clear"})",
      R"({"n": 4, "line": "why?"})",
      R"({"n": 5, "long_line": 65536, "head": ")" + std::string(64, 'a') +
          R"(", "tail": ")" + std::string(64, 'a') + R"("})",
      R"({"n": 6, "line": "last"})",
      R"({"n": 7, "long_line": 300000, "head": ")" + std::string(64, 't') +
          R"(", "tail": ")" + std::string(64, 't') + R"("})",
      R"({"end": "input", "status": 0})"};
  strings got = records(journal);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin()); // the processes
  EXPECT_EQ(got, expected);
}

// ---- A journal that cannot take a record ends the session

// A console that says its process id on standard error, then runs dovrel.
strings watched_console() {
  return joined({"--", "/bin/sh", "-c", "echo $$ >&2; exec \"$0\" \"$@\""},
                console_command());
}

pid_t first_number(const std::string &text) {
  return pid_t(std::atoi(text.c_str()));
}

struct broken_journal {
  const char *name;
  std::string path;   // DIR stands for a folder of the test's own
  std::string reason; // what the message gives as the reason
  bool starts;        // whether a console starts
  bool prompt_first;  // whether reply 0 comes before the journal fails
  std::vector<limit> limits;
};

void PrintTo(const broken_journal &c, std::ostream *os) { *os << c.name; }

class BrokenJournal : public testing::TestWithParam<broken_journal> {};

TEST_P(BrokenJournal, EndsTheSessionWithStatus2AndSaysWhy) {
  const broken_journal &c = GetParam();
  temp_dir dir;
  std::string path = c.path;
  if (path.rfind("DIR", 0) == 0)
    path = dir.path + path.substr(3);
  if (c.name == std::string("fifo_nobody_opens")) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  options o = relay_options(joined({"--journal", path}, watched_console()));
  o.limits = c.limits;
  o.signals.ignored = {SIGXFSZ}; // a write past the limit then fails instead
  session s = start(o);
  std::string out;
  if (c.prompt_first)
    out = read_bytes(s.out, prompt.size(), patience);
  std::string lines;
  for (int i = 0; i < 2000; i++)
    lines += "/clear\n";
  (void)send(s, lines);
  result r = finish(s, patience);
  ASSERT_FALSE(r.timed_out) << "blocked";
  out += r.out;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
  EXPECT_NE(r.err.find("dovrel-relay: --journal: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(path + ": " + c.reason), std::string::npos) << r.err;
  // The console may be ended before it says its process id.
  pid_t console_pid = first_number(r.err);
  if (!c.starts) {
    EXPECT_EQ(console_pid, 0) << r.err;
  } else if (console_pid > 0) {
    EXPECT_TRUE(gone(console_pid)) << "the console outlived the relay";
  }
  // No reply goes on past a record that could not be written.
  if (c.prompt_first) {
    EXPECT_EQ(out.substr(0, prompt.size()), prompt);
    EXPECT_LT(out.size(), prompt.size() + 2000 * ack.size())
        << "the session went on";
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, BrokenJournal,
    testing::Values(broken_journal{"full_device",
                                   "/dev/full",
                                   "No space left on device",
                                   true,
                                   false,
                                   {}},
                    broken_journal{"fifo_nobody_opens",
                                   "DIR/fifo",
                                   "a FIFO that no process reads",
                                   false,
                                   false,
                                   {}},
                    broken_journal{"file_size_limit_mid_session",
                                   "DIR/journal",
                                   "File too large",
                                   true,
                                   true,
                                   {{RLIMIT_FSIZE, 2000}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RelayOnATerminal, AJournalThatTakesNoRecordEndsTheSession) {
  link l = open_link(
      true, joined({"--journal", "/dev/full", "--"}, console_command()));
  const std::string message =
      "dovrel-relay: --journal: cannot write /dev/full: No space left on "
      "device\n";
  std::string got = read_until(l.out(), message);
  EXPECT_NE(got.find(message), std::string::npos) << got;
  EXPECT_EQ(got.find(prompt), std::string::npos) << got;
  result r = wait_terminal(l.term);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
}

// A FIFO whose reader stops reading: the relay holds what it can, then ends
// the session as for any journal that takes no more.
TEST(RelayJournal, FifoWhoseReaderStopsEndsTheSession) {
  temp_dir dir;
  const std::string path = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  session s =
      start(relay_options(joined({"--journal", path}, watched_console())));
  pid_t console_pid = first_number(read_until(s.err, "\n"));
  ASSERT_GT(console_pid, 0);
  std::string lines;
  for (int i = 0; i < 100000; i++)
    lines += "/clear\n";
  std::thread writer([&] { (void)send_some(s.in, lines); });
  // What the driver reads; the reader of the journal reads nothing.
  std::string out = read_bytes(s.out, 5 * lines.size(), patience);
  writer.join();
  result r = finish(s);
  close(reader);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
  EXPECT_NE(r.err.find(path + ": its reader takes no more"), std::string::npos)
      << r.err;
  EXPECT_LT(out.size(), 5 * lines.size());
  EXPECT_TRUE(gone(console_pid));
}

// ---- Nothing left behind

// The driver goes: its ends of the relay's input and output close. The
// relay then ends by the broken-pipe signal, and its console with it.
void expect_relay_ends(session &s, pid_t console_pid) {
  close(s.in);
  close(s.out);
  s.in = s.out = -1;
  result r = finish(s, patience);
  EXPECT_FALSE(r.timed_out) << "the relay lives on";
  EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.status;
  EXPECT_TRUE(gone(console_pid));
}

class DriverGone : public testing::TestWithParam<shape> {};

// A relay whose input has ended and whose output has no reader ends, and
// ends its console, whatever it was waiting for.
TEST_P(DriverGone, EndsTheRelayAndItsConsole) {
  temp_dir dir;
  const std::string journal = dir.path + "/journal";
  session s = start(relay_options(joined(
      joined(GetParam().args, {"--journal", journal}), watched_console())));
  pid_t console_pid = first_number(read_until(s.err, "\n"));
  ASSERT_GT(console_pid, 0);
  ASSERT_TRUE(send(s, "why?\n"));
  std::this_thread::sleep_for(milliseconds(100));
  expect_relay_ends(s, console_pid);
  strings got = records(journal);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), R"({"pid": )" + std::to_string(s.pid) +
                             R"(, "console_pid": )" +
                             std::to_string(console_pid) + "}");
  EXPECT_EQ(got.back(), R"({"end": "output", "status": )" +
                            std::to_string(128 + SIGPIPE) +
                            R"(, "signal": "PIPE"})");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, DriverGone,
    testing::Values(shape{"stalled", {"--at", "1", "--then", "stall"}},
                    shape{"a_long_latency", {"--latency", "100000"}},
                    shape{"long_slice_gaps", {"--slice", "1:100000"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A console that neither writes nor ends once its input has: the relay
// gives it a while, then ends it.
TEST(RelayDriverGone, EndsAConsoleThatRunsOn) {
  session s = start(relay_options({"--journal", "/dev/null", "--", "/bin/sh",
                                   "-c", "echo $$ >&2; exec sleep 600"}));
  pid_t console_pid = first_number(read_until(s.err, "\n"));
  ASSERT_GT(console_pid, 0);
  expect_relay_ends(s, console_pid);
}

} // namespace
} // namespace dovrel_test
