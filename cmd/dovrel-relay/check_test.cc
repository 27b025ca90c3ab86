#include "check.h"

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../tests/replies.h"
#include "clock.h"
#include "recorded_test.h"

#ifndef DOVREL_TEST_PROGRAM
#define DOVREL_TEST_PROGRAM "dovrel"
#endif

namespace {

using namespace recorded_test;

struct verdict {
  int status;
  std::string said; // on standard error
  usec took;
};

// Checks the console that script runs, or dovrel without one, against the
// records.
verdict run_check(const std::string &records, const std::string &script) {
  temp_file file(records);
  std::string said = testing::TempDir() + "said-XXXXXX";
  int fd = mkstemp(said.data());
  EXPECT_GE(fd, 0);
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(fd, STDERR_FILENO);
  std::string sh = "/bin/sh", c = "-c", program = DOVREL_TEST_PROGRAM;
  char *shell[] = {sh.data(), c.data(), const_cast<char *>(script.c_str()),
                   nullptr};
  char *alone[] = {program.data(), nullptr};
  command what{script.empty() ? alone : shell, false};
  usec start = now_us();
  verdict v{check(file.path.c_str(), what, as_now()), {}, 0};
  v.took = now_us() - start;
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, off_t(v.said.size()))) > 0)
    v.said.append(buf, size_t(n));
  close(fd);
  unlink(said.c_str());
  return v;
}

// A console that says "got LINE" to each line, and warns on standard error
// before it answers "hi".
const std::string answers =
    "printf '> '; while read l; do case $l in hi) printf 'warn\\n' >&2;; "
    "esac; printf 'got %s\\n> ' \"$l\"; done";

// Its recording, ended as given.
std::string answered(const std::string &end) {
  return start() + out(0, "> ", 5) + line(1, "hi", 100) +
         err(1, "warn\n", 110) + out(1, "got hi\n", 120) + out(1, "> ", 121) +
         line(2, "bye", 300) + out(2, "got bye\n> ", 320) + end;
}

const std::string by_input = answered(end("input", 0, 400));
const std::string by_term = answered(end("console", 143, 400, "TERM"));

struct check_case {
  const char *name;
  std::string records, script;
  int status;
  std::string said; // after the program's name
};

void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

const check_case check_cases[] = {
    {"agrees", by_input, answers, 0, ""},
    {"a_byte_differs", by_input,
     "printf '> '; while read l; do case $l in hi) printf 'warn\\n' >&2;; "
     "esac; printf 'got %s\\n> ' \"$(printf %s \"$l\" | tr y x)\"; done",
     65,
     "reply 2, byte 6 of standard output: the console wrote "
     "\"got bxe\\u000a> \", the recording has \"got bye\\u000a> \""},
    {"more_than_the_reply", by_input,
     "printf '> '; while read l; do case $l in hi) printf 'warn\\n' >&2; "
     "printf 'got hi\\n> !';; *) printf 'got %s\\n> ' \"$l\";; esac; done",
     65,
     "reply 1, byte 10 of standard output: the console wrote "
     "\"ot hi\\u000a> !\", the recording has no more"},
    {"standard_error_differs", by_input,
     "printf '> '; while read l; do case $l in hi) printf 'warm\\n' >&2;; "
     "esac; printf 'got %s\\n> ' \"$l\"; done",
     65,
     "reply 1, byte 4 of standard error: the console wrote \"warm\\u000a\", "
     "the recording has \"warn\\u000a\""},
    {"standard_error_missing", by_input,
     "printf '> '; while read l; do printf 'got %s\\n> ' \"$l\"; done", 65,
     "reply 1, byte 1 of standard error: the console wrote no more, the "
     "recording has \"warn\\u000a\""},
    {"ends_within_a_reply", by_input,
     "printf '> '; read l; printf 'warn\\n' >&2; printf 'got'; exit 1", 65,
     "reply 1: the console exited with status 1, the recording has 6 more "
     "bytes"},
    {"ends_otherwise", by_input, answers + "; exit 3", 65,
     "the console exited with status 3, the recording ends with status 0"},
    {"ends_by_the_recorded_signal", by_term,
     "printf '> '; while read l; do case $l in hi) printf 'warn\\n' >&2;; "
     "esac; printf 'got %s\\n> ' \"$l\"; case $l in bye) kill -TERM $$;; "
     "esac; done",
     0, ""},
    {"ends_without_the_recorded_signal", by_term,
     "printf '> '; while read l; do case $l in hi) printf 'warn\\n' >&2;; "
     "esac; printf 'got %s\\n> ' \"$l\"; case $l in bye) exit 0;; esac; done",
     65, "the console exited with status 0, the recording ends by signal TERM"},
    // A line too long to keep goes at its length, its first bytes first.
    {"a_long_line",
     start() + long_line(1, 70000, std::string(64, 'h'), "tail", 100) +
         out(1, "70000 " + std::string(64, 'h') + "x", 200) +
         end("input", 0, 300),
     "read l; printf '%s %.65s' \"${#l}\" \"$l\"", 0, ""},
};

class Check : public testing::TestWithParam<check_case> {};

TEST_P(Check, FindsTheFirstDifference) {
  const check_case &cc = GetParam();
  verdict v = run_check(cc.records, cc.script);
  EXPECT_EQ(v.status, cc.status);
  EXPECT_EQ(v.said, cc.said.empty() ? "" : "dovrel-relay: " + cc.said + "\n");
  EXPECT_LT(v.took, 5000 * us_per_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, testing::ValuesIn(check_cases),
                         [](const auto &info) { return info.param.name; });

// A console that falls silent is a difference once it has been silent for
// 10 s, not a check that never ends.
TEST(Check, SilentConsole) {
  verdict v = run_check(by_input, "printf '> '; read l; exec sleep 60");
  EXPECT_EQ(v.status, 65);
  EXPECT_EQ(v.said, "dovrel-relay: reply 1, byte 1 of standard output: the "
                    "console wrote nothing for 10 s, the recording has "
                    "\"got hi\\u000a\"\n");
  EXPECT_GE(v.took, 10000 * us_per_ms);
  EXPECT_LE(v.took, 30000 * us_per_ms);
}

// dovrel against a recording of its own replies, cut into pieces as reads
// cut them, and against one with a byte changed inside a reply.
TEST(Check, Dovrel) {
  using namespace dovrel_test;
  const std::string &reply = cpu_reply();
  auto recorded = [&](const std::string &analysis) {
    return start() + err(0, banner, 1) + out(0, prompt, 2) +
           line(1, "/clear", 100) + out(1, ack, 101) + line(2, "hello", 200) +
           out(2, analysis.substr(0, 100), 201) +
           out(2, analysis.substr(100, 500), 202) +
           out(2, analysis.substr(600), 203) + end("input", 0, 300);
  };
  verdict same = run_check(recorded(reply), "");
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.said, "");
  ASSERT_GT(reply.size(), 700u);
  std::string changed = reply;
  changed[300] = changed[300] == 'x' ? 'y' : 'x';
  verdict differs = run_check(recorded(changed), "");
  EXPECT_EQ(differs.status, 65);
  // What the console wrote is shown as far as the read that held it went.
  std::string wrote = json(reply.substr(292, 9));
  wrote.pop_back();
  std::string has = json(changed.substr(292, 16));
  EXPECT_EQ(differs.said.rfind("dovrel-relay: reply 2, byte 301 of standard "
                               "output: the console wrote " +
                                   wrote,
                               0),
            0u)
      << differs.said;
  EXPECT_NE(differs.said.find("\", the recording has " + has + "\n"),
            std::string::npos)
      << differs.said;
}

} // namespace
