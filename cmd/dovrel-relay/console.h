// The console the relay stands in front of: started on pipes with the
// signal state the parent left, and ended so that it never outlives the
// relay. The relay's signals reach it through here.
#pragma once

#include <cstddef>
#include <string_view>

#include <signal.h>
#include <sys/types.h>

#include "journal.h"

// The signals that reach the console through the relay.
constexpr int forwarded[] = {SIGTERM, SIGINT, SIGHUP};

// A message on standard error, after the program's name.
void say(std::string_view a, std::string_view b = {}, std::string_view c = {},
         std::string_view d = {});

// What the parent left, restored in the console before it starts.
struct inherited {
  sigset_t mask;
  struct sigaction pipe, child;
  bool caught[std::size(forwarded)];
};

// Reads what the parent left and sets the relay's own handlers: the
// forwarded signals and the console's end are told through a pipe, whose
// read end it returns (or -1 when none can be made).
int catch_signals(inherited &parent);
void set_action(int sig, void (*handler)(int));

// Ends the relay by sig, as sig's default action would, leaving no core
// file: a planned end is not a crash to look into.
[[noreturn]] void end_without_core(int sig);

struct console {
  pid_t pid = -1;
  int in = -1;  // its standard input, for writing
  int out = -1; // its standard output, for reading
  int err = -1; // its standard error, for reading, when piped
  bool ended = false;
  int status = 0; // as from waitpid, once ended
};

// What the console runs: a command, or a function of this program, which
// never returns.
struct command {
  char **argv = nullptr;
  bool search = false; // looked for on the PATH
  void (*run)(const void *) = nullptr;
  const void *arg = nullptr;
};

// Where the console's standard error goes.
enum class errors : unsigned char { inherited, closed, piped };

void close_fd(int &fd);
bool cloexec_pipe(int fds[2]);
void set_nonblocking(int fd);

// The path of the dovrel in this program's folder, in room: from the
// system where it tells, else from argv[0]. Empty when argv[0] names no
// folder: dovrel is then looked for on the PATH.
std::string_view dovrel_beside(const char *argv0, char *room, size_t size);

// Runs the command in this process; returns only when it cannot.
void exec_command(char **argv, bool search);

// Starts the console on new pipes, with the signal state the parent left.
// A command that cannot be run ends the relay with status 127.
console start_console(const command &what, const inherited &parent, errors err,
                      journal &j);

// Ends the console, if it still runs, and waits for it: it never outlives
// the relay, and leaves no zombie.
void end_console(console &c);

// Marks the console ended, with its status, once it has ended.
void reap_console(console &c);
