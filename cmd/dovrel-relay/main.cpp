// dovrel-relay: starts a console (the dovrel beside it, or any command),
// passes every byte between it and the driver, and shapes the console's
// replies as its options say: late, in slices, or cut by a fault. A journal
// records the lines that came and the replies that went, as they happen.
// Asked for neither, it runs the console in its own place.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/stat.h>
#endif

#include "../io.h"
#include "../protocol.h"
#include "cast.h"
#include "check.h"
#include "clock.h"
#include "console.h"
#include "ends.h"
#include "journal.h"
#include "options.h"
#include "player.h"
#include "recording.h"
#include "text.h"

#ifndef DOVREL_VERSION
#define DOVREL_VERSION "unknown"
#endif

namespace {

using std::string_view;
using namespace std::string_view_literals;

// ---- Replies

// A reply the relay knows of: reply 0, or one whose line has been read.
struct reply {
  reply_kind k;
  bool passed;       // its line has gone to the console: due and start are set
  usec due;          // when it may begin
  uint64_t line_end; // its line's end in the console's input stream
  // Where it begins in the console's output stream: after the reply before
  // it, and after all that was read before its line had gone on. Output in
  // between belongs to no reply, and goes on as it comes.
  uint64_t start;
  uint64_t reply_end; // its end in the console's output stream, or unknown
};

constexpr uint64_t unknown = UINT64_MAX;
// Replies known and not yet written whole: more than dovrel's replies to
// all the lines the pipes and buffers between the driver and the relay
// hold. A console whose replies never end as dovrel's fills it instead:
// then no more replies are numbered.
constexpr size_t queue_size = size_t(1) << 18;

// The replies stand in order from at[first]. They move to the front once
// as many are gone as wait, so only about twice the most that ever wait
// is touched, and each moves once for each reply that went before it.
struct queue {
  reply at[queue_size]{};
  size_t first = 0, count = 0;
  size_t ends_found = 0; // of the first replies, those whose end is known
  size_t passed = 0;     // of the first replies, those whose line has gone
  uint64_t number = 0;   // of the first reply
};

reply &nth(queue &q, size_t i) { return q.at[q.first + i]; }

// Room for one more reply at the end, unless queue_size wait.
bool make_room(queue &q) {
  if (q.first + q.count < queue_size)
    return true;
  std::memmove(q.at, q.at + q.first, q.count * sizeof(reply));
  q.first = 0;
  return q.count < queue_size;
}

void drop_first(queue &q) {
  q.first++;
  q.count--;
  if (q.first >= q.count) {
    std::memmove(q.at, q.at + q.first, q.count * sizeof(reply));
    q.first = 0;
  }
}

// splitmix64: a small, good generator for the jitter.
uint64_t next_random(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// ---- The reader of standard output

// How the system tells what the reader of a descriptor has not read yet:
// on Linux, FIONREAD on a pipe's writing end, counted under the lock that a
// read holds throughout. On macOS, TIOCOUTQ on a terminal: its output queue
// is what the other side has not read. Linux's pseudo-terminals report 0
// there; the count of a Linux local socket drops while a read may still
// take more; macOS's pipes and sockets keep nothing on the writing side.
enum class unread_by : unsigned char { nothing, fionread, outq };

unread_by how_told(int fd) {
#if defined(__linux__)
  struct stat st = {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? unread_by::fionread
                                                     : unread_by::nothing;
#elif defined(__APPLE__)
  return isatty(fd) != 0 ? unread_by::outq : unread_by::nothing;
#else
  (void)fd;
  return unread_by::nothing;
#endif
}

// True unless the system tells that the reader has yet to take some of
// what was written to fd. A reader gone counts as done: the next write
// then fails, and the relay ends as it must.
bool reader_took_all(int fd, unread_by how) {
  if (how == unread_by::nothing)
    return true;
#ifdef __linux__
  pollfd p = {fd, 0, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)
    return true;
#endif
  int unread = 0;
  if (ioctl(fd, how == unread_by::fionread ? FIONREAD : TIOCOUTQ, &unread) != 0)
    return true;
  return unread <= 0;
}

// True when the system reports that the reader of fd has gone: a pipe or a
// socket whose other end is closed.
bool reader_gone_now(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// How often a relay whose input has ended looks for its reader, and how
// long a console that runs on has before the relay looks.
constexpr usec driver_look = 100000, console_grace = 1000000;

// How long the relay waits before it looks again: a reader that takes each
// piece at once is met soon, one that does not read costs few wake-ups.
constexpr usec first_look = 100, last_look = 10000;

// ---- The relay's state

constexpr size_t in_size = line_limit + read_size;
// The console's output is read in pieces of up to console_out_size, its
// pipe made as large where the system allows: each of the relay's steps then
// carries many replies, not a pipe's worth.
constexpr size_t console_out_size = size_t(1) << 20;

// How much of a line too long to hold the journal keeps, at each end.
constexpr size_t long_kept = 64;

// The driver's side: its input, held until a line is whole while replies
// are numbered.
struct input {
  char *buf = nullptr;
  size_t sent = 0;    // bytes of buf passed on (or dropped)
  size_t ready = 0;   // bytes of buf that may go on
  size_t line = 0;    // where the line being read starts, or its rest
  size_t scanned = 0; // bytes of buf looked at for line ends
  size_t end = 0;     // bytes in buf
  uint64_t base = 0;  // the console's input stream offset of buf[0]
  bool open = true;   // standard input may give more
  bool failed = false;
  // The console took no more, and select has not told since that it takes
  // more: a write would only fail again.
  bool console_full = false;
  usec ended_at = 0;     // when it gave no more
  bool numbered = true;  // replies are numbered, and lines wait to be whole
  bool terminal = false; // standard input was a terminal at the start
  uint64_t lines = 0;    // lines read
  // The line being read, once too long to hold: its length so far, and its
  // first and last bytes.
  uint64_t long_len = 0;
  char head[long_kept]{};
  char tail[long_kept]{};
  size_t tail_len = 0;
};

// The console's side: its output, until written.
struct output {
  char *buf = nullptr;
  size_t head = 0;      // bytes of buf written (or dropped)
  size_t tail = 0;      // bytes in buf
  uint64_t base = 0;    // the console's output stream offset of buf[0]
  uint64_t scanned = 0; // how far reply ends have been looked for
  char recent[longest_ending]{};
  size_t recent_len = 0;    // the last bytes of the reply being scanned
  uint64_t reply_start = 0; // of the first reply in the queue
  usec last_write = 0;
  bool open = true; // standard output takes more
  unread_by told = unread_by::nothing;
  bool terminal = false; // standard output was a terminal at the start
  usec reader_wait = 0;  // between looks at what the reader has not taken
};

// How each fault of the settings fares.
struct fault_course {
  usec line_at = -1;        // when its line reached the relay, for one in time
  uint64_t whole = unknown; // its reply's length, once written whole
  bool reached = false;     // it is due, with bytes of its reply written
  bool done = false;
  uint64_t bytes = 0;
};

// What the relay writes to standard error: the ticks of --stderr, and what
// a console whose standard error is piped wrote there.
struct errors_out {
  char *buf = nullptr;
  size_t held = 0;
  bool open = true;    // standard error takes more
  usec next_tick = -1; // while a reply is due
  cast_carry carry{};  // for the cast's events
};

constexpr size_t errors_size = 65536;
// No more than this goes in one write: where select has told that standard
// error takes more, a pipe takes at least PIPE_BUF, 512 on macOS.
constexpr size_t errors_write = 512;

struct relay {
  settings set{};
  journal j{};               // the --journal, or else the --record
  journal rec{};             // the --record beside a --journal
  journal *record = nullptr; // where the pieces go, for a --record
  journal cast{};
  cast_carry out_carry{};
  errors_out err{};
  console con{};
  input in{};
  output out{};
  queue *q = nullptr; // in main's zeroed memory, touched only as used
  uint64_t random = 0;
  bool shaped = false;  // some option shapes the replies
  bool faulted = false; // a fault has ended the console
  fault_course course[most_faults]{};
  fault last = fault::none; // the fault that ended the console
  usec paused_until = 0;    // no reply goes on before then
  bool input_ended_first = false;
  int signals = -1; // the read end of the signal pipe
  // A replay's recording, read for the lines it holds.
  recording lines{};
  bool replaying = false;
};

// Where reply i of the queue begins, once its line has gone on and the
// replies before it have ended.
uint64_t begins(const relay &r, size_t i) {
  uint64_t before = i == 0 ? r.out.reply_start : nth(*r.q, i - 1).reply_end;
  uint64_t start = nth(*r.q, i).start;
  return start > before ? start : before;
}

// ---- The files the relay keeps

// Opens the file a journal, a recording or a cast is kept in, if path names
// one, anew where fresh is set. Non-blocking, so that neither a FIFO nobody
// reads nor one whose reader lags can hold the relay up.
bool open_journal(journal &j, const char *path, string_view flag, char *room,
                  bool fresh) {
  j.path = path;
  j.flag = flag;
  j.room = room;
  if (path == nullptr)
    return true;
  int how = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  j.fd = open(path, how | (fresh ? O_TRUNC : O_APPEND), 0666);
  if (j.fd >= 0)
    return true;
  char room_for[64];
  text t{room_for, sizeof room_for};
  put(t, flag);
  put(t, ": cannot open "sv);
  say(view(t), path, ": ",
      errno == ENXIO ? "a FIFO that no process reads"sv
                     : string_view(std::strerror(errno)));
  return false;
}

// The cast's first line: the terminal's size where standard output is one.
void put_cast_start(relay &r) {
  winsize ws{};
  bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
               ws.ws_row > 0;
  text t{r.cast.room + r.cast.held, journal_room};
  put_cast_header(t, sized ? ws.ws_col : 80, sized ? ws.ws_row : 24,
                  int64_t(time(nullptr)));
  keep(r.cast, view(t));
}

// A cast's event of what went to the driver, or came from it, in pieces
// that each fit the cast's room.
void cast_event(relay &r, cast_code code, string_view data, cast_carry &carry) {
  if (!journal_open(r.cast))
    return;
  usec since = now_us() - r.cast.start;
  while (!data.empty()) {
    string_view piece = first(data, line_limit);
    data = from(data, piece.size());
    text t{r.cast.room + r.cast.held, journal_room};
    put_cast_event(t, since, code, piece, carry);
    keep(r.cast, view(t));
  }
}

// The reply what the console wrote at offset belongs to: the last whose
// line had gone on and that had begun by then, else the last written
// whole. until is where that reply ends, or unknown.
uint64_t owner_of(const relay &r, uint64_t offset, uint64_t &until) {
  uint64_t n = r.q->number > 0 ? r.q->number - 1 : 0;
  until = unknown;
  for (size_t i = 0; i < r.q->count && nth(*r.q, i).passed; i++) {
    uint64_t b = begins(r, i);
    if (b > offset) {
      until = b;
      return n;
    }
    n = r.q->number + i;
    until = nth(*r.q, i).reply_end;
    if (until > offset)
      return n;
  }
  until = unknown;
  return n;
}

// The recording's pieces of what the console wrote from offset from to
// offset to, of the bytes in data: each piece in the reply it belongs to.
void record_output(relay &r, uint64_t from_offset, string_view data) {
  while (!data.empty()) {
    uint64_t until = unknown;
    uint64_t n = owner_of(r, from_offset, until);
    uint64_t most =
        until - from_offset < line_limit ? until - from_offset : line_limit;
    string_view piece = first(data, size_t(most));
    record_piece(*r.record, n, "out"sv, piece);
    data = from(data, piece.size());
    from_offset += piece.size();
  }
}

// The reply that standard error's bytes belong to, read now: the one
// standard output's are in.
uint64_t errors_owner(const relay &r) {
  uint64_t until = unknown;
  return owner_of(r, r.out.base + r.out.tail, until);
}

// Finds where the known replies end in what the console wrote.
void scan_output(relay &r) {
  output &o = r.out;
  uint64_t filled = o.base + o.tail;
  if (o.scanned < o.base) {
    // Written before any line asked for it, and gone from the buffer.
    o.scanned = o.base;
    o.recent_len = 0;
  }
  while (o.scanned < filled && r.q->ends_found < r.q->count) {
    reply &rep = nth(*r.q, r.q->ends_found);
    if (!rep.passed)
      return; // what comes before its line has gone on is no part of it
    rep.start = begins(r, r.q->ends_found);
    if (o.scanned < rep.start) {
      o.scanned = rep.start;
      o.recent_len = 0;
      if (o.scanned >= filled)
        return;
    }
    string_view data(o.buf + (o.scanned - o.base), size_t(filled - o.scanned));
    size_t end = find_end(ending(rep.k), o.recent, o.recent_len, data);
    if (end == string_view::npos) {
      keep_last(o.recent, o.recent_len, longest_ending, data);
      o.scanned = filled;
      return;
    }
    o.scanned += end;
    rep.reply_end = o.scanned;
    o.recent_len = 0;
    r.q->ends_found++;
  }
}

// Marks the replies whose lines have now gone to the console: each may
// begin after the latency and its share of jitter, and with what the
// console writes from now on.
void mark_passed(relay &r, uint64_t sent) {
  usec now = now_us();
  while (r.q->passed < r.q->count && nth(*r.q, r.q->passed).line_end <= sent) {
    reply &rep = nth(*r.q, r.q->passed++);
    usec jitter = 0;
    if (r.set.jitter > 0)
      jitter = usec(next_random(r.random) % uint64_t(r.set.jitter + 1));
    rep.passed = true;
    rep.due = now + r.set.latency + jitter;
    rep.start = r.out.base + r.out.tail;
  }
}

// From line n on, replies are not numbered: what the console writes after
// the replies numbered so far goes on as it comes, and lines no longer
// wait to be whole.
void stop_numbering(relay &r, uint64_t n, unnumbered why) {
  if (!r.in.numbered)
    return;
  r.in.numbered = false;
  record_unnumbered(r.j, n, why);
}

[[noreturn]] void mismatch(relay &r, uint64_t n, string_view came,
                           const recorded *held);
bool next_line(relay &r, recorded &line);

// A whole line has been read, of the bytes in line, or a long line that
// ended there: its journal record, and its reply to wait for while the
// console takes lines.
void take_line(relay &r, string_view line, uint64_t line_end) {
  input &in = r.in;
  uint64_t n = ++in.lines;
  recorded held;
  bool held_one = r.replaying && next_line(r, held);
  if (in.long_len > 0) {
    record_long_line(r.j, n, in.long_len, string_view(in.head, long_kept),
                     string_view(in.tail, in.tail_len));
    string_view head(in.head, long_kept);
    if (r.replaying && (!held_one || held.what != entry::long_line ||
                        held.count != in.long_len || held.bytes != head))
      mismatch(r, n, head, held_one ? &held : nullptr);
    in.long_len = 0;
    return;
  }
  record_line(r.j, n, line);
  if (r.replaying &&
      (!held_one || held.what != entry::line || held.bytes != line))
    mismatch(r, n, line, held_one ? &held : nullptr);
  if (journal_open(r.cast)) {
    cast_carry none{};
    const char *after = line.data() + line.size();
    size_t lf = after < in.buf + in.end && *after == '\n' ? 1 : 0;
    cast_event(r, cast_code::input, string_view(line.data(), line.size() + lf),
               none);
  }
  for (size_t i = 0; i < r.set.ats; i++)
    if (r.set.faults[i].timed && r.set.faults[i].reply == n)
      r.course[i].line_at = now_us();
  if (!in.numbered || r.con.in < 0 || r.faulted)
    return;
  if (!make_room(*r.q)) {
    stop_numbering(r, n, unnumbered::backlog);
    return;
  }
  reply &rep = nth(*r.q, r.q->count++);
  rep = {kind_of(line), false, 0, line_end, 0, unknown};
  scan_output(r);
}

// Finds the lines in what has been read, and marks what may go on: whole
// lines while replies are numbered, else all. Of a line too long to hold
// only its length and ends are kept.
void scan_input(relay &r) {
  input &in = r.in;
  for (;;) {
    const void *lf =
        std::memchr(in.buf + in.scanned, '\n', in.end - in.scanned);
    size_t stop =
        lf == nullptr ? in.end : size_t(static_cast<const char *>(lf) - in.buf);
    if (in.long_len == 0 && stop - in.line >= line_limit) {
      // dovrel ends at such a line, unanswered.
      stop_numbering(r, in.lines + 1, unnumbered::long_line);
      std::memcpy(in.head, in.buf + in.line, long_kept);
      in.tail_len = 0;
    }
    if (in.long_len > 0 || stop - in.line >= line_limit) {
      string_view rest(in.buf + in.line, stop - in.line);
      in.long_len += rest.size();
      keep_last(in.tail, in.tail_len, long_kept, rest);
      in.line = stop;
    }
    if (lf == nullptr) {
      in.scanned = in.end;
      if (!in.open && (in.line < in.end || in.long_len > 0)) {
        // The last line, without its LF.
        take_line(r, string_view(in.buf + in.line, in.end - in.line),
                  in.base + in.end);
        in.line = in.end;
      }
      break;
    }
    take_line(r, string_view(in.buf + in.line, stop - in.line),
              in.base + stop + 1);
    in.line = in.scanned = stop + 1;
  }
  in.ready = in.numbered ? in.line : in.end;
}

// ---- Ending

// A journal that cannot be written ends the session: a test must not go on
// without its record.
[[noreturn]] void journal_failed(relay &r) {
  end_console(r.con);
  const journal &j = r.j.error != 0 ? r.j : r.rec.error != 0 ? r.rec : r.cast;
  char room[64];
  text t{room, sizeof room};
  put(t, j.flag);
  put(t, ": cannot write "sv);
  say(view(t), j.path, ": ",
      j.error == EAGAIN ? "its reader takes no more"sv
                        : string_view(std::strerror(j.error)));
  _exit(2);
}

bool journals_failed(const relay &r) {
  return r.j.error != 0 || r.rec.error != 0 || r.cast.error != 0;
}

// Writes the records held, before the relay writes or waits.
void flush_journal(relay &r) {
  flush(r.j);
  flush(r.cast);
  if (journals_failed(r))
    journal_failed(r);
}

// Ends the console, then the relay: by signal sig, or else with status.
[[noreturn]] void end_with(relay &r, ended why, int status, int sig) {
  end_console(r.con);
  record_end(r.j, why, status, sig);
  if (journal_open(r.cast)) {
    // A character cut at the end of either stream shows as one U+FFFD.
    usec since = now_us() - r.cast.start;
    for (cast_carry *c : {&r.out_carry, &r.err.carry}) {
      text t{r.cast.room + r.cast.held, journal_room};
      put_cast_end(t, since, cast_code::output, *c);
      keep(r.cast, view(t));
    }
    flush(r.cast);
  }
  if (journals_failed(r))
    journal_failed(r);
  if (sig > 0)
    end_without_core(sig);
  _exit(status);
}

// As the console ended.
[[noreturn]] void end_as_console(relay &r, ended why) {
  int st = r.con.status;
  end_with(r, why, WIFEXITED(st) ? WEXITSTATUS(st) : 1,
           WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

[[noreturn]] void reader_gone(relay &r) {
  end_with(r, ended::output, 0, SIGPIPE);
}

// The recording's next line, or false at its end.
bool next_line(relay &r, recorded &line) {
  char said[1024];
  text t{said, sizeof said};
  for (;;) {
    got g = read_record(r.lines, line, t);
    if (g == got::bad) {
      // Checked whole before the replay began: the file has changed since.
      say(view(t));
      end_with(r, ended::console, 2, 0);
    }
    if (g == got::end)
      return false;
    if (line.what == entry::line || line.what == entry::long_line)
      return true;
  }
}

void put_shown(text &t, string_view line, size_t most) {
  put_json_string(t, first(line, most));
  if (line.size() > most)
    put(t, "..."sv);
}

// Line n of a replay is not the recording's: held is the recording's, or
// null where it has no more. came is empty where input ended first.
[[noreturn]] void mismatch(relay &r, uint64_t n, string_view came,
                           const recorded *held) {
  char said[1024];
  text t{said, sizeof said};
  constexpr size_t shown = 200;
  if (held != nullptr && came.data() == nullptr) {
    put(t, "input ended before line "sv);
    put_number(t, n);
  } else {
    put(t, "line "sv);
    put_number(t, n);
    put(t, " is "sv);
    put_shown(t, came, shown);
  }
  put(t, "; the recording has "sv);
  if (held == nullptr) {
    put(t, "no line "sv);
    put_number(t, n);
  } else {
    put_shown(t, held->bytes, shown);
  }
  say(view(t));
  record_mismatch(r.j, n, view(t));
  end_with(r, ended::mismatch, 65, 0);
}

// Sets wake to t, unless it is already set to an earlier time: each part of
// a step may ask to be woken, and the soonest wins.
void wake_by(usec &wake, usec t) { wake = wake < 0 || t < wake ? t : wake; }

// Fault i, in its reply after written bytes of it. A pause holds back what
// follows; the others end the console.
void do_fault(relay &r, size_t i, uint64_t written, usec now) {
  const fault_at &f = r.set.faults[i];
  r.course[i].done = true;
  record_fault(r.j, f.reply, name_of(f.then), written);
  flush_journal(r);
  if (f.then == fault::pause) {
    r.paused_until = (r.paused_until > now ? r.paused_until : now) + f.pause;
    return;
  }
  r.faulted = true;
  r.last = f.then;
  end_console(r.con);
  if (f.then == fault::exit)
    end_with(r, ended::fault, f.exit_status, 0);
  if (f.then == fault::signal)
    end_with(r, ended::fault, 0, f.signal);
  if (f.then == fault::close && r.out.open) {
    close(STDOUT_FILENO);
    r.out.open = false;
  }
  r.out.head = r.out.tail = 0;
  r.q->first = r.q->count = 0;
}

// The faults that have come, each in turn. One at a byte waits while a pause
// holds the reply at that byte; a pause itself, or one in time, does not.
void do_faults(relay &r, usec now, usec &wake) {
  for (size_t i = 0; i < r.set.ats && !r.faulted; i++) {
    const fault_at &f = r.set.faults[i];
    fault_course &c = r.course[i];
    if (!c.reached || c.done)
      continue;
    if (!f.timed && f.then != fault::pause && now < r.paused_until) {
      wake_by(wake, r.paused_until);
      return;
    }
    do_fault(r, i, c.bytes, now);
  }
}

// Journals the replies that are now written whole. A fault at a byte of a
// reply no longer than that comes at its end.
void replies_written(relay &r) {
  uint64_t written = r.out.base + r.out.head;
  while (r.q->ends_found > 0 && nth(*r.q, 0).reply_end <= written) {
    reply &rep = nth(*r.q, 0);
    uint64_t n = r.q->number, size = rep.reply_end - rep.start;
    record_written(r.j, n, rep.k, size);
    r.out.reply_start = rep.reply_end;
    drop_first(*r.q);
    r.q->ends_found--;
    r.q->passed -= r.q->passed > 0 ? 1 : 0;
    r.q->number++;
    for (size_t i = 0; i < r.set.ats; i++) {
      fault_course &c = r.course[i];
      if (r.set.faults[i].reply != n)
        continue;
      c.whole = size;
      if (!r.set.faults[i].timed && !c.reached) {
        c.reached = true;
        c.bytes = size;
      }
    }
  }
}

// Where the next fault at a byte of reply i of the queue stops it: its
// offset in the console's output stream, or unknown.
uint64_t fault_stop(const relay &r, size_t i, uint64_t start) {
  uint64_t stop = unknown;
  for (size_t k = 0; k < r.set.ats; k++) {
    const fault_at &f = r.set.faults[k];
    if (!f.timed && !r.course[k].reached && f.reply == r.q->number + i &&
        start + f.bytes < stop)
      stop = start + f.bytes;
  }
  return stop;
}

// How many bytes may be written now; wake is set when a time must pass
// first, left as it is otherwise. Unsliced, every reply that is due goes in
// the one write, up to a fault: a reply costs no step of its own.
size_t writable_now(relay &r, usec now, usec &wake) {
  output &o = r.out;
  size_t held = o.tail - o.head;
  uint64_t at = o.base + o.head, filled = o.base + o.tail;
  if (held == 0 || r.faulted)
    return 0;
  if (now < r.paused_until) {
    wake_by(wake, r.paused_until);
    return 0;
  }
  uint64_t to = at; // what may go now ends there
  for (size_t i = 0; to < filled; i++) {
    if (!r.shaped || i >= r.q->count || !nth(*r.q, i).passed)
      return held; // no part of a reply: it goes on as it comes
    const reply &rep = nth(*r.q, i);
    uint64_t start = begins(r, i);
    if (to < start) {
      to = start < filled ? start : filled;
      if (r.set.slice > 0 || to == filled)
        break;
    }
    if (now < rep.due) {
      wake_by(wake, rep.due);
      break;
    }
    uint64_t end = rep.reply_end < filled ? rep.reply_end : filled;
    uint64_t stop = fault_stop(r, i, start);
    bool faults = stop < end || stop == rep.reply_end;
    if (stop < end)
      end = stop < to ? to : stop;
    if (r.set.slice > 0) {
      if (o.last_write > 0 && now < o.last_write + r.set.slice_gap) {
        wake_by(wake, o.last_write + r.set.slice_gap);
        return 0;
      }
      // Each piece waits until the reader has taken the last one, where the
      // system tells: then each comes in a read of its own.
      if (!reader_took_all(STDOUT_FILENO, o.told)) {
        wake_by(wake, now + o.reader_wait);
        o.reader_wait =
            o.reader_wait * 2 < last_look ? o.reader_wait * 2 : last_look;
        return 0;
      }
      return end - at < r.set.slice ? size_t(end - at) : r.set.slice;
    }
    to = end > to ? end : to;
    if (faults || to != rep.reply_end)
      break;
  }
  return size_t(to - at);
}

// The bytes of reply n written by now: none before it begins, all once it
// is written whole.
uint64_t written_of(const relay &r, uint64_t n, const fault_course &c) {
  if (n < r.q->number)
    return c.whole == unknown ? 0 : c.whole;
  uint64_t i = n - r.q->number;
  if (i >= r.q->count || !nth(*r.q, size_t(i)).passed)
    return 0;
  uint64_t at = r.out.base + r.out.head, start = begins(r, size_t(i));
  return at > start ? at - start : 0;
}

// Marks the faults that have come: one at a byte once its reply has begun
// and that many bytes of it are out; one in time once its time has passed.
void faults_due(relay &r, usec now, usec &wake) {
  if (r.faulted)
    return;
  for (size_t i = 0; i < r.set.ats; i++) {
    const fault_at &f = r.set.faults[i];
    fault_course &c = r.course[i];
    if (c.reached)
      continue;
    if (f.timed) {
      if (c.line_at < 0)
        continue;
      if (now < c.line_at + f.after) {
        wake_by(wake, c.line_at + f.after);
        continue;
      }
      c.reached = true;
      c.bytes = written_of(r, f.reply, c);
      continue;
    }
    if (r.q->count == 0 || r.q->number != f.reply)
      continue;
    const reply &rep = nth(*r.q, 0);
    if (!rep.passed)
      continue;
    if (now < rep.due) {
      wake_by(wake, rep.due);
      continue;
    }
    uint64_t at = r.out.base + r.out.head, start = begins(r, 0);
    if (at >= start && at - start >= f.bytes) {
      c.reached = true;
      c.bytes = at - start;
    }
  }
  do_faults(r, now, wake);
}

// ---- Standard error

// A tick every tick_every while a reply is due, from when its line went to
// the console until it is written whole.
void tick(relay &r, usec now, usec &wake) {
  errors_out &e = r.err;
  bool due = !r.faulted && r.q->count > 0 && nth(*r.q, 0).passed;
  if (!due) {
    e.next_tick = -1;
    return;
  }
  if (e.next_tick < 0)
    e.next_tick = now + r.set.tick_every;
  if (now >= e.next_tick) {
    if (e.open && errors_size - e.held >= r.set.tick.size()) {
      std::memcpy(e.buf + e.held, r.set.tick.data(), r.set.tick.size());
      e.held += r.set.tick.size();
    }
    e.next_tick += r.set.tick_every;
    if (e.next_tick <= now)
      e.next_tick = now + r.set.tick_every;
  }
  wake_by(wake, e.next_tick);
}

void write_errors(relay &r) {
  errors_out &e = r.err;
  size_t n = e.held < errors_write ? e.held : errors_write;
  flush_journal(r);
  ssize_t w = write_once(STDERR_FILENO, e.buf, n);
  if (w < 0 && would_block())
    return;
  if (w <= 0) {
    // A standard error that takes nothing more loses what it would get.
    e.open = false;
    e.held = 0;
    return;
  }
  cast_event(r, cast_code::output, string_view(e.buf, size_t(w)), e.carry);
  std::memmove(e.buf, e.buf + w, e.held - size_t(w));
  e.held -= size_t(w);
}

// What the console wrote on its piped standard error: recorded, and passed
// on after what went there before.
void read_errors(relay &r) {
  errors_out &e = r.err;
  ssize_t n = read_once(r.con.err, e.buf + e.held, errors_size - e.held);
  if (n < 0 && would_block()) {
    if (r.con.ended)
      close_fd(r.con.err);
    return;
  }
  if (n <= 0) {
    close_fd(r.con.err);
    return;
  }
  if (r.record != nullptr)
    record_piece(*r.record, errors_owner(r), "err"sv,
                 string_view(e.buf + e.held, size_t(n)));
  e.held = e.open ? e.held + size_t(n) : 0;
}

// ---- One step of each side

void read_input(relay &r) {
  input &in = r.in;
  size_t room = in_size - in.end < read_size ? in_size - in.end : read_size;
  ssize_t n = read_once(STDIN_FILENO, in.buf + in.end, room);
  if (n < 0 && would_block())
    return;
#ifdef __linux__
  // Linux's read of a terminal hung up while the relay waited in select()
  // gives end of input, where one waiting in read() fails, as dovrel's does.
  // A terminal that no longer answers has hung up.
  termios t{};
  if (n == 0 && in.terminal && tcgetattr(STDIN_FILENO, &t) != 0)
    n = -1;
#endif
  if (n > 0) {
    in.end += size_t(n);
  } else {
    // A failed read may have cut the last line short: it does not go on,
    // as dovrel gives such a line no answer.
    in.open = false;
    in.failed = n < 0;
    in.ended_at = now_us();
    if (in.failed && in.numbered)
      in.end = in.scanned = in.line;
    r.input_ended_first = !r.con.ended;
  }
  scan_input(r);
  recorded held;
  if (!in.open && r.replaying && !r.con.ended && next_line(r, held))
    mismatch(r, in.lines + 1, {}, &held);
}

void pass_input(relay &r) {
  input &in = r.in;
  if (r.con.in >= 0 && in.sent < in.ready && !in.console_full) {
    flush_journal(r);
    ssize_t n = write_once(r.con.in, in.buf + in.sent, in.ready - in.sent);
    in.console_full = n < 0 && would_block();
    if (in.console_full)
      return;
    if (n > 0) {
      in.sent += size_t(n);
      mark_passed(r, in.base + in.sent);
    } else {
      // The console takes no more input: the rest is dropped.
      close_fd(r.con.in);
    }
  }
  if (r.con.in < 0)
    in.sent = in.ready;
  if (in.sent == in.ready && in.line > 0) {
    // Whatever is sent makes room; the line being read moves to the front.
    std::memmove(in.buf, in.buf + in.line, in.end - in.line);
    in.base += in.line;
    in.end -= in.line;
    in.scanned -= in.line;
    in.sent = in.ready = in.ready - in.line;
    in.line = 0;
  }
  if (!in.open && in.sent == in.end && in.ready == in.end)
    close_fd(r.con.in);
}

// True when there is room to read more of the console's output. What is
// held moves to the front once no more is held than has gone, so each byte
// moves at most once.
bool output_room(output &o) {
  if (o.head > 0 && o.head >= o.tail - o.head) {
    std::memmove(o.buf, o.buf + o.head, o.tail - o.head);
    o.base += o.head;
    o.tail -= o.head;
    o.head = 0;
  }
  return o.tail < console_out_size;
}

void read_output(relay &r) {
  output &o = r.out;
  if (!output_room(o))
    return;
  ssize_t n = read_once(r.con.out, o.buf + o.tail, console_out_size - o.tail);
  if (n < 0 && would_block()) {
    // The console has ended and left nothing more: a descendant may keep
    // the pipe open, but it is not the console.
    if (r.con.ended)
      close_fd(r.con.out);
    return;
  }
  if (n <= 0) {
    close_fd(r.con.out);
    return;
  }
  o.tail += size_t(n);
  scan_output(r);
  if (r.record != nullptr)
    record_output(r, o.base + o.tail - uint64_t(n),
                  string_view(o.buf + o.tail - size_t(n), size_t(n)));
}

void write_output(relay &r, size_t n) {
  output &o = r.out;
  flush_journal(r);
  ssize_t w = write_once(STDOUT_FILENO, o.buf + o.head, n);
  if (w < 0 && would_block())
    return;
  if (w < 0 && errno == EPIPE)
    reader_gone(r);
  if (w > 0)
    cast_event(r, cast_code::output, string_view(o.buf + o.head, size_t(w)),
               r.out_carry);
  // Any other failure loses what the write held, as with dovrel.
  o.head += w > 0 ? size_t(w) : n;
  o.last_write = now_us();
  o.reader_wait = first_look;
  replies_written(r);
  if (o.head == o.tail) {
    o.base += o.tail;
    o.head = o.tail = 0;
  }
}

void take_signals(relay &r) {
  unsigned char got[64];
  ssize_t n = read_once(r.signals, reinterpret_cast<char *>(got), sizeof got);
  for (ssize_t i = 0; i < n; i++) {
    int sig = got[i];
    if (sig == SIGCHLD)
      continue;
    // The handler passed it on to a running console; with none it ends
    // the relay.
    if (r.con.ended || r.faulted)
      end_with(r, r.faulted ? ended::fault : ended::console, 0, sig);
  }
  reap_console(r.con);
}

void add(int fd, fd_set &set, int &top) {
  FD_SET(fd, &set);
  top = fd > top ? fd : top;
}

[[noreturn]] void run(relay &r) {
  for (;;) {
    scan_input(r);
    pass_input(r);
    usec now = now_us(), wake = -1;
    faults_due(r, now, wake);
    if (r.set.tick_every > 0)
      tick(r, now, wake);
    // Standard output waits for what went to standard error before it, as
    // a console's would.
    size_t n = r.err.held > 0 ? 0 : writable_now(r, now, wake);
    input &in = r.in;
    // A driver that has gone leaves no input and no reader of the output:
    // the relay ends then, whatever it waits for. Only a look tells, so it
    // looks now and then; a terminal tells by a hang-up instead. A console
    // that still runs gets a while to write, and so end the relay itself,
    // as it would alone.
    bool driver_may_be_gone = !in.open && r.out.open && !r.out.terminal;
    if (driver_may_be_gone &&
        (r.faulted || (n == 0 && wake >= 0) || r.con.ended ||
         now >= in.ended_at + console_grace) &&
        reader_gone_now(STDOUT_FILENO))
      reader_gone(r);
    bool console_done = r.con.ended && r.con.out < 0 && r.con.err < 0;
    if (!r.faulted && console_done && r.out.head == r.out.tail &&
        r.err.held == 0)
      end_as_console(r, r.input_ended_first ? ended::input : ended::console);
    // A console ended by a signal ends the relay by it soon: what it wrote
    // goes on as far as the reader takes it now, and the rest is lost.
    bool hurried = !r.faulted && r.con.ended && WIFSIGNALED(r.con.status);
    if (r.faulted && !in.open && r.last == fault::close)
      end_with(r, ended::fault, 0, 0);
    if (r.faulted && in.failed)
      end_with(r, ended::fault, 0, 0); // a hang-up ends a stall

    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int top = r.signals;
    FD_SET(r.signals, &reads);
    bool dropping = r.faulted || r.con.in < 0;
    // More is read once what was read has gone on: the relay holds at most
    // a read and the start of a line.
    bool all_gone = in.scanned == in.end && in.sent == in.ready;
    if (in.open && in.end < in_size && (dropping || all_gone))
      add(STDIN_FILENO, reads, top);
    if (r.con.in >= 0 && in.sent < in.ready)
      add(r.con.in, writes, top);
    bool console_reads = r.con.out >= 0 && output_room(r.out);
    if (console_reads && !r.con.ended)
      add(r.con.out, reads, top);
    if (n > 0 && r.out.open)
      add(STDOUT_FILENO, writes, top);
    bool errors_read = r.con.err >= 0 && r.err.held < errors_size;
    if (errors_read && !r.con.ended)
      add(r.con.err, reads, top);
    if (r.err.held > 0)
      add(STDERR_FILENO, writes, top);
    for (const journal *j : {&r.j, &r.rec, &r.cast})
      if (j->held > 0)
        add(j->fd, writes, top); // a FIFO whose reader lags
    timeval tv{}, *timeout = nullptr;
    // An ended console's output is read without waiting, to its end.
    if (((console_reads || errors_read) && r.con.ended) || hurried) {
      timeout = &tv;
    } else if (wake >= 0) {
      usec left = wake - now;
      left = left < 0 ? 0 : left;
      tv.tv_sec = long(left / 1000000);
      tv.tv_usec = int(left % 1000000);
      timeout = &tv;
    }
    if (driver_may_be_gone && (timeout == nullptr || tv.tv_sec > 0 ||
                               tv.tv_usec > int(driver_look))) {
      tv = {0, int(driver_look)};
      timeout = &tv;
    }
    flush_journal(r);
    int ready = select(top + 1, &reads, &writes, nullptr, timeout);
    if (ready < 0) {
      if (errno != EINTR)
        end_with(r, ended::console, 1, 0);
      continue;
    }
    if (ready == 0 && hurried)
      end_as_console(r, ended::console);
    if (r.con.in >= 0 && FD_ISSET(r.con.in, &writes))
      in.console_full = false;
    if (FD_ISSET(r.signals, &reads))
      take_signals(r);
    // What the console wrote is read before the driver's next line goes
    // on: it belongs to the replies before that line.
    if (r.con.err >= 0 &&
        (FD_ISSET(r.con.err, &reads) || (errors_read && r.con.ended)))
      read_errors(r);
    if (r.con.out >= 0 &&
        (FD_ISSET(r.con.out, &reads) || (console_reads && r.con.ended)))
      read_output(r);
    if (FD_ISSET(STDIN_FILENO, &reads)) {
      read_input(r);
      pass_input(r);
    }
    if (n > 0 && FD_ISSET(STDOUT_FILENO, &writes))
      write_output(r, n);
    if (r.err.held > 0 && FD_ISSET(STDERR_FILENO, &writes))
      write_errors(r);
  }
}

} // namespace

int main(int argc, char **argv) {
  static char in_buf[in_size];
  static char out_buf[console_out_size];
  static queue replies;
  static relay r{};

  // A standard descriptor left closed is held by /dev/null, so that no pipe
  // lands on it; the console's standard error is closed again.
  bool closed[3];
  for (int fd = 0; fd < 3; fd++) {
    closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    if (closed[fd] && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      return 2;
  }

  static char said[16384];
  text t{said, sizeof said};
  switch (parse(argc, argv, r.set, t)) {
  case parsed::bad:
    say(view(t));
    return 2;
  case parsed::help:
    put_usage(t);
    break;
  case parsed::version:
    put(t, "dovrel-relay " DOVREL_VERSION "\n"sv);
    break;
  case parsed::describe:
    put_description(t, DOVREL_VERSION ""sv);
    break;
  case parsed::run:
    break;
  }
  if (t.len > 0)
    return write_all(STDOUT_FILENO, t.data, t.len, on_epipe::fail) ? 0 : 2;

  static char replay_room[recording_room];
  if (r.set.replay != nullptr) {
    // A recording that is none is refused before the driver gets a byte.
    text why{said, sizeof said};
    if (!check_recording(r.set.replay, replay_room, why)) {
      say(view(why));
      return 2;
    }
    if (!open_recording(r.lines, r.set.replay, replay_room, why)) {
      say(view(why));
      return 2;
    }
    r.replaying = true;
  }

  static char path[4096];
  char *default_argv[2] = {path, nullptr};
  char **console_argv = r.set.command;
  bool search = console_argv != nullptr;
  if (console_argv == nullptr) {
    string_view beside = dovrel_beside(argv[0], path, sizeof path);
    if (beside.empty()) {
      std::memcpy(path, "dovrel", 7);
      search = true;
    }
    console_argv = default_argv;
  }
  if (r.set.check != nullptr) {
    inherited parent{};
    if (catch_signals(parent) < 0) {
      say("cannot make a pipe: ", std::strerror(errno));
      return 2;
    }
    return check(r.set.check, {console_argv, search}, parent);
  }
  r.shaped = r.set.start > 0 || r.set.latency > 0 || r.set.jitter > 0 ||
             r.set.slice > 0 || r.set.ats > 0 || r.set.tick_every > 0;
  bool kept = r.set.journal != nullptr || r.set.record != nullptr ||
              r.set.cast != nullptr;
  if (!r.shaped && !kept && !r.replaying) {
    // Nothing to shape and nothing to record: the console runs in the
    // relay's place, with all the parent left it, at no cost.
    for (int fd = 0; fd < 3; fd++)
      if (closed[fd])
        close(fd);
    exec_command(console_argv, search);
    say("cannot run ", console_argv[0], ": ", std::strerror(errno));
    return 127;
  }

  usec start = now_us();
  static char journal_buf[journal_size], record_buf[journal_size],
      cast_buf[journal_size];
  // A journal goes on from what it holds; a recording or a cast is one
  // session's, from its start.
  if (!open_journal(r.j, r.set.journal, "--journal"sv, journal_buf, false) ||
      !open_journal(r.rec, r.set.record, "--record"sv, record_buf, true) ||
      !open_journal(r.cast, r.set.cast, "--cast"sv, cast_buf, true))
    return 2;
  if (r.j.fd < 0)
    std::swap(r.j, r.rec);
  else if (r.rec.fd >= 0)
    r.j.also = &r.rec;
  r.record = r.set.record == nullptr ? nullptr
             : r.j.also != nullptr   ? &r.rec
                                     : &r.j;
  for (journal *j : {&r.j, &r.rec, &r.cast})
    j->start = start;
  static char errors_buf[errors_size];
  r.err.buf = errors_buf;
  if (r.cast.fd >= 0)
    put_cast_start(r);
  r.q = &replies;
  r.in.buf = in_buf;
  r.in.terminal = isatty(STDIN_FILENO) != 0;
  r.out.buf = out_buf;
  r.out.told = how_told(STDOUT_FILENO);
  r.out.terminal = isatty(STDOUT_FILENO) != 0;
  r.out.reader_wait = first_look;
  r.random = r.set.seed;

  // Signals: the forwarded ones and the console's end come through a pipe,
  // so that the one select() below sees them. A signal the parent left
  // ignored stays ignored, for the relay and the console alike.
  inherited parent{};
  r.signals = catch_signals(parent);
  if (r.signals < 0) {
    say("cannot make a pipe: ", std::strerror(errno));
    return 2;
  }

  bool piped = r.record != nullptr || r.cast.fd >= 0;
  play_settings played{r.set.replay, r.set.speed};
  command what{console_argv, search};
  if (r.replaying)
    what = {nullptr, false, play, &played};
  r.con = start_console(what, parent,
                        piped       ? errors::piped
                        : closed[2] ? errors::closed
                                    : errors::inherited,
                        r.j);
#ifdef __linux__
  (void)fcntl(r.con.out, F_SETPIPE_SZ, int(console_out_size));
#endif
  record_start(r.j, getpid(), r.con.pid);

  reply &zero = nth(*r.q, r.q->count++);
  zero = {reply_kind::prompt, true, start + r.set.start, 0, 0, unknown};
  r.q->passed = 1;
  for (size_t i = 0; i < r.set.ats; i++)
    if (r.set.faults[i].timed && r.set.faults[i].reply == 0)
      r.course[i].line_at = start;
  run(r);
}
