// One run of dovrel-relay for the fuzzer, all of it from one input file:
//
//   relay_case RELAY JOURNAL INPUT
//
// INPUT's first line holds the relay's options, split at spaces. The
// driver's bytes follow, up to "%console%" and a LF, and the console's bytes
// after them. The console is this program again (relay_case --console FD).
// The first byte of its part says how it behaves (see console_flags); the
// rest is what it writes, reply by reply. Times are cut to at most 2 ms and
// the console's bytes to 512, so that a run takes milliseconds.
//
// The run aborts where the relay goes wrong: a sanitizer's report, an end
// by a signal no one asked for, other bytes than the console's where no
// fault was asked for, or a journal record that is not one whole line. A
// relay that has not ended within 2 s, with no stall asked for, is killed,
// and this program then waits to be killed in turn: the fuzzer counts a
// hang.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "../cmd/dovrel-relay/options.h"

namespace {

using std::string;
using std::string_view;

constexpr string_view separator = "%console%\n";
constexpr size_t most_console_bytes = 512;
constexpr int deadline_ms = 2000;
// A stalled relay is done once its output has been quiet this long.
constexpr int stall_quiet_ms = 50;
constexpr int script_fd = 3;

// The console's first byte.
enum console_flags : unsigned {
  write_size = 3,    // each write at most: all, 1, 7 or 64 bytes
  no_waiting = 4,    // writes every reply without waiting for its line
  exits_3 = 8,       // exits with status 3, not 0
  ends_by_term = 16, // ends by SIGTERM
  leaves_early = 32, // ends without reading its input to the end
};

[[noreturn]] void fail(const char *why) {
  (void)std::fprintf(stderr, "relay_case: %s\n", why);
  std::abort();
}

int64_t ms_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

string read_all(int fd) {
  string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    s.append(buf, size_t(n > 0 ? n : 0));
  return s;
}

bool write_all(int fd, string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

bool cloexec_pipe(int fds[2]) {
  return pipe(fds) == 0 && fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 &&
         fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

// ---- The console

// Writes its replies, the first at once and each later one after a line of
// its input, then ends as its flags say.
int console(int fd) {
  string script = read_all(fd);
  close(fd);
  unsigned flags = script.empty() ? 0 : (unsigned char)script[0];
  string_view out = string_view(script).substr(script.empty() ? 0 : 1);
  const size_t sizes[] = {out.size() + 1, 1, 7, 64};
  size_t most = sizes[flags & write_size];
  size_t lines = 0; // lines read and not yet answered
  bool input_open = true;
  for (size_t reply = 0; !out.empty(); reply++) {
    while (reply > 0 && lines == 0 && input_open && (flags & no_waiting) == 0) {
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      input_open = n > 0;
      for (ssize_t i = 0; i < n; i++)
        lines += buf[i] == '\n' ? 1 : 0;
    }
    lines -= lines > 0 ? 1 : 0;
    size_t end = out.find("> ");
    end = end == string_view::npos ? out.size() : end + 2;
    for (string_view piece = out.substr(0, end); !piece.empty();) {
      string_view part = piece.substr(0, most);
      if (!write_all(STDOUT_FILENO, part))
        return 1;
      piece.remove_prefix(part.size());
    }
    out.remove_prefix(end);
  }
  if ((flags & leaves_early) == 0)
    (void)read_all(STDIN_FILENO);
  if ((flags & ends_by_term) != 0) {
    (void)std::signal(SIGTERM, SIG_DFL);
    (void)raise(SIGTERM);
  }
  return (flags & exits_3) != 0 ? 3 : 0;
}

// ---- The relay's options

bool all_digits(string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == string_view::npos;
}

// A number up to 10^9 becomes 0, 1 or 2 (0 or 1 for a gap between slices);
// a larger one, which the relay refuses, stays as it is.
string cut(string_view number, unsigned most) {
  uint64_t v = 0;
  for (char c : number) {
    v = v * 10 + uint64_t(c - '0');
    if (v > 1000000000)
      return string(number);
  }
  return std::to_string(v % (most + 1));
}

// VALUE of --start, --latency, --slice, --stderr, --at or --then, with its
// times cut; a malformed one stays, for the relay to refuse.
string cut_times(string_view name, string_view value) {
  if (name == "--at") {
    size_t at = value.find('@');
    string_view ms = at == string_view::npos ? "" : value.substr(at + 1);
    return all_digits(ms) ? string(value.substr(0, at + 1)) + cut(ms, 2)
                          : string(value);
  }
  if (name == "--then" || name == "--stderr") {
    size_t colon = value.find(':');
    string_view head = value.substr(0, colon + 1);
    string_view ms = name == "--then"
                         ? (head == "pause:" ? value.substr(colon + 1) : "")
                         : value.substr(0, colon);
    if (!all_digits(ms))
      return string(value);
    return name == "--then" ? string(head) + cut(ms, 2)
                            : cut(ms, 2) + string(value.substr(ms.size()));
  }
  size_t colon = value.find(':');
  string_view a = value.substr(0, colon);
  string_view b = colon == string_view::npos ? "" : value.substr(colon + 1);
  if (!all_digits(a) || (colon != string_view::npos && !all_digits(b)))
    return string(value);
  if (name == "--start")
    return cut(a, 2);
  string first = name == "--slice" ? string(a) : cut(a, 2);
  if (colon == string_view::npos)
    return first;
  return first + ":" + cut(b, name == "--slice" ? 1 : 2);
}

// What the options ask for, as far as the verdict needs.
struct asked {
  bool fault = false;        // --at or --then: output may be cut
  bool signal = false;       // the relay may end by a signal
  bool stall = false;        // the relay may never end by itself
  bool other_output = false; // --help, --version or --describe
};

// What the relay makes of its options, read by its own parser.
void read_as_relay(const std::vector<string> &options, asked &a) {
  std::vector<char *> argv = {const_cast<char *>("dovrel-relay")};
  for (const string &o : options)
    argv.push_back(const_cast<char *>(o.c_str()));
  argv.push_back(nullptr);
  settings set;
  char room[4096];
  text message{room, sizeof room};
  parsed p = parse(int(argv.size() - 1), argv.data(), set, message);
  for (size_t i = 0; p == parsed::run && i < set.thens; i++) {
    a.signal = a.signal || set.faults[i].then == fault::signal;
    a.stall = a.stall || set.faults[i].then == fault::stall;
  }
  a.other_output =
      p == parsed::help || p == parsed::version || p == parsed::describe;
}

// The options of the first line, times cut, the journal the one given, and
// nothing after a "--": the console is always this program's.
std::vector<string> relay_options(string_view line, const string &journal,
                                  asked &a) {
  std::vector<string> args;
  for (size_t at = 0; at <= line.size();) {
    size_t end = line.find_first_of(string_view(" \0", 2), at);
    end = end == string_view::npos ? line.size() : end;
    if (end > at)
      args.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  std::vector<string> out;
  for (size_t i = 0; i < args.size() && args[i] != "--"; i++) {
    const string &arg = args[i];
    string name = arg.substr(0, arg.find('='));
    bool inline_value = name.size() < arg.size();
    bool takes_next =
        !inline_value && i + 1 < args.size() && args[i + 1] != "--";
    a.fault = a.fault || name == "--at" || name == "--then";
    bool timed = name == "--start" || name == "--latency" ||
                 name == "--slice" || name == "--stderr" || name == "--at" ||
                 name == "--then";
    // Files: a journal goes to the one given, a recording beside it, a
    // cast nowhere; a replay and a check, which read a file, are left out.
    bool kept = name == "--journal" || name == "--record" || name == "--cast";
    bool read = name == "--replay" || name == "--check";
    if (read) {
      i += inline_value || !takes_next ? 0 : 1;
      continue;
    }
    if ((timed || kept) && (inline_value || takes_next)) {
      string value = inline_value ? arg.substr(name.size() + 1) : args[++i];
      if (name == "--cast" && !value.empty())
        value = "/dev/null";
      else if (name == "--record" && !value.empty())
        value = journal + ".record";
      else if (kept && !value.empty())
        value = journal;
      else if (timed)
        value = cut_times(name, value);
      if (inline_value) {
        out.push_back(name + "=");
        out.back() += value;
      } else {
        out.push_back(name);
        out.push_back(value);
      }
    } else {
      out.push_back(arg);
    }
  }
  read_as_relay(out, a);
  return out;
}

// ---- The verdict

// The bytes of the UTF-8 sequence that starts with c, or 0 where none does.
size_t sequence_length(unsigned c) {
  if (c < 0x80)
    return 1;
  if (c < 0xc2)
    return 0;
  return c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
}

bool valid_utf8(string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = (unsigned char)s[i];
    size_t len = sequence_length(c);
    if (len == 0 || i + len > s.size())
      return false;
    // The second byte's range keeps out overlong forms, surrogates and
    // code points past U+10FFFF.
    unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    for (size_t k = 1; k < len; k++) {
      auto b = (unsigned char)s[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
        return false;
    }
    i += len;
  }
  return true;
}

// Each record one whole line: an object, no control character, UTF-8.
void check_journal(const string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  string text = fd < 0 ? string() : read_all(fd);
  if (fd >= 0)
    close(fd);
  if (!text.empty() && text.back() != '\n')
    fail("the journal ends in a part of a record");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    string_view line(text.data() + at, end - at);
    if (line.size() < 2 || line.front() != '{' || line.back() != '}')
      fail("a journal record is not an object on a line of its own");
    for (char c : line)
      if ((unsigned char)c < 0x20)
        fail("a journal record holds a control character");
    if (!valid_utf8(line))
      fail("a journal record is not UTF-8");
    at = end + 1;
  }
}

// ---- The run

int relay_case(const char *self, const char *relay, const string &journal,
               const string &input) {
  size_t line_end = input.find('\n');
  line_end = line_end == string::npos ? input.size() : line_end;
  size_t body = line_end < input.size() ? line_end + 1 : line_end;
  size_t split = input.find(separator, body);
  string_view driver = string_view(input).substr(
      body, split == string::npos ? string::npos : split - body);
  string script = split == string::npos ? string()
                                        : input.substr(split + separator.size(),
                                                       most_console_bytes + 1);
  unsigned flags = script.empty() ? 0 : (unsigned char)script[0];

  asked a;
  std::vector<string> args = {relay};
  for (string &arg :
       relay_options(string_view(input).substr(0, line_end), journal, a))
    args.push_back(std::move(arg));
  args.insert(args.end(), {"--", self, "--console", std::to_string(script_fd)});
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int made =
      open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (made >= 0)
    close(made);
  int in[2], out[2], err[2], sp[2];
  if (!cloexec_pipe(in) || !cloexec_pipe(out) || !cloexec_pipe(err) ||
      !cloexec_pipe(sp))
    fail("cannot make a pipe");
  // At most 513 bytes: the pipe takes them all at once.
  if (!write_all(sp[1], script))
    fail("cannot pass the console its bytes");
  close(sp[1]);
  pid_t pid = fork();
  if (pid == 0) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    dup2(sp[0], script_fd);
    fcntl(script_fd, F_SETFD, 0); // open for the console, even if unmoved
    (void)std::signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(126);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(sp[0]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // A relay gone before its input is written must not end this program.
  (void)std::signal(SIGPIPE, SIG_IGN);

  string got, said;
  int64_t start = ms_now(), last_output = start;
  bool killed = false;
  int fds[3] = {in[1], out[0], err[0]};
  while (fds[1] >= 0 || fds[2] >= 0) {
    if (fds[0] >= 0 && driver.empty()) {
      close(fds[0]);
      fds[0] = -1;
    }
    int64_t now = ms_now();
    if (now - start > deadline_ms && !a.stall) {
      kill(pid, SIGKILL);
      (void)std::fprintf(stderr,
                         "relay_case: the relay has not ended in %d ms\n",
                         deadline_ms);
      for (;;)
        pause();
    }
    if ((fds[0] < 0 && now - last_output > stall_quiet_ms && a.stall) ||
        now - start > deadline_ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[3] = {
        {fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
    poll(p, 3, 10);
    if (fds[0] >= 0 && p[0].revents != 0) {
      ssize_t n = write(fds[0], driver.data(), driver.size());
      if (n > 0)
        driver.remove_prefix(size_t(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        driver = {};
    }
    for (int k = 1; k < 3; k++) {
      if (fds[k] < 0 || p[k].revents == 0)
        continue;
      char buf[4096];
      ssize_t n = read(fds[k], buf, sizeof buf);
      if (n > 0) {
        (k == 1 ? got : said).append(buf, size_t(n));
        last_output = ms_now();
      } else if (n == 0 || errno != EINTR) {
        close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0)
      close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (said.find("Sanitizer") != string::npos ||
      said.find("runtime error") != string::npos) {
    (void)write_all(STDERR_FILENO, said);
    fail("a sanitizer reported an error");
  }
  if (WIFSIGNALED(status) && !killed && !a.signal &&
      !((flags & ends_by_term) != 0 && WTERMSIG(status) == SIGTERM))
    fail("the relay ended by a signal no one asked for");
  int console_status = (flags & exits_3) != 0 ? 3 : 0;
  bool ended_as_console = WIFEXITED(status) &&
                          WEXITSTATUS(status) == console_status &&
                          (flags & ends_by_term) == 0;
  if (ended_as_console && !a.fault && !a.other_output && said.empty() &&
      got != string_view(script).substr(script.empty() ? 0 : 1))
    fail("the relay lost or changed the console's bytes");
  check_journal(journal);
  if (access((journal + ".record").c_str(), F_OK) == 0) {
    check_journal(journal + ".record");
    unlink((journal + ".record").c_str());
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && string_view(argv[1]) == "--console")
    return console(std::atoi(argv[2]));
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: relay_case RELAY JOURNAL INPUT\n");
    return 2;
  }
  int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[3]);
    return 2;
  }
  string input = read_all(fd);
  close(fd);
  return relay_case(argv[0], argv[1], argv[2], input);
}
