// What a driver sees of its lines, for a whole input fed through pipes:
// requests, commands and their answers, trimming, letter case and line
// endings, each as a table of inputs and outputs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// The expected outputs in the tests below come from these same helpers, so a fixture whose text
// changed length shows up here under its own name, and not as a mismatch in every table.
TEST(Replies, FixturesHaveTheDocumentedLengths) {
  EXPECT_EQ(attribution_json(latency()).size(), 589u);
  EXPECT_EQ(context_block(latency()).size(), 462u);
  EXPECT_EQ(attribution_json(cpu_spike()).size(), 492u);
  EXPECT_EQ(context_block(cpu_spike()).size(), 321u);
  EXPECT_EQ(banner.size(), 90u);
  // Working line, begin, end and heading lines: 46 + 40 + 38 + 25 bytes,
  // plus the LF after each text and the prompt marker.
  EXPECT_EQ(latency_reply().size(), 589u + 462u + 46 + 40 + 38 + 25 + 2 + 2);
  // This is 492 + 321 + 149 + 4 = 966 bytes; the latency reply differs only in its JSON and
  // context block, which make it 1204.
  EXPECT_EQ(cpu_reply().size(), 492u + 321u + 46 + 40 + 38 + 25 + 2 + 2);
}

// A driver reads until the output ends with one of the endings; neither
// may stand anywhere earlier in an analysis reply. The marker alone can: it
// is inside the latency answer's JSON, as the protocol page warns.
TEST(Dialogue, ReplyEndingsOccurOnlyAtTheEnd) {
  result r = run("why?\ncategory=latency\n");
  // This has to hold before the search below means anything: the loop looks through the fixtures,
  // not through what dovrel wrote.
  ASSERT_EQ(r.out, prompt + cpu_reply() + latency_reply());
  const std::string endings[] = {ack, analysis_end};
  for (const std::string &reply : {cpu_reply(), latency_reply()}) {
    for (const std::string &e : endings) {
      // find gives the first occurrence, so a hit at the very end proves there is no earlier one.
      // An ending that this reply does not use at all gives npos and passes too.
      size_t at = reply.find(e);
      EXPECT_TRUE(at == std::string::npos || at == reply.size() - e.size())
          << e << " at " << at;
    }
  }
  // The closing marker takes the last two bytes, at 1202 of 1204, so a first hit below that is a
  // marker inside the reply.
  EXPECT_LT(latency_reply().find(prompt), latency_reply().size() - 2);
}

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct io_case {
  const char *name;
  std::string input;
  std::string output; // after the first prompt marker
};

void PrintTo(const io_case &c, std::ostream *os) { *os << c.name; }

class Lines : public testing::TestWithParam<io_case> {};

// The tables leave out the marker that dovrel writes before it reads anything; an empty output
// therefore stands for that marker alone. Each reply brings its own closing marker, so outputs are
// simply joined.
TEST_P(Lines, GiveTheirOutput) {
  result r = run(GetParam().input);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.err, banner);
  EXPECT_EQ(r.out, prompt + GetParam().output);
}

const std::string cpu = cpu_reply();
const std::string lat = latency_reply();

INSTANTIATE_TEST_SUITE_P(
    Dialogue, Lines,
    testing::Values(io_case{"empty_input_gives_one_prompt", "", ""},
                    io_case{
                        "every_kind_of_line",
                        "why is cpu high?\ncategory=latency please\n/clear\n\n",
                        cpu + lat + ack + prompt}),
    [](const auto &info) { return std::string(info.param.name); });

// A command must be the whole trimmed line, in any letter case. Only "/load " and "/save " take
// free text after their blank: "/save   " is trimmed to "/save", loses that blank and is answered
// as a request. Commands are decided before the key is looked for, so "/load category=latency" is
// acknowledged, while "/clear category=latency" is no command and its key picks the latency reply.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Lines,
    testing::Values(
        io_case{"plain_request", "hello\n", cpu},
        io_case{"key_in_capitals", "CATEGORY=LATENCY\n", lat},
        io_case{"key_in_mixed_case", "what about Category=Latency?\n", lat},
        io_case{"key_inside_a_word", "xcategory=latencyx\n", lat},
        io_case{"key_with_blanks", "category = latency\n", cpu},
        io_case{"key_cut_short", "category=latenc\n", cpu},
        io_case{"compact", "/compact\n", ack},
        io_case{"compact_capitals", "/COMPACT\n", ack},
        io_case{"compact_with_blanks", "  /compact \t\n", ack},
        io_case{"clear", "/Clear\n", ack},
        io_case{"context_clear", "/CONTEXT clear\n", ack},
        io_case{"load_anything", "/load ./notes.txt\n", ack},
        io_case{"save_anything", "/SAVE x\n", ack},
        io_case{"load_never_reaches_responder", "/load category=latency\n",
                ack},
        io_case{"load_alone", "/load\n", cpu},
        io_case{"save_alone", "/save   \n", cpu},
        io_case{"load_tab", "/load\tx\n", cpu},
        io_case{"loadx", "/loadx\n", cpu},
        io_case{"load_nbsp", "/load\xc2\xa0x\n", cpu},
        io_case{"load_two_blanks", "/load  x\n", ack},
        io_case{"context_tab", "/context\tclear\n", cpu},
        io_case{"clear_continued", "/clear now\n", cpu},
        io_case{"compact_continued", "/compactx\n", cpu},
        io_case{"context_two_blanks", "/context  clear\n", cpu},
        io_case{"clear_with_latency_key", "/clear category=latency\n", lat},
        io_case{"blanks_and_tabs", " \t \t\n", prompt},
        io_case{"empty_line", "\n", prompt}),
    [](const auto &info) { return std::string(info.param.name); });

