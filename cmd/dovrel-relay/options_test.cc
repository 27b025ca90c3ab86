/*
 * Calls the parser, the usage and the description directly and compares them with fixed tables and
 * with each other. One table holds command lines with the settings they must give, another those
 * that are refused, with the full message. The description tests read the JSON back, build values
 * at and just past each bound it states and feed them to the parser, so that the option table and
 * what the parser accepts cannot drift apart unseen. Each parse runs in a fixture object that owns
 * the words its settings point to.
 */
#include "options.h"

#include <cctype>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "units_test.h"

namespace {

using strings = std::vector<std::string>;
using units_test::json;

// One run of parse() on "dovrel-relay" and args. The settings point into
// the words, so it is never copied or moved.
struct parsing {
  // Owns the characters that argv, and through it the paths, tick and command in set, point to.
  strings words;
  std::vector<char *> argv;
  settings set;
  std::string message;
  parsed how;

  explicit parsing(const strings &args) : words(args) {
    // The program's name goes in before any pointer is taken, because inserting moves the strings
    // and with them the characters of short ones.
    words.insert(words.begin(), "dovrel-relay");
    for (std::string &w : words)
      argv.push_back(w.data());
    // argv ends with a null as it does in main, and the loop that collects the command's words
    // relies on it.
    argv.push_back(nullptr);
    char room[2048];
    text t{room, sizeof room};
    how = parse(int(words.size()), argv.data(), set, t);
    // Copied out, since room ends with the constructor.
    message = std::string(view(t));
  }
  parsing(const parsing &) = delete;
  parsing &operator=(const parsing &) = delete;
};

std::string joined(const strings &args) {
  std::string s;
  for (const std::string &a : args)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

// ---- Values that parse

struct good_case {
  // Becomes part of the test's name, so it is made of letters, digits and underscores, and is not
  // used twice in a table.
  const char *name;
  strings args;
  settings want; // journal and command are compared as text
  strings command{};
};

// GoogleTest finds this by the argument's type; without it, a failure would show the row as raw
// bytes.
void PrintTo(const good_case &c, std::ostream *os) { *os << c.name; }

// Starts from the default settings, so a row states just what differs from them, and a field
// changed by mistake shows up. change is a plain function pointer, so the lambdas cannot capture.
settings with(void (*change)(settings &)) {
  settings s;
  change(s);
  return s;
}

constexpr usec ms = us_per_ms;

// Each row holds the arguments, the settings they must give and the command's words. The first
// row, with no arguments, pins the defaults. Rows that end in "most" sit exactly on a bound, and
// most of those bounds have a row in bad_cases one past them.
const good_case good_cases[] = {
    {"none", {}, {}, {}},
    {"start", {"--start", "250"}, with([](settings &s) {
       s.start = 250 * ms;
     })},
    {"start_after_equals", {"--start=250"}, with([](settings &s) {
       s.start = 250 * ms;
     })},
    {"start_at_most", {"--start", "100000000"}, with([](settings &s) {
       // The bound itself is accepted: 100000000 parses and 100000001 is refused.
       s.start = 100000000 * ms;
     })},
    {"latency_alone", {"--latency", "10"}, with([](settings &s) {
       s.latency = 10 * ms;
     })},
    {"latency_and_jitter", {"--latency=10:5"}, with([](settings &s) {
       s.latency = 10 * ms;
       s.jitter = 5 * ms;
     })},
    {"latency_at_most",
     {"--latency", "100000000:100000000"},
     with([](settings &s) {
       s.latency = 100000000 * ms;
       s.jitter = 100000000 * ms;
     })},
    {"slice_alone", {"--slice", "1"}, with([](settings &s) { s.slice = 1; })},
    {"slice_and_gap", {"--slice", "16:5"}, with([](settings &s) {
       s.slice = 16;
       s.slice_gap = 5 * ms;
     })},
    {"slice_at_most",
     {"--slice", "1073741824:100000000"},
     with([](settings &s) {
       // This is 1 << 30, the most that BYTES may be here.
       s.slice = 1073741824;
       s.slice_gap = 100000000 * ms;
     })},
    {"at_and_stall", {"--at", "2", "--then", "stall"}, with([](settings &s) {
       s.ats = s.thens = 1;
       // bytes stays 0, as there is no ":BYTES".
       s.faults[0].reply = 2;
       s.faults[0].then = fault::stall;
     })},
    {"at_bytes_and_close",
     {"--at", "2:100", "--then", "close"},
     with([](settings &s) {
       s.ats = s.thens = 1;
       s.faults[0].reply = 2;
       s.faults[0].bytes = 100;
       s.faults[0].then = fault::close;
     })},
    {"at_at_most",
     {"--at", "9223372036854775807:9223372036854775807", "--then", "close"},
     with([](settings &s) {
       s.ats = s.thens = 1;
       // This is UINT64_MAX / 2, the bound of reply numbers and byte counts.
       s.faults[0].reply = 9223372036854775807U;
       s.faults[0].bytes = 9223372036854775807U;
       s.faults[0].then = fault::close;
     })},
    {"then_before_at_exits_1",
     {"--then", "exit", "--at", "0"},
     with([](settings &s) {
       // --then comes first here, yet both land in slot 0, because each option counts its own
       // uses.
       s.ats = s.thens = 1;
       s.faults[0].then = fault::exit;
       s.faults[0].exit_status = 1;
     })},
    {"exit_0", {"--at", "1", "--then", "exit:0"}, with([](settings &s) {
       s.ats = s.thens = 1;
       s.faults[0].reply = 1;
       s.faults[0].then = fault::exit;
       // Differs from the default status 1, so the row shows that a given 0 is stored and not
       // taken for a missing one.
       s.faults[0].exit_status = 0;
     })},
    {"exit_255", {"--at", "1", "--then", "exit:255"}, with([](settings &s) {
       s.ats = s.thens = 1;
       s.faults[0].reply = 1;
       s.faults[0].then = fault::exit;
       s.faults[0].exit_status = 255;
     })},
    {"signal", {"--at=1", "--then=signal:KILL"}, with([](settings &s) {
       s.ats = s.thens = 1;
       s.faults[0].reply = 1;
       s.faults[0].then = fault::signal;
       s.faults[0].signal = SIGKILL;
     })},
    {"signal_with_sig",
     {"--at", "1", "--then", "signal:SIGTERM"},
     with([](settings &s) {
       s.ats = s.thens = 1;
       s.faults[0].reply = 1;
       s.faults[0].then = fault::signal;
       // SIGTERM and TERM are the same name to the parser, which drops the prefix.
       s.faults[0].signal = SIGTERM;
     })},
    {"pairs_in_order",
     {"--at", "1:5", "--then", "pause:200", "--then", "exit:3", "--at",
      "2@1500"},
     with([](settings &s) {
       // The words come as at, then, then, at. The second --then is read before its --at, and slot
       // 1 still gets reply 2 together with exit:3.
       s.ats = s.thens = 2;
       s.faults[0].reply = 1;
       s.faults[0].bytes = 5;
       s.faults[0].then = fault::pause;
       s.faults[0].pause = 200 * ms;
       s.faults[1].reply = 2;
       s.faults[1].timed = true;
       s.faults[1].after = 1500 * ms;
       s.faults[1].then = fault::exit;
       s.faults[1].exit_status = 3;
     })},
    {"at_in_time_after_the_start",
     {"--at", "0@0", "--then", "stall"},
     with([](settings &s) {
       s.ats = s.thens = 1;
       // Reply and time are both 0, as by default, so timed is what tells "0@0" from plain "0".
       s.faults[0].timed = true;
       s.faults[0].then = fault::stall;
     })},
    {"sixteen_pairs",
     {"--at", "1",  "--then", "stall", "--at", "2",  "--then", "stall",
      "--at", "3",  "--then", "stall", "--at", "4",  "--then", "stall",
      "--at", "5",  "--then", "stall", "--at", "6",  "--then", "stall",
      "--at", "7",  "--then", "stall", "--at", "8",  "--then", "stall",
      "--at", "9",  "--then", "stall", "--at", "10", "--then", "stall",
      "--at", "11", "--then", "stall", "--at", "12", "--then", "stall",
      "--at", "13", "--then", "stall", "--at", "14", "--then", "stall",
      "--at", "15", "--then", "stall", "--at", "16", "--then", "stall"},
     with([](settings &s) {
       // Sixteen is most_faults, the most that fit; seventeen are refused in bad_cases.
       s.ats = s.thens = 16;
       for (size_t i = 0; i < 16; i++) {
         // A different reply in each slot shows that none is skipped or written twice.
         s.faults[i].reply = i + 1;
         s.faults[i].then = fault::stall;
       }
     })},
    {"stderr_default_text", {"--stderr", "250"}, with([](settings &s) {
       // tick is not set here, so the row also checks that the text falls back to ".".
       s.tick_every = 250 * ms;
     })},
    {"stderr_text_with_colons", {"--stderr", "1:a:b\n"}, with([](settings &s) {
       s.tick_every = 1 * ms;
       // The number ends at the first colon, and the second one stays in the text.
       s.tick = "a:b\n";
     })},
    {"replay_at_a_speed",
     {"--replay", "r.jsonl", "--speed", "2.5"},
     with([](settings &s) {
       s.replay = "r.jsonl";
       // Speed is kept in thousandths, so 2.5 is 2500.
       s.speed = 2500;
     })},
    {"speed_least_and_most",
     {"--replay", "r", "--speed", "0.001", "--speed", "1000"},
     with([](settings &s) {
       s.replay = "r";
       // Both values must parse, and the later one holds: 1000 is 1000000 thousandths.
       s.speed = 1000000;
     })},
    {"record_and_cast_beside_a_journal",
     {"--journal", "j", "--record", "r", "--cast", "c", "--", "cat"},
     with([](settings &s) {
       s.journal = "j";
       s.record = "r";
       s.cast = "c";
     }),
     {"cat"}},
    {"check_with_a_command",
     {"--check", "r.jsonl", "--", "./console"},
     with([](settings &s) { s.check = "r.jsonl"; }),
     {"./console"}},
    {"seed_at_most", {"--seed", "18446744073709551615"}, with([](settings &s) {
       // This is UINT64_MAX, 20 digits long, the largest number that any option takes.
       s.seed = 18446744073709551615U;
     })},
    {"seed_0", {"--seed", "0"}, with([](settings &s) { s.seed = 0; })},
    {"journal", {"--journal", "j.jsonl"}, with([](settings &s) {
       s.journal = "j.jsonl";
     })},
    {"journal_with_equals", {"--journal=a=b"}, with([](settings &s) {
       // Only the first "=" splits the word.
       s.journal = "a=b";
     })},
    {"journal_that_looks_like_an_option",
     {"--journal", "--start"},
     with([](settings &s) { s.journal = "--start"; })},
    {"command", {"--", "cat", "-u"}, {}, {"cat", "-u"}},
    {"options_after_the_command_are_its",
     {"--start", "5", "--", "--start", "x", "--help"},
     with([](settings &s) { s.start = 5 * ms; }),
     {"--start", "x", "--help"}},
    {"the_last_of_an_option_counts",
     {"--start", "1", "--start", "2"},
     with([](settings &s) { s.start = 2 * ms; })},
};

class GoodArguments : public testing::TestWithParam<good_case> {};

TEST_P(GoodArguments, ParseIntoTheirSettings) {
  const good_case &c = GetParam();
  parsing p(c.args);
  // An assertion that stops the test, since settings after a refusal mean nothing.
  ASSERT_EQ(p.how, parsed::run) << p.message;
  EXPECT_EQ(p.message, "");
  const settings &got = p.set, &want = c.want;
  EXPECT_EQ(got.start, want.start);
  EXPECT_EQ(got.latency, want.latency);
  EXPECT_EQ(got.jitter, want.jitter);
  EXPECT_EQ(got.slice, want.slice);
  EXPECT_EQ(got.slice_gap, want.slice_gap);
  EXPECT_EQ(got.ats, want.ats);
  EXPECT_EQ(got.thens, want.thens);
  // Goes through all sixteen slots, not just those in use, so a fault stored in the wrong slot is
  // seen.
  for (size_t i = 0; i < most_faults; i++) {
    const fault_at &g = got.faults[i], &w = want.faults[i];
    EXPECT_EQ(g.reply, w.reply) << i;
    EXPECT_EQ(g.bytes, w.bytes) << i;
    EXPECT_EQ(g.timed, w.timed) << i;
    EXPECT_EQ(g.after, w.after) << i;
    // Compared as int so that a failure prints the value as a number.
    EXPECT_EQ(int(g.then), int(w.then)) << i;
    EXPECT_EQ(g.exit_status, w.exit_status) << i;
    EXPECT_EQ(g.signal, w.signal) << i;
    EXPECT_EQ(g.pause, w.pause) << i;
  }
  EXPECT_EQ(got.seed, want.seed);
  EXPECT_EQ(got.tick_every, want.tick_every);
  EXPECT_EQ(got.tick, want.tick);
  EXPECT_EQ(got.speed, want.speed);
  // A string must not be built from a null pointer, so an unset path gets a text of its own.
  // Comparing the text also matters because the pointers differ: one leads into the words, the
  // other to a literal.
  auto shown = [](const char *path) {
    return std::string(path != nullptr ? path : "(none)");
  };
  EXPECT_EQ(shown(got.journal), shown(want.journal));
  EXPECT_EQ(shown(got.record), shown(want.record));
  EXPECT_EQ(shown(got.replay), shown(want.replay));
  EXPECT_EQ(shown(got.cast), shown(want.cast));
  EXPECT_EQ(shown(got.check), shown(want.check));
  strings command;
  // command is null when there was no "--", and then the list stays empty.
  for (char **a = got.command; a != nullptr && *a != nullptr; a++)
    command.emplace_back(*a);
  EXPECT_EQ(command, c.command);
}

INSTANTIATE_TEST_SUITE_P(Parse, GoodArguments, testing::ValuesIn(good_cases),
                         [](const auto &info) { return info.param.name; });

TEST(Parse, HelpVersionAndDescribeAreAsked) {
  EXPECT_EQ(parsing({"--help"}).how, parsed::help);
  EXPECT_EQ(parsing({"--version"}).how, parsed::version);
  EXPECT_EQ(parsing({"--describe"}).how, parsed::describe);
  // A good option before --help does not get in its way.
  EXPECT_EQ(parsing({"--start", "1", "--help"}).how, parsed::help);
  // After "--" the flag is the command's, so this is a plain run.
  EXPECT_EQ(parsing({"--", "x", "--help"}).how, parsed::run);
}

// ---- Values that are refused, and the message that names what is wrong

// The rules as the relay's messages write them, bounds and all.
const std::string ms_rule = "MS, a whole number of milliseconds from 0 to "
                            "100000000";
// The rules are spelt out here and not taken from put_rule, so that a changed bound or wording in
// the table fails a test.
const std::string latency_rule =
    "MS[:JITTER], with MS a whole number of milliseconds from 0 to 100000000 "
    "and JITTER a whole number of milliseconds from 0 to 100000000";
const std::string slice_rule =
    "BYTES[:MS], with BYTES a whole number of bytes from 1 to 1073741824 and "
    "MS a whole number of milliseconds from 0 to 100000000";
const std::string at_rule =
    "N[:BYTES|@MS], with N a reply's number from 0 to 9223372036854775807, "
    "BYTES a whole number of bytes from 0 to 9223372036854775807 and MS a "
    "whole number of milliseconds from 0 to 100000000";
// Shows the joints of a list: commas, then ", and " before MS, because the part before it has
// commas of its own.
const std::string then_rule =
    "exit[:STATUS], signal:NAME, stall, close or pause:MS, with STATUS a "
    "whole number from 0 to 255, NAME one of HUP, INT, QUIT, ILL, TRAP, ABRT, "
    "BUS, FPE, KILL, USR1, SEGV, USR2, PIPE, ALRM, TERM, SYS, XCPU or XFSZ, "
    "with or without SIG before it, and MS a whole number of milliseconds "
    "from 1 to 100000000";
const std::string stderr_rule =
    "MS[:TEXT], with MS a whole number of milliseconds from 1 to 100000000 "
    "and TEXT 1 to 256 bytes (. without it)";
// The bounds are shown as a user types them, though the table holds 1 and 1000000.
const std::string speed_rule =
    "F, a number with up to three decimals from 0.001 to 1000";
const std::string seed_rule =
    "N, a whole number from 0 to 18446744073709551615";
const std::string journal_rule = "FILE, a path";

struct bad_case {
  const char *name;
  strings args;
  // The whole message, compared character by character.
  std::string message;
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// Builds the usual refusal, as in "--start: malformed value -1 (it takes ...)". A reason that
// begins with "u" is "unknown signal", which is not followed by the word "value".
std::string refused(const std::string &option, const std::string &value,
                    const std::string &rule, const char *why = "malformed") {
  return "--" + option + ": " + why + (why[0] == 'u' ? " " : " value ") +
         value + " (it takes " + rule + ")";
}

// Each row holds arguments and the exact message. The rules it uses are strings built at start-up,
// in the order of their definition, so they must stay above this table. The rows cover one past
// each kind of bound, the number's spelling (signs, blanks, empty parts, too many digits), names
// in the wrong case, missing values and partners, and options that exclude each other. The 20
// nines and the 21-digit seed would overflow 64 bits, so they show that the digits are checked
// before they are added.
const bad_case bad_cases[] = {
    {"start_past_most",
     {"--start", "100000001"},
     refused("start", "100000001", ms_rule)},
    {"start_far_past_most",
     {"--start", "99999999999999999999"},
     refused("start", "99999999999999999999", ms_rule)},
    {"start_empty", {"--start="}, refused("start", "(empty)", ms_rule)},
    {"start_negative", {"--start", "-1"}, refused("start", "-1", ms_rule)},
    {"start_signed", {"--start", "+1"}, refused("start", "+1", ms_rule)},
    {"start_fraction", {"--start", "1.5"}, refused("start", "1.5", ms_rule)},
    {"start_blank", {"--start", " 1"}, refused("start", " 1", ms_rule)},
    {"start_takes_one_number",
     {"--start", "1:2"},
     refused("start", "1:2", ms_rule)},
    {"latency_past_most",
     {"--latency", "100000001"},
     refused("latency", "100000001", latency_rule)},
    {"jitter_past_most",
     {"--latency", "0:100000001"},
     refused("latency", "0:100000001", latency_rule)},
    {"jitter_empty",
     {"--latency", "10:"},
     refused("latency", "10:", latency_rule)},
    {"latency_empty",
     {"--latency", ":10"},
     refused("latency", ":10", latency_rule)},
    {"latency_three_numbers",
     {"--latency", "1:2:3"},
     refused("latency", "1:2:3", latency_rule)},
    {"slice_below_least", {"--slice", "0"}, refused("slice", "0", slice_rule)},
    {"slice_below_least_with_gap",
     {"--slice", "0:5"},
     refused("slice", "0:5", slice_rule)},
    {"slice_past_most",
     {"--slice", "1073741825"},
     refused("slice", "1073741825", slice_rule)},
    {"slice_gap_past_most",
     {"--slice", "1:100000001"},
     refused("slice", "1:100000001", slice_rule)},
    {"at_past_most",
     {"--at", "9223372036854775808", "--then", "stall"},
     refused("at", "9223372036854775808", at_rule)},
    {"at_bytes_past_most",
     {"--at", "0:9223372036854775808", "--then", "stall"},
     refused("at", "0:9223372036854775808", at_rule)},
    {"seed_past_most",
     {"--seed", "18446744073709551616"},
     refused("seed", "18446744073709551616", seed_rule)},
    {"seed_of_21_digits",
     {"--seed", "100000000000000000000"},
     refused("seed", "100000000000000000000", seed_rule)},
    {"status_past_most",
     {"--at", "1", "--then", "exit:256"},
     refused("then", "exit:256", then_rule)},
    {"status_empty",
     {"--at", "1", "--then", "exit:"},
     refused("then", "exit:", then_rule)},
    {"stall_with_a_value",
     {"--at", "1", "--then", "stall:1"},
     refused("then", "stall:1", then_rule)},
    {"unknown_fault",
     {"--at", "1", "--then", "explode"},
     refused("then", "explode", then_rule)},
    {"fault_in_capitals",
     {"--at", "1", "--then", "STALL"},
     refused("then", "STALL", then_rule)},
    {"unknown_signal",
     {"--at", "1", "--then", "signal:FOO"},
     refused("then", "FOO", then_rule, "unknown signal")},
    {"signal_in_lower_case",
     {"--at", "1", "--then", "signal:kill"},
     refused("then", "kill", then_rule, "unknown signal")},
    {"signal_sig_alone",
     {"--at", "1", "--then", "signal:SIG"},
     refused("then", "SIG", then_rule, "unknown signal")},
    {"signal_empty",
     {"--at", "1", "--then", "signal:"},
     refused("then", "(empty)", then_rule, "unknown signal")},
    {"signal_by_number",
     {"--at", "1", "--then", "signal:9"},
     refused("then", "9", then_rule, "unknown signal")},
    {"journal_empty",
     {"--journal", ""},
     refused("journal", "(empty)", journal_rule)},
    {"value_missing", {"--start"}, "--start needs a value"},
    {"value_missing_after_others",
     {"--slice", "1", "--journal"},
     "--journal needs a value"},
    {"at_without_then", {"--at", "1"}, "--at needs --then"},
    {"then_without_at", {"--then", "stall"}, "--then needs --at"},
    {"an_at_without_its_then",
     {"--at", "1", "--then", "stall", "--at", "2"},
     "--at needs --then"},
    {"seventeen_ats",
     {"--at", "1",    "--at", "1",    "--at", "1",    "--at", "1",    "--at",
      "1",    "--at", "1",    "--at", "1",    "--at", "1",    "--at", "1",
      "--at", "1",    "--at", "1",    "--at", "1",    "--at", "1",    "--at",
      "1",    "--at", "1",    "--at", "1",    "--at", "1"},
     "--at is given more than 16 times"},
    {"at_bytes_and_time",
     {"--at", "1:2@3", "--then", "stall"},
     refused("at", "1:2@3", at_rule)},
    {"at_time_empty",
     {"--at", "1@", "--then", "stall"},
     refused("at", "1@", at_rule)},
    {"at_time_past_most",
     {"--at", "1@100000001", "--then", "stall"},
     refused("at", "1@100000001", at_rule)},
    {"pause_without_time",
     {"--at", "1", "--then", "pause"},
     refused("then", "pause", then_rule)},
    {"pause_of_0",
     {"--at", "1", "--then", "pause:0"},
     refused("then", "pause:0", then_rule)},
    {"stderr_of_0", {"--stderr", "0"}, refused("stderr", "0", stderr_rule)},
    {"stderr_empty_text",
     {"--stderr", "5:"},
     refused("stderr", "5:", stderr_rule)},
    {"stderr_text_too_long",
     {"--stderr", "5:" + std::string(257, 'x')},
     refused("stderr", "5:" + std::string(257, 'x'), stderr_rule)},
    {"speed_of_0",
     {"--replay", "r", "--speed", "0"},
     refused("speed", "0", speed_rule)},
    {"speed_past_most",
     {"--replay", "r", "--speed", "1000.001"},
     refused("speed", "1000.001", speed_rule)},
    {"speed_of_four_decimals",
     {"--replay", "r", "--speed", "1.0005"},
     refused("speed", "1.0005", speed_rule)},
    {"speed_without_a_whole_part",
     {"--replay", "r", "--speed", ".5"},
     refused("speed", ".5", speed_rule)},
    {"speed_with_a_point_alone",
     {"--replay", "r", "--speed", "2."},
     refused("speed", "2.", speed_rule)},
    {"speed_without_replay", {"--speed", "2"}, "--speed needs --replay"},
    {"replay_with_a_command",
     {"--replay", "r", "--", "cat"},
     "--replay starts no console: leave out -- COMMAND"},
    {"check_with_another_option",
     {"--check", "r", "--journal", "j"},
     "--check runs alone: leave out --journal"},
    {"unknown_option",
     {"--fast"},
     "unknown option --fast (see dovrel-relay --help)"},
    {"unknown_option_with_value",
     {"--fast=1"},
     "unknown option --fast=1 (see dovrel-relay --help)"},
    {"single_dash",
     {"-start", "1"},
     "unknown option -start (see dovrel-relay --help)"},
    {"flag_with_a_value",
     {"--help=1"},
     "unknown option --help=1 (see dovrel-relay --help)"},
    {"stray_argument",
     {"dovrel"},
     "unexpected argument dovrel (a command goes after --)"},
    {"no_command", {"--"}, "-- needs a command after it"},
    {"no_command_after_options",
     {"--start", "1", "--"},
     "-- needs a command after it"},
};

class BadArguments : public testing::TestWithParam<bad_case> {};

TEST_P(BadArguments, AreRefusedNamingWhatIsWrong) {
  const bad_case &c = GetParam();
  parsing p(c.args);
  // Not fatal, so the message is compared as well and a failure shows both.
  EXPECT_EQ(p.how, parsed::bad) << joined(c.args);
  EXPECT_EQ(p.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Parse, BadArguments, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return info.param.name; });

// ---- The description: JSON that lists what parse() takes, and no more

json description(const std::string &version = "1.2.3") {
  // One mebibyte, on the heap because that is much for a stack.
  auto room = std::make_unique<char[]>(1 << 20);
  text t{room.get(), 1 << 20};
  put_description(t, version);
  // A length below the room shows that the buffer was not filled up, so the text was not cut.
  EXPECT_LT(t.len, t.room);
  std::optional<json> d = units_test::read_json(view(t));
  EXPECT_TRUE(d.has_value()) << "not JSON:\n" << view(t);
  // Unreadable text gives an empty value, so the caller goes on and fails on its own checks
  // without touching a missing one.
  return d.value_or(json{});
}

// A missing key is reported and gives an empty string, so one gap in the description does not
// crash the test.
std::string string_at(const json &v, const char *key) {
  const json *k = v.get(key);
  EXPECT_TRUE(k != nullptr && k->kind == json::is::string) << key;
  return k != nullptr ? k->text : "";
}

// The result refers into v, so callers keep the description in a variable of their own. A missing
// key gives a shared empty value.
const json &array_at(const json &v, const char *key) {
  static const json none;
  const json *k = v.get(key);
  EXPECT_TRUE(k != nullptr && k->kind == json::is::array) << key;
  return k != nullptr ? *k : none;
}

// A decimal number one more than s.
std::string one_more(std::string s) {
  // Works on the digits because one more than the seed's most, 18446744073709551615, does not fit
  // in 64 bits. Nines turn to zeros from the right until a digit can grow: 1999 gives 2000, and
  // 999 gives 1000.
  size_t i = s.size();
  while (i > 0 && s[i - 1] == '9')
    s[--i] = '0';
  if (i == 0)
    return "1" + s;
  s[i - 1]++;
  return s;
}

std::string one_less(std::string s) {
  // The reverse: zeros turn to nines until a digit can shrink, and a leading zero is dropped, so
  // 10 gives 9. The number must be above 0, or there is no digit to lower; the caller checks that.
  size_t i = s.size();
  while (i > 0 && s[i - 1] == '0')
    s[--i] = '9';
  s[i - 1]--;
  return s.size() > 1 && s[0] == '0' ? s.substr(1) : s;
}

// The values of a form such as "MS[:JITTER]" or "exit[:STATUS]": with each
// name at its least and its most, the others at their least, with and
// without the part in brackets. Refused: each name just past its bounds.
// NAME stands for each signal, and FILE for a path.
struct values {
  strings good, bad;
};

values values_of(const std::string &form, const json &numbers,
                 const json &signals) {
  struct name {
    std::string text, least, most;
  };
  std::vector<name> names;
  for (const json &n : numbers.items)
    names.push_back(
        {string_at(n, "name"), string_at(n, "least"), string_at(n, "most")});
  // The form without its optional part, and with each of its choices.
  size_t open = form.find('[');
  std::string bare = form.substr(0, open);
  strings forms = {bare};
  if (open != std::string::npos) {
    // Splits what is inside the brackets at "|": "N[:BYTES|@MS]" gives the forms "N", "N:BYTES"
    // and "N@MS".
    std::stringstream choices(form.substr(open + 1, form.find(']') - open - 1));
    for (std::string c; std::getline(choices, c, '|');)
      forms.push_back(bare + c);
  }
  // The form with each name replaced as given, the rest at their least.
  auto fill = [&](std::string s, const std::string &which,
                  const std::string &value) {
    for (const name &n : names) {
      size_t at = s.find(n.text);
      if (at != std::string::npos)
        s.replace(at, n.text.size(), n.text == which ? value : n.least);
    }
    return s;
  };
  // For "BYTES[:MS]" of --slice, the form "BYTES:MS" gives the good values 1:0, 1073741824:0 and
  // 1:100000000, and the bad ones 1073741825:0, 0:0 and 1:100000001.
  values v;
  for (const std::string &f : forms) {
    if (f == "FILE") {
      v.good.push_back("journal.jsonl");
      // The one path that is refused is the empty one.
      v.bad.emplace_back("");
      continue;
    }
    size_t at = f.find("NAME");
    if (at != std::string::npos) {
      // Both spellings of each signal must parse, with and without the prefix.
      for (const json &s : signals.items) {
        v.good.push_back(f.substr(0, at) + s.text);
        v.good.push_back(f.substr(0, at) + "SIG" + s.text);
      }
      // NONE is not in the list of signals, so it must be refused.
      v.bad.push_back(f.substr(0, at) + "NONE");
      continue;
    }
    v.good.push_back(fill(f, "", ""));
    for (const name &n : names) {
      // A name that this form lacks would just repeat the value with all at their least.
      if (f.find(n.text) == std::string::npos)
        continue;
      v.good.push_back(fill(f, n.text, n.most));
      v.bad.push_back(fill(f, n.text, one_more(n.most)));
      // Below 0 there is nothing to try, as the numbers have no sign.
      if (n.least != "0")
        v.bad.push_back(fill(f, n.text, one_less(n.least)));
    }
  }
  return v;
}

// The reader that the description is read with tells JSON from the rest.
TEST(Description, TheReaderTakesJsonAlone) {
  for (const char *good :
       {R"({})", R"([])", R"({"a": [1, -2.5e+3, "x\u00e9\ud83d\ude00"]})",
        R"( {"a" : true, "b": false, "c": null} )", R"("\"\\\/\n")"})
    EXPECT_TRUE(units_test::read_json(good).has_value()) << good;
  // Among these are a trailing comma, a raw control character, half a surrogate pair, a leading
  // zero and a second value after the first. A reader that let them pass would hide the same
  // mistakes in the description.
  for (const char *bad :
       {"", "{", R"({"a": 1,})", R"({a: 1})", R"([1 2])", R"("a)", "\"\x01\"",
        R"("\ud800")", R"("\x")", "01", "1.", "-", "1e", R"({} {})", "tru"})
    EXPECT_FALSE(units_test::read_json(bad).has_value()) << bad;
}

TEST(Description, IsJsonThatNamesTheProgramAndItsVersion) {
  // The quotes and the backslash must come back unchanged, which shows that the version is
  // escaped.
  json d = description("1.2.3 \"test\"\\");
  ASSERT_EQ(d.kind, json::is::object);
  EXPECT_EQ(string_at(d, "program"), "dovrel-relay");
  EXPECT_EQ(string_at(d, "version"), "1.2.3 \"test\"\\");
  // Compared as a list, so the order of the top-level keys is held too.
  EXPECT_EQ(d.keys, strings({"program", "version", "options", "faults",
                             "signals", "records"}));
}

// A fault's argument, as a list of numbers: none, or the one it takes.
json fault_numbers(const json &f) {
  json list;
  list.kind = json::is::array;
  const json *a = f.get("argument");
  // A signal's argument has no bounds and is left out here; values_of deals with its NAME by
  // itself.
  if (a != nullptr && a->get("least") != nullptr)
    list.items.push_back(*a);
  return list;
}

TEST(Description, EachOptionParsesWithinItsBoundsAndNotPastThem) {
  json d = description();
  const json &signals = array_at(d, "signals");
  const json &options = array_at(d, "options");
  // Without any options the loop below would pass and prove nothing.
  ASSERT_FALSE(options.items.empty());
  for (const json &o : options.items) {
    const std::string flag = string_at(o, "flag"),
                      value = string_at(o, "value");
    EXPECT_EQ(flag, "--" + string_at(o, "name"));
    const std::string rule = string_at(o, "rule");
    // What the option needs, with a value that parses.
    strings needed;
    // An option tried without its partner would be refused for that alone. --at gets "--then
    // stall"; --then gets "--at 0", and --speed gets "--replay 0", where 0 is a file name.
    if (const json *needs = o.get("needs"))
      needed = needs->text == "then" ? strings{"--then", "stall"}
                                     : strings{"--" + needs->text, "0"};
    values v;
    if (string_at(o, "takes") == "fault") {
      // --then has no numbers of its own, so its values are gathered from the forms of all the
      // faults.
      for (const json &f : array_at(d, "faults").items) {
        values of = values_of(string_at(f, "value"), fault_numbers(f), signals);
        v.good.insert(v.good.end(), of.good.begin(), of.good.end());
        v.bad.insert(v.bad.end(), of.bad.begin(), of.bad.end());
      }
    } else {
      json numbers = array_at(o, "numbers");
      // The time joins the numbers so that MS in "N@MS" gets its bounds as well.
      if (const json *timed = o.get("timed"))
        numbers.items.push_back(*timed);
      v = values_of(value, numbers, signals);
    }
    // Each option must yield at least one value of both kinds, or one of the loops below would
    // check nothing.
    EXPECT_FALSE(v.good.empty()) << flag;
    EXPECT_FALSE(v.bad.empty()) << flag;
    for (const std::string &good : v.good) {
      // Good values go in as a word of their own and bad ones after "=", so the two loops cover
      // both ways to give a value.
      strings args = {flag, good};
      args.insert(args.end(), needed.begin(), needed.end());
      parsing p(args);
      EXPECT_EQ(p.how, parsed::run) << joined(args) << ": " << p.message;
    }
    for (const std::string &bad : v.bad) {
      strings args = {flag};
      args[0].append("=").append(bad);
      args.insert(args.end(), needed.begin(), needed.end());
      parsing p(args);
      EXPECT_EQ(p.how, parsed::bad) << joined(args);
      // The message gives the rule the description gives.
      EXPECT_EQ(p.message.substr(0, flag.size() + 2), flag + ": ") << p.message;
      const std::string tail = "(it takes " + rule + ")";
      // The size is tested first, since the subtraction would wrap for a message shorter than the
      // tail.
      EXPECT_TRUE(p.message.size() > tail.size() &&
                  p.message.substr(p.message.size() - tail.size()) == tail)
          << p.message << "\nnot ending with " << tail;
    }
  }
}

// The flags that the usage lists: the words "--NAME" before the help of a
// row, as in "  --start MS  ..." and "  --help, --version".
std::set<std::string> usage_flags() {
  char room[8192];
  text t{room, sizeof room};
  put_usage(t);
  std::set<std::string> flags;
  std::istringstream usage{std::string(view(t))};
  for (std::string line; std::getline(usage, line);) {
    // The rows of faults are indented as well but have no dashes, so they are passed over.
    if (line.rfind("  --", 0) != 0)
      continue;
    // Cuts the row at the first double space, so that a flag named in the help, as --at is in the
    // row of --then, does not count. The row of --help has no such gap and is read to its end.
    std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
    for (std::string w; words >> w;)
      if (w.rfind("--", 0) == 0)
        flags.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
  }
  return flags;
}

TEST(Description, ListsTheFlagsThatParseTakesAndNoOthers) {
  json d = description();
  std::set<std::string> described;
  for (const json &o : array_at(d, "options").items)
    described.insert(string_at(o, "flag"));
  std::set<std::string> listed = usage_flags();
  // These take no value and are not in the description. erase returns 1 if the flag was listed, so
  // this checks each one and takes it out before the sets are compared.
  for (const char *asked : {"--help", "--version", "--describe"})
    EXPECT_EQ(listed.erase(asked), 1U) << asked;
  EXPECT_EQ(listed, described) << "the usage's flags and the description's";
  for (const std::string &flag : described) {
    // Taken only as spelt.
    std::string upper = flag;
    for (char &c : upper)
      c = char(std::toupper((unsigned char)c));
    // Near misses of each flag: a letter too many, one too few, a single dash, and capitals.
    for (const std::string &near :
         {flag + "x", flag.substr(0, flag.size() - 1), flag.substr(1), upper}) {
      // Passes over a near miss that happens to be another option's flag.
      if (described.count(near) != 0)
        continue;
      parsing p({near, "1"});
      EXPECT_EQ(p.how, parsed::bad) << near;
      // The message is matched from its start, which shows that the word itself was refused and
      // not the "1" after it.
      EXPECT_EQ(p.message.rfind("unknown option " + near, 0), 0U) << p.message;
    }
  }
}

TEST(Description, FaultsAreThoseThatParseGives) {
  json d = description();
  strings names;
  for (const json &f : array_at(d, "faults").items) {
    names.push_back(string_at(f, "name"));
    std::string value = string_at(f, "value");
    // Turns the form into a value: "exit[:STATUS]" becomes "exit", "signal:NAME" becomes
    // "signal:HUP" and "pause:MS" becomes "pause:1".
    value = value.substr(0, value.find('['));
    if (value.size() > 4 && value.substr(value.size() - 4) == "NAME")
      value.replace(value.size() - 4, 4, "HUP");
    if (value.size() > 2 && value.substr(value.size() - 2) == "MS")
      value.replace(value.size() - 2, 2, "1");
    parsing p({"--at", "0", "--then", value});
    // Must stop the test on failure, because name_of on the next line has no name for fault::none.
    ASSERT_EQ(p.how, parsed::run) << value << ": " << p.message;
    EXPECT_EQ(name_of(p.set.faults[0].then), names.back());
  }
  // The order must match too, and the lookup of exit as the first fault below depends on it.
  EXPECT_EQ(names, strings(std::begin(fault_names), std::end(fault_names)));
  // exit without a status exits with the default the description gives.
  parsing p({"--at", "0", "--then", "exit"});
  const json &exit = array_at(d, "faults").items.at(0);
  ASSERT_NE(exit.get("argument"), nullptr);
  EXPECT_EQ(std::to_string(p.set.faults[0].exit_status),
            string_at(*exit.get("argument"), "default"));
}

TEST(Description, SignalsEachParseToTheirOwnNumber) {
  json d = description();
  const json &signals = array_at(d, "signals");
  std::set<int> numbers;
  std::map<std::string, int> by_name;
  for (const json &s : signals.items) {
    parsing p({"--at", "0", "--then", "signal:" + s.text});
    ASSERT_EQ(p.how, parsed::run) << s.text << ": " << p.message;
    // insert reports false for a number already there, so two names for one signal would fail
    // here.
    EXPECT_TRUE(numbers.insert(p.set.faults[0].signal).second) << s.text;
    by_name[s.text] = p.set.faults[0].signal;
  }
  // The numbers that POSIX fixes.
  const std::map<std::string, int> fixed = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3}, {"ABRT", 6},
      {"KILL", 9}, {"ALRM", 14}, {"TERM", 15}};
  for (const auto &[name, number] : fixed)
    EXPECT_EQ(by_name[name], number) << name;
}

} // namespace
