/*
 * Checks the journal's encoders and its record writers, from single bytes up to a whole session's
 * records. The encoders write into a memory buffer and their output is compared with literal text,
 * while the UTF-8 check is also compared with a second decoder that works by code point value. The
 * record writers go through a journal on a file, and the lines read back are parsed as JSON. Those
 * records are then held against record_kinds, so a change to a writer, to that table or to the
 * cases here has to be made in step with the other two.
 */
#include "journal.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ends.h"
#include "options.h"
#include "recorded_test.h"
#include "units_test.h"

namespace {

using strings = std::vector<std::string>;
using recorded_test::journal_file;
using units_test::json;

// Lends put_it a text over a zeroed buffer and returns just the t.len bytes it appended, so the
// unused NULs behind them never reach a comparison.
template <typename F> std::string written(F put_it) {
  std::string room(2 * journal_room, '\0');
  text t{room.data(), room.size()};
  put_it(t);
  return room.substr(0, t.len);
}

// ---- UTF-8

struct utf8_case {
  // Also becomes the test's name in the suite, so it must be unique in its table and hold just
  // letters, digits and underscores.
  const char *name;
  std::string bytes;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const utf8_case &c, std::ostream *os) { *os << c.name; }

// Most cases sit in pairs on either side of a limit: ed 9f bf is U+D7FF and passes, ed a0 80 is
// U+D800, the first surrogate, and fails. Overlong forms are values that fit fewer bytes, as e0 9f
// bf, which is 0x7ff and fits two. Strings that hold a NUL give their length, since construction
// from a bare literal would stop at it.
const utf8_case utf8_cases[] = {
    {"empty", "", true},
    {"ascii", "plain text", true},
    {"nul", std::string("a\0b", 3), true},
    {"delete", "\x7f", true},
    {"mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
    {"two_bytes_least", "\xc2\x80", true},
    {"two_bytes_most", "\xdf\xbf", true},
    {"three_bytes_least", "\xe0\xa0\x80", true},
    {"below_the_surrogates", "\xed\x9f\xbf", true},
    {"above_the_surrogates", "\xee\x80\x80", true},
    {"three_bytes_most", "\xef\xbf\xbf", true},
    {"four_bytes_least", "\xf0\x90\x80\x80", true},
    {"four_bytes_most", "\xf4\x8f\xbf\xbf", true},
    {"continuation_alone", "\x80", false},
    {"last_continuation_alone", "\xbf", false},
    {"continuation_too_many", "\xc2\x80\x80", false},
    {"overlong_nul", "\xc0\x80", false},
    {"overlong_two_bytes", "\xc1\xbf", false},
    {"overlong_three_bytes", "\xe0\x9f\xbf", false},
    {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", false},
    {"first_surrogate", "\xed\xa0\x80", false},
    {"last_surrogate", "\xed\xbf\xbf", false},
    {"surrogate_pair", "\xed\xa0\xbd\xed\xb8\x80", false},
    {"past_the_most", "\xf4\x90\x80\x80", false},
    {"lead_f5", "\xf5\x80\x80\x80", false},
    {"five_bytes", "\xf8\x88\x80\x80\x80", false},
    {"lead_fe", "\xfe", false},
    {"lead_ff", "\xff", false},
    {"truncated_two", "\xc2", false},
    {"truncated_three", "\xe2\x82", false},
    {"truncated_four", "\xf0\x9f\x98", false},
    {"truncated_at_the_end", "ok \xe2\x82", false},
    {"truncated_before_ascii", "\xe2\x82z", false},
    {"nul_as_continuation", std::string("\xc2\0", 2), false},
    {"truncated_then_valid", "\xe2\xc3\xa9", false},
};

class Utf8 : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8, IsToldApart) {
  EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Journal, Utf8, testing::ValuesIn(utf8_cases),
                         [](const auto &info) { return info.param.name; });

// The code point that s begins with and its length; false where s does not
// begin with one, told by the code point's value rather than by byte ranges.
bool decode(std::string_view s, size_t &len) {
  // Where char is signed, a byte from 0x80 up would be negative and the shifts below would not
  // match, hence the cast. The first byte is read unasked, so s must not be empty.
  auto b = [&](size_t i) { return (unsigned char)s[i]; };
  unsigned c = b(0);
  // The lead byte's high bits give the length: 110 is two bytes, 1110 three, 11110 four. A
  // continuation byte or one from 0xf8 up gets 0. Leads such as 0xc0 or 0xf5 get a length here and
  // are refused later by their value.
  len = c < 0x80       ? 1
        : c >> 5 == 6  ? 2
        : c >> 4 == 14 ? 3
        : c >> 3 == 30 ? 4
                       : 0;
  if (len == 0 || len > s.size())
    return false;
  // The mask keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For
  // e2 82 ac, cp starts as 2, becomes 0x82 after the second byte and 0x20ac after the third.
  unsigned cp = len == 1 ? c : c & (0x7f >> len);
  for (size_t i = 1; i < len; i++) {
    if (b(i) >> 6 != 2)
      return false;
    cp = cp << 6 | (b(i) & 63);
  }
  // Indexed by length: the smallest code point that needs that many bytes. c1 bf decodes to 0x7f,
  // below 0x80, and so is overlong.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= least[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
}

// Steps from one code point to the next by the length decode sets, which is never 0 when decode
// succeeds, so the loop always advances. An empty string is valid.
bool valid_by_code_points(std::string_view s) {
  for (size_t len = 0; !s.empty(); s.remove_prefix(len))
    if (!decode(s, len))
      return false;
  return true;
}

TEST(Journal, Utf8AgreesWithDecodingOnEveryShortSequence) {
  std::string s(3, '\0');
  size_t wrong = 0;
  for (unsigned v = 0; v < 1U << 24; v++) {
    s[0] = char(v >> 16);
    s[1] = char(v >> 8);
    s[2] = char(v);
    // Each of one, two and three bytes once.
    for (size_t n = v < 256 ? 1 : v < 65536 ? 2 : 3; n <= 3; n += 3) {
      // The low n bytes of v stand at the end of s, so the view starts 3 - n bytes in: v = 0xc280
      // gives n = 2 and the bytes c2 80.
      std::string_view t(s.data() + 3 - n, n);
      // The order of the operands matters: wrong grows on a disagreement alone, and past the tenth
      // it still counts but prints nothing, so a broken check does not flood the log.
      if (valid_utf8(t) != valid_by_code_points(t) && wrong++ < 10)
        ADD_FAILURE() << "the bytes " << testing::PrintToString(std::string(t));
    }
  }
  // Four bytes: every lead and second byte, with the bytes at the edges of
  // the continuation range after them.
  const unsigned edges[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0xbf, 0xc0, 0xff};
  std::string f(4, '\0');
  // Trying four bytes in full would take 2^32 strings; 64 leads, 256 second bytes and 8 by 8 edges
  // make 2^20. Leads below 0xc0 are left out, as none of them begins a longer sequence.
  for (unsigned lead = 0xc0; lead < 256; lead++)
    for (unsigned second = 0; second < 256; second++)
      for (unsigned third : edges)
        for (unsigned fourth : edges) {
          f = {char(lead), char(second), char(third), char(fourth)};
          if (valid_utf8(f) != valid_by_code_points(f) && wrong++ < 10)
            ADD_FAILURE() << "the bytes " << testing::PrintToString(f);
        }
  EXPECT_EQ(wrong, 0U);
}

// ---- JSON strings, base64, text and times

struct encoding_case {
  const char *name;
  // The json is the exact text expected, with its surrounding quotes, and in the put_text cases
  // with the leading comma and key too.
  std::string bytes, json;
};

void PrintTo(const encoding_case &c, std::ostream *os) { *os << c.name; }

// Control characters are expected in the six-character form, even tab and LF, which JSON could
// write shorter. The delete and UTF-8 cases avoid raw literals because there \x7f would stay four
// characters instead of one byte.
const encoding_case string_cases[] = {
    {"empty", "", R"("")"},
    {"plain", "why?", R"("why?")"},
    {"quote", "say \"hi\"", R"("say \"hi\"")"},
    {"backslash", "a\\b", R"("a\\b")"},
    {"nul", std::string("\0", 1), R"("\u0000")"},
    {"tab_lf_cr", "\t\n\r", R"("\u0009\u000a\u000d")"},
    {"last_control", "\x1f", R"("\u001f")"},
    {"blank", " ", R"(" ")"},
    {"delete", "\x7f", "\"\x7f\""},
    {"slash", "/", R"("/")"},
    {"utf8", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"all_at_once", "\"\\\x01x\x1b", R"("\"\\\u0001x\u001b")"},
};

class JsonString : public testing::TestWithParam<encoding_case> {};

TEST_P(JsonString, EscapesWhatJsonMust) {
  const encoding_case &c = GetParam();
  EXPECT_EQ(written([&](text &t) { put_json_string(t, c.bytes); }), c.json);
}

INSTANTIATE_TEST_SUITE_P(Journal, JsonString, testing::ValuesIn(string_cases),
                         [](const auto &info) { return info.param.name; });

TEST(Journal, EveryByteReadsBackAsItself) {
  for (unsigned b = 0; b < 256; b++) {
    const std::string bytes = {'<', char(b), '>'};
    const std::string s = written([&](text &t) { put_json_string(t, bytes); });
    const bool plain = b >= 0x20 && b != '"' && b != '\\';
    // Two quotes and the three bytes make 5. A control character takes six bytes instead of one,
    // which makes 10, and an escaped quote or backslash takes two, which makes 6.
    EXPECT_EQ(s.size(), plain ? 5U : b < 0x20 ? 10U : 6U) << b;
    if (b >= 0x80)
      continue; // a byte of its own is no UTF-8, and so no JSON text
    std::optional<json> v = units_test::read_json(s);
    ASSERT_TRUE(v && v->kind == json::is::string) << s;
    EXPECT_EQ(v->text, bytes) << b;
  }
}

// The lengths cover each remainder by three, and with it two, one or no padding signs. The high
// bytes reach the last two digits: fb ff splits into 62, 63 and 60, written as + / 8, then one
// padding sign.
const encoding_case base64_cases[] = {
    {"empty", "", R"("")"},
    {"one_byte", "f", R"("Zg==")"},
    {"two_bytes", "fo", R"("Zm8=")"},
    {"three_bytes", "foo", R"("Zm9v")"},
    {"four_bytes", "foob", R"("Zm9vYg==")"},
    {"five_bytes", "fooba", R"("Zm9vYmE=")"},
    {"six_bytes", "foobar", R"("Zm9vYmFy")"},
    {"nul", std::string("\0", 1), R"("AA==")"},
    {"high_byte", "\xff", R"("/w==")"},
    {"high_bytes", "\xff\xff", R"("//8=")"},
    {"all_ones", "\xff\xff\xff", R"("////")"},
    {"the_last_digits", "\xfb\xff", R"("+/8=")"},
    {"a_line", std::string("\xff\0a", 3), R"("/wBh")"},
};

class Base64 : public testing::TestWithParam<encoding_case> {};

TEST_P(Base64, EncodesEachTail) {
  const encoding_case &c = GetParam();
  EXPECT_EQ(written([&](text &t) { put_base64(t, c.bytes); }), c.json);
}

INSTANTIATE_TEST_SUITE_P(Journal, Base64, testing::ValuesIn(base64_cases),
                         [](const auto &info) { return info.param.name; });

// One bad sequence turns the whole value to base64 and changes its key, so a reader can tell from
// the key alone how to take the value.
TEST(Journal, TextIsBase64WhereItIsNotUtf8) {
  const encoding_case cases[] = {
      {"empty", "", R"(, "line": "")"},
      {"utf8", "caf\xc3\xa9\t", ", \"line\": \"caf\xc3\xa9\\u0009\""},
      {"not_utf8", std::string("\xff\0a", 3), R"(, "line_base64": "/wBh")"},
      {"truncated", "\xe2\x82", R"(, "line_base64": "4oI=")"},
  };
  for (const encoding_case &c : cases)
    EXPECT_EQ(written([&](text &t) { put_text(t, "line", c.bytes); }), c.json)
        << c.name;
}

TEST(Journal, MillisecondsHaveThreeDecimals) {
  // A time before the start is expected as zero. INT64_MIN is among the cases because negating it
  // would overflow, and INT64_MAX because the split into whole and fraction must hold at full
  // width.
  const std::pair<usec, const char *> cases[] = {
      {0, "0.000"},
      {1, "0.001"},
      {10, "0.010"},
      {999, "0.999"},
      {1000, "1.000"},
      {1500, "1.500"},
      {123456789, "123456.789"},
      {-1, "0.000"},
      {INT64_MIN, "0.000"},
      {INT64_MAX, "9223372036854775.807"},
  };
  // The capture us = us makes a copy under the same name, since before C++20 a lambda may not
  // capture a structured binding itself.
  for (const auto &[us, ms] : cases)
    EXPECT_EQ(written([us = us](text &t) { put_ms(t, us); }), ms) << us;
}

// ---- The records

const record_kind *kind_named(std::string_view name) {
  for (size_t i = 0; i < record_kind_count; i++)
    if (record_kinds[i].name == name)
      return &record_kinds[i];
  return nullptr;
}

// Whether a record's value is what its key holds.
void expect_holds(const record_key &key, const std::string &got_key,
                  const json &v, const std::string &record) {
  switch (key.what) {
  case holds::number:
    // Digits alone are accepted, so a sign, a fraction or an exponent fails, though each could be
    // valid JSON.
    EXPECT_TRUE(v.kind == json::is::number &&
                v.text.find_first_not_of("0123456789") == std::string::npos)
        << record;
    break;
  case holds::ms:
    // The shortest time is 0.000, five characters, and the point must stand fourth from the end to
    // leave three decimals. The length is tested first so that the index cannot wrap round.
    EXPECT_TRUE(v.kind == json::is::number && v.text.size() >= 5 &&
                v.text[v.text.size() - 4] == '.')
        << record;
    break;
  case holds::text:
    EXPECT_EQ(v.kind, json::is::string) << record;
    return;
  case holds::name: {
    EXPECT_EQ(v.kind, json::is::string) << record;
    std::vector<std::string_view> names(key.names, key.names + key.name_count);
    EXPECT_NE(std::find(names.begin(), names.end(), v.text), names.end())
        << record;
    break;
  }
  }
  EXPECT_EQ(got_key, key.key) << record;
}

struct writer_case {
  const char *kind; // as record_kinds names it
  // Must write exactly one record, as the test expects a single line back.
  std::function<void(journal &)> write;
  std::string record; // without its time
};

void PrintTo(const writer_case &c, std::ostream *os) { *os << c.kind; }

// Each kind in record_kinds needs at least one case here, or the test of kinds below fails. The
// end by SIGPIPE is given status 0 yet expects 141, which is 128 plus signal 13, as a shell would
// report it.
const writer_case writer_cases[] = {
    {"start", [](journal &j) { record_start(j, 123, 456); },
     R"({"pid": 123, "console_pid": 456})"},
    {"line", [](journal &j) { record_line(j, 1, "why?"); },
     R"({"n": 1, "line": "why?"})"},
    {"line", [](journal &j) { record_line(j, 2, "\xff"); },
     R"({"n": 2, "line_base64": "/w=="})"},
    {"long_line",
     [](journal &j) { record_long_line(j, 3, 70000, "head", "\xfftail"); },
     R"({"n": 3, "long_line": 70000, "head": "head", "tail_base64": "/3RhaWw="})"},
    {"unnumbered",
     [](journal &j) { record_unnumbered(j, 4, unnumbered::long_line); },
     R"({"n": 4, "unnumbered": "long line"})"},
    {"unnumbered",
     [](journal &j) { record_unnumbered(j, 4, unnumbered::backlog); },
     R"({"n": 4, "unnumbered": "backlog"})"},
    {"reply", [](journal &j) { record_written(j, 5, reply_kind::prompt, 2); },
     R"({"n": 5, "kind": "prompt", "bytes": 2})"},
    {"reply", [](journal &j) { record_written(j, 5, reply_kind::ack, 5); },
     R"({"n": 5, "kind": "ack", "bytes": 5})"},
    {"reply",
     [](journal &j) { record_written(j, 5, reply_kind::analysis, 900); },
     R"({"n": 5, "kind": "analysis", "bytes": 900})"},
    {"fault",
     [](journal &j) {
       // The largest reply number there is: it must come out with all its digits, neither negative
       // nor rounded.
       record_fault(j, UINT64_MAX, name_of(fault::signal), 10);
     },
     R"({"n": 18446744073709551615, "fault": "signal", "bytes": 10})"},
    {"end", [](journal &j) { record_end(j, ended::input, 0, 0); },
     R"({"end": "input", "status": 0})"},
    {"end", [](journal &j) { record_end(j, ended::output, 0, SIGPIPE); },
     R"({"end": "output", "status": 141, "signal": "PIPE"})"},
    {"out", [](journal &j) { record_piece(j, 0, "out", "> "); },
     R"({"n": 0, "out": "> "})"},
    {"err", [](journal &j) { record_piece(j, 2, "err", "\xff."); },
     R"({"n": 2, "err_base64": "/y4="})"},
    {"mismatch", [](journal &j) { record_mismatch(j, 3, "line 3"); },
     R"({"n": 3, "mismatch": "line 3"})"},
};

class Records : public testing::TestWithParam<writer_case> {};

TEST_P(Records, HoldTheKeysTheirKindLists) {
  const writer_case &c = GetParam();
  const record_kind *kind = kind_named(c.kind);
  ASSERT_NE(kind, nullptr) << c.kind;
  journal_file f;
  ASSERT_GE(f.j.fd, 0);
  c.write(f.j);
  strings got = f.lines();
  ASSERT_EQ(got.size(), 1U);
  const std::string &record = got[0];
  std::optional<json> v = units_test::read_json(record);
  ASSERT_TRUE(v && v->kind == json::is::object) << record;
  // Its keys in the table's order, an optional one perhaps left out.
  size_t i = 0;
  // Two positions move through the lists: at through the table's keys, i through the record's. An
  // optional key that is missing moves at alone, as for the end record without a signal. Once the
  // record's keys run out k is empty, so an optional key is still skipped and a required one fails
  // the assertion.
  for (size_t at = 0; at < kind->key_count; at++) {
    const record_key &key = kind->keys[at];
    std::string k = i < v->keys.size() ? v->keys[i] : "";
    if (key.what == holds::text && k == std::string(key.key) + "_base64")
      k = std::string(key.key);
    if (key.optional && k != key.key)
      continue;
    ASSERT_LT(i, v->keys.size()) << record;
    expect_holds(key, k, v->items[i], record);
    i++;
  }
  // Keys left over here would be ones the table does not list.
  EXPECT_EQ(i, v->keys.size()) << record;
  // The time is the last key; the rest is as written.
  size_t ms = record.rfind(", \"ms\": ");
  ASSERT_NE(ms, std::string::npos) << record;
  // The time differs from run to run, so it is cut off before the comparison; the cut takes the
  // closing brace with it, which is put back.
  EXPECT_EQ(record.substr(0, ms) + "}", c.record);
}

INSTANTIATE_TEST_SUITE_P(Journal, Records, testing::ValuesIn(writer_cases),
                         [](const auto &info) {
                           // Several cases share a kind, and test names must be unique, so the
                           // index is added: the two line cases become line1 and line2.
                           return info.param.kind + std::to_string(info.index);
                         });

TEST(Journal, EveryKindHasAWriterAndItsOwnFirstKey) {
  std::set<std::string> written_kinds, firsts;
  for (const writer_case &c : writer_cases)
    written_kinds.insert(c.kind);
  for (size_t i = 0; i < record_kind_count; i++) {
    const record_kind &k = record_kinds[i];
    EXPECT_EQ(written_kinds.count(std::string(k.name)), 1U) << k.name;
    // Has to stop the test rather than just fail it, because keys[1] is read below.
    ASSERT_GT(k.key_count, 1U) << k.name;
    EXPECT_EQ(k.keys[k.key_count - 1].key, "ms") << k.name;
    // A reader tells the kinds apart by the first key but "n".
    std::string_view first =
        k.keys[0].key == "n" ? k.keys[1].key : k.keys[0].key;
    // The insertion reports false when another kind already begins with this key.
    EXPECT_TRUE(firsts.insert(std::string(first)).second) << first;
  }
  // With the check in the loop, equal counts mean that no case names a kind the table lacks and
  // that no two kinds in the table share a name.
  EXPECT_EQ(written_kinds.size(), record_kind_count);
}

// The escaped line takes 6 * line_limit bytes, and journal_room leaves 256 for the keys, the time
// and the number, here at its longest with 20 digits. A longer key or a new field in the line
// record eats into that margin.
TEST(Journal, TheLongestRecordFitsItsRoom) {
  // A line of the most bytes, each escaped to six.
  const std::string line(line_limit, '\x01');
  journal_file f;
  ASSERT_GE(f.j.fd, 0);
  record_line(f.j, UINT64_MAX, line);
  strings got = f.lines();
  ASSERT_EQ(got.size(), 1U);
  std::optional<json> v = units_test::read_json(got[0]);
  ASSERT_TRUE(v && v->get("line") != nullptr) << got[0].substr(0, 80);
  EXPECT_EQ(v->get("line")->text, line);
}

// The lines grow from 100 to 10000 bytes, so records of many lengths follow one another in the
// journal's room, and one lost, split or out of place shows.
TEST(Journal, RecordsComeInOrderAndInTime) {
  journal_file f;
  ASSERT_GE(f.j.fd, 0);
  record_start(f.j, 1, 2);
  for (uint64_t n = 1; n <= 100; n++)
    record_line(f.j, n, std::string(size_t(n) * 100, 'x'));
  record_end(f.j, ended::input, 0, 0);
  strings got = f.lines();
  ASSERT_EQ(got.size(), 102U);
  double last = 0;
  for (size_t i = 0; i < got.size(); i++) {
    std::optional<json> v = units_test::read_json(got[i]);
    ASSERT_TRUE(v && v->get("ms") != nullptr) << got[i].substr(0, 80);
    double ms = std::strtod(v->get("ms")->text.c_str(), nullptr);
    // Equal times are allowed, as two records can fall in the same microsecond.
    EXPECT_GE(ms, last);
    last = ms;
    // The start record at 0 and the end record at 101 have no "n" to look up. With the start
    // record first, line i is also record i.
    if (i > 0 && i <= 100) {
      EXPECT_EQ(v->get("n")->text, std::to_string(i));
    }
  }
}

} // namespace
