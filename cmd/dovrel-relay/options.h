// The relay's options: the one table of what each takes, read by the
// parser, the usage and the description that the kits and pages are made
// and checked from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <signal.h>

#include "clock.h"
#include "text.h"

enum class fault : unsigned char { none, exit, signal, stall, close, pause };
// Each fault's name, by fault; none has none.
constexpr std::string_view fault_names[] = {"exit", "signal", "stall", "close",
                                            "pause"};
inline std::string_view name_of(fault f) { return fault_names[size_t(f) - 1]; }

struct signal_name {
  std::string_view name;
  int number;
};

// The signals a fault may end the relay by: those whose default action ends
// a process.
constexpr signal_name signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"SYS", SIGSYS},
    {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}};

// The names alone, as a journal's end record may hold them.
constexpr auto signal_names_only = [] {
  std::array<std::string_view, std::size(signal_names)> names{};
  for (size_t i = 0; i < names.size(); i++)
    names[i] = signal_names[i].name;
  return names;
}();

// A signal's number by its name, with or without "SIG", or 0; a number's
// name, or empty.
int signal_number(std::string_view name);
std::string_view signal_name_of(int number);

// A fault: where it comes, in reply n after bytes of it, or a time after
// line n reached the relay; and what it does.
struct fault_at {
  uint64_t reply = 0, bytes = 0;
  bool timed = false;
  usec after = 0;
  fault then = fault::none;
  int exit_status = 1;
  int signal = 0;
  usec pause = 0;
};

constexpr size_t most_faults = 16;

struct settings {
  usec start = 0;
  usec latency = 0, jitter = 0;
  size_t slice = 0; // 0: replies are not sliced
  usec slice_gap = 0;
  fault_at faults[most_faults]{};
  size_t ats = 0, thens = 0;      // the --at and --then given, paired in order
  uint64_t seed = 0x646f7672656c; // "dovrel": fixed, so that a run repeats
  usec tick_every = 0;            // 0: nothing is written to standard error
  std::string_view tick = ".";
  uint64_t speed = 1000; // a replay's, in thousandths
  const char *journal = nullptr;
  const char *record = nullptr;
  const char *replay = nullptr;
  const char *cast = nullptr;
  const char *check = nullptr;
  char **command = nullptr; // after --; null: the dovrel beside the relay
};

enum class parsed { run, help, version, describe, bad };

// Reads the options into set. What is wrong goes into message, without the
// program's name.
parsed parse(int argc, char **argv, settings &set, text &message);

void put_usage(text &t);
// The options, faults, signals and journal records, as one JSON object.
void put_description(text &t, std::string_view version);
