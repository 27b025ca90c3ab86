// dovrel-relay's faults in series and in time, its ticks on standard error,
// and the files it keeps of a session: the recording, its replay and the
// cast, driven as a driver's tests drive them, through pipes and a terminal.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../cmd/dovrel-relay/units_test.h"
#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

using std::chrono::steady_clock;
using strings = std::vector<std::string>;

const std::string cpu = cpu_reply();

double ms_since(steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - t)
      .count();
}

// A delay of at least ms, and not much more than machines that differ 2.5x
// in speed, next to busy neighbours, can add to it.
void expect_delay(double took, double ms, const std::string &what) {
  EXPECT_GE(took, ms) << what;
  EXPECT_LT(took, ms * 2.5 + 3000) << what;
}

bool exited_with(const result &r, int status) {
  return !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == status;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

strings lines_of(const std::string &text) {
  strings all;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);)
    all.push_back(line);
  return all;
}

// ---- Reading JSON: the units' strict reader

using units_test::json;

// The JSON value that is all of line; ok is cleared when it is none.
json parse_json(const std::string &line, bool &ok) {
  std::optional<json> v = units_test::read_json(line);
  ok = v.has_value();
  return v.value_or(json{});
}

double num(const json *v) {
  return v != nullptr ? std::strtod(v->text.c_str(), nullptr) : 0;
}

std::string from_base64(const std::string &s) {
  const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, held = 0;
  for (char c : s) {
    size_t d = digits.find(c);
    if (d == std::string::npos)
      break; // the padding
    bits = (bits << 6) | unsigned(d);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += char((bits >> held) & 0xff);
    }
  }
  return out;
}

// The bytes a record holds under key, as text or as key_base64.
bool bytes_of(const json &rec, const std::string &key, std::string &bytes) {
  if (const json *t = rec.get(key)) {
    bytes = t->text;
    return true;
  }
  if (const json *b = rec.get(key + "_base64")) {
    bytes = from_base64(b->text);
    return true;
  }
  return false;
}

// The records of a journal or a recording, each checked to be JSON, and
// their times checked to rise.
std::vector<json> records(const std::string &path) {
  std::vector<json> all;
  double last = 0;
  for (const std::string &line : lines_of(slurp(path))) {
    bool ok = false;
    json rec = parse_json(line, ok);
    EXPECT_TRUE(ok && rec.kind == json::is::object) << line;
    const json *ms = rec.get("ms");
    EXPECT_TRUE(ms != nullptr && num(ms) >= last) << line;
    last = ms != nullptr ? num(ms) : last;
    all.push_back(rec);
  }
  return all;
}

// "N KIND BYTES" for each fault record, as "1 pause 100".
strings faults_in(const std::vector<json> &recs) {
  strings all;
  for (const json &r : recs)
    if (r.get("fault") != nullptr)
      all.push_back(std::to_string(int(num(r.get("n")))) + " " +
                    r.get("fault")->text + " " +
                    std::to_string(int(num(r.get("bytes")))));
  return all;
}

// Reads all that comes on fd until its end, at most the patience.
std::string read_to_end(int fd) {
  return read_bytes(fd, size_t(1) << 24, patience);
}

// ---- Several faults

struct faults_case {
  const char *name;
  strings args;
  std::string lines;
  std::string out; // all the driver gets
  int exit_status; // -1: ended by signal
  int signal;
  strings faults; // the fault records, as faults_in gives them
};

void PrintTo(const faults_case &c, std::ostream *os) { *os << c.name; }

class Faults : public testing::TestWithParam<faults_case> {};

TEST_P(Faults, EachAppliesInTurnUntilOneEndsTheSession) {
  const faults_case &c = GetParam();
  temp_dir dir;
  const std::string journal = dir.path + "/journal";
  strings args = c.args;
  args.insert(args.end(), {"--journal", journal});
  session s = start(relay_options(args));
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  ASSERT_TRUE(send(s, c.lines));
  EXPECT_EQ(read_to_end(s.out), c.out.substr(prompt.size()));
  result r = finish(s);
  if (c.exit_status >= 0) {
    EXPECT_TRUE(exited_with(r, c.exit_status)) << r.status;
  } else {
    EXPECT_TRUE(r.killed_by(c.signal)) << r.status;
  }
  EXPECT_EQ(faults_in(records(journal)), c.faults);
}

