// Measures dovrel side by side with a reference in one run and prints a table
// of ratios, a row for each figure, with its method and target. Every figure
// is chosen to repeat on a busy machine: instruction counts, processor or
// wall-clock time with all processes pinned to one processor and the two
// sides run in alternating pairs, peak memory, and growth as a fit over many
// sizes. A second table sets dovrel-relay in front of dovrel beside dovrel
// alone: with no options; with no target, with a journal, which makes it
// pass every byte on itself; and with each option that shapes replies, on
// bulk. Exits 1 when a figure misses its target
// (never in a smoke run).
//
//   dovrel_perftest [--program PATH] [--relay PATH] [--responder PATH]
//                   [--lines N] [--runs K] [--round-trips M] [--smoke]
//
// The relay measured is the one beside --program where there is one, else
// the one built here.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "harness.h"
#include "replies.h"

namespace {

using dovrel_test::ack;
using dovrel_test::cpu_reply;
using dovrel_test::latency_reply;
using dovrel_test::options;
using dovrel_test::patience;
using dovrel_test::prompt;
using dovrel_test::result;
using dovrel_test::session;
using dovrel_test::stream;
using clock = std::chrono::steady_clock;

struct settings {
  std::string program = DOVREL_PATH;
  std::string relay = RELAY_PATH;
  std::string responder = REFERENCE_RESPONDER_PATH;
  long lines = 1000000;
  int runs = 15;
  int round_trips = 20000;
  int spawns = 201;
  int sessions = 50;
  int session_requests = 20;
  bool smoke = false;
};

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "dovrel_perftest: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void fail_errno(const std::string &what) {
  fail(what + ": " + std::strerror(errno));
}

const result &succeeded(const result &r, const std::string &what) {
  if (!r.exited_zero())
    fail(what + " failed (status " + std::to_string(r.status) + ")");
  return r;
}

double ms_since(clock::time_point began) {
  return std::chrono::duration<double, std::milli>(clock::now() - began)
      .count();
}

std::string fmt(const char *f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f.flush())
    fail("cannot write " + path);
}

// argv[0] run with the rest of argv, every standard stream /dev/null.
options command(const std::vector<std::string> &argv) {
  options o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.in = o.out = o.err = stream::dev_null;
  return o;
}

// Starts o with the file at path as its standard input.
session start_reading(options o, const std::string &path) {
  o.in = stream::given;
  o.given_in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (o.given_in < 0)
    fail_errno(path);
  session s = dovrel_test::start(o);
  close(o.given_in);
  if (s.pid < 0)
    fail_errno("cannot start " + o.program);
  return s;
}

// Instructions from exec to exit of argv < input > /dev/null, counted by
// callgrind.
double instructions(const std::vector<std::string> &argv,
                    const std::string &input) {
  std::vector<std::string> counted = {"/usr/bin/valgrind", "--tool=callgrind",
                                      "--callgrind-out-file=/dev/null"};
  counted.insert(counted.end(), argv.begin(), argv.end());
  options o = command(counted);
  o.err = stream::pipe;
  session s = start_reading(o, input);
  result r = succeeded(dovrel_test::finish(s), "valgrind");
  size_t at = r.err.find("Collected : ");
  if (at == std::string::npos)
    fail("no count from valgrind");
  return std::strtod(r.err.c_str() + at + 12, nullptr);
}

// argv < input | cat > /dev/null: how argv ended, with its standard error.
result through_cat(const std::vector<std::string> &argv,
                   const std::string &input) {
  int p[2];
  if (!dovrel_test::make_pipe(p))
    fail_errno("pipe");
  options first = command(argv);
  first.out = stream::given;
  first.given_out = p[1];
  first.err = stream::pipe;
  options cat = command({"/bin/cat"});
  cat.in = stream::given;
  cat.given_in = p[0];
  session a = start_reading(first, input);
  session b = dovrel_test::start(cat);
  close(p[0]);
  close(p[1]);
  result r = succeeded(dovrel_test::finish(a), argv.front());
  succeeded(dovrel_test::finish(b), "cat");
  return r;
}

