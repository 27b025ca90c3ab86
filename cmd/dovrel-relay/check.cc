#include "check.h"

#include <cstdint>
#include <string_view>

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../io.h"
#include "clock.h"
#include "ends.h"
#include "journal.h"
#include "options.h"
#include "recording.h"
#include "text.h"

using std::string_view;
using namespace std::string_view_literals;

namespace {

// The least time the check waits for a byte, a line to go or the console's
// end. A longer recorded gap is waited for ten times over.
constexpr usec least_wait = usec(10) * 1000000;
// The bytes a message shows of each side, from where the two part, and of
// what both hold before.
constexpr size_t shown = 8;

constexpr int agree = 0, differ = 65, unreadable = 2;

// One of the console's output streams, with its recorded pieces, read by a
// reader of their own.
struct side {
  stream s;
  recording r{};
  recorded piece{}; // being matched, from its at'th byte
  size_t at = 0;
  bool more = true;     // false past the recording's last piece of s
  uint64_t matched = 0; // bytes of the reply matched
  usec before = 0;      // the recorded time of what came before the piece
  char agreed[shown]{}; // the last bytes of the reply matched
  size_t agreed_len = 0;
};

struct checker {
  console c{};
  uint64_t n = 0; // the reply
  side out{stream::out}, err{stream::err};
  recording lines{};
  // The line being sent: a line's bytes, or a long line's head, sent with
  // filler to its length. Its LF is the last of line_size bytes.
  recorded line{};
  uint64_t line_size = 0, sent = 0;
  usec last_at = 0; // of the last record the lines' reader read
  recorded end{};
  int verdict = agree;
  text message{};
  char *buf = nullptr; // of read_size bytes
};

int &fd_of(checker &k, const side &sd) {
  return sd.s == stream::out ? k.c.out : k.c.err;
}

string_view name_of(stream s) {
  return s == stream::out ? "standard output"sv : "standard error"sv;
}

bool unread(checker &k) {
  k.verdict = unreadable;
  return false;
}

// True when the recording holds bytes of reply n, or of one before, on sd
// that are not matched yet: the piece then holds them from at.
bool left_in(checker &k, side &sd) {
  while (sd.more && sd.at == sd.piece.bytes.size() && k.verdict == agree) {
    recorded rec;
    got g;
    do
      g = read_record(sd.r, rec, k.message);
    while (g == got::record && (rec.what != entry::piece || rec.s != sd.s));
    if (g == got::bad)
      return unread(k);
    sd.more = g == got::record;
    if (sd.more) {
      sd.before = sd.piece.at > sd.before ? sd.piece.at : sd.before;
      sd.piece = rec;
      sd.at = 0;
    }
  }
  return sd.more && sd.piece.n <= k.n && sd.at < sd.piece.bytes.size();
}

void put_seconds(text &t, usec us) {
  put_number(t, uint64_t((us + 999999) / 1000000));
  put(t, " s"sv);
}

// Bytes as a message shows them: after those both sides hold, as JSON.
void put_shown(text &t, const side &sd, string_view bytes) {
  char room[2 * shown];
  text both{room, sizeof room};
  put(both, string_view(sd.agreed, sd.agreed_len));
  put(both, first(bytes, shown));
  put_json_string(t, view(both));
}

// Says where sd's stream parts from the recording: the bytes the console
// wrote from there, or what it did instead, and the recorded bytes.
void parted(checker &k, const side &sd, string_view instead, string_view wrote,
            string_view has) {
  text &t = k.message;
  t.len = 0;
  put(t, "reply "sv);
  put_number(t, k.n);
  put(t, ", byte "sv);
  put_number(t, sd.matched + 1);
  for (string_view s : {" of "sv, name_of(sd.s), ": the console "sv})
    put(t, s);
  if (instead.empty()) {
    put(t, "wrote "sv);
    put_shown(t, sd, wrote);
  }
  put(t, instead);
  put(t, ", the recording has "sv);
  if (has.empty())
    put(t, "no more"sv);
  else
    put_shown(t, sd, has);
  k.verdict = differ;
}

string_view recorded_rest(const side &sd) {
  return from(sd.piece.bytes, sd.at);
}

void took(side &sd, string_view bytes) {
  keep_last(sd.agreed, sd.agreed_len, shown, bytes);
  sd.at += bytes.size();
  sd.matched += bytes.size();
}

// Matches what the console wrote on sd with the recorded bytes of reply n;
// false once they part.
bool match(checker &k, side &sd, string_view got) {
  while (!got.empty()) {
    if (!left_in(k, sd)) {
      if (k.verdict == agree)
        parted(k, sd, {}, got, {});
      return false;
    }
    string_view want = recorded_rest(sd);
    size_t len = want.size() < got.size() ? want.size() : got.size();
    size_t same = 0;
    while (same < len && want[same] == got[same])
      same++;
    took(sd, first(got, same));
    if (same < len) {
      parted(k, sd, {}, from(got, same), from(want, same));
      return false;
    }
    got.remove_prefix(len);
  }
  return true;
}

// Reads what the console wrote on sd, if it wrote any, and matches it, or
// drops it when not matched. The stream's end closes it. False on a
// difference; came tells whether any bytes came.
bool read_side(checker &k, side &sd, bool matched, bool &came) {
  int &fd = fd_of(k, sd);
  ssize_t n = read_once(fd, k.buf, read_size);
  came = n > 0;
  if (n < 0 && would_block())
    return true;
  if (n <= 0) {
    close_fd(fd);
    return true;
  }
  return !matched || match(k, sd, string_view(k.buf, size_t(n)));
}

bool read_side(checker &k, side &sd, bool matched) {
  bool came = false;
  return read_side(k, sd, matched, came);
}

// Reads all the console has written on sd, without waiting for more.
bool drain(checker &k, side &sd, bool matched = true) {
  for (bool came = true; came;)
    if (!read_side(k, sd, matched, came))
      return false;
  return true;
}

// Writes what the console takes now of the line being sent. A console that
// takes no more input loses the rest, and the lines after it, as it would
// behind the relay.
void send_line(checker &k) {
  char chunk[read_size];
  string_view head = k.line.bytes;
  size_t len = 0;
  for (uint64_t at = k.sent; len < sizeof chunk && at < k.line_size; at++)
    chunk[len++] = at < head.size()       ? head[at]
                   : at + 1 < k.line_size ? 'x'
                                          : '\n';
  ssize_t n = write_once(k.c.in, chunk, len);
  if (n > 0)
    k.sent += uint64_t(n);
  else if (n == 0 || !would_block())
    close_fd(k.c.in);
}

void add(int fd, fd_set &set, int &top) {
  if (fd < 0)
    return;
  FD_SET(fd, &set);
  top = fd > top ? fd : top;
}

// Waits until the console ends, or until the time until, reading what it
// writes meanwhile: matched, or dropped. False once they part.
bool wait_end(checker &k, usec until, bool matched) {
  for (reap_console(k.c); !k.c.ended; reap_console(k.c)) {
    usec left = until - now_us();
    if (left <= 0)
      return true;
    fd_set reads;
    FD_ZERO(&reads);
    int top = -1;
    add(k.c.out, reads, top);
    add(k.c.err, reads, top);
    // Its end is looked for now and then: no signal tells of it here.
    timeval tv{0, int(left < 10000 ? left : 10000)};
    if (select(top + 1, &reads, nullptr, nullptr, &tv) <= 0)
      continue;
    for (side *sd : {&k.out, &k.err})
      if (fd_of(k, *sd) >= 0 && FD_ISSET(fd_of(k, *sd), &reads) &&
          !read_side(k, *sd, matched))
        return false;
  }
  // What it wrote before it ended is in the pipes.
  return drain(k, k.out, matched) && drain(k, k.err, matched);
}

void put_how_ended(text &t, int status) {
  if (WIFSIGNALED(status)) {
    put(t, "was ended by signal "sv);
    string_view name = signal_name_of(WTERMSIG(status));
    if (name.empty())
      put_number(t, uint64_t(WTERMSIG(status)));
    put(t, name);
  } else {
    put(t, "exited with status "sv);
    put_number(t, uint64_t(WEXITSTATUS(status)));
  }
}

void put_recorded_end(text &t, const recorded &end) {
  if (end.signal > 0) {
    put(t, "by signal "sv);
    put(t, signal_name_of(end.signal));
  } else {
    put(t, "with status "sv);
    put_number(t, uint64_t(end.status));
  }
}

// The console closed its standard output with bytes of reply n still to
// come: how it ended tells why.
bool ended_early(checker &k) {
  uint64_t rest = 0;
  while (left_in(k, k.out)) {
    rest += recorded_rest(k.out).size();
    k.out.at = k.out.piece.bytes.size();
  }
  if (k.verdict != agree)
    return false;
  (void)wait_end(k, now_us() + least_wait, false);
  text &t = k.message;
  t.len = 0;
  put(t, "reply "sv);
  put_number(t, k.n);
  put(t, ": the console "sv);
  if (k.c.ended)
    put_how_ended(t, k.c.status);
  else
    put(t, "closed its standard output"sv);
  put(t, ", the recording has "sv);
  put_number(t, rest);
  put(t, rest == 1 ? " more byte"sv : " more bytes"sv);
  k.verdict = differ;
  return false;
}

// Sends line n, if there is one, and reads until the console has written
// the recorded standard output of reply n; false once they part.
bool run_reply(checker &k) {
  usec progress = now_us(); // when a byte last came or went
  for (;;) {
    bool sending = k.c.in >= 0 && k.sent < k.line_size;
    bool waiting = left_in(k, k.out);
    if (k.verdict != agree)
      return false;
    if (!sending && !waiting)
      return true;
    if (!sending && k.c.out < 0)
      return ended_early(k);
    usec limit = least_wait;
    if (!sending && k.out.piece.at - k.out.before > limit / 10)
      limit = 10 * (k.out.piece.at - k.out.before);
    usec left = progress + limit - now_us();
    if (left <= 0) {
      text &t = k.message;
      if (!sending) {
        char room[32];
        text why{room, sizeof room};
        put(why, "wrote nothing for "sv);
        put_seconds(why, limit);
        parted(k, k.out, view(why), {}, recorded_rest(k.out));
        return false;
      }
      t.len = 0;
      put(t, "line "sv);
      put_number(t, k.n);
      put(t, ": the console took no more of it for "sv);
      put_seconds(t, limit);
      k.verdict = differ;
      return false;
    }
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int top = -1;
    add(k.c.out, reads, top);
    add(k.c.err, reads, top);
    if (sending)
      add(k.c.in, writes, top);
    timeval tv{long(left / 1000000), int(left % 1000000)};
    if (select(top + 1, &reads, &writes, nullptr, &tv) <= 0)
      continue;
    if (sending && FD_ISSET(k.c.in, &writes)) {
      send_line(k);
      progress = now_us();
    }
    if (k.c.out >= 0 && FD_ISSET(k.c.out, &reads)) {
      if (!read_side(k, k.out, true))
        return false;
      progress = now_us();
    }
    if (k.c.err >= 0 && FD_ISSET(k.c.err, &reads) && !read_side(k, k.err, true))
      return false;
  }
}

// The next recorded line, to be sent; false after the last, with the end
// record kept.
bool next_line(checker &k) {
  recorded rec;
  for (;;) {
    got g = read_record(k.lines, rec, k.message);
    if (g == got::bad)
      return unread(k);
    if (g == got::end)
      return false;
    if (rec.what == entry::end) {
      k.end = rec;
      return false;
    }
    k.last_at = rec.at;
    if (rec.what == entry::line || rec.what == entry::long_line) {
      k.line = rec;
      uint64_t body = rec.bytes.size();
      if (rec.what == entry::long_line && rec.count > body)
        body = rec.count;
      k.line_size = body + 1;
      k.sent = 0;
      return true;
    }
  }
}

// True when sd has recorded bytes left of any reply: k.n moves on to the
// reply they are in.
bool any_left(checker &k, side &sd) {
  if (left_in(k, sd))
    return true;
  if (!sd.more || k.verdict != agree)
    return false;
  k.n = sd.piece.n;
  for (side *each : {&k.out, &k.err})
    each->matched = each->agreed_len = 0;
  return true;
}

// How the console ended, or that it did not within limit, beside how the
// recording ends.
int end_differs(checker &k, usec limit) {
  text &t = k.message;
  t.len = 0;
  put(t, "the console "sv);
  if (k.c.ended) {
    put_how_ended(t, k.c.status);
  } else {
    put(t, "did not end within "sv);
    put_seconds(t, limit);
  }
  put(t, ", the recording ends "sv);
  put_recorded_end(t, k.end);
  return differ;
}

// After the last line: the rest of what was recorded, and then the console
// must end as the recorded one did.
int finish(checker &k) {
  while (any_left(k, k.out))
    if (!run_reply(k) || !drain(k, k.err))
      return k.verdict;
  if (!drain(k, k.out) || !drain(k, k.err))
    return k.verdict;
  // A session that the relay ended tells nothing of how the console ends.
  bool told = k.end.why == ended::input || k.end.why == ended::console;
  if (!told) {
    end_console(k.c);
  } else {
    if (k.end.why == ended::input)
      close_fd(k.c.in);
    usec limit = least_wait;
    if (k.end.at - k.last_at > limit / 10)
      limit = 10 * (k.end.at - k.last_at);
    if (!wait_end(k, now_us() + limit, true))
      return k.verdict;
    if (!k.c.ended)
      return end_differs(k, limit);
  }
  if (any_left(k, k.err)) {
    parted(k, k.err, "wrote no more"sv, {}, recorded_rest(k.err));
    return differ;
  }
  if (k.verdict != agree || !told)
    return k.verdict;
  int st = k.c.status;
  bool same = k.end.signal > 0
                  ? WIFSIGNALED(st) && WTERMSIG(st) == k.end.signal
                  : WIFEXITED(st) && WEXITSTATUS(st) == k.end.status;
  return same ? agree : end_differs(k, 0);
}

int run(checker &k) {
  for (;;) {
    // Standard error for a reply is what the console wrote by the time its
    // standard output was whole.
    if (!run_reply(k) || !drain(k, k.err))
      return k.verdict;
    if (!next_line(k))
      return k.verdict != agree ? k.verdict : finish(k);
    if (left_in(k, k.err)) {
      parted(k, k.err, "wrote no more"sv, {}, recorded_rest(k.err));
      return differ;
    }
    // More than the reply holds, before the next line goes.
    if (!drain(k, k.out))
      return k.verdict;
    k.n++;
    for (side *sd : {&k.out, &k.err})
      sd->matched = sd->agreed_len = 0;
    if (k.line.at > k.out.before)
      k.out.before = k.line.at;
  }
}

} // namespace

int check(const char *path, const command &what, const inherited &parent) {
  static char rooms[3][recording_room], buf[read_size];
  checker k{};
  k.buf = buf;
  char said[1024];
  k.message = text{said, sizeof said};
  if (!check_recording(path, rooms[0], k.message) ||
      !open_recording(k.lines, path, rooms[0], k.message) ||
      !open_recording(k.out.r, path, rooms[1], k.message) ||
      !open_recording(k.err.r, path, rooms[2], k.message)) {
    say(view(k.message));
    for (recording *r : {&k.lines, &k.out.r, &k.err.r})
      close_recording(*r);
    return unreadable;
  }
  // A console gone shows as its end, not as the end of the check.
  set_action(SIGPIPE, SIG_IGN);
  journal none{};
  k.c = start_console(what, parent, errors::piped, none);
  int verdict = run(k);
  end_console(k.c);
  for (recording *r : {&k.lines, &k.out.r, &k.err.r})
    close_recording(*r);
  if (verdict != agree)
    say(view(k.message));
  return verdict;
}
