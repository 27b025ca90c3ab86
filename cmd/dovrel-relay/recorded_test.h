// What the tests of the replay and the check share: recordings written by
// hand, and the signal state a console they start is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console.h"
#include "journal.h"

namespace recorded_test {

inline std::string ms(double at) {
  char room[32];
  (void)std::snprintf(room, sizeof room, "%.3f", at);
  return room;
}

inline std::string json(std::string_view s) {
  std::string room(6 * s.size() + 2, '\0');
  text t{room.data(), room.size()};
  put_json_string(t, s);
  return room.substr(0, t.len);
}

// A record of reply or line n: key holds bytes, in base64 when they are not
// UTF-8.
inline std::string numbered(uint64_t n, std::string_view key,
                            std::string_view bytes, double at) {
  std::string room(8 * bytes.size() + 64, '\0');
  text t{room.data(), room.size()};
  put_text(t, key, bytes);
  return "{\"n\": " + std::to_string(n) + room.substr(0, t.len) +
         ", \"ms\": " + ms(at) + "}\n";
}

inline std::string start() {
  return "{\"pid\": 1, \"console_pid\": 2, \"ms\": 0.000}\n";
}
inline std::string line(uint64_t n, std::string_view s, double at) {
  return numbered(n, "line", s, at);
}
// A line too long to hold: its length, and its first and last bytes.
inline std::string long_line(uint64_t n, uint64_t bytes, std::string_view head,
                             std::string_view tail, double at) {
  return "{\"n\": " + std::to_string(n) +
         ", \"long_line\": " + std::to_string(bytes) +
         ", \"head\": " + json(head) + ", \"tail\": " + json(tail) +
         ", \"ms\": " + ms(at) + "}\n";
}
inline std::string out(uint64_t n, std::string_view s, double at) {
  return numbered(n, "out", s, at);
}
inline std::string err(uint64_t n, std::string_view s, double at) {
  return numbered(n, "err", s, at);
}
// The end: by signal sig when it is given, whose status is 128 + its number.
inline std::string end(std::string_view why, int status, double at,
                       std::string_view sig = {}) {
  std::string s = "{\"end\": \"" + std::string(why) +
                  "\", \"status\": " + std::to_string(status);
  if (!sig.empty())
    s += ", \"signal\": \"" + std::string(sig) + "\"";
  return s + ", \"ms\": " + ms(at) + "}\n";
}

// The records in a new file, removed when the test ends.
struct recording_file {
  std::string path;
  explicit recording_file(const std::string &records) {
    path = testing::TempDir() + "recording-XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, records.data(), records.size()),
              ssize_t(records.size()));
    close(fd);
  }
  ~recording_file() { unlink(path.c_str()); }
  recording_file(const recording_file &) = delete;
  recording_file &operator=(const recording_file &) = delete;
};

// The test's own signal state, which a console it starts keeps.
inline inherited as_now() {
  inherited parent{};
  sigprocmask(SIG_SETMASK, nullptr, &parent.mask);
  sigaction(SIGPIPE, nullptr, &parent.pipe);
  sigaction(SIGCHLD, nullptr, &parent.child);
  return parent;
}

} // namespace recorded_test
