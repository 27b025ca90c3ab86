// What the tests of recordings, casts, the replay and the check share:
// files of their own, recordings written by hand, and the signal state a
// console they start is given.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clock.h"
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

// The folder for the tests' files.
inline std::string temp_dir() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A new file, open, and removed when the test ends: empty, or holding
// bytes.
struct temp_file {
  std::string path = temp_dir() + "/relay_units_test.XXXXXX";
  int fd = mkstemp(path.data());

  temp_file() { EXPECT_GE(fd, 0) << std::strerror(errno); }
  explicit temp_file(const std::string &bytes) : temp_file() {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << std::strerror(errno);
        break;
      }
      done += size_t(n);
    }
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  ~temp_file() {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }

  // All the file holds now.
  std::string read() const {
    std::string all;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0)
        return all;
      all.append(buf, size_t(n));
      at += n;
    }
  }
};

// A journal kept in a file of its own, by journal.cc's writers.
struct journal_file : temp_file {
  std::unique_ptr<char[]> room = std::make_unique<char[]>(journal_size);
  journal j;

  journal_file() {
    j.fd = fd;
    j.path = path.c_str();
    j.room = room.get();
    j.start = now_us();
  }
  // Writes what the journal holds, which must all go.
  void done() {
    flush(j);
    EXPECT_EQ(j.error, 0);
    EXPECT_EQ(j.held, 0U);
  }
  // The records written, each without its LF.
  std::vector<std::string> lines() {
    done();
    std::string all = read();
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "a record cut short";
    std::vector<std::string> got;
    for (size_t at = 0, lf; (lf = all.find('\n', at)) != std::string::npos;
         at = lf + 1)
      got.push_back(all.substr(at, lf - at));
    return got;
  }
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
