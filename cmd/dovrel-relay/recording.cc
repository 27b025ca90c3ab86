/*
 * Reads a recording back one line at a time, each line a JSON object, and refuses the first one
 * that breaks a rule, with a message giving its line number. A caller opens the recording, reads
 * records until the answer is other than got::record, then closes it. For each record, fill finds
 * a whole line in the room, split cuts it into members, kind_of picks the kind, and take turns
 * each value into a field. Members and texts are views into the room, so they last only until the
 * next read. The position, the record count and the last time move on only once a record has
 * passed every check.
 */
#include "recording.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "../io.h"
#include "options.h"

using std::string_view;
using namespace std::string_view_literals;

namespace {

// The room holds the file read ahead, then the texts of one record. A text
// decoded is never longer than its JSON or base64, so all of one record's
// texts fit in record_limit bytes.
constexpr size_t ahead_size = recording_room - record_limit;

// The kinds a recording holds, by the names of journal.cc's table.
struct kind_entry {
  string_view kind;
  entry what;
};
// kind_of joins this table to record_kinds by name. A kind of record_kinds that has no entry here
// is passed over, so its first key tells nothing.
constexpr kind_entry kind_entries[] = {{"start", entry::start},
                                       {"line", entry::line},
                                       {"long_line", entry::long_line},
                                       {"unnumbered", entry::unnumbered},
                                       {"reply", entry::reply},
                                       {"fault", entry::fault},
                                       {"end", entry::end},
                                       {"out", entry::piece},
                                       {"err", entry::piece},
                                       {"mismatch", entry::mismatch}};

// ---- JSON

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result may be e itself, so callers compare it with e before they look at the byte there.
const char *blanks(const char *p, const char *e) {
  while (p < e && blank(*p))
    p++;
  return p;
}

// With no digit at p the result is p itself, which number_end takes as a missing digit.
const char *digits(const char *p, const char *e) {
  while (p < e && *p >= '0' && *p <= '9')
    p++;
  return p;
}

// Leaves p where it is: the caller steps over the four digits. "00e9" gives 0xe9; on false, v may
// hold a part of the number.
bool hex4(const char *p, const char *e, unsigned &v) {
  if (e - p < 4)
    return false;
  v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0)
      return false;
    v = v * 16 + unsigned(d);
  }
  return true;
}

// cp is at most 0x10ffff and no surrogate, as json_string joins pairs and refuses lone halves, so
// four bytes are enough. 0xe9 takes two: 0xc0 | 3 and 0x80 | 0x29, that is c3 a9.
void put_utf8(text &t, unsigned cp) {
  char b[4];
  size_t n = 0;
  if (cp < 0x80) {
    b[n++] = char(cp);
  } else if (cp < 0x800) {
    b[n++] = char(0xc0 | (cp >> 6));
    b[n++] = char(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    b[n++] = char(0xe0 | (cp >> 12));
    b[n++] = char(0x80 | ((cp >> 6) & 63));
    b[n++] = char(0x80 | (cp & 63));
  } else {
    b[n++] = char(0xf0 | (cp >> 18));
    b[n++] = char(0x80 | ((cp >> 12) & 63));
    b[n++] = char(0x80 | ((cp >> 6) & 63));
    b[n++] = char(0x80 | (cp & 63));
  }
  put(t, string_view(b, n));
}

// A JSON string from its opening quote; p is left past its closing one. Its
// bytes go into out where there is one. A surrogate must be half of a pair.
bool json_string(const char *&p, const char *e, text *out) {
  if (p == e || *p != '"')
    return false;
  for (p++;;) {
    const char *plain = p;
    // The cast matters where char is signed: the bytes of UTF-8 from 0x80 up would be negative
    // there, and pass for control characters.
    while (p < e && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20)
      p++;
    if (out != nullptr)
      put(*out, string_view(plain, size_t(p - plain)));
    if (p == e || (unsigned char)*p < 0x20)
      return false;
    if (*p++ == '"')
      return true;
    if (p == e)
      return false;
    // The two strings go index by index: n is at 5 in named, and LF at 5 in meant.
    constexpr string_view named = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    size_t k = named.find(*p++);
    unsigned cp = 0;
    if (k != string_view::npos) {
      // p is already past the letter after the backslash, so the letter itself is p[-1] below.
      cp = (unsigned char)meant[k];
    } else if (p[-1] != 'u' || !hex4(p, e, cp)) {
      return false;
    } else {
      p += 4;
      unsigned low = 0;
      // A low half may only come second, after a high one.
      if (cp >= 0xdc00 && cp <= 0xdfff)
        return false;
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, e, low) ||
            low < 0xdc00 || low > 0xdfff)
          return false;
        p += 6;
        // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
    }
    if (out != nullptr)
      put_utf8(*out, cp);
  }
}

