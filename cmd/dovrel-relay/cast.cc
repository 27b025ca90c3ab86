#include "cast.h"

#include <cstring>

#include "journal.h"

using std::string_view;
using namespace std::string_view_literals;

namespace {

constexpr string_view replacement = "\xef\xbf\xbd";

// Whether continuation bytes after s make a character of it. A lead byte
// limits the byte after it to a part of 80..bf, and each part holds 80, 90
// or a0.
bool starts_character(string_view s) {
  for (char next : {'\x80', '\x90', '\xa0'}) {
    char c[4] = {0, next, '\x80', '\x80'};
    std::memcpy(c, s.data(), s.size());
    c[s.size()] = next;
    for (size_t n = s.size() + 1; n <= 4; n++)
      if (valid_utf8(string_view(c, n)))
        return true;
  }
  return false;
}

// What s begins with: a whole character, or the start of one (len 0 when
// the first byte can start none).
struct step {
  size_t len;
  bool whole;
};

step next(string_view s) {
  s = first(s, 4);
  if ((unsigned char)s[0] < 0x80)
    return {1, true};
  for (size_t n = 2; n <= s.size(); n++)
    if (valid_utf8(first(s, n)))
      return {n, true};
  size_t n = 0;
  while (n < s.size() && n < 3 && starts_character(first(s, n + 1)))
    n++;
  return {n, false};
}

// s escaped for a JSON string, without the quotes around it.
void put_escaped(text &t, string_view s) {
  constexpr size_t chunk = 256;
  char room[2 + 6 * chunk];
  for (size_t at = 0; at < s.size(); at += chunk) {
    text e{room, sizeof room};
    put_json_string(e, first(from(s, at), chunk));
    put(t, string_view(room + 1, e.len - 2));
  }
}

void put_seconds(text &t, usec us) {
  us = us < 0 ? 0 : us;
  put_number(t, uint64_t(us / 1000000));
  char frac[7] = {'.'};
  for (size_t k = 6; k > 0; k--, us /= 10)
    frac[k] = char('0' + us % 10);
  put(t, string_view(frac, sizeof frac));
}

void put_event_start(text &t, usec since_start, cast_code code) {
  const char c[1] = {char(code)};
  put(t, "["sv);
  put_seconds(t, since_start);
  for (string_view s : {", \""sv, string_view(c, 1), "\", \""sv})
    put(t, s);
}

} // namespace

void put_cast_header(text &t, unsigned width, unsigned height,
                     int64_t unix_seconds) {
  put(t, "{\"version\": 2, \"width\": "sv);
  put_number(t, width);
  put(t, ", \"height\": "sv);
  put_number(t, height);
  if (unix_seconds >= 0) {
    put(t, ", \"timestamp\": "sv);
    put_number(t, uint64_t(unix_seconds));
  }
  put(t, "}\n"sv);
}

void put_cast_event(text &t, usec since_start, cast_code code, string_view data,
                    cast_carry &carry) {
  const size_t mark = t.len;
  put_event_start(t, since_start, code);
  size_t taken = 0; // bytes of carry and data in the event
  size_t i = 0;     // of data
  if (carry.len > 0) {
    char c[4];
    const size_t more = first(data, sizeof c - carry.len).size();
    std::memcpy(c, carry.bytes, carry.len);
    if (more > 0) // an empty view may hold no pointer
      std::memcpy(c + carry.len, data.data(), more);
    const size_t n = carry.len + more;
    step s = next(string_view(c, n));
    if (!s.whole && s.len == n && more == data.size()) {
      std::memcpy(carry.bytes, c, n);
      carry.len = n;
      t.len = mark;
      return;
    }
    if (s.whole)
      put_escaped(t, string_view(c, s.len));
    else
      put(t, replacement);
    i = s.len > carry.len ? s.len - carry.len : 0;
    taken = carry.len + i;
  }
  size_t run = i; // where the bytes not yet written begin
  while (i < data.size()) {
    step s = next(from(data, i));
    if (s.whole) {
      i += s.len;
      continue;
    }
    if (s.len > 0 && i + s.len == data.size())
      break;
    put_escaped(t, string_view(data.data() + run, i - run));
    put(t, replacement);
    i += s.len > 0 ? s.len : 1;
    run = i;
  }
  put_escaped(t, string_view(data.data() + run, i - run));
  taken += i;
  carry.len = data.size() - i;
  if (carry.len > 0)
    std::memcpy(carry.bytes, data.data() + i, carry.len);
  if (taken == 0)
    t.len = mark;
  else
    put(t, "\"]\n"sv);
}

void put_cast_end(text &t, usec since_start, cast_code code,
                  cast_carry &carry) {
  if (carry.len == 0)
    return;
  put_event_start(t, since_start, code);
  put(t, replacement);
  put(t, "\"]\n"sv);
  carry.len = 0;
}