// Sixteen pairs: fifteen short pauses along reply 1, then an exit.
faults_case sixteen_pairs() {
  faults_case c{
      "sixteen_pairs", {}, "why?\n", prompt + cpu.substr(0, 200), 16, 0, {}};
  for (int i = 1; i <= 15; i++) {
    c.args.insert(c.args.end(),
                  {"--at", "1:" + std::to_string(i * 10), "--then", "pause:1"});
    c.faults.push_back("1 pause " + std::to_string(i * 10));
  }
  c.args.insert(c.args.end(), {"--at", "1:200", "--then", "exit:16"});
  c.faults.emplace_back("1 exit 200");
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Faults,
    testing::Values(faults_case{"pause_then_exit_in_the_next_reply",
                                {"--at", "1:50", "--then", "pause:100", "--at",
                                 "2:10", "--then", "exit:4"},
                                "why?\nwhy?\n",
                                prompt + cpu + cpu.substr(0, 10),
                                4,
                                0,
                                {"1 pause 50", "2 exit 10"}},
                    // Paired in order, not by reply: the exit is reply 2's.
                    faults_case{"given_out_of_reply_order",
                                {"--at", "2:10", "--then", "exit:9", "--at",
                                 "1:10", "--then", "pause:50"},
                                "why?\nwhy?\n",
                                prompt + cpu + cpu.substr(0, 10),
                                9,
                                0,
                                {"1 pause 10", "2 exit 10"}},
                    faults_case{"exit_ends_a_later_exit",
                                {"--at", "1:20", "--then", "exit:5", "--at",
                                 "2:0", "--then", "exit:6"},
                                "why?\nwhy?\n",
                                prompt + cpu.substr(0, 20),
                                5,
                                0,
                                {"1 exit 20"}},
                    faults_case{"signal_ends_a_later_exit_in_its_reply",
                                {"--at", "1:30", "--then", "signal:TERM",
                                 "--at", "1:40", "--then", "exit:2"},
                                "why?\n",
                                prompt + cpu.substr(0, 30),
                                -1,
                                SIGTERM,
                                {"1 signal 30"}},
                    faults_case{"close_ends_a_later_exit",
                                {"--at", "1:30", "--then", "close", "--at",
                                 "2:0", "--then", "exit:7"},
                                "why?\nwhy?\n",
                                prompt + cpu.substr(0, 30),
                                0,
                                0,
                                {"1 close 30"}},
                    sixteen_pairs()),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Relay, SeventeenFaultsAreRefused) {
  strings args;
  for (int i = 0; i < 17; i++)
    args.insert(args.end(), {"--at", "1", "--then", "pause:1"});
  result r = run("why?\n", relay_options(args));
  EXPECT_TRUE(exited_with(r, 2)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--at"), std::string::npos) << r.err;
}

// Pauses: the reply stops at each pause's byte for its time, then goes on.
struct pause_case {
  const char *name;
  strings args;
  std::vector<std::pair<size_t, double>> stops; // byte of reply 1, ms held
  size_t bytes;                                 // of reply 1 the driver gets
  int exit_status;                              // of the relay
};

void PrintTo(const pause_case &c, std::ostream *os) { *os << c.name; }

class Pause : public testing::TestWithParam<pause_case> {};

TEST_P(Pause, HoldsTheReplyAtItsByte) {
  const pause_case &c = GetParam();
  session s = start(relay_options(c.args));
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  auto sent = steady_clock::now();
  ASSERT_TRUE(send(s, "why?\n"));
  std::string got;
  double held_before = 0; // the pauses up to the one being read past
  for (const auto &[byte, ms] : c.stops) {
    got += read_bytes(s.out, byte - got.size(), patience);
    auto reached = steady_clock::now();
    std::string next = read_bytes(s.out, 1, patience);
    held_before += ms;
    const std::string at = "the pause at byte " + std::to_string(byte);
    // The bytes before came no sooner than the line; those after no sooner
    // than the pauses, and the driver may have been slow to read.
    expect_delay(ms_since(sent), held_before, at);
    EXPECT_GE(ms_since(reached), ms - 50) << at;
    got += next;
  }
  got += read_bytes(s.out, c.bytes - got.size(), patience);
  if (c.exit_status != 0) {
    EXPECT_EQ(read_bytes(s.out, 1, patience), "") << "more after the exit";
  }
  EXPECT_TRUE(got == cpu.substr(0, c.bytes))
      << got.size() << " bytes of the reply, not " << c.bytes;
  EXPECT_TRUE(exited_with(finish(s), c.exit_status));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Pause,
    testing::Values(
        pause_case{"one",
                   {"--at", "1:100", "--then", "pause:400"},
                   {{100, 400}},
                   cpu.size(),
                   0},
        pause_case{"two_in_one_reply",
                   {"--at", "1:100", "--then", "pause:300", "--at", "1:500",
                    "--then", "pause:300"},
                   {{100, 300}, {500, 300}},
                   cpu.size(),
                   0},
        // The exit waits for the pause at its byte: the end comes after it.
        pause_case{"then_exit_at_the_same_byte",
                   {"--at", "1:100", "--then", "pause:400", "--at", "1:100",
                    "--then", "exit:3"},
                   {{100, 400}},
                   100,
                   3}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Faults in time

struct timed_case {
  const char *name;
  strings args;
  bool line;         // line 1 is sent once the prompt has come
  double after;      // ms after line 1, or after the start
  long bytes;        // the record's bytes; -1: what the driver got of it
  std::string reply; // what the driver gets of the reply, when bytes >= 0
};

void PrintTo(const timed_case &c, std::ostream *os) { *os << c.name; }

class Timed : public testing::TestWithParam<timed_case> {};

TEST_P(Timed, ComesThatLongAfterItsLine) {
  const timed_case &c = GetParam();
  temp_dir dir;
  const std::string journal = dir.path + "/journal";
  strings args = c.args;
  args.insert(args.end(), {"--then", "exit:3", "--journal", journal});
  auto since = steady_clock::now();
  session s = start(relay_options(args));
  if (c.line) {
    ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
    since = steady_clock::now();
    ASSERT_TRUE(send(s, "why?\n"));
  }
  std::string got = read_to_end(s.out);
  expect_delay(ms_since(since), c.after, "the end of the output");
  EXPECT_TRUE(exited_with(finish(s), 3));
  const strings faults = faults_in(records(journal));
  ASSERT_EQ(faults.size(), 1U);
  const std::string n = c.line ? "1" : "0";
  if (c.bytes >= 0) {
    EXPECT_EQ(got, c.reply);
    EXPECT_EQ(faults[0], n + " exit " + std::to_string(c.bytes));
    return;
  }
  // In mid-reply: the record counts what the driver got of it.
  EXPECT_GT(got.size(), 0U);
  EXPECT_LT(got.size(), cpu.size());
  EXPECT_TRUE(got == cpu.substr(0, got.size()));
  EXPECT_EQ(faults[0], n + " exit " + std::to_string(got.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Timed,
    testing::Values(timed_case{"after_the_start_before_reply_0",
                               {"--start", "5000", "--at", "0@300"},
                               false,
                               300,
                               0,
                               ""},
                    timed_case{"before_its_reply_began",
                               {"--latency", "5000", "--at", "1@300"},
                               true,
                               300,
                               0,
                               ""},
                    timed_case{"after_its_reply_ended",
                               {"--at", "1@300"},
                               true,
                               300,
                               long(cpu.size()),
                               cpu},
                    timed_case{"in_mid_reply",
                               {"--slice", "100:150", "--at", "1@400"},
                               true,
                               400,
                               -1,
                               ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Ticks on standard error

// Reads what fd holds now, waiting for nothing more.
std::string read_now(int fd) {
  std::string got;
  while (readable(fd, milliseconds(0))) {
    std::string piece = read_bytes(fd, 65536, milliseconds(0));
    if (piece.empty())
      break;
    got += piece;
  }
  return got;
}

size_t count_of(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + word.size()))
    n++;
  return n;
}

TEST(Relay, StderrTicksWhileAReplyIsDue) {
  const std::string tick = "<tick>";
  session s =
      start(relay_options({"--stderr", "50:" + tick, "--latency", "600"}));
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  // Ticks before the prompt went before it: standard output waits for them.
  EXPECT_EQ(read_until(s.err, banner), banner);
  (void)read_now(s.err);
  EXPECT_TRUE(quiet(s.err, milliseconds(300))) << "ticks with no reply due";
  auto sent = steady_clock::now();
  ASSERT_TRUE(send(s, "why?\n"));
  EXPECT_EQ(read_bytes(s.out, cpu.size(), patience), cpu);
  const double took = ms_since(sent);
  const std::string ticks = read_now(s.err);
  EXPECT_EQ(ticks.find_first_not_of(tick), std::string::npos) << ticks;
  const size_t n = count_of(ticks, tick);
  // 12 in the latency; a relay held up past a tick loses it.
  EXPECT_GE(n, 6U) << "in " << took << " ms";
  EXPECT_LE(double(n), took / 50 + 1) << "in " << took << " ms";
  EXPECT_TRUE(quiet(s.err, milliseconds(300))) << "ticks after the reply";
  EXPECT_TRUE(finish(s).exited_zero());
}

// Bytes in the pipe whose reading end is fd, not yet read.
int unread_in(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A driver that never reads standard error: once that pipe is full the
// relay waits, as a console blocked on it would, and standard output stops.
TEST(Relay, StderrNobodyReadsStopsStandardOutput) {
  const std::string tick(200, 't');
  session s =
      start(relay_options({"--stderr", "1:" + tick, "--latency", "2000"}));
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  auto sent = steady_clock::now();
  ASSERT_TRUE(send(s, "why?\n"));
  // Full once it stops growing while ticks are due.
  int last = -1;
  for (auto grew = steady_clock::now(); ms_since(grew) < 200;) {
    std::this_thread::sleep_for(milliseconds(20));
    int now = unread_in(s.err);
    ASSERT_GE(now, 0);
    if (now != last)
      grew = steady_clock::now();
    last = now;
    ASSERT_LT(ms_since(sent), 1800) << "standard error's pipe never filled";
  }
  EXPECT_GT(last, 4096);
  // The reply is due at 2000 ms: a second past it, none of it has come.
  const double left = 3000 - ms_since(sent);
  EXPECT_TRUE(quiet(s.out, milliseconds(long(left))))
      << "standard output goes on past a full standard error";
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_TRUE(r.out == cpu) << r.out.size() << " bytes, not " << cpu.size();
  EXPECT_GT(count_of(r.err, tick), 100U);
}

// ---- Recording

// The driver's side of a session: each line sent once the reply before it
// has come whole.
struct dialogue {
  strings replies; // reply 0 first
  std::string out, err;
  result end;
};

// Sends each line once the reply before has come, reading stdout; then
// closes the input and reads the rest of both streams.
dialogue talk(session &s, const strings &lines, const strings &replies) {
  dialogue d;
  for (size_t i = 0; i <= lines.size() && i < replies.size(); i++) {
    if (i > 0 && !send(s, lines[i - 1]))
      break;
    d.replies.push_back(read_bytes(s.out, replies[i].size(), patience));
    d.out += d.replies.back();
  }
  d.end = finish(s);
  d.out += d.end.out;
  d.err = d.end.err;
  return d;
}

const strings lines_sent = {"why?\n", "/clear\n", "\xff\xfe\n"};
const strings replies_got = {prompt, cpu, ack, cpu};

// Every piece of a recording, joined: for a stream ("out", "err"), and for
// reply n or, with n < 0, any.
std::string pieces(const std::vector<json> &recs, const std::string &stream,
                   int n = -1) {
  std::string all;
  for (const json &r : recs) {
    std::string bytes;
    if (bytes_of(r, stream, bytes) && (n < 0 || int(num(r.get("n"))) == n))
      all += bytes;
  }
  return all;
}

TEST(Relay, RecordHoldsTheJournalAndWhatEachReplyGave) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec", journal = dir.path + "/journal";
  // A recording is written anew: what the file held goes.
  std::ofstream(rec) << std::string(100000, 'x') << "\n";
  session s = start(relay_options({"--record", rec, "--journal", journal}));
  dialogue d = talk(s, lines_sent, replies_got);
  EXPECT_TRUE(d.end.exited_zero());
  EXPECT_EQ(d.err, banner);
  const std::vector<json> recs = records(rec);
  for (size_t n = 0; n < replies_got.size(); n++) {
    EXPECT_EQ(pieces(recs, "out", int(n)), replies_got[n]) << "reply " << n;
  }
  EXPECT_EQ(pieces(recs, "err", 0), banner);
  EXPECT_EQ(pieces(recs, "err"), banner);
  // The journal's records are the recording's, pieces aside, line for line.
  strings kept;
  for (const std::string &line : lines_of(slurp(rec)))
    if (line.find("\"out") == std::string::npos &&
        line.find("\"err") == std::string::npos)
      kept.push_back(line);
  EXPECT_EQ(kept, lines_of(slurp(journal)));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].rfind("{\"pid\": ", 0), 0U) << kept[0];
  EXPECT_NE(slurp(journal).find(R"({"n": 3, "line_base64": "//4=")"),
            std::string::npos);
  EXPECT_EQ(kept.back().rfind(R"({"end": "input", "status": 0)", 0), 0U);
  // Run again, it holds the second session alone.
  session again = start(relay_options({"--record", rec}));
  dialogue second = talk(again, {"/clear\n"}, {prompt, ack});
  EXPECT_EQ(second.out, prompt + ack);
  const std::vector<json> recs2 = records(rec);
  EXPECT_EQ(pieces(recs2, "out"), prompt + ack);
  EXPECT_EQ(count_of(slurp(rec), "\"pid\""), 1U);
}

// Another console, whose bytes are not UTF-8 on both streams: each piece
// is kept in its base64 form.
TEST(Relay, RecordKeepsAnyConsolesBytes) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  const std::string console = "printf '\\376e' >&2; printf '> '; read -r l; "
                              "printf 'x\\377y\\n> '; printf '\\375z' >&2; "
                              "read -r l; true";
  session s =
      start(relay_options({"--record", rec, "--", "/bin/sh", "-c", console}));
  dialogue d = talk(s, {"\n"}, {prompt, "x\xffy\n> "});
  EXPECT_TRUE(d.end.exited_zero());
  EXPECT_EQ(d.out, "> x\xffy\n> ");
  EXPECT_EQ(d.err, "\xfe"
                   "e\xfdz");
  const std::vector<json> recs = records(rec);
  EXPECT_EQ(pieces(recs, "out", 0), prompt);
  EXPECT_EQ(pieces(recs, "out", 1), "x\xffy\n> ");
  EXPECT_EQ(pieces(recs, "err"), d.err);
  const std::string text = slurp(rec);
  EXPECT_NE(text.find("\"out_base64\": "), std::string::npos);
  EXPECT_NE(text.find("\"err_base64\": "), std::string::npos);
}

// ---- Replay

// Records a session through the relay with args, the driver sending each
// line once the reply before has come.
dialogue record_session(const std::string &rec, strings args,
                        const strings &lines, const strings &replies) {
  args.insert(args.begin(), {"--record", rec});
  session s = start(relay_options(args));
  return talk(s, lines, replies);
}

// A replay of rec with args, each line sent once the reply before has come:
// the dialogue and each reply's time after its line (reply 0's after the
// start).
struct timed_dialogue {
  dialogue d;
  std::vector<double> took;
};

timed_dialogue replay(const std::string &rec, const strings &args,
                      const strings &lines, const strings &replies) {
  strings all = {"--replay", rec};
  all.insert(all.end(), args.begin(), args.end());
  timed_dialogue t;
  auto since = steady_clock::now();
  session s = start(relay_options(all));
  for (size_t i = 0; i <= lines.size() && i < replies.size(); i++) {
    if (i > 0) {
      since = steady_clock::now();
      if (!send(s, lines[i - 1]))
        break;
    }
    t.d.replies.push_back(read_bytes(s.out, replies[i].size(), patience));
    t.took.push_back(ms_since(since));
    t.d.out += t.d.replies.back();
  }
  t.d.end = finish(s);
  t.d.out += t.d.end.out;
  t.d.err = t.d.end.err;
  return t;
}

TEST(Relay, ReplayGivesWhatDovrelGave) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  dialogue first = record_session(rec, {}, lines_sent, replies_got);
  ASSERT_TRUE(first.end.exited_zero());
  timed_dialogue again = replay(rec, {}, lines_sent, replies_got);
  EXPECT_TRUE(again.d.end.exited_zero()) << again.d.end.status;
  EXPECT_TRUE(again.d.out == first.out)
      << again.d.out.size() << " bytes, not " << first.out.size();
  EXPECT_EQ(again.d.err, first.err);
  EXPECT_EQ(first.err, banner);
}

// ---- Checking a recording against a console

result check(const std::string &rec, const strings &command) {
  strings args = {"--check", rec};
  if (!command.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), command.begin(), command.end());
  }
  session s = start(relay_options(args));
  return finish(s);
}

TEST(Relay, CheckOfARecordingPassesAgainstItsConsoleAndNamesWhereOnesPart) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  ASSERT_TRUE(
      record_session(rec, {}, lines_sent, replies_got).end.exited_zero());
  result same = check(rec, {});
  EXPECT_TRUE(same.exited_zero()) << same.status << same.err;
  EXPECT_EQ(same.out + same.err, "");
  // A console that gives dovrel's replies but one: its reply 2 is cpu's
  // with its 11th byte changed.
  std::string wrong = cpu;
  wrong[10] = '#';
  const std::string script = dir.path + "/console";
  {
    std::ofstream f(script);
    f << "printf '%s' '" << banner << "' >&2\nprintf '> '\n"
      << "read -r l; cat '" << dir.path << "/r1'\n"
      << "read -r l; printf 'ok\\n> '\n"
      << "read -r l; cat '" << dir.path << "/r2'\n"
      << "read -r l\n";
  }
  std::ofstream(dir.path + "/r1") << cpu;
  std::ofstream(dir.path + "/r2") << wrong;
  result parted = check(rec, {"/bin/sh", script});
  EXPECT_TRUE(exited_with(parted, 65)) << parted.status << parted.err;
  EXPECT_EQ(parted.err.rfind("dovrel-relay: reply 3, byte 11 of standard "
                             "output: the console wrote ",
                             0),
            0U)
      << parted.err;
}

