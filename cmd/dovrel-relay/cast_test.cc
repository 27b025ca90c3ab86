/*
 * Feeds byte strings to the cast writer as a series of writes and compares the exact text that
 * comes out. A helper plays one stream through a single carry, so the tables and the cutting tests
 * differ only in the bytes and in where they are split. Results are also read back as JSON, which
 * catches a line that matches no valid event. Later tests fix the times, the header and the exact
 * size of the longest event, on which callers' buffers depend. The last one runs the real
 * asciinema on a pseudo-terminal, and is skipped where that is not installed.
 */
#include "cast.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "journal.h"
#include "recorded_test.h"
#include "units_test.h"

namespace {

using strings = std::vector<std::string>;
using recorded_test::temp_file;
using units_test::json;

// U+FFFD in UTF-8. As a std::string it can be added to the text around it, where in one literal a
// following letter such as b would be read as part of the hex escape.
const std::string fffd = "\xef\xbf\xbd";

// The events that writes of one stream make, at time 0, and the end of the
// stream after them.
std::string cast_of(const strings &writes, bool end = true) {
  std::string all;
  // One carry for all the writes: it is what takes a cut character from one event to the next. The
  // rooms, in contrast, are new for each write and sized for that write alone.
  cast_carry carry;
  for (const std::string &w : writes) {
    std::string room(cast_event_room(w.size()), '\0');
    text t{room.data(), room.size()};
    put_cast_event(t, 0, cast_code::output, w, carry);
    all += view(t);
  }
  std::string room(cast_event_room(0), '\0');
  text t{room.data(), room.size()};
  // Without the end, bytes still held in carry are dropped and do not show in the result.
  if (end)
    put_cast_end(t, 0, cast_code::output, carry);
  return all + std::string(view(t));
}

// The lines of events holding these JSON strings' insides.
std::string events(const strings &insides) {
  // The strings go in as they are, so the caller must have escaped them already. The time is fixed
  // because cast_of writes its events at time 0.
  std::string all;
  for (const std::string &s : insides)
    all += "[0.000000, \"o\", \"" + s + "\"]\n";
  return all;
}

// ---- What a stream's writes become

struct event_case {
  const char *name;
  strings writes;
  strings insides; // of each event's string, as JSON has them
};

// GoogleTest finds this by the type of its argument and prints the case's name in a failure, not
// the bytes of the struct.
void PrintTo(const event_case &c, std::ostream *os) { *os << c.name; }

// The number of U+FFFD follows how far the bytes could still have been a character. E2 82 before z
// is a good start cut short, so it makes one; ED A0 80 makes three, since ED allows only 80 to 9F
// after it and each byte then fails alone. The same rule decides what is held: E0 80 can start
// nothing, so both bytes are replaced in their own event and AF makes another in the next.
const event_case event_cases[] = {
    {"ascii", {"hello, world"}, {"hello, world"}},
    {"two_writes", {"one ", "two"}, {"one ", "two"}},
    {"empty", {""}, {}},
    {"quotes_and_backslash", {"say \"hi\" \\o/"}, {R"(say \"hi\" \\o/)"}},
    {"lf", {"line\n"}, {R"(line\u000a)"}},
    {"controls", {"\x1b[1m\t\r\b"}, {R"(\u001b[1m\u0009\u000d\u0008)"}},
    {"nul", {std::string("a\0b", 3)}, {R"(a\u0000b)"}},
    {"delete", {"\x7f"}, {"\x7f"}},
    {"characters",
     {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
     {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
    {"continuation_alone", {"a\x80z"}, {"a" + fffd + "z"}},
    {"continuations_alone", {"\x80\xbf"}, {fffd + fffd}},
    {"lead_ff", {"\xff"}, {fffd}},
    {"lead_c0", {"\xc0"}, {fffd}},
    {"lead_f5", {"\xf5\x80"}, {fffd + fffd}},
    {"overlong_slash", {"\xc0\xaf"}, {fffd + fffd}},
    {"overlong_three_bytes", {"\xe0\x80\xaf"}, {fffd + fffd + fffd}},
    {"overlong_four_bytes", {"\xf0\x8f\xbf\xbf"}, {fffd + fffd + fffd + fffd}},
    {"surrogate", {"\xed\xa0\x80"}, {fffd + fffd + fffd}},
    {"past_the_most", {"\xf4\x90\x80\x80"}, {fffd + fffd + fffd + fffd}},
    {"cut_before_ascii", {"\xe2\x82z"}, {fffd + "z"}},
    {"cut_before_a_lead", {"\xe2\xc3\xa9"}, {fffd + "\xc3\xa9"}},
    {"cut_four_before_ascii", {"\xf0\x9f\x98!"}, {fffd + "!"}},
    {"too_many_continuations", {"\xc3\xa9\xa9"}, {"\xc3\xa9" + fffd}},
    {"held_then_ascii", {"ok\xe2\x82", "z"}, {"ok", fffd + "z"}},
    {"held_then_a_lead", {"\xe2", "\xc3\xa9"}, {fffd + "\xc3\xa9"}},
    {"held_then_continuation_too_many",
     {"\xe2\x82", "\xac\x80"},
     {"\xe2\x82\xac" + fffd}},
    {"held_then_escape", {"\xc3", "\xa9\n"}, {"\xc3\xa9\\u000a"}},
    {"held_then_more",
     {"\xe2", "\x82\xac and more"},
     {"\xe2\x82\xac and more"}},
    {"held_through_empty_writes",
     {"\xf0", "", "\x9f", "\x98", "\x80"},
     {"\xf0\x9f\x98\x80"}},
    {"held_at_the_end", {"ok\xf0\x9f"}, {"ok", fffd}},
    {"never_a_start_is_not_held", {"\xe0\x80", "\xaf"}, {fffd + fffd, fffd}},
    {"surrogate_start_is_not_held", {"\xed\xa0"}, {fffd + fffd}},
    {"ff_at_the_end_is_not_held", {"a\xff", "b"}, {"a" + fffd, "b"}},
};

class CastEvents : public testing::TestWithParam<event_case> {};

TEST_P(CastEvents, AreUtf8Json) {
  const event_case &c = GetParam();
  const std::string got = cast_of(c.writes);
  EXPECT_EQ(got, events(c.insides));
  EXPECT_TRUE(valid_utf8(got));
  // Each line must also stand alone as a JSON array of three items. A case with no events gives an
  // empty string, and the loop then does not run.
  for (size_t at = 0, lf; (lf = got.find('\n', at)) != std::string::npos;
       at = lf + 1) {
    std::optional<json> v = units_test::read_json(got.substr(at, lf - at));
    ASSERT_TRUE(v && v->kind == json::is::array && v->items.size() == 3)
        << got.substr(at, lf - at);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cast, CastEvents, testing::ValuesIn(event_cases),
                         [](const auto &info) { return info.param.name; });

// A write that holds nothing but the head of a character must make no event, so the pair of head
// and tail gives one event, not two. With "<" before the head, the first event is "<" alone and
// the character comes whole in the second. Characters of two bytes have one cut, and skip the
// inner loop.
TEST(Cast, ACharacterCutAnywhereComesWhole) {
  // The first byte of each limits the second in a way of its own.
  for (std::string ch :
       {"\xc3\xa9", "\xe0\xa0\x80", "\xe2\x82\xac", "\xed\x9f\xbf",
        "\xf0\x9f\x98\x80", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    for (size_t cut = 1; cut < ch.size(); cut++) {
      const std::string head = ch.substr(0, cut), tail = ch.substr(cut);
      EXPECT_EQ(cast_of({"<" + head, tail + ">"}), events({"<", ch + ">"}))
          << ch << " cut after " << cut;
      EXPECT_EQ(cast_of({head, tail}), events({ch}))
          << ch << " cut after " << cut;
      // And again after the rest of the character.
      for (size_t cut2 = cut + 1; cut2 < ch.size(); cut2++)
        EXPECT_EQ(cast_of({head, ch.substr(cut, cut2 - cut), ch.substr(cut2)}),
                  events({ch}))
            << ch << " cut after " << cut << " and " << cut2;
    }
  }
}

// Where a stream is cut must not change its text, for any bytes.
TEST(Cast, TheTextIsTheSameWhereverTheWritesAreCut) {
  // Joins the decoded text of the events, because a different cut may give a different number of
  // events for the same text. A line that does not read as an event gives a message in place of
  // the text.
  auto text_of = [](const std::string &cast) {
    std::string all;
    for (size_t at = 0, lf; (lf = cast.find('\n', at)) != std::string::npos;
         at = lf + 1) {
      std::optional<json> v = units_test::read_json(cast.substr(at, lf - at));
      if (!v || v->items.size() != 3)
        return std::string("not an event: ") + cast.substr(at, lf - at);
      all += v->items[2].text;
    }
    return all;
  };
  // Values at both sides of the limits that UTF-8 sets: 7F and 80 part ASCII from continuations,
  // 8F and 90 decide what may follow F4 and F0, 9F and A0 what may follow ED and E0. Twenty values
  // in four places make 160,000 strings.
  const unsigned edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                            0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe2,
                            0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  size_t wrong = 0;
  std::string s(4, '\0');
  for (unsigned a : edges)
    for (unsigned b : edges)
      for (unsigned c : edges)
        for (unsigned d : edges) {
          s = {char(a), char(b), char(c), char(d)};
          const std::string whole = text_of(cast_of({s}));
          EXPECT_TRUE(valid_utf8(whole)) << testing::PrintToString(s);
          // The cuts at 0 and at 4 put an empty write before or after the whole string, which must
          // change nothing either.
          for (size_t cut = 0; cut <= s.size(); cut++) {
            const std::string two =
                text_of(cast_of({s.substr(0, cut), s.substr(cut)}));
            // The count goes up only on a difference, and goes on past ten, when the messages
            // stop. The check after the loops therefore sees the full number.
            if (two != whole && wrong++ < 10)
              ADD_FAILURE()
                  << testing::PrintToString(s) << " cut after " << cut;
          }
        }
  EXPECT_EQ(wrong, 0U);
}

// The first stream ends in ASCII, the second in a character whose last byte has come: in both the
// carry must be empty by then.
TEST(Cast, TheEndOfAStreamWithNothingHeldWritesNothing) {
  EXPECT_EQ(cast_of({"done"}, true), cast_of({"done"}, false));
  EXPECT_EQ(cast_of({"\xe2\x82\xac"}, true), events({"\xe2\x82\xac"}));
}

TEST(Cast, InputEventsSayI) {
  std::string room(cast_event_room(4), '\0');
  text t{room.data(), room.size()};
  cast_carry carry;
  put_cast_event(t, 0, cast_code::input, "why\n", carry);
  EXPECT_EQ(view(t), "[0.000000, \"i\", \"why\\u000a\"]\n");
}

// ---- Times, the header and the room

TEST(Cast, TimesAreSecondsToTheMicrosecond) {
  // A negative time is written as zero, down to INT64_MIN. INT64_MAX gives the longest time, the
  // 20 characters that cast_event_room counts on.
  const std::pair<usec, const char *> cases[] = {
      {0, "0.000000"},
      {1, "0.000001"},
      {999999, "0.999999"},
      {1000000, "1.000000"},
      {1000250, "1.000250"},
      {86400000000, "86400.000000"},
      {-1, "0.000000"},
      {INT64_MIN, "0.000000"},
      {INT64_MAX, "9223372036854.775807"},
  };
  for (const auto &[us, seconds] : cases) {
    std::string room(cast_event_room(1), '\0');
    text t{room.data(), room.size()};
    cast_carry carry;
    put_cast_event(t, us, cast_code::output, "x", carry);
    EXPECT_EQ(view(t), "[" + std::string(seconds) + ", \"o\", \"x\"]\n") << us;
  }
}

TEST(Cast, TheHeaderNamesTheSizeAndTheStart) {
  // A start of 0 is a real time and is written; only a negative one leaves the timestamp out. The
  // last case has the largest numbers and makes the longest header, 92 bytes with its LF, against
  // a cast_header_room of 96.
  struct {
    unsigned width, height;
    int64_t unix_seconds;
    const char *header;
  } const cases[] = {
      {80, 24, 1504467315,
       R"({"version": 2, "width": 80, "height": 24, "timestamp": 1504467315})"},
      {132, 43, 0,
       R"({"version": 2, "width": 132, "height": 43, "timestamp": 0})"},
      {80, 24, -1, R"({"version": 2, "width": 80, "height": 24})"},
      {UINT32_MAX, UINT32_MAX, INT64_MAX,
       R"({"version": 2, "width": 4294967295, "height": 4294967295, )"
       R"("timestamp": 9223372036854775807})"},
  };
  for (const auto &c : cases) {
    std::string room(cast_header_room, '\0');
    text t{room.data(), room.size()};
    put_cast_header(t, c.width, c.height, c.unix_seconds);
    EXPECT_EQ(view(t), std::string(c.header) + "\n");
    // Strictly less, since a header that just filled the room could not be told from one cut off
    // there.
    EXPECT_LT(t.len, t.room) << "the room is too small";
    std::optional<json> v = units_test::read_json(view(t));
    ASSERT_TRUE(v && v->kind == json::is::object) << view(t);
  }
}

// The longest event: the longest time, a held byte made U+FFFD, and every
// byte of the write escaped. It fills its room exactly, and the end of a
// stream fits the room of an empty write.
TEST(Cast, TheLongestEventFillsItsRoom) {
  // The room is 12 bytes of punctuation, 20 of time, 3 for U+FFFD and 6 a byte: 635 for n = 100.
  // The buffer has one byte more, so that an event too long by one would not pass as an exact fit.
  for (size_t n : {1, 100, 65536}) {
    const std::string data(n, '\x01');
    std::string room(cast_event_room(n) + 1, '\0');
    text t{room.data(), room.size()};
    // E2 is a valid start that the byte 01 cannot continue, so it becomes the three bytes of
    // U+FFFD.
    cast_carry carry{{'\xe2'}, 1};
    put_cast_event(t, INT64_MAX, cast_code::output, data, carry);
    EXPECT_EQ(t.len, cast_event_room(n)) << n;
    EXPECT_EQ(from(view(t), t.len - 3), "\"]\n");
  }
  std::string room(cast_event_room(0) + 1, '\0');
  text t{room.data(), room.size()};
  // Three held bytes are the most a carry has room for, and they still make a single U+FFFD, so
  // the end takes 35 bytes.
  cast_carry carry{{'\xf0', '\x9f', '\x98'}, 3};
  put_cast_end(t, INT64_MAX, cast_code::output, carry);
  EXPECT_EQ(t.len, cast_event_room(0));
}

// ---- asciinema

bool on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The test is <=, so that an empty last entry counts too: "/bin:" gives "/bin" and then, at 5,
  // an empty name. An empty entry means the current directory.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos)
      colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0)
      return true;
    at = colon + 1;
  }
  return false;
}

// asciinema cat prints the output events, and wants a terminal of its own
// to do it: the child's is a pseudo-terminal, its standard output a file.
// The status, or -1 when it did not end in time.
int asciinema_cat(const std::string &cast, int out, int err) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return -1;
  // Copied before the fork, as ptsname returns a buffer that a later call may overwrite.
  const std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, and only its leader can take one. This must come
    // before the slave is opened, or the child would keep the terminal of the test run.
    setsid();
    int tty = open(slave.c_str(), O_RDWR);
    if (tty < 0)
      _exit(126);
#ifdef TIOCSCTTY
    ioctl(tty, TIOCSCTTY, 0);
#endif
    dup2(tty, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Python would otherwise choose the encoding of its standard output by the locale, and the
    // bytes compared later are UTF-8.
    setenv("PYTHONIOENCODING", "utf-8", 1);
    execlp("asciinema", "asciinema", "cat", cast.c_str(), (char *)nullptr);
    // Reached only when exec fails. _exit leaves alone the exit handlers and the unflushed output
    // that the child copied from the test.
    _exit(127);
  }
  int status = -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls, since waitpid has no time limit of its own. A failed fork skips the loop, and the
  // status stays -1.
  while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not stay a zombie.
      waitpid(pid, nullptr, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closed only once the child is gone: closing the master earlier would hang up its terminal.
  close(master);
  return pid > 0 && status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Cast, AsciinemaPrintsTheOutputEventsInOrder) {
  if (!on_path("asciinema"))
    GTEST_SKIP() << "asciinema is not installed (Debian package asciinema)";
  temp_file cast, out, err;
  ASSERT_GE(cast.fd, 0);
  ASSERT_GE(out.fd, 0);
  ASSERT_GE(err.fd, 0);
  // Each stream keeps its own carry; stderr's events are output too.
  cast_carry in, stdout_carry, stderr_carry;
  // The carries are held by reference, so the events of one stream go on from each other though
  // the array is const.
  struct {
    usec at;
    cast_code code;
    cast_carry &carry;
    std::string data;
  } const writes[] = {
      {0, cast_code::input, in, "hello\n"},
      {1000, cast_code::output, stdout_carry, "Hello, \"you\" \\ "},
      {2500, cast_code::output, stdout_carry, "caf\xc3"},
      {3000, cast_code::output, stderr_carry, "\x1b[31merror\x1b[0m\r\n"},
      {3001, cast_code::output, stdout_carry, "\xa9 \xff!\n"},
      {1500000, cast_code::input, in, "bye\n"},
      {2000000, cast_code::output, stdout_carry, "\tbye\r\n"},
  };
  // Room for eight events of up to 64 bytes each, and the header; the writes above are seven, all
  // shorter.
  std::string room(cast_header_room + 8 * cast_event_room(64), '\0');
  text t{room.data(), room.size()};
  put_cast_header(t, 80, 24, 1504467315);
  for (const auto &w : writes)
    put_cast_event(t, w.at, w.code, w.data, w.carry);
  ASSERT_EQ(write(cast.fd, t.data, t.len), ssize_t(t.len));
  ASSERT_EQ(asciinema_cat(cast.path, out.fd, err.fd), 0) << err.read();
  // The error text falls between the two halves of a character on standard output. Had the streams
  // shared a carry, C3 would have become U+FFFD before the escape; here it waits for its A9. The
  // lone FF is replaced, and the input events do not show.
  EXPECT_EQ(out.read(), "Hello, \"you\" \\ "
                        "caf"
                        "\x1b[31merror\x1b[0m\r\n"
                        "\xc3\xa9 " +
                            fffd + "!\n\tbye\r\n");
}

} // namespace
