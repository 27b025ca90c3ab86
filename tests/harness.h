// The tests' one harness: starts the program under test as a child process,
// the way a driver does, through pipes, sockets, files or a pseudo-terminal,
// and waits for it or for its output, never longer than a deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace dovrel_test {

using std::chrono::milliseconds;

// How long a test waits for what must come: only a hang takes this long.
constexpr milliseconds patience{60000};
// How long a whole run of the program may take before it is killed.
constexpr milliseconds run_limit{120000};

// How one of the child's standard descriptors is set up.
enum class stream {
  pipe,
  nonblocking_pipe,
  closed,
  dev_null,
  dev_zero,
  directory,
  dev_full,      // every write fails: the device is full
  reader_gone,   // a pipe whose reading end is closed before the child starts
  socket_closed, // a socket whose peer is closed before the child starts
  given          // a descriptor the test opened (options::given_in, given_out)
};

// The signal state a parent leaves its child: nohup ignores SIGHUP, a shell's
// background job SIGINT and SIGQUIT, systemd and Python's os.system SIGPIPE.
// Every other signal has its default action and none is blocked.
struct inherited_signals {
  std::vector<int> ignored{};
  std::vector<int> blocked{};
};

struct limit {
  int resource; // RLIMIT_STACK and the like
  rlim_t soft;
};

struct options {
  std::vector<std::string> args;
  std::vector<std::string> env; // added to the inherited environment
  stream in = stream::pipe;
  stream out = stream::pipe;
  stream err = stream::pipe;
  int given_in = -1, given_out = -1; // for stream::given
  inherited_signals signals{};
  bool inherit_env = true;
  std::vector<limit> limits{}; // set in the child before it starts the program
  std::string program{};       // another program to run in the same way
  milliseconds timeout = run_limit;
};

struct result {
  std::string out;
  std::string err;
  int status = -1; // as from waitpid
  bool timed_out = false;
  double cpu_seconds = 0; // user and system time the child used
  bool exited_zero() const;
  bool killed_by(int sig) const;
};

// Feeds all of input, closes standard input, collects both outputs until the
// child ends or the timeout passes (then the child is killed).
result run(std::string_view input, const options &opts = {});
// As run, but each piece comes to the child in a read of its own: the next
// is written only once the child has read the last one, that is, once the
// pipe is empty. A piece of up to PIPE_BUF (4096) bytes is written at once.
result run_in_steps(const std::vector<std::string> &pieces,
                    const options &opts = {});

// A running child with its ends of the pipes, for step-by-step dialogues.
struct session {
  pid_t pid = -1;
  int in = -1;  // the child's standard input, for writing
  int out = -1; // the child's standard output, for reading
  int err = -1; // the child's standard error, for reading
};

session start(const options &opts = {});
// Writes data to fd, waiting while it is full, until all is written, a write
// fails or the patience passes: how many bytes fd took.
size_t send_some(int fd, std::string_view data);
// Writes all of data to fd, waiting while it is full; false on failure.
bool send_all(int fd, std::string_view data);
// Writes all of data to the child's standard input.
bool send(session &s, std::string_view data);
// Reads from fd until n bytes came, end of file, or the timeout passed.
std::string read_bytes(int fd, size_t n, milliseconds timeout);
// Reads from fd until what came ends with ending, end of file, or the
// timeout passed.
std::string read_until(int fd, std::string_view ending,
                       milliseconds timeout = patience);
// True when fd has something to read, or is at end of file, within the wait.
// Nothing is read.
bool readable(int fd, milliseconds wait);
// True when nothing arrives on fd within the wait (end of file counts).
bool quiet(int fd, milliseconds wait);
// True when the process sleeps, as one waiting for a terminal or a pipe
// does, rather than running or being ready to run, as a busy loop is all
// the time. It has the patience to fall asleep first; then three of every
// four looks must find it asleep, since the other end may still wake it now
// and then. Only Linux tells a process's state; elsewhere this only waits,
// and the caller's other checks tell alone.
bool sleeps(pid_t pid);
// The text of the process's file NAME in /proc (Linux), such as "stat"; empty
// when there is none, as once the process is gone, even in mid-read.
std::string process_file(pid_t pid, const char *name);
// Closes standard input, drains the outputs into r, waits for the child.
result finish(session &s, milliseconds timeout = run_limit);
// Waits for the child however long it takes: the status and processor time
// of r. Without finish's time limit it needs no polling, which would blur a
// benchmark's wall-clock times.
result reap(pid_t pid);
// A pipe whose ends close on exec, for joining two children through
// given_in and given_out; false when none can be made.
bool make_pipe(int fds[2]);
// A connected pair of local stream sockets, closed on exec.
bool make_socket_pair(int fds[2]);

