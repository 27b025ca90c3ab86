/*
 * Runs the program under test as a child process and captures what it writes and how it ends. A
 * test either calls start, talks to the child through send, read_bytes and quiet, and then calls
 * finish to collect the rest and reap it, or leaves all of that to run for one whole input. The
 * parent's pipe ends are non-blocking, so the transfer loops wait in poll and can keep to a
 * deadline. Descriptors are set to -1 once closed, which poll skips.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-redundant-declaration): not every
                       // unistd.h has it

namespace dovrel_test {
namespace {

using clock = std::chrono::steady_clock;

// A child that exits early must not kill the test with the broken-pipe signal.
const bool sigpipe_ignored = [] {
  (void)std::signal(SIGPIPE, SIG_IGN);
  // From here on, writing to a child that has gone fails with EPIPE, which send and run take as
  // the end of its input.
  return true;
}();

void set_flag(int fd, int get, int set, int flag) {
  int flags = fcntl(fd, get);
  if (flags >= 0)
    fcntl(fd, set, flags | flag);
}

// Never negative, because poll takes a negative timeout as no limit. Less than a whole millisecond
// counts as expired.
int ms_left(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Parent and child ends of one standard descriptor.
struct ends {
  int parent = -1;
  int child = -1;
};

ends make_stream(stream kind, bool child_reads) {
  ends e;
  if (kind == stream::pipe || kind == stream::nonblocking_pipe) {
    int fds[2];
    if (pipe(fds) != 0)
      return e;
    e.parent = child_reads ? fds[1] : fds[0];
    e.child = child_reads ? fds[0] : fds[1];
    // The copies that dup2 makes in the child lack this flag, so only descriptors 0 to 2 outlive
    // execve. Otherwise the child would hold the write end of its own input and never see it end.
    set_flag(e.parent, F_GETFD, F_SETFD, FD_CLOEXEC);
    set_flag(e.child, F_GETFD, F_SETFD, FD_CLOEXEC);
    // drain depends on this: it reads until EAGAIN. The two ends of a pipe have separate status
    // flags, so the child's end still blocks unless asked otherwise.
    set_flag(e.parent, F_GETFL, F_SETFL, O_NONBLOCK);
    if (kind == stream::nonblocking_pipe)
      set_flag(e.child, F_GETFL, F_SETFL, O_NONBLOCK);
  } else if (kind == stream::dev_null || kind == stream::dev_zero) {
    const char *path = kind == stream::dev_null ? "/dev/null" : "/dev/zero";
    e.child = open(path, O_RDWR | O_CLOEXEC);
  } else if (kind == stream::directory) {
    e.child = open("/", O_RDONLY | O_CLOEXEC);
  }
  return e;
}

void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// Reads what is there from fd into sink; closes fd at end of file.
void drain(int &fd, std::string &sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and real errors close the descriptor, which is what lets the loops in run and
      // finish end; EAGAIN only means nothing more for now.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        close_fd(fd);
      return;
    }
  }
}

} // namespace

bool result::exited_zero() const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A timeout is excluded because the SIGKILL is then the harness's own.
bool result::killed_by(int sig) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

const char *dovrel_path() { return DOVREL_PATH; }

session start(const options &opts) {
  ends in = make_stream(opts.in, true);
  ends out = make_stream(opts.out, false);
  ends err = make_stream(opts.err, false);

  // argv and envp point into args and env_copy, so neither may change before execve. All of it is
  // built before the fork, since a child of a threaded process should not allocate memory.
  std::vector<std::string> args = {dovrel_path()};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = opts.env;
  // The added variables come first, so they win over inherited ones.
  size_t inherited = 0;
  while (environ[inherited] != nullptr)
    inherited++;
  std::vector<char *> envp;
  envp.reserve(env_copy.size() + inherited + 1);
  for (auto &e : env_copy)
    envp.push_back(e.data());
  for (char **e = environ; *e != nullptr; e++)
    envp.push_back(*e);
  envp.push_back(nullptr);

  session s;
  s.pid = fork();
  if (s.pid == 0) {
    (void)std::signal(SIGPIPE, opts.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    const ends *all[3] = {&in, &out, &err};
    // A stream without a child end is closed, not inherited from the test.
    for (int fd = 0; fd < 3; fd++) {
      if (all[fd]->child >= 0)
        dup2(all[fd]->child, fd);
      else
        close(fd);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  s.in = in.parent;
  s.out = out.parent;
  s.err = err.parent;
  // While the parent kept a copy of the child's output ends, its reads would never reach end of
  // file.
  close_fd(in.child);
  close_fd(out.child);
  close_fd(err.child);
  return s;
}

// Nothing is read meanwhile: with much input, someone else must read the replies, or both sides
// block on full pipes until the deadline.
bool send(session &s, std::string_view data) {
  auto deadline = clock::now() + milliseconds(30000);
  while (!data.empty()) {
    ssize_t n = write(s.in, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p = {s.in, POLLOUT, 0};
      if (ms_left(deadline) == 0)
        return false;
      poll(&p, 1, ms_left(deadline));
    } else {
      return false;
    }
  }
  return true;
}

std::string read_bytes(int fd, size_t n, milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    ssize_t r = read(fd, buf, want);
    if (r > 0) {
      got.append(buf, size_t(r));
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (ms_left(deadline) == 0)
        break;
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, ms_left(deadline));
    } else {
      break;
    }
  }
  return got;
}

// End of file counts as quiet. A false result has consumed one byte of the output.
bool quiet(int fd, milliseconds wait) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, int(wait.count())) <= 0)
    return true;
  char c;
  return read(fd, &c, 1) <= 0;
}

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
  if (r.timed_out)
    kill(s.pid, SIGKILL);
  for (;;) {
    rusage ru;
    // A child may close its outputs and live on, so it is polled every millisecond until the
    // deadline. Once it has been killed, the wait may block.
    pid_t w = wait4(s.pid, &r.status, r.timed_out ? 0 : WNOHANG, &ru);
    if (w == s.pid) {
      auto sec = [](timeval t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
      };
      r.cpu_seconds = sec(ru.ru_utime) + sec(ru.ru_stime);
      break;
    }
    if (w < 0 && errno != EINTR)
      break;
    if (w == 0 && ms_left(deadline) == 0) {
      r.timed_out = true;
      kill(s.pid, SIGKILL);
    } else if (w == 0) {
      usleep(1000);
    }
  }
  close_fd(s.out);
  close_fd(s.err);
  return r;
}

// Writing and reading take turns in one loop, because a child stuck on a full output pipe stops
// reading its input.
result run(std::string_view input, const options &opts) {
  session s = start(opts);
  result r;
  auto deadline = clock::now() + opts.timeout;
  for (;;) {
    if (s.in >= 0 && input.empty())
      close_fd(s.in);
    if (s.in < 0 && s.out < 0 && s.err < 0)
      break;
    pollfd p[3] = {{s.in, POLLOUT, 0}, {s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    if (ms_left(deadline) == 0) {
      r.timed_out = true;
      kill(s.pid, SIGKILL);
      break;
    }
    poll(p, 3, ms_left(deadline));
    if (s.in >= 0 && p[0].revents != 0) {
      ssize_t n = write(s.in, input.data(), input.size());
      if (n > 0)
        input.remove_prefix(size_t(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        close_fd(s.in);
    }
    if (s.out >= 0 && p[1].revents != 0)
      drain(s.out, r.out);
    if (s.err >= 0 && p[2].revents != 0)
      drain(s.err, r.err);
  }
  // The extra second leaves time to drain and reap even when the deadline has passed.
  result rest = finish(s, milliseconds(ms_left(deadline) + 1000));
  rest.out.insert(0, r.out);
  rest.err.insert(0, r.err);
  // finish may well end in time after the kill above, so the earlier timeout must be carried over.
  rest.timed_out = rest.timed_out || r.timed_out;
  return rest;
}

} // namespace dovrel_test
