#include "console.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "../io.h"
#include "text.h"

using std::string_view;
using namespace std::string_view_literals;

void say(string_view a, string_view b, string_view c, string_view d) {
  char room[1024];
  text t{room, sizeof room};
  for (string_view s : {"dovrel-relay: "sv, a, b, c, d, "\n"sv})
    put(t, s);
  (void)write_all(STDERR_FILENO, t.data, t.len, on_epipe::fail);
}

// What the signal handler reaches, since it can reach nothing else: the
// write end of the pipe it reports to, set once before any handler is
// installed, and the console while it runs.
namespace {

int signal_pipe = -1;
volatile sig_atomic_t console_pid = -1;

// A forwarded signal goes to the console at once, from here: the relay may
// be about to end the console's input, which must not come first.
extern "C" void on_signal(int sig) {
  int saved = errno;
  if (sig != SIGCHLD && console_pid > 0)
    (void)kill(pid_t(console_pid), sig);
  auto byte = (unsigned char)sig;
  // A full pipe already holds news enough to look at the signals.
  if (write(signal_pipe, &byte, 1) < 0)
    byte = 0;
  errno = saved;
}

} // namespace

void set_action(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Ends the relay by sig, as sig's default action would: a vanished reader
// ends it by the broken-pipe signal, as dovrel. It leaves no core file: a
// planned end is not a crash to look into.
[[noreturn]] void end_without_core(int sig) {
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  end_by(sig);
}

void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

bool cloexec_pipe(int fds[2]) {
  if (pipe(fds) != 0)
    return false;
  for (int i = 0; i < 2; i++)
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
  return true;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

string_view dovrel_beside(const char *argv0, char *room, size_t size) {
  constexpr string_view name = "dovrel"sv;
  size_t len = 0;
#if defined(__linux__)
  ssize_t n = readlink("/proc/self/exe", room, size - name.size() - 1);
  len = n > 0 ? size_t(n) : 0;
#elif defined(__APPLE__)
  auto got = uint32_t(size - name.size() - 1);
  if (_NSGetExecutablePath(room, &got) == 0)
    len = std::strlen(room);
#endif
  if (len == 0 && argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
    len = std::strlen(argv0);
    if (len > size - name.size() - 1)
      len = 0;
    else
      std::memcpy(room, argv0, len);
  }
  while (len > 0 && room[len - 1] != '/')
    len--;
  if (len == 0)
    return {};
  std::memcpy(room + len, name.data(), name.size());
  room[len + name.size()] = '\0';
  return {room, len + name.size()};
}

void exec_command(char **argv, bool search) {
  if (search)
    execvp(argv[0], argv);
  else
    execv(argv[0], argv);
}

// Starts the console on new pipes; a function of this program runs without
// the pipe that tells of a failed exec, which it would hold open.
console start_console(const command &what, const inherited &parent, errors err,
                      journal &j) {
  console c;
  int in[2], out[2], failed[2], errs[2] = {-1, -1};
  if (!cloexec_pipe(in) || !cloexec_pipe(out) || !cloexec_pipe(failed) ||
      (err == errors::piped && !cloexec_pipe(errs))) {
    say("cannot make a pipe: ", std::strerror(errno));
    _exit(127);
  }
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  pid_t relay = getpid();
  c.pid = fork();
  if (c.pid == 0) {
    for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; i++)
      if (parent.caught[i])
        set_action(forwarded[i], SIG_DFL);
    sigaction(SIGPIPE, &parent.pipe, nullptr);
    sigaction(SIGCHLD, &parent.child, nullptr);
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0)
      _exit(127);
    if (err == errors::closed)
      close(STDERR_FILENO);
    if (err == errors::piped && dup2(errs[1], STDERR_FILENO) < 0)
      _exit(127);
#ifdef __linux__
    // Killed with the relay, even by SIGKILL; the check covers a relay
    // that ended before this line.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != relay)
      _exit(127);
#else
    (void)relay;
#endif
    sigprocmask(SIG_SETMASK, &parent.mask, nullptr);
    if (what.run != nullptr) {
      // Without an exec nothing closes the relay's ends, and the held end
      // of its input would keep that input from ever ending.
      for (int fd : {in[0], in[1], out[0], out[1], errs[0], errs[1], failed[0],
                     failed[1]})
        if (fd > STDERR_FILENO)
          close(fd);
      what.run(what.arg);
      _exit(127);
    }
    exec_command(what.argv, what.search);
    int e = errno;
    (void)write_all(failed[1], reinterpret_cast<const char *>(&e), sizeof e,
                    on_epipe::fail);
    _exit(127);
  }
  int fork_errno = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(in[0]);
  close(out[1]);
  close(failed[1]);
  if (errs[1] >= 0)
    close(errs[1]);
  int e = 0;
  ssize_t n =
      c.pid < 0 ? 0
                : read_once(failed[0], reinterpret_cast<char *>(&e), sizeof e);
  close(failed[0]);
  if (c.pid < 0 || n > 0) {
    if (c.pid > 0)
      while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    say("cannot run ", what.argv[0], ": ",
        std::strerror(c.pid < 0 ? fork_errno : e));
    record_end(j, ended::console, 127, 0);
    _exit(127);
  }
  console_pid = c.pid;
  c.in = in[1];
  c.out = out[0];
  c.err = errs[0];
  set_nonblocking(c.in);
  set_nonblocking(c.out);
  if (c.err >= 0)
    set_nonblocking(c.err);
  return c;
}

int catch_signals(inherited &parent) {
  sigprocmask(SIG_SETMASK, nullptr, &parent.mask);
  sigaction(SIGPIPE, nullptr, &parent.pipe);
  sigaction(SIGCHLD, nullptr, &parent.child);
  int sp[2];
  if (!cloexec_pipe(sp))
    return -1;
  set_nonblocking(sp[0]);
  set_nonblocking(sp[1]);
  signal_pipe = sp[1];
  // A reader gone from the console's input is no reason to end: the relay
  // sees EPIPE instead.
  set_action(SIGPIPE, SIG_IGN);
  set_action(SIGCHLD, on_signal);
  for (size_t i = 0; i < std::size(forwarded); i++) {
    struct sigaction old = {};
    sigaction(forwarded[i], nullptr, &old);
    parent.caught[i] = old.sa_handler != SIG_IGN;
    if (parent.caught[i])
      set_action(forwarded[i], on_signal);
  }
  sigset_t child_only;
  sigemptyset(&child_only);
  sigaddset(&child_only, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &child_only, nullptr);
  return sp[0];
}

void end_console(console &c) {
  close_fd(c.in);
  close_fd(c.out);
  close_fd(c.err);
  console_pid = -1;
  if (c.pid > 0 && !c.ended) {
    kill(c.pid, SIGKILL);
    while (waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
    }
    c.ended = true;
  }
}

void reap_console(console &c) {
  if (c.ended)
    return;
  pid_t w;
  while ((w = waitpid(c.pid, &c.status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (w == c.pid) {
    c.ended = true;
    console_pid = -1;
  }
}