// Both ends of a TCP connection on the loopback address, closed on exec;
// -1 when it cannot be made.
struct tcp_pair {
  int near = -1, far = -1;
  tcp_pair();
  tcp_pair(const tcp_pair &) = delete;
  tcp_pair &operator=(const tcp_pair &) = delete;
  ~tcp_pair();
  // Closes the near end with a reset rather than an orderly end.
  void reset();
};

// The program under test, after the emulator that runs it if there is one.
// In the relayed build of the harness it is dovrel-relay, which runs the
// program under test after --: every dialogue then passes through it.
std::vector<std::string> command_line();
// The relay under test: the dovrel-relay built beside the program.
std::string relay_path();
// A program built for the machine under test, after the emulator that runs
// it if there is one.
std::vector<std::string> under_emulator(const std::string &program);
// The program under test as the relay's console, the command after its --.
std::vector<std::string> console_command();
// The relay under test with args, after the emulator, if there is one.
// Where args give no command after --, the relay starts the dovrel beside
// it; in an emulator the console is given, since the kernel need not run a
// program for another processor by itself.
std::vector<std::string> relay_command(const std::vector<std::string> &args);
// Options that run relay_command(args) in the place of the program.
options relay_options(const std::vector<std::string> &args);
// True when the program under test runs in an emulator.
bool emulated();
// True when the program under test carries a sanitizer runtime.
bool sanitized();
// True when the program under test runs on its own: in no emulator and with
// no sanitizer runtime.
bool runs_bare();

// A child on a new pseudo-terminal that is its controlling terminal and all
// three standard streams.
struct terminal_options {
  // No echo and no output processing, set before the program starts, so
  // every byte read is the program's own.
  bool raw = true;
  // The streams are the terminal opened again as /dev/tty, non-blocking, as
  // some runtimes hand their terminal to a child.
  bool nonblocking_dev_tty = false;
  // poll() does not wait for the terminal, as on macOS, whose poll() returns
  // at once on /dev/tty with POLLNVAL; here it fails at once with EINVAL.
  // select() still waits. Only Linux can bring this about for a test (on
  // macOS it holds anyway).
  bool poll_refused = false;
  inherited_signals signals{};
  // Another command to start on the terminal, in place of the program.
  std::vector<std::string> command{};
};
struct terminal {
  pid_t pid = -1;
  int master = -1; // non-blocking
};
terminal open_terminal(const terminal_options &opts);
terminal open_terminal(bool raw);
// Waits for the child on the terminal to end, reading away what it writes
// meanwhile, for at most the patience (then it is killed); closes the
// master. The status and processor time of r.
result wait_terminal(terminal &term);
// Closes the master, which hangs the terminal up, and waits for the child for
// at most the patience (then it is killed).
result hang_up(terminal &term);

// Where a test talks to the relay: the ends of its pipes, or the master of
// its terminal, in raw mode as the driver's guide sets it up.
struct link {
  bool on_terminal;
  session s;
  terminal term;
  int in() const { return on_terminal ? term.master : s.in; }
  int out() const { return on_terminal ? term.master : s.out; }
  pid_t pid() const { return on_terminal ? term.pid : s.pid; }
};
// The relay under test with args, over pipes or on a terminal.
link open_link(bool on_terminal, const std::vector<std::string> &args);
// Closes the relay's input, or hangs its terminal up, and waits for it.
result close_link(link &l);

// A folder of the test's own, removed with all it holds; path is empty
// when none could be made.
struct temp_dir {
  std::string path;
  temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();
};

// A new pseudo-terminal that is no process's controlling terminal, for a
// child's standard input alone. Its slave is in raw mode (no line editing,
// echo, signal keys or input translation; reads return what has come). Both
// ends close on exec; -1 when it cannot be made.
struct pty_pair {
  int master = -1, slave = -1;
};
pty_pair open_pty();

} // namespace dovrel_test
