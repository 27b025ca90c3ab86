// The random model: seeded random inputs built from the pieces that trip
// line-oriented programs, checked against a small model of the dialogue
// written independently of the program. Its trimming decodes UTF-8 forwards
// into characters and invalid sequences, where the program matches byte
// patterns. With tests/replies.h, the model is the tests' one deliberate
// independent copy of the protocol.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// One decoded unit: a character, or an invalid sequence (code point -1).
struct unit {
  long cp;
  size_t len;
};

unit decode(const std::string &s, size_t at) {
  auto byte = [&](size_t i) {
    return at + i < s.size() ? (unsigned char)s[at + i] : 0u;
  };
  unsigned b0 = byte(0);
  if (b0 < 0x80)
    return {long(b0), 1};
  size_t len;
  unsigned lo = 0x80, hi = 0xbf;
  long cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    lo = b0 == 0xe0 ? 0xa0 : 0x80;
    hi = b0 == 0xed ? 0x9f : 0xbf;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    lo = b0 == 0xf0 ? 0x90 : 0x80;
    hi = b0 == 0xf4 ? 0x8f : 0xbf;
  } else {
    return {-1, 1};
  }
  for (size_t i = 1; i < len; i++) {
    unsigned b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf))
      return {-1, i}; // the longest start of a valid sequence
    cp = cp << 6 | (b & 0x3f);
  }
  return {cp, len};
}

bool white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string model_trim(const std::string &line) {
  std::vector<unit> units;
  for (size_t at = 0; at < line.size(); at += units.back().len)
    units.push_back(decode(line, at));
  size_t first = 0, last = units.size(), start = 0, len = line.size();
  for (; first < last && white_space(units[first].cp); first++) {
    start += units[first].len;
    len -= units[first].len;
  }
  while (last > first && white_space(units[last - 1].cp))
    len -= units[--last].len;
  return line.substr(start, len);
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}

std::string model_reply(const std::string &raw) {
  std::string line = model_trim(raw);
  if (line.empty())
    return prompt;
  std::string low = lower(line);
  if (low.rfind("/load ", 0) == 0 || low.rfind("/save ", 0) == 0 ||
      low == "/compact" || low == "/clear" || low == "/context clear")
    return ack;
  return low.find("category=latency") != std::string::npos ? latency_reply()
                                                           : cpu_reply();
}

std::string model_dialogue(const std::string &input) {
  std::string out = prompt;
  size_t at = 0;
  while (at < input.size()) {
    size_t lf = input.find('\n', at);
    size_t end = lf == std::string::npos ? input.size() : lf;
    if (end - at >= line_limit)
      break;
    std::string line = input.substr(at, end - at);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r')
      line.pop_back();
    out += model_reply(line);
    at = end + 1;
  }
  return out;
}

const std::vector<std::string> pieces = {
    // slash commands and their near misses
    "/load ", "/load", "/LOAD x", "/save ", "/Save", "/compact", "/COMPACT",
    "/compactx", "/clear", "/Clear", "/clear now", "/context clear",
    "/context  clear", "/CONTEXT CLEAR", "/context", "/", "/lo", "load ",
    // the category key, in any case, whole and broken
    "category=latency", "CATEGORY=LATENCY", "Category=Latency",
    "category=latenc", "category =latency", "categorylatency", "=latency",
    // white space and look-alikes
    " ", "\t", "\v", "\f", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe2\x80\x8b",
    "\xef\xbb\xbf",
    // line ends, NUL, invalid and cut UTF-8
    "\r", "\n", "\n", "\r\n", std::string(1, '\0'), "\xff", "\xc2", "\xe2\x80",
    "\xf0\x9f", "\xf0\x9f\x98", "\x80", "\xc0\xa0", "\xed\xa0\x80",
    "\xf4\x90\x80\x80",
    // ordinary text
    "hello", "why is p99 up?", "x"};

std::string random_input(std::mt19937 &rng) {
  std::string s;
  int n = int(rng() % 12);
  for (int i = 0; i < n; i++) {
    if (rng() % 40 == 0) {
      // A line right at the limit or just past it.
      size_t room = line_limit - 1 + rng() % 2;
      std::string head = pieces[rng() % pieces.size()];
      if (head.find('\n') != std::string::npos)
        head = "x";
      s += '\n' + head + std::string(room - head.size(), 'x');
      if (rng() % 2 != 0)
        s += '\n';
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

// True when the input holds a line that ends the session.
bool ends_session(const std::string &input) {
  size_t at = 0;
  for (size_t lf; (lf = input.find('\n', at)) != std::string::npos; at = lf + 1)
    if (lf - at >= line_limit)
      return true;
  return input.size() - at >= line_limit;
}

// Many random inputs share one process, so that the count stays high where a
// process starts slowly (sanitizers, an emulator). Each is joined to the next
// by a LF; one that ends the session, and the last, close a dialogue.
TEST(Random, DialogueMatchesTheModel) {
  std::mt19937 rng(20261215);
  const int inputs = 3000, per_dialogue = 40;
  for (int i = 0; i < inputs;) {
    std::string dialogue;
    int first = i;
    for (int n = 0; n < per_dialogue && i < inputs; n++, i++) {
      std::string input = random_input(rng);
      dialogue += n > 0 ? "\n" + input : input;
      if (ends_session(input)) {
        i++;
        break;
      }
    }
    result r = run(dialogue);
    std::string expected = model_dialogue(dialogue);
    ASSERT_TRUE(r.exited_zero())
        << "inputs #" << first << " to #" << i - 1 << ": status " << r.status
        << (r.timed_out ? ", timed out" : "") << ", standard error " << r.err;
    ASSERT_EQ(r.err, banner) << "inputs #" << first << " to #" << i - 1;
    if (r.out != expected) {
      size_t at = 0;
      while (at < r.out.size() && at < expected.size() &&
             r.out[at] == expected[at])
        at++;
      FAIL() << "inputs #" << first << " to #" << i - 1
             << ": output differs from the model at byte " << at
             << " of the dialogue "
             << testing::PrintToString(dialogue.substr(0, 400));
    }
  }
}

TEST(Random, ModelAgreesWithKnownCases) {
  EXPECT_EQ(model_trim("\xc2\xa0 x\xe2\x80\xa8"), "x");
  EXPECT_EQ(model_trim("\xe2\x80\xe2\x80\xa8"), "\xe2\x80");
  EXPECT_EQ(model_trim("\xf0\x9f\xe2\x80\x80"), "\xf0\x9f");
  EXPECT_EQ(model_trim("\xe2\x80\x8b"), "\xe2\x80\x8b");
  EXPECT_EQ(model_dialogue("a\r\n\nb"),
            prompt + cpu_reply() + prompt + cpu_reply());
  EXPECT_EQ(model_dialogue(std::string(line_limit, 'x') + "\n/clear\n"),
            prompt);
}

} // namespace
} // namespace dovrel_test
