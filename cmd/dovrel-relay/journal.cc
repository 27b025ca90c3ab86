#include "journal.h"

#include <cerrno>
#include <cstring>

#include <sys/select.h>

#include "../io.h"
#include "ends.h"
#include "options.h"

using std::string_view;
using namespace std::string_view_literals;

namespace {

template <size_t N> constexpr size_t count(const string_view (&)[N]) {
  return N;
}

constexpr record_key start_keys[] = {
    {"pid", holds::number}, {"console_pid", holds::number}, {"ms", holds::ms}};
constexpr record_key line_keys[] = {
    {"n", holds::number}, {"line", holds::text}, {"ms", holds::ms}};
constexpr record_key long_line_keys[] = {{"n", holds::number},
                                         {"long_line", holds::number},
                                         {"head", holds::text},
                                         {"tail", holds::text},
                                         {"ms", holds::ms}};
constexpr record_key unnumbered_keys[] = {
    {"n", holds::number},
    {"unnumbered", holds::name, unnumbered_names, count(unnumbered_names)},
    {"ms", holds::ms}};
constexpr record_key kind_keys[] = {
    {"n", holds::number},
    {"kind", holds::name, kind_names, count(kind_names)},
    {"bytes", holds::number},
    {"ms", holds::ms}};
constexpr record_key fault_keys[] = {
    {"n", holds::number},
    {"fault", holds::name, fault_names, count(fault_names)},
    {"bytes", holds::number},
    {"ms", holds::ms}};
constexpr record_key end_keys[] = {
    {"end", holds::name, ended_names, count(ended_names)},
    {"status", holds::number},
    {"signal", holds::name, signal_names_only.data(), signal_names_only.size(),
     true},
    {"ms", holds::ms}};
constexpr record_key out_keys[] = {
    {"n", holds::number}, {"out", holds::text}, {"ms", holds::ms}};
constexpr record_key err_keys[] = {
    {"n", holds::number}, {"err", holds::text}, {"ms", holds::ms}};
constexpr record_key mismatch_keys[] = {
    {"n", holds::number}, {"mismatch", holds::text}, {"ms", holds::ms}};

template <size_t N>
constexpr record_kind kind(string_view name, const record_key (&keys)[N]) {
  return {name, keys, N};
}

} // namespace

const record_kind record_kinds[] = {kind("start", start_keys),
                                    kind("line", line_keys),
                                    kind("long_line", long_line_keys),
                                    kind("unnumbered", unnumbered_keys),
                                    kind("reply", kind_keys),
                                    kind("fault", fault_keys),
                                    kind("end", end_keys),
                                    kind("out", out_keys),
                                    kind("err", err_keys),
                                    kind("mismatch", mismatch_keys)};
const size_t record_kind_count = sizeof record_kinds / sizeof record_kinds[0];

bool valid_utf8(string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) {
      return i + k < s.size() ? (unsigned char)s[i + k] : 0u;
    };
    unsigned c = b(0);
    size_t len = 1;
    unsigned lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      lo = c == 0xe0 ? 0xa0 : 0x80;
      hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      lo = c == 0xf0 ? 0x90 : 0x80;
      hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    for (size_t k = 1; k < len; k++) {
      unsigned x = b(k);
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xbf))
        return false;
    }
    i += len;
  }
  return true;
}

void put_json_string(text &t, string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  put(t, "\""sv);
  size_t plain = 0; // bytes of s before i that need no escape
  for (size_t i = 0; i < s.size(); i++) {
    auto c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    put(t, string_view(s.data() + plain, i - plain));
    plain = i + 1;
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', char(c)};
      put(t, string_view(esc, 2));
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(t, string_view(esc, 6));
    }
  }
  put(t, from(s, plain));
  put(t, "\""sv);
}

void put_base64(text &t, string_view s) {
  constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  put(t, "\""sv);
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = uint32_t((unsigned char)s[i]) << 16;
    if (i + 1 < s.size())
      v |= uint32_t((unsigned char)s[i + 1]) << 8;
    if (i + 2 < s.size())
      v |= uint32_t((unsigned char)s[i + 2]);
    const char quad[4] = {digits[v >> 18], digits[(v >> 12) & 63],
                          i + 1 < s.size() ? digits[(v >> 6) & 63] : '=',
                          i + 2 < s.size() ? digits[v & 63] : '='};
    put(t, string_view(quad, 4));
  }
  put(t, "\""sv);
}

void put_text(text &t, string_view key, string_view s) {
  bool utf8 = valid_utf8(s);
  for (string_view p : {", \""sv, key, utf8 ? "\": "sv : "_base64\": "sv})
    put(t, p);
  if (utf8)
    put_json_string(t, s);
  else
    put_base64(t, s);
}

