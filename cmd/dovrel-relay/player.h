// The console of a replay: it writes back what a recorded console wrote,
// each piece as long after the line it answers as it came then.
#pragma once

#include <cstdint>

struct play_settings {
  const char *path;
  uint64_t speed; // thousandths: 1000 is 1x, at most 1000000
};

// Plays the recording that settings, a play_settings, names: on standard
// input the driver's lines, on standard output and standard error the
// recorded pieces. It ends as the recorded session ended.
[[noreturn]] void play(const void *settings);