// Past the JSON number at p, or null.
const char *number_end(const char *p, const char *e) {
  if (p < e && *p == '-')
    p++;
  // A leading 0 stands alone. Of "012" only the 0 is taken, and the caller then refuses the 1,
  // where it needs a comma or a closing bracket.
  const char *d = p < e && *p == '0' ? p + 1 : digits(p, e);
  if (d == p)
    return nullptr;
  p = d;
  if (p < e && *p == '.') {
    d = digits(p + 1, e);
    if (d == p + 1)
      return nullptr;
    p = d;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < e && (*p == '+' || *p == '-'))
      p++;
    d = digits(p, e);
    if (d == p)
      return nullptr;
    p = d;
  }
  return p;
}

// Past the JSON value at p, or null. Arrays and objects nest at most 64 deep.
const char *value_end(const char *p, const char *e, int depth) {
  if (p == e)
    return nullptr;
  if (*p == '"')
    return json_string(p, e, nullptr) ? p : nullptr;
  if (*p == '-' || (*p >= '0' && *p <= '9'))
    return number_end(p, e);
  // What follows the word is left to the caller: "truex" ends after true here, and fails on the x.
  for (string_view word : {"true"sv, "false"sv, "null"sv})
    if (first(string_view(p, size_t(e - p)), word.size()) == word)
      return p + word.size();
  // The depth bounds the recursion, whatever the line holds. split passes 1 for a record's values,
  // so the record's own object counts as the first of the 64 levels.
  if ((*p != '[' && *p != '{') || depth >= 64)
    return nullptr;
  const bool object = *p == '{';
  const char close = object ? '}' : ']';
  p = blanks(p + 1, e);
  // Only an empty array or object may close here. After a comma the loop wants another element, so
  // "[1,]" is refused.
  if (p < e && *p == close)
    return p + 1;
  for (;;) {
    if (object) {
      if (!json_string(p, e, nullptr))
        return nullptr;
      p = blanks(p, e);
      if (p == e || *p != ':')
        return nullptr;
      p = blanks(p + 1, e);
    }
    p = value_end(p, e, depth + 1);
    if (p == nullptr)
      return nullptr;
    p = blanks(p, e);
    if (p < e && *p == close)
      return p + 1;
    if (p == e || *p != ',')
      return nullptr;
    p = blanks(p + 1, e);
  }
}

// One key of a record's object and its value as the line holds it.
struct member {
  char key[24]; // decoded; longer than any record's key, and cut there
  size_t key_len;
  enum class is : unsigned char { string, number, other } type;
  string_view raw; // a string's JSON between its quotes, a number as written
  string_view key_view() const { return {key, key_len}; }
};

// More than any record has: an object with more has a key twice or one no
// record has.
constexpr size_t most_members = 16;