void put_ms(text &t, usec us) {
  us = us < 0 ? 0 : us;
  put_number(t, uint64_t(us / 1000));
  char frac[4] = {'.', char('0' + us / 100 % 10), char('0' + us / 10 % 10),
                  char('0' + us % 10)};
  put(t, string_view(frac, 4));
}

void flush(journal &j) {
  if (j.also != nullptr)
    flush(*j.also);
  size_t done = 0;
  while (done < j.held && j.error == 0) {
    ssize_t n = write_once(j.fd, j.room + done, j.held - done);
    if (n > 0)
      done += size_t(n);
    else if (n < 0 && would_block())
      break;
    else
      j.error = n == 0 ? EIO : errno;
  }
  std::memmove(j.room, j.room + done, j.held - done);
  j.held -= done;
}

bool journal_open(const journal &j) { return j.fd >= 0 && j.error == 0; }

void keep(journal &j, string_view record) {
  if (j.room + j.held != record.data())
    std::memcpy(j.room + j.held, record.data(), record.size());
  j.held += record.size();
  if (journal_size - j.held < journal_room)
    flush(j);
  if (j.error == 0 && journal_size - j.held < journal_room)
    j.error = EAGAIN; // a reader that takes no more
}

namespace {

// Where the next record is built.
text next_record(const journal &j) {
  return text{j.room + j.held, journal_room};
}

void record(journal &j, text &t) {
  put(t, ", \"ms\": "sv);
  put_ms(t, now_us() - j.start);
  put(t, "}\n"sv);
  if (j.also != nullptr && journal_open(*j.also))
    keep(*j.also, view(t));
  keep(j, view(t));
}

void put_name(text &t, string_view key, string_view name) {
  for (string_view s : {", \""sv, key, "\": \""sv, name, "\""sv})
    put(t, s);
}

// The start of a reply's record: {"n": N
text numbered(const journal &j, uint64_t n) {
  text t = next_record(j);
  put(t, "{\"n\": "sv);
  put_number(t, n);
  return t;
}

} // namespace

void record_start(journal &j, pid_t relay, pid_t console) {
  if (!journal_open(j))
    return;
  text t = next_record(j);
  put(t, "{\"pid\": "sv);
  put_number(t, uint64_t(relay));
  put(t, ", \"console_pid\": "sv);
  put_number(t, uint64_t(console));
  record(j, t);
}

void record_line(journal &j, uint64_t n, string_view line) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_text(t, "line"sv, line);
  record(j, t);
}

void record_long_line(journal &j, uint64_t n, uint64_t bytes, string_view head,
                      string_view tail) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put(t, ", \"long_line\": "sv);
  put_number(t, bytes);
  put_text(t, "head"sv, head);
  put_text(t, "tail"sv, tail);
  record(j, t);
}

void record_unnumbered(journal &j, uint64_t n, unnumbered why) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_name(t, "unnumbered"sv, unnumbered_names[size_t(why)]);
  record(j, t);
}

void record_written(journal &j, uint64_t n, reply_kind k, uint64_t bytes) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_name(t, "kind"sv, kind_names[size_t(k)]);
  put(t, ", \"bytes\": "sv);
  put_number(t, bytes);
  record(j, t);
}

void record_fault(journal &j, uint64_t n, string_view name, uint64_t bytes) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_name(t, "fault"sv, name);
  put(t, ", \"bytes\": "sv);
  put_number(t, bytes);
  record(j, t);
}

void record_piece(journal &j, uint64_t n, string_view stream,
                  string_view bytes) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_text(t, stream, bytes);
  record(j, t);
}

void record_mismatch(journal &j, uint64_t n, string_view why) {
  if (!journal_open(j))
    return;
  text t = numbered(j, n);
  put_text(t, "mismatch"sv, why);
  record(j, t);
}

void record_end(journal &j, ended why, int status, int sig) {
  if (!journal_open(j))
    return;
  text t = next_record(j);
  for (string_view s :
       {"{\"end\": \""sv, ended_names[size_t(why)], "\", \"status\": "sv})
    put(t, s);
  put_number(t, uint64_t(sig > 0 ? 128 + sig : status));
  if (sig > 0)
    put_name(t, "signal"sv, signal_name_of(sig));
  record(j, t);
  flush(j);
  for (usec until = now_us() + 2000 * us_per_ms;
       j.held > 0 && j.error == 0 && now_us() < until; flush(j)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(j.fd, &set);
    timeval tv{0, 10000};
    (void)select(j.fd + 1, nullptr, &set, nullptr, &tv);
  }
  if (j.held > 0 && j.error == 0)
    j.error = EAGAIN;
}
