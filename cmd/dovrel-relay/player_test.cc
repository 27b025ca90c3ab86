#include "player.h"

#include <string>
#include <vector>

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../io.h"
#include "clock.h"
#include "console.h"
#include "recorded_test.h"

namespace {

using namespace recorded_test;

usec us(int ms) { return usec(ms) * us_per_ms; }

// A replay's console on pipes, as the relay starts it, and what it wrote.
struct replay {
  console c;
  std::string got[3]; // by descriptor: 1 and 2
  usec since = 0;     // when the last line went, or the console started
  usec ended_at = 0;  // when it was first seen ended
};

replay start_replay(const std::string &path, uint64_t speed) {
  static play_settings set;
  set = {path.c_str(), speed};
  journal none{};
  replay r;
  r.since = now_us(); // before the replay's own start
  r.c = start_console({nullptr, false, play, &set}, as_now(), errors::piped,
                      none);
  return r;
}

// Reads what the console writes until the time until, or until done, and
// notes when it ends.
template <typename F> void pump(replay &r, usec until, F done) {
  for (;;) {
    if (!r.c.ended) {
      reap_console(r.c);
      r.ended_at = r.c.ended ? now_us() : 0;
    }
    if (done() || now_us() >= until)
      return;
    fd_set reads;
    FD_ZERO(&reads);
    int top = -1;
    for (int fd : {r.c.out, r.c.err})
      if (fd >= 0) {
        FD_SET(fd, &reads);
        top = fd > top ? fd : top;
      }
    usec left = until - now_us();
    timeval tv{0, int(left < 5000 ? (left > 0 ? left : 0) : 5000)};
    if (select(top + 1, &reads, nullptr, nullptr, &tv) <= 0)
      continue;
    for (int *fd : {&r.c.out, &r.c.err}) {
      if (*fd < 0 || !FD_ISSET(*fd, &reads))
        continue;
      char buf[65536];
      ssize_t n = read_once(*fd, buf, sizeof buf);
      std::string &to = r.got[fd == &r.c.out ? 1 : 2];
      if (n > 0)
        to.append(buf, size_t(n));
      else if (n == 0 || !would_block())
        close_fd(*fd);
    }
  }
}

void send(replay &r, const std::string &lines) {
  // Taken before the write that ends the lines: the replay may read them
  // and start its clock before this process runs again.
  size_t sent = 0;
  while (sent < lines.size()) {
    usec before = now_us();
    ssize_t n = write_once(r.c.in, lines.data() + sent, lines.size() - sent);
    if (n > 0) {
      sent += size_t(n);
      r.since = before;
    } else {
      pump(r, now_us() + 1000, [] { return false; });
    }
  }
}

// What the driver does, and what it then sees: ms since the last line
// went, or since the start before any.
struct step {
  enum { send, expect, pause, close } what;
  std::string bytes; // sent, or expected
  int fd = 1;        // expected on
  int least = 0, most = 0;
};

struct play_case {
  const char *name;
  std::string records;
  uint64_t speed;
  std::vector<step> steps;
  // The end, ms since the last line went.
  int status, signal, least, most;
};

void PrintTo(const play_case &c, std::ostream *os) { *os << c.name; }

step sends(std::string s) { return {step::send, std::move(s)}; }
step expects(std::string s, int least, int most, int fd = 1) {
  return {step::expect, std::move(s), fd, least, most};
}
step pauses(int ms) { return {step::pause, {}, 1, ms}; }
step closes() { return {step::close, {}}; }

// Two replies, the second 500 ms after a line recorded 2 s after the first.
const std::string far_apart = start() + out(0, "> ", 100) + line(1, "x", 1000) +
                              out(1, "A", 1200) + line(2, "y", 3000) +
                              out(2, "B", 3500) + end("input", 0, 3600);
// Two replies, and a line recorded 100 ms after the first.
const std::string close_by = start() + out(0, "> ", 100) + line(1, "x", 1000) +
                             out(1, "A\n", 1200) + line(2, "y", 1300) +
                             out(2, "B\n", 1700) + err(2, "warn", 1750) +
                             end("console", 4, 2100);

const play_case play_cases[] = {
    // Each reply comes at its own gap from its own line.
    {"lines_at_once",
     far_apart,
     1000,
     {expects("> ", 100, 600), sends("x\ny\n"), expects("A", 200, 600),
      expects("B", 500, 1500), closes()},
     0,
     0,
     500,
     2500},
    // The first reply comes before the next line, which comes later than
    // recorded; the end comes as long after the last line as recorded,
    // while input stays open.
    {"driver_waits_for_each_reply",
     close_by,
     1000,
     {expects("> ", 100, 600), sends("x\n"), expects("A\n", 200, 600),
      pauses(500), sends("y\n"), expects("B\n", 400, 1200),
      expects("warn", 450, 1350, 2)},
     4,
     0,
     800,
     2400},
    // At four times the speed, and ended by the recorded signal.
    {"faster",
     start() + out(0, "> ", 800) + line(1, "x", 1000) + out(1, "A", 3000) +
         end("console", 143, 3400, "TERM"),
     4000,
     {expects("> ", 200, 600), sends("x\n"), expects("A", 500, 1500)},
     0,
     SIGTERM,
     600,
     1800},
    // A session that input ended ends once input ends.
    {"input_ends_it",
     start() + line(1, "x", 500) + out(1, "A", 600) + end("input", 3, 610),
     1000,
     {sends("x\n"), expects("A", 100, 600), pauses(400), closes()},
     3,
     0,
     500,
     1500},
    // The last line may end without its LF. A line that never comes leaves
    // its reply unwritten.
    {"line_never_comes",
     start() + line(1, "x", 500) + out(1, "A", 600) + line(2, "y", 700) +
         out(2, "B", 800) + end("input", 0, 900),
     1000,
     {sends("x"), closes(), expects("A", 100, 1000)},
     0,
     0,
     100,
     1000},
};

class Play : public testing::TestWithParam<play_case> {};

TEST_P(Play, WritesEachPieceOnTime) {
  const play_case &pc = GetParam();
  temp_file file(pc.records);
  replay r = start_replay(file.path, pc.speed);
  for (const step &s : pc.steps) {
    if (s.what == step::send) {
      send(r, s.bytes);
    } else if (s.what == step::pause) {
      pump(r, now_us() + us(s.least), [] { return false; });
    } else if (s.what == step::close) {
      close_fd(r.c.in);
    } else {
      std::string &got = r.got[s.fd];
      pump(r, r.since + 3 * us(s.most),
           [&] { return got.size() >= s.bytes.size(); });
      usec at = now_us() - r.since;
      EXPECT_EQ(got.substr(0, s.bytes.size()), s.bytes);
      EXPECT_GE(at, us(s.least)) << s.bytes;
      EXPECT_LE(at, us(s.most)) << s.bytes;
      got.erase(0, s.bytes.size());
    }
  }
  pump(r, r.since + 3 * us(pc.most), [&] { return r.c.ended; });
  usec at = r.ended_at - r.since;
  ASSERT_TRUE(r.c.ended);
  EXPECT_GE(at, us(pc.least));
  EXPECT_LE(at, us(pc.most));
  if (pc.signal > 0) {
    EXPECT_TRUE(WIFSIGNALED(r.c.status) && WTERMSIG(r.c.status) == pc.signal)
        << r.c.status;
    EXPECT_FALSE(WCOREDUMP(r.c.status));
  } else {
    EXPECT_TRUE(WIFEXITED(r.c.status) && WEXITSTATUS(r.c.status) == pc.status)
        << r.c.status;
  }
  pump(r, now_us() + us(100), [&] { return r.c.out < 0 && r.c.err < 0; });
  EXPECT_EQ(r.got[1], "");
  EXPECT_EQ(r.got[2], "");
  end_console(r.c);
}

INSTANTIATE_TEST_SUITE_P(Cases, Play, testing::ValuesIn(play_cases),
                         [](const auto &info) { return info.param.name; });

// A driver many lines ahead of the replies gets each of them, in order:
// the replay reads its lines only as far as it keeps their times.
TEST(Play, DriverFarAhead) {
  constexpr int lines = 10000;
  std::string records = start(), sent, replies;
  for (int n = 1; n <= lines; n++) {
    records += line(uint64_t(n), "x", n);
    records += out(uint64_t(n), std::to_string(n) + "\n", n);
    sent += "x\n";
    replies += std::to_string(n) + "\n";
  }
  temp_file file(records + end("input", 0, lines + 1));
  replay r = start_replay(file.path, 1000);
  send(r, sent);
  close_fd(r.c.in);
  pump(r, now_us() + us(30000), [&] { return r.c.ended && r.c.out < 0; });
  EXPECT_EQ(r.got[1], replies);
  EXPECT_TRUE(WIFEXITED(r.c.status) && WEXITSTATUS(r.c.status) == 0);
  end_console(r.c);
}

} // namespace
