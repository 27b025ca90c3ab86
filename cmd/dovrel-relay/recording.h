// A recording read back: a journal that also holds what the console wrote,
// one record at a time, in a room of fixed size, so that a recording of any
// length costs the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clock.h"
#include "journal.h"
#include "text.h"

// The longest record a recording may hold, its LF included.
constexpr size_t record_limit = size_t(1) << 20;
// A reader's room: the file read ahead, and the text of one record decoded.
constexpr size_t recording_room = 2 * record_limit + 65536;

enum class stream : unsigned char { out, err };

// What a record is, by the kinds of journal.cc's table.
enum class entry : unsigned char {
  start,
  line,
  long_line,
  unnumbered,
  reply,
  fault,
  end,
  piece, // an "out" or "err" record
  mismatch
};

struct recorded {
  entry what = entry::start;
  uint64_t n = 0; // its "n", where it has one
  usec at = 0;    // its "ms", in microseconds
  // A line's text, a piece's bytes, a mismatch's text, a long line's
  // head: decoded, in the reader's room until the next record is read.
  std::string_view bytes;
  stream s = stream::out;   // of a piece
  uint64_t count = 0;       // a long line's length, a reply's or fault's bytes
  ended why = ended::input; // of an end
  int status = 0;           // of an end
  int signal = 0;           // of an end: the signal it ended by, or 0
};

struct recording {
  int fd = -1;
  const char *path = nullptr;
  char *room = nullptr;   // recording_room bytes
  size_t at = 0, end = 0; // the bytes of room read and not yet taken
  bool eof = false;
  uint64_t number = 0; // the line number of the last record read
  usec last = 0;       // its time, which the next may not go back from
  uint64_t lines = 0;  // line records read
  bool ended = false;  // the end record has been read
};

enum class got : unsigned char { record, end, bad };

// Opens the recording at path, to be read in room. False, with why in
// message, when it cannot be opened.
bool open_recording(recording &r, const char *path, char *room, text &message);
// The next record, or end at the end of the file: an empty file is a
// recording of no records. A record that is no record of a recording is bad:
// then message gets "PATH:LINE: what is wrong" appended, or "PATH: why" when
// the file cannot be read. A bad record stays unread: reading again gives it
// again.
got read_record(recording &r, recorded &out, text &message);
void close_recording(recording &r);

// Reads the whole of the recording at path in room, as a replay must before
// it writes anything: true if every record is one, and in order.
bool check_recording(const char *path, char *room, text &message);