// The members of the one object that line is, or why it is none.
const char *split(string_view line, member *m, size_t &count) {
  // raw in each member points into line, while the key is decoded into the member itself, so
  // key_view lasts only as long as that member stays in place.
  const char *p = line.data(), *e = line.data() + line.size();
  p = blanks(p, e);
  if (p == e || *p++ != '{')
    return "not JSON";
  p = blanks(p, e);
  count = 0;
  bool too_many = false;
  // At the end of the line this is true too, so that json_string fails below and a lone "{" is
  // refused.
  bool more = p == e || *p != '}';
  if (!more)
    p++;
  while (more) {
    member one{};
    text key{one.key, sizeof one.key};
    if (!json_string(p, e, &key))
      return "not JSON";
    one.key_len = key.len;
    p = blanks(p, e);
    if (p == e || *p++ != ':')
      return "not JSON";
    p = blanks(p, e);
    const char *value = p;
    p = value_end(p, e, 1);
    if (p == nullptr)
      return "not JSON";
    if (*value == '"') {
      one.type = member::is::string;
      // The two quotes are cut off: "ab" takes four bytes and raw keeps two. take counts on them
      // still being there on either side of raw.
      one.raw = string_view(value + 1, size_t(p - value) - 2);
    } else if (*value == '-' || (*value >= '0' && *value <= '9')) {
      one.type = member::is::number;
      one.raw = string_view(value, size_t(p - value));
    } else {
      one.type = member::is::other;
    }
    // Members beyond the limit are still parsed but not kept, so broken JSON after them is
    // reported as such, before the number of keys.
    if (count < most_members)
      m[count++] = one;
    else
      too_many = true;
    p = blanks(p, e);
    if (p < e && *p == '}')
      more = false;
    else if (p == e || *p != ',')
      return "not JSON";
    // Steps over the comma or the closing brace alike. After the brace only blanks may come before
    // the end of the line.
    p = blanks(p + 1, e);
  }
  if (p != e)
    return "not JSON";
  return too_many ? "more keys than any record holds" : nullptr;
}

// ---- Values

// A whole number's value, or why it has none.
const char *whole_number(const member &m, uint64_t &v) {
  if (m.type != member::is::number || m.raw.empty() ||
      m.raw.find_first_not_of("0123456789") != string_view::npos)
    return " is not a whole number";
  v = 0;
  for (char c : m.raw) {
    auto d = uint64_t(c - '0');
    // Tested before the step, so that v * 10 + d cannot wrap: 18446744073709551615 passes, and a
    // last digit of 6 is refused.
    if (v > (UINT64_MAX - d) / 10)
      return " is too large";
    v = v * 10 + d;
  }
  return nullptr;
}

// Milliseconds, whole or with at most three decimals, as microseconds: no
// sign and no exponent, as the journal and JSON writers write them.
const char *milliseconds(const member &m, usec &us) {
  constexpr const char *bad =
      " is not milliseconds with at most three decimals";
  if (m.type != member::is::number)
    return bad;
  size_t dot = m.raw.find('.');
  string_view whole = first(m.raw, dot);
  string_view part = dot == string_view::npos ? ""sv : from(m.raw, dot + 1);
  if (whole.empty() || part.size() > 3 ||
      whole.find_first_not_of("0123456789") != string_view::npos ||
      part.find_first_not_of("0123456789") != string_view::npos)
    return bad;
  uint64_t v = 0;
  for (char c : whole) {
    if (v > uint64_t(INT64_MAX) / 10)
      return " is too large";
    v = v * 10 + uint64_t(c - '0');
  }
  // The limit is that of the signed usec, tested while v still counts milliseconds, so that the
  // product below fits.
  if (v > uint64_t(INT64_MAX) / 1000)
    return " is too large";
  v *= 1000;
  // The first decimal is worth 100 us, the next 10, the last 1: "12.5" gives 12000 + 500, and
  // "12.05" gives 12000 + 50.
  uint64_t scale = 100;
  for (char c : part) {
    v += uint64_t(c - '0') * scale;
    scale /= 10;
  }
  // Needed again after the decimals: the largest whole part allowed leaves room for 807 us, and
  // they can add 999.
  if (v > uint64_t(INT64_MAX))
    return " is too large";
  us = usec(v);
  return nullptr;
}

// "=" gives -1 as well; base64 itself decides where padding may stand.
int sextet(char c) {
  return c >= 'A' && c <= 'Z'   ? c - 'A'
         : c >= 'a' && c <= 'z' ? c - 'a' + 26
         : c >= '0' && c <= '9' ? c - '0' + 52
         : c == '+'             ? 62
         : c == '/'             ? 63
                                : -1;
}

