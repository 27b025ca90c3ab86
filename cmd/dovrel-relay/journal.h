// The journal: one JSON object a line for each thing that happens, appended
// to a file as it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

#include "../protocol.h"
#include "clock.h"
#include "text.h"

// Enough for a line of the longest length with every byte escaped.
constexpr size_t journal_room = 6 * line_limit + 256;

// Records wait in the room until the relay next writes to either side,
// waits or ends, or until the room could not take the longest record: each
// record is in a file before what follows its event can be seen. A FIFO
// whose reader lags keeps the rest here, up to the margin.
constexpr size_t journal_size = journal_room + 65536;

struct journal {
  int fd = -1;
  const char *path = nullptr;
  std::string_view flag; // the option that named it
  usec start = 0;
  char *room = nullptr; // journal_size bytes
  size_t held = 0;      // bytes of records not yet written
  int error = 0;        // why records could not be written: the session ends
  // A recording kept beside a journal: it gets each record too.
  journal *also = nullptr;
};

// Why numbering stopped, and why the relay ended, as the records name them.
enum class unnumbered : unsigned char { long_line, backlog };
constexpr std::string_view unnumbered_names[] = {"long line", "backlog"};
enum class ended : unsigned char { input, console, fault, output, mismatch };
constexpr std::string_view ended_names[] = {"input", "console", "fault",
                                            "output", "mismatch"};

// What one key of a record holds: a whole number, milliseconds since the
// start, text (the key, or the key and "_base64" for bytes that are not
// UTF-8), or one of a list of names.
enum class holds : unsigned char { number, ms, text, name };

struct record_key {
  std::string_view key;
  holds what;
  const std::string_view *names = nullptr; // for holds::name
  size_t name_count = 0;
  bool optional = false; // a record may leave it out
};

// Each kind of record, told apart by its first key but "n". A recording
// also holds the "out" and "err" records of what the console wrote.
struct record_kind {
  std::string_view name;
  const record_key *keys;
  size_t key_count;
};

extern const record_kind record_kinds[];
extern const size_t record_kind_count;

// The encodings, each appended to t.
bool valid_utf8(std::string_view s);
void put_json_string(text &t, std::string_view s);
void put_base64(text &t, std::string_view s);
// ", "KEY": TEXT", or "KEY_base64" with the bytes in base64 where they are
// not UTF-8.
void put_text(text &t, std::string_view key, std::string_view s);
// Microseconds as milliseconds, to the microsecond: 1500 is 1.500.
void put_ms(text &t, usec us);

bool journal_open(const journal &j);
// Appends the records held in one write, so that a reader of a file never
// meets half of one. The file is non-blocking: a FIFO that takes no more now
// keeps the rest for later. Any failure is kept in error.
void flush(journal &j);

void record_start(journal &j, pid_t relay, pid_t console);
void record_line(journal &j, uint64_t n, std::string_view line);
// A line too long to hold: its length and its first and last bytes.
void record_long_line(journal &j, uint64_t n, uint64_t bytes,
                      std::string_view head, std::string_view tail);
void record_unnumbered(journal &j, uint64_t n, unnumbered why);
// Reply n has been written whole.
void record_written(journal &j, uint64_t n, reply_kind k, uint64_t bytes);
void record_fault(journal &j, uint64_t n, std::string_view name,
                  uint64_t bytes);
// Appends text made elsewhere, as a record.
void keep(journal &j, std::string_view record);
// A piece the console wrote on stream s ("out" or "err"), for reply n.
void record_piece(journal &j, uint64_t n, std::string_view stream,
                  std::string_view bytes);
// Line n is not the recording's: why, as the relay says it.
void record_mismatch(journal &j, uint64_t n, std::string_view why);
// The last record: the relay ends by signal sig, or with status when sig is
// 0. A FIFO whose reader lags gets a little time to take the rest; the
// relay is ending, and waits for nothing else.
void record_end(journal &j, ended why, int status, int sig);