// Only LF ends a line. The CR of a CRLF goes by trimming, but one inside a line stays and makes
// "/clear\rx" a request. Inputs with a NUL need their length spelled out, or the string would stop
// at the NUL: "/clear", NUL and LF make 8 bytes, and NUL, the 16-byte key and LF make 18.
INSTANTIATE_TEST_SUITE_P(
    Splitting, Lines,
    testing::Values(
        io_case{"crlf", "a\r\n/clear\r\n\r\n", cpu + ack + prompt},
        io_case{"lone_cr_inside", "/clear\rx\n", cpu},
        io_case{"last_line_without_lf", "/compact\nhello", ack + cpu},
        io_case{"only_lfs", "\n\n\n", "> > > "},
        io_case{"nul_is_ordinary", std::string("/clear\0\n", 8), cpu},
        io_case{"nul_alone", std::string("\0\n", 2), cpu},
        io_case{"nul_before_key", std::string("\0category=latency\n", 18), lat},
        io_case{"invalid_utf8", "\xff\xfe\n", cpu}),
    [](const auto &info) { return std::string(info.param.name); });

// Every White_Space character around "/clear" is trimmed away, so the line is
// acknowledged; characters that only look blank are kept.
struct space_case {
  const char *name;
  // The raw bytes to put around the command; the last rows of the table are deliberately not valid
  // UTF-8.
  const char *utf8;
  bool is_space;
};

void PrintTo(const space_case &c, std::ostream *os) { *os << c.name; }

class Trimming : public testing::TestWithParam<space_case> {};

TEST_P(Trimming, RemovesExactlyWhiteSpace) {
  std::string s = GetParam().utf8;
  // Two lines go in: the command with the character on both sides, and the character twice by
  // itself. If it is trimmed, they give an acknowledgement and a bare marker; if it is kept, both
  // are requests.
  result r = run(s + "/clear" + s + "\n" + s + s + "\n");
  EXPECT_TRUE(r.exited_zero());
  if (GetParam().is_space)
    EXPECT_EQ(r.out, prompt + ack + prompt);
  else
    EXPECT_EQ(r.out, prompt + cpu + cpu);
}

// The rows that are kept sit close to ones that are trimmed: E2 80 8B directly follows the hair
// space E2 80 8A, a lone 85 is the second byte of NEL, and E2 80 is the line separator without its
// last byte. C0 A0 is an overlong form of the plain blank, which a decoder without a check for
// overlong forms would trim.
INSTANTIATE_TEST_SUITE_P(
    Characters, Trimming,
    testing::Values(space_case{"tab", "\t", true}, space_case{"vt", "\v", true},
                    space_case{"ff", "\f", true}, space_case{"cr", "\r", true},
                    space_case{"blank", " ", true},
                    space_case{"nel", "\xc2\x85", true},
                    space_case{"nbsp", "\xc2\xa0", true},
                    space_case{"ogham", "\xe1\x9a\x80", true},
                    space_case{"en_quad", "\xe2\x80\x80", true},
                    space_case{"hair_space", "\xe2\x80\x8a", true},
                    space_case{"line_sep", "\xe2\x80\xa8", true},
                    space_case{"para_sep", "\xe2\x80\xa9", true},
                    space_case{"narrow_nbsp", "\xe2\x80\xaf", true},
                    space_case{"math_space", "\xe2\x81\x9f", true},
                    space_case{"ideographic", "\xe3\x80\x80", true},
                    space_case{"zero_width", "\xe2\x80\x8b", false},
                    space_case{"bom", "\xef\xbb\xbf", false},
                    space_case{"mongolian_vowel_sep", "\xe1\xa0\x8e", false},
                    space_case{"overlong_nbsp", "\xc0\xa0", false},
                    space_case{"lone_continuation", "\x85", false},
                    space_case{"cut_sequence", "\xe2\x80", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Trimming, LeavesInvalidBytesNextToSpace) {
  // The NBSP goes, the lone lead byte stays and keeps "/clear" from matching.
  result r = run("\xc2\xa0\xc2/clear\n/clear\xe2\x80\xa8\xe2\n");
  // In the second line the lone E2 stands last, so trimming from the end stops there and the line
  // separator before it stays as well.
  EXPECT_EQ(r.out, prompt + cpu + cpu);
}

TEST(Dialogue, IgnoresArgumentsAndEnvironment) {
  // One command, one plain request and one key in capitals, so that a setup which disturbed any of
  // the three paths would change the output.
  const std::string input = "/clear\nhello\nCATEGORY=LATENCY\n";
  const std::string expected = prompt + ack + cpu + lat;
  // Each entry gives the arguments first and the added environment second. The key passed as an
  // argument would turn the reply to "hello" into the latency one if arguments counted as input.
  const std::vector<options> setups = {
      {{"--help"}, {}},
      {{"-v", "anything", "category=latency"}, {}},
      {{}, {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"}},
      {{}, {"TERM=dumb", "NO_COLOR=1", "POSIXLY_CORRECT=1"}}};
  for (const options &o : setups) {
    result r = run(input, o);
    EXPECT_TRUE(r.exited_zero());
    EXPECT_EQ(r.err, banner);
    EXPECT_EQ(r.out, expected);
  }
}

} // namespace
} // namespace dovrel_test