// The bytes of base64 as put_base64 writes it, padded and with no bits to
// spare, written over s from its start: len of them.
bool base64(string_view s, char *out, size_t &len) {
  // out may be the start of s itself: each group of four characters is read whole before its three
  // bytes at most are written, so writing stays behind reading.
  len = 0;
  if (s.size() % 4 != 0)
    return false;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    size_t pad = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = s[i + k];
      int d = sextet(c);
      // Padding may take only the last two places of the last group, and once it has begun no
      // other character may follow.
      if (c == '=' && k >= 2 && i + 4 == s.size())
        pad++;
      else if (d < 0 || pad > 0)
        return false;
      v = v << 6 | uint32_t(d < 0 ? 0 : d);
    }
    // The bits that padding drops must be zero, so that bytes have one spelling only. "QQ==" gives
    // 0x410000, one byte 0x41; "QR==" gives 0x411000 and is refused.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return false;
    const char b[3] = {char(v >> 16), char(v >> 8), char(v)};
    std::memcpy(out + len, b, 3 - pad);
    len += 3 - pad;
  }
  return true;
}

// A text key also matches with "_base64" after it, seven characters more, as in "out_base64" for
// "out". take tells the two forms apart by comparing the key again.
bool is_key(const record_key &k, string_view key) {
  return key == k.key ||
         (k.what == holds::text && key.size() == k.key.size() + 7 &&
          first(key, k.key.size()) == k.key &&
          from(key, k.key.size()) == "_base64"sv);
}

// What tells a kind apart: its first key but "n".
const record_key &first_key(const record_kind &k) {
  // A kind with no key but "n" is told by "n" itself.
  return k.keys[0].key == "n"sv && k.key_count > 1 ? k.keys[1] : k.keys[0];
}

// The kind of the record whose members are m: that of the first key that
// tells one apart.
const record_kind *kind_of(const member *m, size_t count, entry &what) {
  // The record's members make the outer loop, so where a line mixes the keys of two kinds, the
  // earlier key decides. decode then refuses those the chosen kind lacks.
  for (size_t i = 0; i < count; i++)
    for (size_t k = 0; k < record_kind_count; k++)
      if (is_key(first_key(record_kinds[k]), m[i].key_view()))
        for (const kind_entry &ke : kind_entries)
          if (ke.kind == record_kinds[k].name) {
            what = ke.what;
            return &record_kinds[k];
          }
  return nullptr;
}

// The key goes out unescaped, which suits only keys from the table or matched against it. decode
// writes an unknown key with put_json_string instead.
void put_key(text &t, string_view key, string_view after) {
  for (string_view s : {"\""sv, key, "\""sv, after})
    put(t, s);
}

// Takes the value m of key into out; its texts are decoded into texts. The
// first text of a record is the one out keeps.
bool take(const record_key &key, const member &m, recorded &out, text &texts,
          bool &kept_text, text &why) {
  const char *wrong = nullptr;
  switch (key.what) {
  case holds::number: {
    uint64_t v = 0;
    wrong = whole_number(m, v);
    if (wrong == nullptr && key.key == "status"sv && v > uint64_t(INT_MAX))
      wrong = " is too large";
    if (wrong != nullptr)
      break;
    // A number under a key not named here is checked all the same, but not kept.
    if (key.key == "n"sv)
      out.n = v;
    else if (key.key == "status"sv)
      out.status = int(v);
    else if (key.key == "bytes"sv || key.key == "long_line"sv)
      out.count = v;
    break;
  }
  case holds::ms:
    wrong = milliseconds(m, out.at);
    break;
  case holds::text: {
    if (m.type != member::is::string) {
      put_key(why, m.key_view(), " is not a string"sv);
      return false;
    }
    const size_t at = texts.len;
    // One byte back from raw is the opening quote, and the end given takes in the closing one. The
    // result can be ignored: value_end has already passed this same string.
    const char *p = m.raw.data() - 1;
    (void)json_string(p, m.raw.data() + m.raw.size() + 1, &texts);
    string_view s(texts.data + at, texts.len - at);
    if (m.key_view() != key.key) {
      size_t len = 0;
      if (!base64(s, texts.data + at, len)) {
        put_key(why, m.key_view(), " is not base64"sv);
        return false;
      }
      // The bytes now lie over their own base64. Cutting len back lets the next text start right
      // after them.
      texts.len = at + len;
      s = string_view(texts.data + at, len);
    }
    // First goes by the order of the kind's keys, not of the line, since decode takes the values
    // in that order. Later texts are checked but not kept.
    if (!kept_text)
      out.bytes = s;
    kept_text = true;
    break;
  }
  case holds::name: {
    char room[32];
    text name{room, sizeof room};
    if (m.type == member::is::string) {
      const char *p = m.raw.data() - 1;
      (void)json_string(p, m.raw.data() + m.raw.size() + 1, &name);
    }
    // i is the name's place in the key's list. For "end" it is cast straight to ended, so the list
    // and that enum must keep the same order.
    size_t i = 0;
    while (i < key.name_count && key.names[i] != view(name))
      i++;
    if (m.type != member::is::string)
      wrong = " is not a string";
    else if (i == key.name_count)
      wrong = " holds an unknown name";
    else if (key.key == "end"sv)
      out.why = ended(i);
    else if (key.key == "signal"sv)
      out.signal = signal_number(view(name));
    break;
  }
  }
  if (wrong != nullptr)
    put_key(why, m.key_view(), wrong);
  return wrong == nullptr;
}

