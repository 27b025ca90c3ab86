// Measures dovrel side by side with a reference in one run and prints a table
// of ratios, one row a figure, each with its method and target. Every figure
// is chosen to repeat on a busy machine: instruction counts, processor time
// with all processes pinned to one processor, peak memory, and growth as a
// fit over many sizes. Exits 1 when a figure misses its target (never in a
// smoke run).
//
//   dovrel_perftest [--program PATH] [--responder PATH] [--lines N]
//                   [--runs K] [--round-trips M] [--smoke]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "replies.h"

namespace {

using dovrel_test::ack;
using dovrel_test::cpu_reply;
using dovrel_test::latency_reply;
using dovrel_test::prompt;

struct settings {
  std::string program = DOVREL_PATH;
  std::string responder = REFERENCE_RESPONDER_PATH;
  long lines = 1000000;
  int runs = 15;
  int round_trips = 20000;
  int spawns = 201;
  bool smoke = false;
};

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "dovrel_perftest: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "dovrel_perftest: %s\n", what.c_str());
  std::exit(2);
}

// Starts argv with the given descriptors as its standard streams.
pid_t spawn(const std::vector<std::string> &args, int in, int out, int err) {
  pid_t pid = fork();
  if (pid < 0)
    die("fork");
  if (pid == 0) {
    int fds[3] = {in, out, err};
    for (int i = 0; i < 3; i++)
      if (fds[i] != i && dup2(fds[i], i) < 0)
        _exit(127);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for pid, which must exit 0; returns the processor time it used.
double wait_ok(pid_t pid) {
  int status;
  rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR)
      die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("a child failed (status " + std::to_string(status) + ")");
  auto sec = [](timeval t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Both ends close on exec, so no other child holds a pipe open.
void make_pipe(int fds[2]) {
  if (pipe(fds) != 0)
    die("pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

int open_or_die(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0)
    die(path);
  return fd;
}

void write_file(const std::string &path, const std::string &data) {
  int fd = open_or_die(path, O_WRONLY | O_CREAT | O_TRUNC);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      die(path);
    done += size_t(n);
  }
  close(fd);
}

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, size_t(n));
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of ours[i] / ref[i]: the two runs of a pair follow each other,
// so they meet the same load from the rest of the machine, and their ratio
// repeats where each time alone does not.
double paired_ratio(const std::vector<double> &ours,
                    const std::vector<double> &ref) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < ref.size(); i++)
    r.push_back(ours[i] / ref[i]);
  return median(r);
}

// Runs a and b k times each, alternating which goes first.
void paired(int k, const std::function<void()> &a,
            const std::function<void()> &b) {
  for (int i = 0; i < k; i++) {
    if (i % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
  }
}

// Pins this process, and so every child, to one processor: the two ends of a
// pipe then always share it, instead of running on one core or two as the
// scheduler happens to choose, at different costs. The last processor is
// taken as the one the system's own work least often lands on.
std::string pin_to_one_processor() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return "not pinned";
  int last = -1;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set))
      last = i;
  CPU_ZERO(&set);
  CPU_SET(last, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    return "not pinned";
  return "pinned to processor " + std::to_string(last);
#else
  return "not pinned";
#endif
}

// Instructions from exec to exit of program < input > /dev/null, counted by
// callgrind.
double instructions(const std::vector<std::string> &program,
                    const std::string &input) {
  int err[2];
  make_pipe(err);
  int in = open_or_die(input, O_RDONLY);
  int null = open_or_die("/dev/null", O_RDWR);
  std::vector<std::string> args = {"/usr/bin/valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=/dev/null"};
  args.insert(args.end(), program.begin(), program.end());
  pid_t pid = spawn(args, in, null, err[1]);
  close(err[1]);
  close(in);
  close(null);
  std::string log = read_all(err[0]);
  close(err[0]);
  wait_ok(pid);
  size_t at = log.find("Collected : ");
  if (at == std::string::npos)
    fail("no count from valgrind");
  return std::strtod(log.c_str() + at + 12, nullptr);
}

// Processor time of first in first < input | cat > /dev/null.
double pipeline_cpu(const std::vector<std::string> &first,
                    const std::string &input) {
  int in = open_or_die(input, O_RDONLY);
  int null = open_or_die("/dev/null", O_RDWR);
  int p[2];
  make_pipe(p);
  pid_t a = spawn(first, in, p[1], null);
  pid_t b = spawn({"/bin/cat"}, p[0], null, null);
  close(p[0]);
  close(p[1]);
  close(in);
  close(null);
  double cpu = wait_ok(a);
  wait_ok(b);
  return cpu;
}