// A console that takes its time: each reply 600 ms after its line.
const std::string slow_console =
    "printf '> '; while read -r l; do sleep 0.6; printf 'ok\\n> '; done";
constexpr double slow_ms = 600;

TEST(Relay, ReplayKeepsTheRecordedGapsAndSpeedShortensThem) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  const strings lines = {"/a\n", "/b\n"}, replies = {prompt, ack, ack};
  dialogue first = record_session(rec, {"--", "/bin/sh", "-c", slow_console},
                                  lines, replies);
  ASSERT_EQ(first.out, prompt + ack + ack);
  for (const char *speed : {"1", "4"}) {
    strings args;
    if (std::string(speed) != "1")
      args = {"--speed", speed};
    timed_dialogue t = replay(rec, args, lines, replies);
    EXPECT_EQ(t.d.out, first.out) << "--speed " << speed;
    EXPECT_TRUE(t.d.end.exited_zero());
    ASSERT_EQ(t.took.size(), 3U);
    const double gap = slow_ms / std::atof(speed);
    for (size_t n = 1; n < t.took.size(); n++) {
      const std::string what =
          "--speed " + std::string(speed) + ", reply " + std::to_string(n);
      EXPECT_GE(t.took[n], gap - 20) << what;
      // Four times shorter stays well short of the recorded gap.
      EXPECT_LT(t.took[n], speed[0] == '1' ? gap * 2.5 + 3000 : slow_ms - 100)
          << what;
    }
  }
}