// The record that line is, with its texts decoded into texts, or false and
// why not.
bool decode(string_view line, recorded &out, text &texts, text &why) {
  // Checked on the whole line first, as json_string copies bytes from 0x80 up without looking at
  // them.
  if (!valid_utf8(line)) {
    put(why, "not UTF-8"sv);
    return false;
  }
  member m[most_members];
  size_t count = 0;
  if (const char *wrong = split(line, m, count)) {
    put(why, wrong);
    return false;
  }
  const record_kind *kind = kind_of(m, count, out.what);
  if (kind == nullptr) {
    put(why, "no record of a known kind"sv);
    return false;
  }
  if (out.what == entry::piece)
    out.s = kind->name == "err"sv ? stream::err : stream::out;
  // Unknown keys are refused before any value is taken, so the loop below need only look for the
  // keys the kind has.
  for (size_t i = 0; i < count; i++) {
    size_t k = 0;
    while (k < kind->key_count && !is_key(kind->keys[k], m[i].key_view()))
      k++;
    if (k == kind->key_count) {
      put(why, "an unknown key "sv);
      put_json_string(why, m[i].key_view());
      return false;
    }
  }
  bool kept_text = false;
  for (size_t k = 0; k < kind->key_count; k++) {
    const record_key &key = kind->keys[k];
    const member *value = nullptr;
    for (size_t i = 0; i < count; i++) {
      if (!is_key(key, m[i].key_view()))
        continue;
      // is_key matches both forms of a text key, so a text given plainly and in base64 also counts
      // as twice.
      if (value != nullptr) {
        put_key(why, key.key, " twice"sv);
        return false;
      }
      value = &m[i];
    }
    // The field keeps the value that read_record's fresh recorded gave it.
    if (value == nullptr && key.optional)
      continue;
    if (value == nullptr) {
      put(why, "no "sv);
      put_key(why, key.key, ""sv);
      return false;
    }
    if (!take(key, *value, out, texts, kept_text, why))
      return false;
  }
  return true;
}

// ---- The file

got refuse(const recording &r, text &message, string_view what) {
  for (string_view s : {string_view(r.path), ":"sv})
    put(message, s);
  // number counts the records already taken, one a line, so the line refused is the next: after
  // two good records the message says 3.
  put_number(message, r.number + 1);
  for (string_view s : {": "sv, what})
    put(message, s);
  return got::bad;
}

got failed(const recording &r, text &message, int error) {
  for (string_view s :
       {string_view(r.path), ": "sv, string_view(strerror(error))})
    put(message, s);
  return got::bad;
}