// Peak resident set in KiB of program < input | cat > /dev/null, as GNU
// time reports it. A child's figure includes what its parent held when it
// forked, so the small time process starts it rather than this one.
double peak_rss(const std::string &program, const std::string &input,
                const std::string &report) {
  pipeline_cpu({"/usr/bin/time", "-f", "%M", "-o", report, program}, input);
  int fd = open_or_die(report, O_RDONLY);
  std::string text = read_all(fd);
  close(fd);
  if (text.empty())
    fail("no report from time");
  return std::strtod(text.c_str(), nullptr);
}

// The request mix of the bulk runs, with what dovrel answers to each.
struct request {
  std::string line;
  std::string reply;
};

std::vector<request> request_mix() {
  return {{"why is the cpu of tesmo-essential high?\n", cpu_reply()},
          {"p99 up on account APIs, category=latency\n", latency_reply()},
          {"/compact\n", ack},
          {"\n", prompt},
          {"CATEGORY=LATENCY since the rollout\r\n", latency_reply()},
          {"/load ./notes/incident-4711.md\n", ack},
          {"anything unusual?\r\n", cpu_reply()},
          {"  \t\n", prompt},
          {"/Context Clear\n", ack},
          {"/save\n", cpu_reply()}};
}

// Writes lines of the mix to path; returns the expected output if asked.
std::string make_input(const std::string &path, long lines, bool want_output) {
  std::vector<request> mix = request_mix();
  std::string in, out = prompt;
  for (long i = 0; i < lines; i++) {
    const request &r = mix[size_t(i) % mix.size()];
    in += r.line;
    if (want_output)
      out += r.reply;
  }
  write_file(path, in);
  return out;
}

// The program's whole output for input must be expected, byte for byte.
void check_output(const std::string &program, const std::string &input,
                  const std::string &expected) {
  int in = open_or_die(input, O_RDONLY);
  int null = open_or_die("/dev/null", O_RDWR);
  int p[2];
  make_pipe(p);
  pid_t pid = spawn({program}, in, p[1], null);
  close(p[1]);
  close(in);
  close(null);
  size_t at = 0;
  bool same = true;
  std::vector<char> buf(1 << 16);
  ssize_t n;
  while ((n = read(p[0], buf.data(), buf.size())) > 0) {
    same = same && at + size_t(n) <= expected.size() &&
           std::memcmp(expected.data() + at, buf.data(), size_t(n)) == 0;
    at += size_t(n);
  }
  close(p[0]);
  wait_ok(pid);
  if (!same || at != expected.size())
    fail(program + ": the output differs from the expected bytes");
}

// Processor time the program took per request over count sequential
// requests, each line written and its whole reply read before the next.
double round_trip_cpu(const std::vector<std::string> &program,
                      const std::string &line, size_t reply_size, int count) {
  int to[2], from[2];
  make_pipe(to);
  make_pipe(from);
  int null = open_or_die("/dev/null", O_RDWR);
  pid_t pid = spawn(program, to[0], from[1], null);
  close(to[0]);
  close(from[1]);
  close(null);
  std::vector<char> buf(reply_size);
  auto read_n = [&](size_t want) {
    for (size_t got = 0; got < want;) {
      ssize_t n = read(from[0], buf.data(), want - got);
      if (n <= 0)
        die("short reply");
      got += size_t(n);
    }
  };
  read_n(prompt.size());
  for (int i = 0; i < count; i++) {
    if (write(to[1], line.data(), line.size()) != ssize_t(line.size()))
      die("write");
    read_n(reply_size);
  }
  close(to[1]);
  close(from[0]);
  return wait_ok(pid) / double(count);
}

// One row of the table. A figure without a target has an empty target.
struct row {
  std::string figure, method, ours, reference;
  double ratio;
  std::string target;
  bool met;
};