// A replay's input that is not the recording's.
struct mismatch_case {
  const char *name;
  std::string input;
  int n;         // the line's number
  strings named; // what the message names
};

void PrintTo(const mismatch_case &c, std::ostream *os) { *os << c.name; }

class Mismatch : public testing::TestWithParam<mismatch_case> {};

TEST_P(Mismatch, IsNamedRecordedAndExits65) {
  const mismatch_case &c = GetParam();
  temp_dir dir;
  const std::string rec = dir.path + "/rec", journal = dir.path + "/journal";
  ASSERT_TRUE(
      record_session(rec, {}, {"why?\n", "/clear\n"}, {prompt, cpu, ack})
          .end.exited_zero());
  result r =
      run(c.input, relay_options({"--replay", rec, "--journal", journal}));
  EXPECT_TRUE(exited_with(r, 65)) << r.status;
  for (const std::string &word : c.named) {
    EXPECT_NE(r.err.find(word), std::string::npos) << word << " in " << r.err;
  }
  const std::vector<json> recs = records(journal);
  auto it = std::find_if(recs.begin(), recs.end(), [](const json &j) {
    return j.get("mismatch") != nullptr;
  });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(int(num(it->get("n"))), c.n);
  EXPECT_NE(r.err.find(it->get("mismatch")->text), std::string::npos);
  EXPECT_EQ(recs.back().get("end")->text, "mismatch");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Mismatch,
    testing::Values(mismatch_case{"a_line_differs",
                                  "why?\n/cleax\n",
                                  2,
                                  {"line 2", "\"/cleax\"", "\"/clear\""}},
                    mismatch_case{"one_line_more",
                                  "why?\n/clear\nmore\n",
                                  3,
                                  {"line 3", "\"more\"", "no line 3"}},
                    mismatch_case{"input_ends_early",
                                  "why?\n",
                                  2,
                                  {"line 2", "ended", "\"/clear\""}}),
    [](const auto &info) { return std::string(info.param.name); });

