/*
 * Starts programs as child processes with chosen standard streams, signals, limits and
 * environment, then talks to them and collects their output, exit status and processor time. A
 * pipe-based run goes through start, which forks and hands back the parent's ends, and ends in
 * finish, which closes the input, drains the outputs and reaps the child. Terminal runs go through
 * open_terminal and end in wait_terminal or hang_up. Descriptors held in these structures use -1
 * for closed, and the polling loops rely on that. Waits are measured against a steady-clock
 * deadline, except in reap, which blocks until the child ends.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char **environ; // NOLINT(readability-redundant-declaration): not every
                       // unistd.h has it

namespace dovrel_test {
namespace {

using clock = std::chrono::steady_clock;

// A child that exits early must not kill the test with the broken-pipe signal.
const bool sigpipe_ignored = [] {
  (void)std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Adds a flag without disturbing those already set. The two commands must belong together: F_GETFD
// with F_SETFD for close-on-exec, F_GETFL with F_SETFL for O_NONBLOCK. If the flags can't be read,
// the descriptor is left as it is.
void set_flag(int fd, int get, int set, int flag) {
  int flags = fcntl(fd, get);
  if (flags >= 0)
    fcntl(fd, set, flags | flag);
}

// Never negative, because poll() takes a negative timeout as "wait forever". The cast drops
// fractions, so with 0.9 ms to go this already returns 0 and callers treat the deadline as passed.
int ms_left(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Parent and child ends of one standard descriptor.
struct ends {
  int parent = -1;
  int child = -1;
};

// Kinds without a branch here (closed and given) return both ends as -1, as does a failed call. In
// the child, start closes a standard descriptor whose child end is -1; for given it first fills in
// the test's own descriptor.
ends make_stream(stream kind, bool child_reads) {
  ends e;
  if (kind == stream::pipe || kind == stream::nonblocking_pipe) {
    int fds[2];
    if (pipe(fds) != 0)
      return e;
    e.parent = child_reads ? fds[1] : fds[0];
    e.child = child_reads ? fds[0] : fds[1];
    // Without close-on-exec, a child started later would inherit these ends, and a reader would
    // not see end of file while that child held a writing end.
    set_flag(e.parent, F_GETFD, F_SETFD, FD_CLOEXEC);
    set_flag(e.child, F_GETFD, F_SETFD, FD_CLOEXEC);
    // drain reads until EAGAIN, so the parent's end must not block. The two ends of a pipe carry
    // separate status flags, so the child's end stays blocking unless the kind asks otherwise.
    set_flag(e.parent, F_GETFL, F_SETFL, O_NONBLOCK);
    if (kind == stream::nonblocking_pipe)
      set_flag(e.child, F_GETFL, F_SETFL, O_NONBLOCK);
  } else if (kind == stream::dev_null || kind == stream::dev_zero) {
    const char *path = kind == stream::dev_null ? "/dev/null" : "/dev/zero";
    e.child = open(path, O_RDWR | O_CLOEXEC);
  } else if (kind == stream::directory) {
    e.child = open("/", O_RDONLY | O_CLOEXEC);
  } else if (kind == stream::dev_full) {
    e.child = open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (kind == stream::reader_gone || kind == stream::socket_closed) {
    int fds[2];
    if ((kind == stream::reader_gone
             ? pipe(fds)
             : socketpair(AF_UNIX, SOCK_STREAM, 0, fds)) != 0)
      return e;
    // For a pipe, fds[0] is the reading end, so the child's writes find no reader. For the socket
    // pair either end would do.
    close(fds[0]);
    e.child = fds[1];
    set_flag(e.child, F_GETFD, F_SETFD, FD_CLOEXEC);
  }
  return e;
}

// In the child: the signal state a parent left, in place of the test's own.
void apply(const inherited_signals &signals) {
  (void)std::signal(SIGPIPE, SIG_DFL);
  for (int sig : signals.ignored)
    (void)std::signal(sig, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : signals.blocked)
    sigaddset(&mask, sig);
  // SIG_SETMASK replaces the whole mask, so signals blocked in the test process but not listed do
  // not stay blocked in the child.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// argv and envp for execve, pointing into strings the caller keeps.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  p.reserve(strings.size() + 1);
  // The pointers hold only while the vector and its strings stay unchanged: growing the vector or
  // editing a string could leave them dangling.
  for (auto &s : strings)
    p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> environment(const options &opts) {
  // The added variables come first, so they win over inherited ones.
  std::vector<std::string> env = opts.env;
  for (char **e = environ; opts.inherit_env && *e != nullptr; e++)
    env.emplace_back(*e);
  return env;
}

// In the child: lowers the soft limits, keeping the hard ones. Descriptors
// the test process holds would count against a limit on open files, so
// everything past the standard three is closed first.
void apply(const std::vector<limit> &limits) {
  if (limits.empty())
    return;
  rlimit files;
  rlim_t highest = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
  // The cap keeps the loop short where the limit is unlimited or huge. Close-on-exec alone would
  // not do, since these descriptors are still open when the limit is set.
  for (int fd = 3; rlim_t(fd) < highest && fd < 65536; fd++)
    close(fd);
  for (const limit &l : limits) {
    rlimit r;
    if (getrlimit(l.resource, &r) == 0) {
      r.rlim_cur = l.soft;
      setrlimit(l.resource, &r);
    }
  }
}

// For example, 1 s 250000 µs of user time and 0 s 500000 µs of system time give 1.75.
double cpu_seconds(const rusage &ru) {
  auto sec = [](timeval t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Takes the descriptor by reference and marks it closed, so a second call does nothing and a
// reused number is not closed by mistake. poll() also skips entries with a negative descriptor.
void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// Reads what is there from fd into sink; closes fd at end of file.
void drain(int &fd, std::string &sink) {
  char buf[65536];
  for (;;) {
    // Loops until the descriptor runs dry, so it must be non-blocking, or the last read would
    // hang. An error other than EAGAIN or EINTR closes it just as end of file does, which lets the
    // callers' loops end.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        close_fd(fd);
      return;
    }
  }
}

// Waits for the child until it ends or the deadline passes, then kills it;
// reads away what arrives on drain_fd meanwhile (-1: nothing to drain).
void wait_child(pid_t pid, clock::time_point deadline, int drain_fd,
                result &r) {
  // A caller that already ran out of time gets the child killed at once, with no further grace.
  if (r.timed_out)
    kill(pid, SIGKILL);
  for (;;) {
    rusage ru;
    // Before the kill this only looks, so that the deadline can be checked; after SIGKILL it
    // blocks, since the child is about to end and must still be reaped.
    pid_t w = wait4(pid, &r.status, r.timed_out ? 0 : WNOHANG, &ru);
    if (w == pid) {
      r.cpu_seconds = cpu_seconds(ru);
      return;
    }
    // There is no such child to wait for; status keeps what it had, -1 in a fresh result.
    if (w < 0 && errno != EINTR)
      return;
    if (w == 0 && ms_left(deadline) == 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    } else if (w == 0) {
      // Kept drained, a terminal never holds the child up writing. Once the
      // child has let go of it, reads fail at once: the sleep paces the
      // loop then.
      char buf[4096];
      if (drain_fd < 0 || read(drain_fd, buf, sizeof buf) <= 0)
        usleep(1000);
    }
  }
}

// Bytes written to the pipe whose writing end is fd that its reader has not
// read yet.
int unread(int fd) {
  int n = 0;
  // A failed query counts as empty, so run_in_steps goes on to its next piece instead of waiting
  // on an answer that never comes.
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Writes the pieces to the child's standard input and collects its outputs
// until both end or the deadline passes. With one_read_each, a piece is
// written only once the pipe is empty.
result exchange(const std::vector<std::string_view> &pieces,
                const options &opts, bool one_read_each) {
  session s = start(opts);
  result r;
  auto deadline = clock::now() + opts.timeout;
  size_t next = 0;
  std::string_view left; // of the piece being written
  for (;;) {
    // True while the last piece written still sits in the pipe. With pieces "ab" and "c": after
    // "ab" is written, left is empty, next is 1 and 2 bytes are unread, so "c" is held back until
    // the count falls to 0. This also delays closing the input after the final piece.
    bool waiting = one_read_each && s.in >= 0 && left.empty() && next > 0 &&
                   unread(s.in) > 0;
    // A loop rather than a single step, so that empty pieces are skipped: there is nothing to
    // write for them.
    while (s.in >= 0 && !waiting && left.empty() && next < pieces.size())
      left = pieces[next++];
    if (s.in >= 0 && !waiting && left.empty())
      close_fd(s.in);
    if (s.in < 0 && s.out < 0 && s.err < 0)
      break;
    if (ms_left(deadline) == 0) {
      r.timed_out = true;
      // The child is only killed here; finish below collects what it still wrote and reaps it.
      kill(s.pid, SIGKILL);
      break;
    }
    // While the child reads, only a reader gone is news on its input.
    short in_events = waiting ? 0 : POLLOUT;
    pollfd p[3] = {
        {s.in, in_events, 0}, {s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    // No event tells a writer that the pipe has become empty, so while waiting the count is looked
    // at again every millisecond.
    poll(p, 3, waiting ? 1 : ms_left(deadline));
    // With nothing left to write, the input is still open here only while waiting, when no events
    // were asked for. What poll() reports then is an error or hang-up: the reader is gone.
    if (s.in >= 0 && p[0].revents != 0 && left.empty()) {
      close_fd(s.in);
    } else if (s.in >= 0 && p[0].revents != 0) {
      ssize_t n = write(s.in, left.data(), left.size());
      // A write may take only part of the piece; the rest stays in left for the next round. Any
      // error but EAGAIN and EINTR means the child takes no more input, but its outputs are still
      // collected.
      if (n > 0)
        left.remove_prefix(size_t(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        close_fd(s.in);
    }
    if (s.out >= 0 && p[1].revents != 0)
      drain(s.out, r.out);
    if (s.err >= 0 && p[2].revents != 0)
      drain(s.err, r.err);
  }
  // In the normal case both outputs are already closed and this only waits for the child. After a
  // timeout no time is left, so the extra second is what finish has to drain the killed child's
  // pipes.
  result rest = finish(s, milliseconds(ms_left(deadline) + 1000));
  // What was collected here came first, so it goes in front of what finish read.
  rest.out.insert(0, r.out);
  rest.err.insert(0, r.err);
  rest.timed_out = rest.timed_out || r.timed_out;
  return rest;
}

// The master of a new pseudo-terminal, unlocked, and its slave's name; -1
// when none can be made.
int open_master(std::string &slave_name) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  const char *name = nullptr;
  // The slave can be opened only after grantpt and unlockpt, so both come before its name is
  // handed out.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      (name = ptsname(master)) == nullptr) {
    if (master >= 0)
      close(master);
    return -1;
  }
  // ptsname returns a buffer that its next call may overwrite, hence the copy.
  slave_name = name;
  set_flag(master, F_GETFD, F_SETFD, FD_CLOEXEC);
  return master;
}

} // namespace

// A run that timed out does not count as a success, even if the child managed to exit with 0 just
// before the kill.
bool result::exited_zero() const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The harness ends late children with SIGKILL itself; excluding timeouts keeps that from passing
// for a signal the test expected.
bool result::killed_by(int sig) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::vector<std::string> command_line() {
  if (DOVREL_TEST_RELAYED == 0)
    return console_command();
  // A journal makes the relay pass every byte on itself; without options
  // it would run the program in its place.
  std::vector<std::string> args = {"--journal", "/dev/null", "--"};
  for (std::string &arg : console_command())
    args.push_back(std::move(arg));
  return relay_command(args);
}

std::string relay_path() { return DOVREL_TEST_RELAY; }

std::vector<std::string> under_emulator(const std::string &program) {
  std::vector<std::string> argv;
  if (emulated())
    argv.emplace_back(DOVREL_TEST_EMULATOR);
  argv.push_back(program);
  return argv;
}

std::vector<std::string> console_command() {
  return under_emulator(DOVREL_TEST_PROGRAM);
}

std::vector<std::string> relay_command(const std::vector<std::string> &args) {
  std::vector<std::string> argv = under_emulator(relay_path());
  argv.insert(argv.end(), args.begin(), args.end());
  // A replay starts no console, and takes none.
  bool replays =
      std::any_of(args.begin(), args.end(), [](const std::string &a) {
        // rfind from position 0 tests for a prefix: "--replay=x" matches, while "--replayed" does
        // not.
        return a == "--replay" || a.rfind("--replay=", 0) == 0;
      });
  if (emulated() && !replays &&
      std::find(args.begin(), args.end(), "--") == args.end()) {
    argv.emplace_back("--");
    for (std::string &arg : console_command())
      argv.push_back(std::move(arg));
  }
  return argv;
}

options relay_options(const std::vector<std::string> &args) {
  // The list holds at least the program, so argv[0] exists. start puts program back in front of
  // args, which restores the same command.
  std::vector<std::string> argv = relay_command(args);
  options o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  return o;
}

bool emulated() { return DOVREL_TEST_EMULATOR[0] != '\0'; }

bool sanitized() { return DOVREL_TEST_SANITIZED != 0; }

bool runs_bare() { return !emulated() && !sanitized(); }

session start(const options &opts) {
  // The flag says which way data flows: the child reads its input and writes the other two.
  ends in = make_stream(opts.in, true);
  ends out = make_stream(opts.out, false);
  ends err = make_stream(opts.err, false);
  if (opts.in == stream::given)
    in.child = opts.given_in;
  if (opts.out == stream::given)
    out.child = opts.given_out;

  // The strings and pointer arrays are built before the fork, so the child needs no memory
  // allocation, and they live until execve has used them.
  std::vector<std::string> args = opts.program.empty()
                                      ? command_line()
                                      : std::vector<std::string>{opts.program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char *> argv = pointers(args);
  std::vector<std::string> env = environment(opts);
  std::vector<char *> envp = pointers(env);

  session s;
  s.pid = fork();
  if (s.pid == 0) {
    apply(opts.signals);
    // Moved out of the way first, so that no dup2 below lands on a
    // descriptor still to be read.
    int moved[3];
    const ends *all[3] = {&in, &out, &err};
    // F_DUPFD picks the lowest free number from 3 up. If, say, the error stream's child end were
    // descriptor 1, placing standard output there first would destroy it. A descriptor already at
    // its target would also keep its close-on-exec flag, as dup2 onto itself changes nothing.
    for (int fd = 0; fd < 3; fd++)
      moved[fd] = all[fd]->child >= 0 ? fcntl(all[fd]->child, F_DUPFD, 3) : -1;
    for (int fd = 0; fd < 3; fd++) {
      if (moved[fd] >= 0)
        dup2(moved[fd], fd);
      else
        close(fd);
    }
    // The copies made by F_DUPFD lack close-on-exec, so they must be closed by hand or the program
    // would inherit extra ends of its own pipes.
    for (int fd : moved)
      if (fd >= 0)
        close(fd);
    // Comes after the descriptors are in place, since a low limit on open files would make F_DUPFD
    // fail.
    apply(opts.limits);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips exit handlers and the flushing of buffers copied
    // from the test process; 127 is what a shell reports for a command not found.
    _exit(127);
  }
  s.in = in.parent;
  s.out = out.parent;
  s.err = err.parent;
  // While the parent held a writing end of the child's outputs, they would never reach end of
  // file. Given descriptors stay open because they belong to the test.
  if (opts.in != stream::given)
    close_fd(in.child);
  if (opts.out != stream::given)
    close_fd(out.child);
  close_fd(err.child);
  return s;
}

result run(std::string_view input, const options &opts) {
  return exchange({input}, opts, false);
}

result run_in_steps(const std::vector<std::string> &pieces,
                    const options &opts) {
  // The views point into the caller's strings, which outlive the call.
  return exchange({pieces.begin(), pieces.end()}, opts, true);
}

namespace {

// After a read or write that failed with errno: whether to try it again,
// once fd is ready for events or the deadline nears. Only EAGAIN and EINTR
// are worth another try, and only before the deadline.
bool retry_before(int fd, short events, clock::time_point deadline) {
  // errno must still be that of the failed call, so callers come here directly after it.
  if ((errno != EAGAIN && errno != EINTR) || ms_left(deadline) == 0)
    return false;
  pollfd p = {fd, events, 0};
  poll(&p, 1, ms_left(deadline));
  return true;
}

} // namespace

// One deadline covers the whole of data and is not renewed by progress. A short count is the only
// sign of failure.
size_t send_some(int fd, std::string_view data) {
  auto deadline = clock::now() + patience;
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = write(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && retry_before(fd, POLLOUT, deadline)) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

bool send_all(int fd, std::string_view data) {
  return send_some(fd, data) == data.size();
}

bool send(session &s, std::string_view data) { return send_all(s.in, data); }

std::string read_bytes(int fd, size_t n, milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    // Never asks for more than is still missing, so later bytes stay in fd for the next reader.
    // For n = 100000, the first read asks for at most 65536 bytes, and after a full one the next
    // asks for 34464.
    size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    ssize_t r = read(fd, buf, want);
    if (r > 0) {
      got.append(buf, size_t(r));
    } else if (r < 0 && retry_before(fd, POLLIN, deadline)) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

// The result may lack the ending, after a timeout or end of file, so callers have to check. An
// empty ending matches at once and reads nothing.
std::string read_until(int fd, std::string_view ending, milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  std::string got;
  // A byte at a time, so that nothing after the ending is taken.
  while (got.size() < ending.size() ||
         std::string_view(got).substr(got.size() - ending.size()) != ending) {
    // Each byte gets only the time that remains, so slow arrivals do not extend the timeout.
    std::string piece = read_bytes(fd, 1, milliseconds(ms_left(deadline)));
    if (piece.empty())
      break;
    got += piece;
  }
  return got;
}

bool readable(int fd, milliseconds wait) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, int(wait.count())) > 0;
}

bool quiet(int fd, milliseconds wait) {
  if (!readable(fd, wait))
    return true;
  char c;
  // Tells end of file from data by reading, so when this returns false one byte has been taken
  // from fd.
  return read(fd, &c, 1) <= 0;
}
std::string process_file(pid_t pid, const char *name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name, text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    text.append(buf, size_t(n > 0 ? n : 0));
  close(fd);
  // A failed read drops the part already gathered, so callers never parse a cut-off text.
  return n < 0 ? std::string() : text;
}

bool sleeps(pid_t pid) {
  using namespace std::chrono;
#ifdef __linux__
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // spaces or parentheses. In "12 (a) b) S 1" the last ')' is the one after b, and two places on
  // is S.
  auto state = [pid] {
    std::string text = process_file(pid, "stat");
    size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size()
               ? text[name_end + 2]
               : '?';
  };
  auto deadline = steady_clock::now() + patience;
  while (state() != 'S' && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  // Twenty looks 50 ms apart span about a second; 15 of them must find it asleep, as 15 * 4 = 60 =
  // 20 * 3.
  int looks = 20, asleep = 0;
  for (int i = 0; i < looks; i++) {
    asleep += state() == 'S' ? 1 : 0;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return asleep * 4 >= looks * 3;
#else
  (void)pid;
  std::this_thread::sleep_for(seconds(1));
  return true;
#endif
}

// Closing the input first lets a child that reads to end of file finish. The outputs are drained
// before the wait, because a child blocked on a full pipe would never exit. Both phases share one
// deadline, and a timeout while draining makes wait_child kill at once.
result finish(session &s, milliseconds timeout) {
  result r;
  close_fd(s.in);
  auto deadline = clock::now() + timeout;
  while (s.out >= 0 || s.err >= 0) {
    pollfd p[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    if (ms_left(deadline) == 0) {
      r.timed_out = true;
      break;
    }
    poll(p, 2, ms_left(deadline));
    if (s.out >= 0 && p[0].revents != 0)
      drain(s.out, r.out);
    if (s.err >= 0 && p[1].revents != 0)
      drain(s.err, r.err);
  }
  wait_child(s.pid, deadline, -1, r);
  close_fd(s.out);
  close_fd(s.err);
  return r;
}

result reap(pid_t pid) {
  result r;
  rusage ru;
  pid_t w;
  while ((w = wait4(pid, &r.status, 0, &ru)) < 0 && errno == EINTR) {
  }
  if (w == pid)
    r.cpu_seconds = cpu_seconds(ru);
  return r;
}

bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0)
    return false;
  set_flag(fds[0], F_GETFD, F_SETFD, FD_CLOEXEC);
  set_flag(fds[1], F_GETFD, F_SETFD, FD_CLOEXEC);
  return true;
}

namespace {

// In the child: from here on, poll() and ppoll() fail at once with EINVAL,
// whatever they are asked to wait for.
void refuse_poll() {
#ifdef __linux__
  // The jump numbers count instructions to skip on a match: poll skips 2, over the ppoll test and
  // the allow, to land on the error; ppoll skips 1. Adding or removing an instruction means
  // recounting them. Not every architecture has a poll call, hence the #ifdef.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_poll
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_poll, 2, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  // Without privileges, the kernel accepts a filter only once no_new_privs is set. Both settings
  // survive execve, so they bind the program started next.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(125);
#endif
}

} // namespace

bool make_socket_pair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return false;
  set_flag(fds[0], F_GETFD, F_SETFD, FD_CLOEXEC);
  set_flag(fds[1], F_GETFD, F_SETFD, FD_CLOEXEC);
  return true;
}

tcp_pair::tcp_pair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname then fills addr with it for the
  // connect below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto *any = reinterpret_cast<sockaddr *>(&addr);
  if (listener < 0 || bind(listener, any, len) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, any, &len) != 0) {
    if (listener >= 0)
      close(listener);
    return;
  }
  // The kernel completes the connection into the listener's queue, so one thread can connect first
  // and accept afterwards without deadlock.
  near = socket(AF_INET, SOCK_STREAM, 0);
  if (near >= 0 && connect(near, any, len) == 0)
    far = accept(listener, nullptr, nullptr);
  close(listener);
  for (int fd : {near, far})
    if (fd >= 0)
      set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC);
}

tcp_pair::~tcp_pair() {
  close_fd(near);
  close_fd(far);
}

void tcp_pair::reset() {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset, so
  // the far end sees an error, not end of file.
  linger abort = {1, 0};
  setsockopt(near, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close_fd(near);
}

terminal open_terminal(bool raw) {
  terminal_options opts;
  opts.raw = raw;
  return open_terminal(opts);
}

terminal open_terminal(const terminal_options &opts) {
  terminal term;
  std::string slave_name;
  int master = open_master(slave_name);
  if (master < 0)
    return term;
  std::vector<std::string> args =
      opts.command.empty() ? command_line() : opts.command;
  std::vector<char *> argv = pointers(args);
  term.pid = fork();
  if (term.pid == 0) {
    setsid(); // a new session, whose controlling terminal the slave becomes
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0)
      _exit(126);
#ifdef TIOCSCTTY
    // Some systems do not make a terminal the controlling one merely because a session leader
    // opens it; this asks for it outright.
    ioctl(slave, TIOCSCTTY, 0);
#endif
    termios t;
    if (opts.raw && tcgetattr(slave, &t) == 0) {
      // Only echo and output processing go: line editing and signal keys stay on, so input still
      // arrives by the line unless the program changes that.
      t.c_lflag &= tcflag_t(~(ECHO | ECHONL));
      t.c_oflag &= tcflag_t(~OPOST);
      tcsetattr(slave, TCSANOW, &t);
    }
    winsize w = {24, 80, 0, 0};
    ioctl(slave, TIOCSWINSZ, &w);
    if (opts.nonblocking_dev_tty) {
      int tty = open("/dev/tty", O_RDWR | O_NONBLOCK);
      if (tty < 0)
        _exit(126);
      // Closed only after /dev/tty is open, so the slave side is never without an open descriptor.
      close(slave);
      slave = tty;
    }
    for (int fd = 0; fd < 3; fd++)
      dup2(slave, fd);
    // If the slave already had a number from 0 to 2, it is itself a standard stream and must stay
    // open.
    if (slave > 2)
      close(slave);
    close(master);
    apply(opts.signals);
    if (opts.poll_refused)
      refuse_poll();
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (term.pid < 0) {
    close(master);
    return term;
  }
  term.master = master;
  // wait_child reads the master between its looks at the child; a blocking read there would keep
  // it from noticing the deadline.
  set_flag(master, F_GETFL, F_SETFL, O_NONBLOCK);
  return term;
}

result wait_terminal(terminal &term) {
  result r;
  wait_child(term.pid, clock::now() + patience, term.master, r);
  close_fd(term.master);
  return r;
}

result hang_up(terminal &term) {
  // Must come before the wait: the hang-up is what tells the child to end.
  close_fd(term.master);
  result r;
  wait_child(term.pid, clock::now() + patience, -1, r);
  return r;
}

pty_pair open_pty() {
  pty_pair p;
  std::string slave_name;
  int master = open_master(slave_name);
  if (master < 0)
    return p;
  // O_NOCTTY keeps a test process that leads a session without a terminal from acquiring this one.
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    close(master);
    if (slave >= 0)
      close(slave);
    return p;
  }
  t.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG | IEXTEN));
  t.c_iflag &= tcflag_t(~(ICRNL | IXON));
  // A read waits for at least one byte, with no timer, and then returns what is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(slave, TCSANOW, &t) != 0) {
    close(master);
    close(slave);
    return p;
  }
  p.master = master;
  p.slave = slave;
  return p;
}

link open_link(bool on_terminal, const std::vector<std::string> &args) {
  link l{on_terminal, {}, {}};
  if (on_terminal) {
    terminal_options t;
    // The word after the script becomes $0, so the relay's command starts at $1 and "$@" passes
    // each argument on unchanged, spaces included. exec keeps the process id, so the terminal's
    // pid is that of the command itself.
    t.command = {"/bin/sh", "-c", "stty raw -echo -iexten && exec \"$@\"",
                 "sh"};
    for (std::string &arg : relay_command(args))
      t.command.push_back(std::move(arg));
    l.term = open_terminal(t);
  } else {
    l.s = start(relay_options(args));
  }
  return l;
}

result close_link(link &l) {
  if (l.on_terminal)
    return hang_up(l.term);
  return finish(l.s);
}

temp_dir::temp_dir() {
  const char *tmp = std::getenv("TMPDIR");
  path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
         "/dovrel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so path then holds the real folder.
  if (mkdtemp(path.data()) == nullptr)
    path.clear();
}

temp_dir::~temp_dir() {
  if (!path.empty())
    (void)std::system(("rm -rf '" + path + "'").c_str());
}

} // namespace dovrel_test
