#include "player.h"

#include <cstring>

#include <sys/select.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "../io.h"
#include "clock.h"
#include "console.h"
#include "recording.h"
#include "text.h"

namespace {

// Lines' arrival times, from the first line still needed. A driver this
// many lines ahead of the replies is read no further until they catch up.
constexpr size_t ring_size = 4096;

struct arrivals {
  usec at[ring_size]{};
  size_t head = 0, count = 0;
  uint64_t first = 0;   // the number of the line at head
  uint64_t needed = 0;  // the lines before it are not kept
  uint64_t lines = 0;   // lines come whole
  bool partial = false; // bytes of the next line have come
  bool eof = false;     // standard input gave no more
  char buf[read_size]{};
  size_t scanned = 0, end = 0; // of what the last read gave
  usec read_at = 0;            // when it gave it
};

bool input_ended(const arrivals &a) {
  return a.eof && a.scanned == a.end && !a.partial;
}

void drop_unneeded(arrivals &a) {
  while (a.count > 0 && a.first < a.needed) {
    a.head = (a.head + 1) % ring_size;
    a.count--;
    a.first++;
  }
}

// Counts one more line, keeping its time if it is needed; false when there
// is no room for it yet.
bool arrived(arrivals &a) {
  uint64_t n = a.lines + 1;
  if (n >= a.needed) {
    drop_unneeded(a);
    if (a.count == ring_size)
      return false;
    if (a.count == 0)
      a.first = n;
    a.at[(a.head + a.count++) % ring_size] = a.read_at;
  }
  a.lines = n;
  a.partial = false;
  return true;
}

// Finds the lines in what was read, as far as there is room to keep them.
// The last line may end without its LF, as the relay counts it.
void scan(arrivals &a) {
  while (a.scanned < a.end) {
    const void *lf = std::memchr(a.buf + a.scanned, '\n', a.end - a.scanned);
    if (lf == nullptr) {
      a.partial = true;
      a.scanned = a.end;
    } else if (arrived(a)) {
      a.scanned = size_t(static_cast<const char *>(lf) - a.buf) + 1;
    } else {
      return;
    }
  }
  if (a.eof && a.partial)
    (void)arrived(a);
}

// Waits for input until the time until, or for ever when it is negative,
// and takes what comes.
void wait_input(arrivals &a, usec until) {
  bool reads = !a.eof && a.scanned == a.end;
  fd_set set;
  FD_ZERO(&set);
  if (reads)
    FD_SET(STDIN_FILENO, &set);
  timeval tv{}, *timeout = nullptr;
  if (until >= 0) {
    usec left = until - now_us();
    left = left < 0 ? 0 : left;
    tv.tv_sec = long(left / 1000000);
    tv.tv_usec = int(left % 1000000);
    timeout = &tv;
  }
  if (select(reads ? STDIN_FILENO + 1 : 0, &set, nullptr, nullptr, timeout) <=
          0 ||
      !reads)
    return;
  ssize_t n = read_once(STDIN_FILENO, a.buf, sizeof a.buf);
  if (n < 0 && would_block())
    return;
  a.read_at = now_us();
  a.scanned = 0;
  a.end = n > 0 ? size_t(n) : 0;
  a.eof = n <= 0;
  scan(a);
}

// When line n came, once it has; -1 when standard input ends before it.
usec arrival_of(arrivals &a, uint64_t n) {
  a.needed = n;
  drop_unneeded(a);
  for (;;) {
    scan(a);
    if (a.count > 0 && a.first == n)
      return a.at[a.head];
    if (input_ended(a))
      return -1;
    wait_input(a, -1);
  }
}

// Takes input until the time until, keeping no line's time.
void idle_until(arrivals &a, usec until) {
  a.needed = UINT64_MAX;
  while (now_us() < until) {
    scan(a);
    wait_input(a, until);
  }
}

[[noreturn]] void unreadable(const text &message) {
  say(view(message));
  _exit(2);
}

// The recorded lines, read by a reader of their own: only the one asked
// for last is held.
struct line_times {
  recording r;
  uint64_t n = 0; // the line records read
  usec at = 0;    // the time of the last
};

// The recorded time of line n, or of the last line when there are fewer.
usec line_time(line_times &lt, uint64_t n, text &message) {
  recorded rec;
  while (lt.n < n) {
    got g = read_record(lt.r, rec, message);
    if (g == got::bad)
      unreadable(message);
    if (g == got::end)
      break;
    if (rec.what == entry::line || rec.what == entry::long_line) {
      lt.n++;
      lt.at = rec.at;
    }
  }
  return lt.at;
}

// A recorded gap, at the replay's speed.
usec scaled(usec gap, uint64_t speed) {
  return gap <= 0 ? 0 : usec(uint64_t(gap) * 1000 / speed);
}

} // namespace

void play(const void *settings) {
  const auto &set = *static_cast<const play_settings *>(settings);
  usec start = now_us();
#ifdef __linux__
  // Linux lets a timed wait run 50 µs late by default: more than dovrel
  // takes to answer, so a replay would be far slower than its recording.
  (void)prctl(PR_SET_TIMERSLACK, 1UL);
#endif
  uint64_t speed = set.speed > 0 ? set.speed : 1000;
  static char rooms[2][recording_room];
  static arrivals a{};
  char said[1024];
  text message{said, sizeof said};
  recording all;
  line_times lt;
  if (!open_recording(all, set.path, rooms[0], message) ||
      !open_recording(lt.r, set.path, rooms[1], message))
    unreadable(message);
  // A line that never comes leaves its reply and the rest unplayed.
  bool answered = true;
  recorded rec;
  for (;;) {
    got g = read_record(all, rec, message);
    if (g == got::bad)
      unreadable(message);
    if (g == got::end)
      rec = recorded{}; // no end record: as if input ended it, with 0
    if (g == got::end || rec.what == entry::end)
      break;
    if (rec.what != entry::piece || !answered)
      continue;
    usec due = start + scaled(rec.at, speed);
    if (rec.n > 0) {
      usec came = arrival_of(a, rec.n);
      answered = came >= 0;
      if (!answered)
        continue;
      due = came + scaled(rec.at - line_time(lt, rec.n, message), speed);
    }
    while (now_us() < due)
      wait_input(a, due);
    int fd = rec.s == stream::out ? STDOUT_FILENO : STDERR_FILENO;
    if (!write_all(fd, rec.bytes.data(), rec.bytes.size(), on_epipe::end))
      _exit(1);
  }
  // The end comes as long after the last line as it did then, or once
  // standard input ends when that ended the session.
  if (rec.why == ended::input) {
    a.needed = UINT64_MAX;
    for (scan(a); !input_ended(a); scan(a))
      wait_input(a, -1);
  } else {
    usec last = line_time(lt, UINT64_MAX, message);
    usec until = start + scaled(rec.at, speed);
    if (lt.n > 0) {
      usec came = arrival_of(a, lt.n);
      until = came < 0 ? now_us() : came + scaled(rec.at - last, speed);
    }
    idle_until(a, until);
  }
  if (rec.signal > 0)
    end_without_core(rec.signal);
  _exit(rec.status);
}