// Peak resident set in KiB of program < input | cat > /dev/null, which GNU
// time writes as the last line of its standard error. A child's figure
// includes what its parent held when it forked, so the small time process
// starts it rather than this one.
double peak_rss(const std::string &program, const std::string &input) {
  std::string err =
      through_cat({"/usr/bin/time", "-f", "%M", program}, input).err;
  while (!err.empty() && err.back() == '\n')
    err.pop_back();
  size_t line = err.rfind('\n');
  std::string last = line == std::string::npos ? err : err.substr(line + 1);
  if (last.empty())
    fail("no report from time");
  return std::strtod(last.c_str(), nullptr);
}

// Peak resident set in KiB of argv's own process, without its children's:
// read from /proc once all but the last mebibyte of its output for input,
// output_size bytes, has come. More than the pipes and the buffers hold is
// then unread, so it waits for this reader, its work all but done.
double own_peak_kib(const std::vector<std::string> &argv,
                    const std::string &input, size_t output_size) {
  options o = command(argv);
  o.out = stream::pipe;
  session s = start_reading(o, input);
  const size_t held_back = size_t(1) << 20;
  size_t got = 0;
  double kib = -1;
  auto take = [&](size_t until) {
    static char buf[65536];
    while (got < until) {
      ssize_t n = read(s.out, buf, std::min(sizeof buf, until - got));
      if (n > 0)
        got += size_t(n);
      else if (n < 0 && errno == EAGAIN)
        dovrel_test::readable(s.out, patience);
      else if (n == 0 || errno != EINTR)
        fail(argv.front() + ": its output ended early");
    }
  };
  take(output_size > held_back ? output_size - held_back : 0);
  std::istringstream status(dovrel_test::process_file(s.pid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      kib = std::strtod(line.c_str() + 6, nullptr);
  take(output_size);
  succeeded(dovrel_test::finish(s), argv.front());
  if (kib < 0)
    fail("no peak memory in /proc for " + argv.front());
  return kib;
}

// Wall-clock milliseconds from the start of program < input > /dev/null to
// the end of the wait for it: what a driver's test pays to start it for a
// dialogue.
double spawn_ms(const std::string &program, const std::string &input) {
  auto began = clock::now();
  session s = start_reading(command({program}), input);
  succeeded(dovrel_test::reap(s.pid), program);
  return ms_since(began);
}

// Per request over count sequential requests for the latency answer, each
// written and its whole reply read before the next: the processor time in
// µs that argv took, with its children, and the wall-clock time in µs that
// the requests took, a driver's wait.
struct trips {
  double processor_us, wall_us;
};

trips round_trips(const std::vector<std::string> &argv, size_t reply_size,
                  int count) {
  const std::string line = "p99 up on account APIs, category=latency\n";
  options o = command(argv);
  o.in = o.out = stream::pipe;
  session s = dovrel_test::start(o);
  auto reply_came = [&](size_t size) {
    return dovrel_test::read_bytes(s.out, size, patience).size() == size;
  };
  if (!reply_came(prompt.size()))
    fail("no prompt from " + argv.front());
  auto began = clock::now();
  for (int i = 0; i < count; i++)
    if (!dovrel_test::send(s, line) || !reply_came(reply_size))
      fail("short reply from " + argv.front());
  double wall = ms_since(began) * 1e3 / double(count);
  return {succeeded(dovrel_test::finish(s), argv.front()).cpu_seconds /
              double(count) * 1e6,
          wall};
}

double round_trip_us(const std::vector<std::string> &argv, size_t reply_size,
                     int count) {
  return round_trips(argv, reply_size, count).processor_us;
}

// The request mix of the bulk runs and the sessions, with what dovrel
// answers to each.
struct request {
  std::string line;
  std::string reply;
};

std::vector<request> requests(long count) {
  const std::vector<request> mix = {
      {"why is the cpu of tesmo-essential high?\n", cpu_reply()},
      {"p99 up on account APIs, category=latency\n", latency_reply()},
      {"/compact\n", ack},
      {"\n", prompt},
      {"CATEGORY=LATENCY since the rollout\r\n", latency_reply()},
      {"/load ./notes/incident-4711.md\n", ack},
      {"anything unusual?\r\n", cpu_reply()},
      {"  \t\n", prompt},
      {"/Context Clear\n", ack},
      {"/save\n", cpu_reply()}};
  std::vector<request> all;
  all.reserve(size_t(count));
  for (long i = 0; i < count; i++)
    all.push_back(mix[size_t(i) % mix.size()]);
  return all;
}

// Writes lines of the mix to path; returns the expected output if asked.
std::string make_input(const std::string &path, long lines, bool want_output) {
  std::string in, out = prompt;
  for (const request &r : requests(lines)) {
    in += r.line;
    if (want_output)
      out += r.reply;
  }
  write_file(path, in);
  return out;
}

// The whole output of argv for input must be expected, byte for byte.
void check_output(const std::vector<std::string> &argv,
                  const std::string &input, const std::string &expected) {
  options o = command(argv);
  o.out = stream::pipe;
  session s = start_reading(o, input);
  const size_t chunk = size_t(1) << 20;
  bool same = true;
  size_t at = 0;
  for (;;) {
    std::string got = dovrel_test::read_bytes(s.out, chunk, patience);
    same = same && at + got.size() <= expected.size() &&
           expected.compare(at, got.size(), got) == 0;
    at += got.size();
    if (got.size() < chunk)
      break;
  }
  succeeded(dovrel_test::finish(s), argv.front());
  if (!same || at != expected.size())
    fail(argv.front() + ": the output differs from the expected bytes");
}

// A session driven as a driver's test drives one: each request is sent once
// the whole reply to the one before it has come.
struct dialogue {
  session s;
  size_t sent = 0;
  std::string due; // what must still come before the next request
};

// Takes what came from d's program and sends the next request once the
// reply is whole, or ends its input after the last; false at the end of its
// output, which poll said was ready.
bool advance(dialogue &d, const std::vector<request> &script) {
  std::string got =
      dovrel_test::read_bytes(d.s.out, 65536, std::chrono::milliseconds(0));
  if (got.empty()) {
    if (!d.due.empty() || d.sent < script.size())
      fail("a session ended early");
    return false;
  }
  if (d.due.compare(0, got.size(), got) != 0)
    fail("a session's output differs from the expected bytes");
  d.due.erase(0, got.size());
  if (d.due.empty() && d.sent < script.size()) {
    if (!dovrel_test::send(d.s, script[d.sent].line))
      fail("a session stopped reading");
    d.due = script[d.sent++].reply;
  } else if (d.due.empty() && d.s.in >= 0) {
    close(d.s.in);
    d.s.in = -1;
  }
  return true;
}

// Processor milliseconds that the programs of count sessions took, driven
// through the script width at a time, one poll waiting on all that run.
double sessions_ms(const std::string &program, int count, int width,
                   const std::vector<request> &script) {
  double cpu = 0;
  std::vector<dialogue> running;
  for (int started = 0; started < count || !running.empty();) {
    for (; started < count && int(running.size()) < width; started++) {
      options o = command({program});
      o.in = o.out = stream::pipe;
      running.push_back({dovrel_test::start(o), 0, prompt});
      if (running.back().s.pid < 0)
        fail_errno("cannot start " + program);
    }
    std::vector<pollfd> ready;
    ready.reserve(running.size());
    for (const dialogue &d : running)
      ready.push_back({d.s.out, POLLIN, 0});
    if (poll(ready.data(), ready.size(), int(patience.count())) <= 0)
      fail("the sessions stalled");
    for (size_t i = ready.size(); i-- > 0;)
      if (ready[i].revents != 0 && !advance(running[i], script)) {
        cpu +=
            succeeded(dovrel_test::reap(running[i].s.pid), program).cpu_seconds;
        close(running[i].s.out);
        running.erase(running.begin() + long(i));
      }
  }
  return cpu * 1e3;
}

// What a figure's ratio must come to: at most `most`, and at least `least`
// where it must not fall either. Its text is made from the numbers. A
// figure with no target is shown, not judged.
struct target {
  double least, most;

  bool judged() const { return std::isfinite(most); }
  bool met(double ratio) const { return ratio >= least && ratio <= most; }
  std::string text() const {
    auto ratio = [](double v) {
      return fmt(v * 10 == std::round(v * 10) ? "%.1fx" : "%.2fx", v);
    };
    if (!judged())
      return "none";
    return least > 0 ? ratio(least) + " to " + ratio(most)
                     : "at most " + ratio(most);
  }
};

target at_most(double most) { return {0, most}; }
target no_target() { return {0, HUGE_VAL}; }

// One row of the table.
struct row {
  std::string figure, method, ours, reference;
  double ratio;
  target goal;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A value as the table shows it: to about three figures.
std::string value(double v) {
  return fmt(v >= 100 ? "%.0f" : v >= 1 ? "%.2f" : "%.3f", v);
}

std::string paired(const std::string &measure, int k) {
  return measure + ", pinned, median of " + std::to_string(k) +
         " paired ratios";
}

// Every figure but growth: ours and ref measured in k pairs, which of the
// two goes first alternating, and the ratio the median of the pairs'
// ratios. The two runs of a pair follow each other and meet the same load
// from the rest of the machine, so their ratio repeats where each value
// alone does not. The values shown are each side's median.
row side_by_side(const std::string &figure, const std::string &method,
                 target goal, int k, const std::function<double()> &ours,
                 const std::function<double()> &ref) {
  std::vector<double> a, b, ratios;
  for (int i = 0; i < k; i++) {
    if (i % 2 == 0) {
      a.push_back(ours());
      b.push_back(ref());
    } else {
      b.push_back(ref());
      a.push_back(ours());
    }
    ratios.push_back(a.back() / b.back());
  }
  return {figure,           method,         value(median(a)),
          value(median(b)), median(ratios), goal};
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
  auto span = [&](size_t from, size_t to) {
    return fmt("%.0f", sizes[from]) + " to " + fmt("%.0f", sizes[to]);
  };
  return {"growth, per request at " + span(0, half) + " lines (instructions)",
          "callgrind count at " + std::to_string(sizes.size()) +
              " sizes, fitted",
          fmt("%.1f", small),
          fmt("%.1f", large) + " (" + span(half, sizes.size() - 1) + ")",
          small / large,
          {0.95, 1.05}};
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
  fail("usage: dovrel_perftest [--program PATH] [--relay PATH] "
       "[--responder PATH] [--lines N] [--runs K] [--round-trips M] "
       "[--smoke]");
}

settings parse(int argc, char **argv) {
  settings s;
  std::string relay;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--program")
      s.program = value();
    else if (a == "--relay")
      relay = value();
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
  // The relay of the program's own build, where there is one beside it.
  std::string beside =
      s.program.substr(0, s.program.rfind('/') + 1) + "dovrel-relay";
  if (!relay.empty())
    s.relay = relay;
  else if (s.program != DOVREL_PATH && access(beside.c_str(), X_OK) == 0)
    s.relay = beside;
  if (s.smoke) {
    s.lines = 20000;
    s.runs = 1;
    s.round_trips = 200;
    s.spawns = 11;
  }
  if (s.lines < 1000 || s.runs < 1 || s.round_trips < 100)
    fail("too few lines, runs or trips");
  for (const std::string &path : {s.program, s.relay})
    if (access(path.c_str(), X_OK) != 0)
      fail_errno(path);
  return s;
}

void print_rows(const std::vector<row> &rows) {
  for (const row &r : rows)
    std::printf("| %s | %s | %s | %s | %.3fx | %s | %s |\n", r.figure.c_str(),
                r.method.c_str(), r.ours.c_str(), r.reference.c_str(), r.ratio,
                r.goal.text().c_str(),
                !r.goal.judged()      ? "-"
                : r.goal.met(r.ratio) ? "yes"
                                      : "no");
}

void print(const settings &s, const std::string &pinning,
           const std::vector<row> &rows, const std::vector<row> &relayed) {
  std::printf("program: %s\n", s.program.c_str());
  std::printf("machine: %s, %s%s\n\n", machine().c_str(), pinning.c_str(),
              s.smoke ? ", smoke run" : "");
  std::printf("| figure | method | dovrel | reference | ratio | target | met "
              "|\n");
  std::printf("|---|---|---:|---:|---:|---|---|\n");
  print_rows(rows);
  std::printf("\nrelay: %s with dovrel behind it, against dovrel alone\n\n",
              s.relay.c_str());
  std::printf("| figure | method | relay | dovrel | ratio | target | met |\n");
  std::printf("|---|---|---:|---:|---:|---|---|\n");
  print_rows(relayed);
  std::printf("\nreferences: start-up and memory /bin/true on empty input; "
              "spawn cat of the same dialogue; bulk cat of the expected "
              "output; round trip %s; sessions the same sessions one after "
              "another; growth the program itself over the larger sizes\n",
              s.responder.c_str());
}

} // namespace

int main(int argc, char **argv) {
  settings s = parse(argc, argv);
  std::string pinning = pin_to_one_processor();
  char dir_template[] = "/tmp/dovrel-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    fail_errno("mkdtemp");
  const std::string dir = dir_template;
  const std::string input = dir + "/input", expected = dir + "/expected",
                    big = dir + "/input10", dialogue = dir + "/dialogue",
                    few = dir + "/input-few";
  size_t output_size = 0;
  {
    std::string bytes = make_input(input, s.lines, true);
    write_file(expected, bytes);
    check_output({s.program}, input, bytes);
    check_output({s.relay, "--", s.program}, input, bytes);
    check_output({s.relay, "--journal", "/dev/null", "--", s.program}, input,
                 bytes);
    output_size = bytes.size();
  }
  make_input(big, s.lines * 10, false);
  make_input(dialogue, 6, false);
  // A slice waits for its reader at each reply: fewer lines tell its cost.
  const long few_lines = s.lines / 20;
  make_input(few, few_lines, false);
  const size_t reply_size = latency_reply().size();
  const std::vector<request> script = requests(s.session_requests);
  const std::string p = s.program;

  const std::string processor = "processor time";
  std::vector<row> rows;
  rows.push_back(side_by_side(
      "start-up, empty input (instructions)", "callgrind count", at_most(0.5),
      3, [&] { return instructions({p}, "/dev/null"); },
      [&] { return instructions({"/bin/true"}, "/dev/null"); }));
  rows.push_back(side_by_side(
      "spawn and a 6-line dialogue (wall ms)",
      paired("wall-clock time", s.spawns), at_most(1.0), s.spawns,
      [&] { return spawn_ms(p, dialogue); },
      [&] { return spawn_ms("/bin/cat", dialogue); }));
  rows.push_back(side_by_side(
      "bulk, " + std::to_string(s.lines) + " lines (processor s)",
      paired(processor, s.runs), at_most(1.25), s.runs,
      [&] { return through_cat({p}, input).cpu_seconds; },
      [&] { return through_cat({"/bin/cat"}, expected).cpu_seconds; }));
  rows.push_back(side_by_side(
      "round trip, " + std::to_string(s.round_trips) +
          " requests (processor µs per request)",
      paired(processor, s.runs), at_most(1.1), s.runs,
      [&] { return round_trip_us({p}, reply_size, s.round_trips); },
      [&] {
        return round_trip_us({s.responder, std::to_string(reply_size)},
                             reply_size, s.round_trips);
      }));
  rows.push_back(side_by_side(
      std::to_string(s.sessions) + " sessions of " +
          std::to_string(s.session_requests) +
          " requests at once (processor ms)",
      paired(processor, s.runs), at_most(1.25), s.runs,
      [&] { return sessions_ms(p, s.sessions, s.sessions, script); },
      [&] { return sessions_ms(p, s.sessions, 1, script); }));
  // /bin/true's peak differs by a fifth from one start to the next.
  const int memory_pairs = 9;
  auto memory = [&](const std::string &what, const std::string &path) {
    return side_by_side(
        "peak memory, " + what + " (KiB)", paired("GNU time", memory_pairs),
        at_most(1.0), memory_pairs, [&] { return peak_rss(p, path); },
        [&] { return peak_rss("/bin/true", "/dev/null"); });
  };
  rows.push_back(memory("bulk run", input));
  rows.push_back(memory("10x input", big));
  rows.push_back(growth(s, dir));

  // The relay in front of the same dovrel, against it alone. A round trip
  // through it is what a driver waits for: wall-clock time.
  std::vector<row> relayed;
  auto relay_rows = [&](const std::string &how,
                        const std::vector<std::string> &argv, target trip,
                        target bulk, target memory) {
    relayed.push_back(side_by_side(
        "round trip through the relay " + how + ", " +
            std::to_string(s.round_trips) + " requests (wall µs per request)",
        paired("wall-clock time", s.runs), trip, s.runs,
        [&] { return round_trips(argv, reply_size, s.round_trips).wall_us; },
        [&] { return round_trips({p}, reply_size, s.round_trips).wall_us; }));
    relayed.push_back(side_by_side(
        "bulk through the relay " + how + ", " + std::to_string(s.lines) +
            " lines (processor s)",
        paired(processor, s.runs), bulk, s.runs,
        [&] { return through_cat(argv, input).cpu_seconds; },
        [&] { return through_cat({p}, input).cpu_seconds; }));
    relayed.push_back(side_by_side(
        "peak memory of the relay " + how + ", bulk run (KiB)",
        paired("/proc VmHWM", memory_pairs), memory, memory_pairs,
        [&] { return own_peak_kib(argv, input, output_size); },
        [&] { return own_peak_kib({p}, input, output_size); }));
  };
  relay_rows("with no options", {s.relay, "--", p}, at_most(2.5), at_most(2.0),
             at_most(1.0));
  // What passing every byte on costs, shown beside it.
  relay_rows("with a journal", {s.relay, "--journal", "/dev/null", "--", p},
             no_target(), no_target(), no_target());
  // Each shaping option on bulk, in the wall-clock time a driver waits: once
  // reply 0 has gone, --start and a fault beyond the last reply cost what
  // passing the bytes on does; --latency and --slice show their delays and
  // pieces.
  auto option_row = [&](const std::string &how,
                        const std::vector<std::string> &options, target goal,
                        const std::string &lines_file, long lines) {
    std::vector<std::string> argv = {s.relay};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", p});
    auto wall = [&](const std::vector<std::string> &run) {
      auto began = clock::now();
      through_cat(run, lines_file);
      return ms_since(began) / 1e3;
    };
    relayed.push_back(side_by_side(
        "bulk through the relay with " + how + ", " + std::to_string(lines) +
            " lines (wall s)",
        paired("wall-clock time", s.runs), goal, s.runs,
        [&] { return wall(argv); }, [&] { return wall({p}); }));
  };
  option_row("--start 1", {"--start", "1"}, at_most(3.0), input, s.lines);
  option_row("--latency 1", {"--latency", "1"}, no_target(), input, s.lines);
  option_row("--slice 65536", {"--slice", "65536"}, no_target(), few,
             few_lines);
  const std::string beyond = std::to_string(s.lines + 1);
  option_row("a fault beyond the last reply",
             {"--at", beyond, "--then", "exit"}, at_most(3.0), input, s.lines);

  // A replay of dovrel's own round trips, recorded through the relay: the
  // recorded gaps are dovrel's, so the replay waits about as long.
  const std::string recorded = dir + "/round-trips.jsonl";
  round_trips({s.relay, "--record", recorded, "--", p}, reply_size,
              s.round_trips);
  relayed.push_back(side_by_side(
      "round trip of a replay of dovrel, " + std::to_string(s.round_trips) +
          " requests (wall µs per request)",
      paired("wall-clock time", s.runs), no_target(), s.runs,
      [&] {
        return round_trips({s.relay, "--replay", recorded}, reply_size,
                           s.round_trips)
            .wall_us;
      },
      [&] { return round_trips({p}, reply_size, s.round_trips).wall_us; }));
  unlink(recorded.c_str());

  for (const std::string &f : {input, expected, big, dialogue, few})
    unlink(f.c_str());
  rmdir(dir.c_str());
  print(s, pinning, rows, relayed);
  rows.insert(rows.end(), relayed.begin(), relayed.end());
  bool all_met = std::all_of(rows.begin(), rows.end(),
                             [](const row &r) { return r.goal.met(r.ratio); });
  return all_met || s.smoke ? 0 : 1;
}