// Reads on until the room holds a whole line or the file has ended: got::end
// at the end of the file, with no line begun. Nothing may follow an end.
got fill(recording &r, string_view &line, text &message) {
  for (;;) {
    size_t have = r.end - r.at;
    const char *at = r.room + r.at;
    // With nothing left in the room this does not stop yet: one more read shows whether the file
    // really ends after the end record.
    if (r.ended && have > 0)
      return refuse(r, message, "text after the end record"sv);
    // The search stops at record_limit, so a line with its LF is at most that long, which is what
    // lets its decoded texts fit their part of the room.
    const void *lf =
        std::memchr(at, '\n', have < record_limit ? have : record_limit);
    if (lf != nullptr) {
      line = string_view(at, size_t(static_cast<const char *>(lf) - at));
      return got::record;
    }
    if (have >= record_limit) {
      char room[64];
      text why{room, sizeof room};
      put(why, "a record longer than "sv);
      put_number(why, record_limit);
      put(why, " bytes"sv);
      return refuse(r, message, view(why));
    }
    if (r.eof)
      return have == 0 ? got::end : refuse(r, message, "no LF at the end"sv);
    // The line begun moves to the front to make room for the rest. This overwrites lines handed
    // out before.
    std::memmove(r.room, at, have);
    r.at = 0;
    r.end = have;
    // have is below record_limit here, so there is space to read into as long as ahead_size is at
    // least record_limit. A read of 0 bytes for want of space would pass for the end of the file.
    ssize_t n = read_once(r.fd, r.room + r.end, ahead_size - r.end);
    if (n < 0)
      return failed(r, message, errno);
    r.eof = n == 0;
    r.end += size_t(n);
  }
}

} // namespace

// room must have recording_room bytes and outlive r. r is overwritten unseen, so it must not hold
// an open file.
bool open_recording(recording &r, const char *path, char *room, text &message) {
  r = recording{};
  r.path = path;
  r.room = room;
  r.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) {
    (void)failed(r, message, errno);
    return false;
  }
  return true;
}

// out.bytes points into the room and is good only until the next call. When a record is refused,
// out may be partly filled.
got read_record(recording &r, recorded &out, text &message) {
  string_view line;
  got g = fill(r, line, message);
  if (g != got::record)
    return g;
  out = recorded{};
  char room[256];
  text why{room, sizeof room};
  // The texts of each record start again at the same place, behind the bytes read ahead, so
  // decoding cannot touch lines still to be read.
  text texts{r.room + ahead_size, record_limit};
  if (!decode(line, out, texts, why))
    return refuse(r, message, view(why));
  if (out.at < r.last) {
    put(why, "the time goes back from "sv);
    put_ms(why, r.last);
    put(why, " to "sv);
    put_ms(why, out.at);
    put(why, " ms"sv);
  } else if ((out.what == entry::line || out.what == entry::long_line) &&
             out.n != r.lines + 1) {
    put(why, "line "sv);
    put_number(why, out.n);
    put(why, " where line "sv);
    put_number(why, r.lines + 1);
    put(why, " was next"sv);
  } else if (out.what == entry::piece && out.n > r.lines) {
    put(why, "a piece of reply "sv);
    put_number(why, out.n);
    put(why, " before its line"sv);
  }
  // decode leaves why empty when it succeeds, so any text in it comes from the checks just above.
  if (why.len > 0)
    return refuse(r, message, view(why));
  // Only now does the reading move on, past the line and its LF: the messages above need the old
  // number, time and line count.
  r.at += line.size() + 1;
  r.number++;
  r.last = out.at;
  r.lines += out.what == entry::line || out.what == entry::long_line ? 1 : 0;
  r.ended = out.what == entry::end;
  return got::record;
}

void close_recording(recording &r) {
  if (r.fd >= 0)
    close(r.fd);
  // A second call then does nothing, rather than close a descriptor that may since have been given
  // to another file.
  r.fd = -1;
}

bool check_recording(const char *path, char *room, text &message) {
  recording r;
  if (!open_recording(r, path, room, message))
    return false;
  recorded one;
  got g = got::record;
  while (g == got::record)
    g = read_record(r, one, message);
  // Closed whether the loop stopped at the end or at a refused record; message then holds the
  // reason for the latter.
  close_recording(r);
  // Reaching the end of the file is what counts: a file that stops after a whole record passes
  // without an end record, and so does an empty one.
  return g == got::end;
}