// A replay ends as its session did.
TEST(Relay, ReplayEndsByTheSignalTheSessionEndedBy) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  // A console killed by a signal once it has answered twice.
  const std::string console =
      "printf '> '; read -r l; printf 'ok\\n> '; read -r l; kill -TERM $$";
  dialogue first = record_session(rec, {"--", "/bin/sh", "-c", console},
                                  {"/a\n", "/b\n"}, {prompt, ack});
  EXPECT_TRUE(first.end.killed_by(SIGTERM)) << first.end.status;
  timed_dialogue t = replay(rec, {}, {"/a\n", "/b\n"}, {prompt, ack});
  EXPECT_TRUE(t.d.end.killed_by(SIGTERM)) << t.d.end.status;
  EXPECT_EQ(t.d.out, first.out);
  // A session a fault ended by a signal.
  dialogue faulted = record_session(rec, {"--at", "1", "--then", "signal:TERM"},
                                    {"why?\n"}, {prompt, ""});
  EXPECT_TRUE(faulted.end.killed_by(SIGTERM)) << faulted.end.status;
  t = replay(rec, {}, {"why?\n"}, {prompt, ""});
  EXPECT_TRUE(t.d.end.killed_by(SIGTERM)) << t.d.end.status;
}

TEST(Relay, OtherOptionsShapeAReplay) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  ASSERT_TRUE(
      record_session(rec, {}, {"why?\n"}, {prompt, cpu}).end.exited_zero());
  timed_dialogue sliced =
      replay(rec, {"--slice", "100:30"}, {"why?\n"}, {prompt, cpu});
  EXPECT_EQ(sliced.d.out, prompt + cpu);
  ASSERT_EQ(sliced.took.size(), 2U);
  const size_t gaps = (cpu.size() - 1) / 100; // between its pieces
  expect_delay(sliced.took[1], 30.0 * double(gaps), "--slice 100:30");
  timed_dialogue cut = replay(rec, {"--at", "1:100", "--then", "exit:3"},
                              {"why?\n"}, {prompt, ""});
  EXPECT_EQ(cut.d.out, prompt + cpu.substr(0, 100));
  EXPECT_TRUE(exited_with(cut.d.end, 3)) << cut.d.end.status;
}

