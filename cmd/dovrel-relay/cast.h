// The session as an asciicast v2 file, the format asciinema plays: a header
// line, then one event a line, [SECONDS, "o" or "i", TEXT].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clock.h"
#include "text.h"

// What the console wrote, or a line the driver wrote.
enum class cast_code : char { output = 'o', input = 'i' };

// The start of a character that one write cut off, held for the next event
// of the same stream.
struct cast_carry {
  char bytes[3];
  size_t len = 0;
};

constexpr size_t cast_header_room = 96;

// The longest event that n bytes of one write can make: each byte escaped
// as \u00XX, after the held start of a character made U+FFFD, and the
// longest time. The end of a stream fits the room of n = 0.
constexpr size_t cast_event_room(size_t n) {
  constexpr size_t around = std::string_view("[, \"o\", \"\"]\n").size();
  constexpr size_t longest_time =
      std::string_view("9223372036854.775807").size();
  return around + longest_time + 3 + 6 * n;
}

// The header, with the time the session started when unix_seconds is not
// negative.
void put_cast_header(text &t, unsigned width, unsigned height,
                     int64_t unix_seconds);

// One event: the held bytes and then data, as UTF-8, with U+FFFD for each
// run of bytes that cannot be part of a character (the replacement
// asciinema makes). A character cut at the end of data is held in carry;
// no event is written when nothing else is left.
void put_cast_event(text &t, usec since_start, cast_code code,
                    std::string_view data, cast_carry &carry);

// The end of a stream: the held start of a character, which no byte will
// complete now, as a U+FFFD of its own; nothing when none is held.
void put_cast_end(text &t, usec since_start, cast_code code, cast_carry &carry);