std::string fmt(const char *f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Start-up: instructions from exec to exit on empty input, against /bin/true.
row start_up(const settings &s) {
  std::vector<double> ours, ref;
  paired(
      3, [&] { ours.push_back(instructions({s.program}, "/dev/null")); },
      [&] { ref.push_back(instructions({"/bin/true"}, "/dev/null")); });
  double r = median(ours) / median(ref);
  return {"start-up, empty input (instructions)",
          "callgrind count",
          fmt("%.0f", median(ours)),
          fmt("%.0f", median(ref)),
          r,
          "at most 0.5x",
          r <= 0.5};
}

// Wall-clock time from fork to the end of wait for program < input, the
// output thrown away: what a driver's test pays to start it for a dialogue.
double spawn_ms(const std::string &program, const std::string &input) {
  int in = open_or_die(input, O_RDONLY);
  int null = open_or_die("/dev/null", O_WRONLY);
  auto start = std::chrono::steady_clock::now();
  wait_ok(spawn({program}, in, null, null));
  auto took = std::chrono::steady_clock::now() - start;
  close(in);
  close(null);
  return std::chrono::duration<double, std::milli>(took).count();
}

// Spawn: starting the program for a short dialogue and waiting for it,
// against cat given the same dialogue.
row spawn_cost(const settings &s, const std::string &dialogue) {
  std::vector<double> ours, ref;
  paired(
      s.spawns, [&] { ours.push_back(spawn_ms(s.program, dialogue)); },
      [&] { ref.push_back(spawn_ms("/bin/cat", dialogue)); });
  double r = paired_ratio(ours, ref);
  return {"spawn and a 6-line dialogue (wall ms)",
          "wall-clock time, pinned, median of " + std::to_string(s.spawns) +
              " paired ratios",
          fmt("%.2f", median(ours)),
          fmt("%.2f", median(ref)),
          r,
          "at most 1.0x",
          r <= 1.0};
}

// Bulk: the processor time program < input | cat takes, against cat of the
// exact expected output in the same place; the second cat reads both.
row bulk(const settings &s, const std::string &input,
         const std::string &expected) {
  std::vector<double> ours, ref;
  paired(
      s.runs, [&] { ours.push_back(pipeline_cpu({s.program}, input)); },
      [&] { ref.push_back(pipeline_cpu({"/bin/cat"}, expected)); });
  double r = paired_ratio(ours, ref);
  return {"bulk, " + std::to_string(s.lines) + " lines (processor s)",
          "processor time, pinned, median of " + std::to_string(s.runs) +
              " paired ratios",
          fmt("%.3f", median(ours)),
          fmt("%.3f", median(ref)),
          r,
          "at most 1.0x",
          r <= 1.0};
}

// Round trip: the program's processor time per request, one request at a
// time, against the minimal responder.
row round_trip(const settings &s) {
  const std::string line = "p99 up on account APIs, category=latency\n";
  size_t size = latency_reply().size();
  std::vector<double> ours, ref;
  paired(
      s.runs,
      [&] {
        ours.push_back(round_trip_cpu({s.program}, line, size, s.round_trips));
      },
      [&] {
        ref.push_back(round_trip_cpu({s.responder, std::to_string(size)}, line,
                                     size, s.round_trips));
      });
  double r = paired_ratio(ours, ref);
  return {"round trip, " + std::to_string(s.round_trips) +
              " requests (processor µs a request)",
          "processor time, pinned, median of " + std::to_string(s.runs) +
              " paired ratios",
          fmt("%.2f", median(ours) * 1e6),
          fmt("%.2f", median(ref) * 1e6),
          r,
          "at most 1.1x",
          r <= 1.1};
}

// Memory: peak resident set for input, against /bin/true on empty input.
row memory(const settings &s, const std::string &what, const std::string &input,
           const std::string &report) {
  std::vector<double> ours, ref;
  paired(
      3, [&] { ours.push_back(peak_rss(s.program, input, report)); },
      [&] { ref.push_back(peak_rss("/bin/true", "/dev/null", report)); });
  double r = median(ours) / median(ref);
  return {"peak memory, " + what + " (KiB)",
          "GNU time, median of 3",
          fmt("%.0f", median(ours)),
          fmt("%.0f", median(ref)),
          r,
          "at most 1.0x",
          r <= 1.0};
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
  double n = double(x.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); i++) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// Growth: the program's instructions at many sizes from a hundredth of the
// bulk input to all of it; the cost per request is the slope of a straight
// line fitted to the smaller half of the sizes, against the slope over the
// larger half. Start-up falls into the fit's intercept, not into either
// slope. Counts, unlike times, repeat exactly on a busy machine.
row growth(const settings &s, const std::string &dir) {
  std::vector<double> sizes, counts;
  const std::string path = dir + "/growth";
  for (long n = s.lines / 100; n <= s.lines; n *= 2) {
    make_input(path, n, false);
    sizes.push_back(double(n));
    counts.push_back(instructions({s.program}, path));
  }
  unlink(path.c_str());
  size_t half = sizes.size() / 2;
  auto fit = [&](size_t from, size_t to) {
    return slope({sizes.begin() + long(from), sizes.begin() + long(to)},
                 {counts.begin() + long(from), counts.begin() + long(to)});
  };
  double small = fit(0, half + 1), large = fit(half, sizes.size());
  double r = small / large;
  auto span = [&](size_t from, size_t to) {
    return fmt("%.0f", sizes[from]) + " to " + fmt("%.0f", sizes[to]);
  };
  return {"growth, per request at " + span(0, half) + " lines (instructions)",
          "callgrind count at " + std::to_string(sizes.size()) +
              " sizes, fitted",
          fmt("%.1f", small),
          fmt("%.1f", large) + " (" + span(half, sizes.size() - 1) + ")",
          r,
          "0.95x to 1.05x",
          r >= 0.95 && r <= 1.05};
}

std::string machine() {
  utsname u;
  uname(&u);
  std::string cpu = "unknown processor";
  if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "model name", 10) == 0) {
        cpu = std::strchr(line, ':') + 2;
        cpu.erase(cpu.find_last_not_of('\n') + 1);
        break;
      }
    std::fclose(f);
  }
  return std::string(u.sysname) + " " + u.release + " " + u.machine + ", " +
         cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