TEST(Relay, ReplayOnATerminalGivesTheSameBytes) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  ASSERT_TRUE(
      record_session(rec, {}, {"why?\n", "/clear\n"}, {prompt, cpu, ack})
          .end.exited_zero());
  link l = open_link(true, {"--replay", rec});
  // Standard error and output share the terminal: the banner and the prompt
  // may come in either order.
  std::string start =
      read_bytes(l.out(), banner.size() + prompt.size(), patience);
  EXPECT_TRUE(start == banner + prompt || start == prompt + banner)
      << testing::PrintToString(start);
  ASSERT_TRUE(send_all(l.in(), "why?\n"));
  EXPECT_EQ(read_bytes(l.out(), cpu.size(), patience), cpu);
  ASSERT_TRUE(send_all(l.in(), "/clear\n"));
  EXPECT_EQ(read_bytes(l.out(), ack.size(), patience), ack);
  close_link(l);
}

// ---- Bad recordings

struct bad_recording {
  const char *name;
  strings records;
  std::string wrong; // what the message says, after "FILE:2: "
};

void PrintTo(const bad_recording &c, std::ostream *os) { *os << c.name; }

class BadRecording : public testing::TestWithParam<bad_recording> {};

TEST_P(BadRecording, IsRefusedBeforeAByteIsWritten) {
  temp_dir dir;
  const std::string rec = dir.path + "/rec";
  {
    std::ofstream f(rec);
    f << R"({"n": 0, "out": "> ", "ms": 1.000})"
      << "\n";
    for (const std::string &line : GetParam().records)
      f << line << "\n";
    f << R"({"end": "input", "status": 0, "ms": 9.000})"
      << "\n";
  }
  result r = run("why?\n", relay_options({"--replay", rec}));
  EXPECT_TRUE(exited_with(r, 2)) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(rec + ":2: " + GetParam().wrong), std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, BadRecording,
    testing::Values(
        bad_recording{
            "not_json", {R"({"n": 1, "line": "why?", "ms": 2)"}, "not JSON"},
        bad_recording{"no_known_kind",
                      {R"({"n": 1, "colour": "why?", "ms": 2.000})"},
                      "no record of a known kind"},
        bad_recording{"time_goes_back",
                      {R"({"n": 1, "line": "why?", "ms": 0.500})"},
                      "the time goes back"},
        bad_recording{"piece_before_its_line",
                      {R"({"n": 2, "out": "ok\n> ", "ms": 2.000})",
                       R"({"n": 1, "line": "why?", "ms": 3.000})",
                       R"({"n": 2, "line": "/clear", "ms": 4.000})"},
                      "a piece of reply 2 before its line"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Cast

bool on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// What `asciinema cat` prints of cast. It needs a controlling terminal: it
// runs in a new session on a pseudo-terminal, its standard output a pipe.
result asciinema_cat(const std::string &cast) {
  terminal_options t;
  t.command = {"/bin/sh", "-c", "exec asciinema cat \"$0\" >\"$0.out\" 2>&1",
               cast};
  terminal term = open_terminal(t);
  result r = wait_terminal(term);
  r.out = slurp(cast + ".out");
  return r;
}

TEST(Relay, CastHoldsTheSessionForAsciinema) {
  temp_dir dir;
  const std::string cast = dir.path + "/cast";
  session s = start(relay_options({"--cast", cast}));
  const strings lines = {"why?\n", "/clear\n"};
  dialogue d = talk(s, lines, {prompt, cpu, ack});
  EXPECT_TRUE(d.end.exited_zero());
  EXPECT_EQ(d.out, prompt + cpu + ack);
  EXPECT_EQ(d.err, banner);
  const strings cast_lines = lines_of(slurp(cast));
  ASSERT_GE(cast_lines.size(), 2U);
  bool ok = false;
  json header = parse_json(cast_lines[0], ok);
  ASSERT_TRUE(ok && header.kind == json::is::object) << cast_lines[0];
  ASSERT_TRUE(header.get("version") != nullptr);
  EXPECT_EQ(num(header.get("version")), 2);
  EXPECT_TRUE(header.get("width") != nullptr &&
              header.get("height") != nullptr);
  std::string shown;
  strings typed;
  double last = 0;
  for (size_t i = 1; i < cast_lines.size(); i++) {
    json e = parse_json(cast_lines[i], ok);
    ASSERT_TRUE(ok && e.kind == json::is::array && e.items.size() == 3)
        << cast_lines[i];
    EXPECT_GE(num(&e.items[0]), last) << cast_lines[i];
    last = num(&e.items[0]);
    const std::string &code = e.items[1].text;
    EXPECT_TRUE(code == "o" || code == "i") << cast_lines[i];
    if (code == "o")
      shown += e.items[2].text;
    else
      typed.push_back(e.items[2].text);
  }
  EXPECT_EQ(typed, lines);
  // Standard error's banner among the output, where it went.
  size_t at = shown.find(banner);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::string(shown).erase(at, banner.size()), d.out);
  if (!on_path("asciinema"))
    GTEST_SKIP() << "asciinema is not installed (Debian package asciinema)";
  result cat = asciinema_cat(cast);
  EXPECT_TRUE(cat.exited_zero()) << cat.status << cat.out;
  EXPECT_TRUE(cat.out == shown) << testing::PrintToString(cat.out);
}

} // namespace
} // namespace dovrel_test