[[noreturn]] void usage() {
  fail("usage: dovrel_perftest [--program PATH] [--responder PATH] "
       "[--lines N] [--runs K] [--round-trips M] [--smoke]");
}

settings parse(int argc, char **argv) {
  settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--program")
      s.program = value();
    else if (a == "--responder")
      s.responder = value();
    else if (a == "--lines")
      s.lines = std::atol(value().c_str());
    else if (a == "--runs")
      s.runs = std::atoi(value().c_str());
    else if (a == "--round-trips")
      s.round_trips = std::atoi(value().c_str());
    else if (a == "--smoke")
      s.smoke = true;
    else
      usage();
  }
  if (s.smoke) {
    s.lines = 20000;
    s.runs = 1;
    s.round_trips = 200;
    s.spawns = 11;
  }
  if (s.lines < 1000 || s.runs < 1 || s.round_trips < 100)
    fail("too few lines, runs or trips");
  if (access(s.program.c_str(), X_OK) != 0)
    die(s.program);
  return s;
}

void print(const settings &s, const std::string &pinning,
           const std::vector<row> &rows) {
  std::printf("program: %s\n", s.program.c_str());
  std::printf("machine: %s, %s%s\n\n", machine().c_str(), pinning.c_str(),
              s.smoke ? ", smoke run" : "");
  std::printf("| figure | method | dovrel | reference | ratio | target | met "
              "|\n");
  std::printf("|---|---|---:|---:|---:|---|---|\n");
  for (const row &r : rows)
    std::printf("| %s | %s | %s | %s | %.3fx | %s | %s |\n", r.figure.c_str(),
                r.method.c_str(), r.ours.c_str(), r.reference.c_str(), r.ratio,
                r.target.c_str(), r.met ? "yes" : "no");
  std::printf("\nreferences: start-up and memory /bin/true on empty input; "
              "spawn cat of the same dialogue; bulk cat of the expected "
              "output; round trip %s; growth the program itself over the "
              "larger sizes\n",
              s.responder.c_str());
}

} // namespace

int main(int argc, char **argv) {
  settings s = parse(argc, argv);
  std::string pinning = pin_to_one_processor();
  char dir_template[] = "/tmp/dovrel-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    die("mkdtemp");
  const std::string dir = dir_template;
  const std::string input = dir + "/input", expected = dir + "/expected",
                    big = dir + "/input10", report = dir + "/rss",
                    dialogue = dir + "/dialogue";

  {
    std::string bytes = make_input(input, s.lines, true);
    write_file(expected, bytes);
    check_output(s.program, input, bytes);
  }
  make_input(big, s.lines * 10, false);
  make_input(dialogue, 6, false);

  std::vector<row> rows;
  rows.push_back(start_up(s));
  rows.push_back(spawn_cost(s, dialogue));
  rows.push_back(bulk(s, input, expected));
  rows.push_back(round_trip(s));
  rows.push_back(memory(s, "bulk run", input, report));
  rows.push_back(memory(s, "10x input", big, report));
  rows.push_back(growth(s, dir));

  for (const std::string &f : {input, expected, big, report, dialogue})
    unlink(f.c_str());
  rmdir(dir.c_str());
  print(s, pinning, rows);
  bool all_met =
      std::all_of(rows.begin(), rows.end(), [](const row &r) { return r.met; });
  return all_met || s.smoke ? 0 : 1;
}
