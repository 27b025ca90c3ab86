// Measures dovrel side by side with a reference in one run and prints a table
// of ratios: start-up instructions, bulk throughput, round-trip latency, peak
// memory and growth with input size. Each figure is the median of several
// paired runs, the two sides alternating.
//
//   dovrel_perftest [--lines N] [--runs K] [--round-trips M] [--smoke]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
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
  long lines = 1000000;
  int runs = 9;
  int round_trips = 3000;
  bool smoke = false;
};

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "dovrel_perftest: %s: %s\n", what.c_str(),
               std::strerror(errno));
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "dovrel_perftest: a child failed (status %d)\n",
                 status);
    std::exit(2);
  }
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

int open_or_die(const char *path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0)
    die(path);
  return fd;
}

void write_file(const std::string &path, const std::string &data) {
  int fd = open_or_die(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      die(path);
    done += size_t(n);
  }
  close(fd);
}

double mean(const std::vector<double> &v) {
  double sum = 0;
  for (double x : v)
    sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

// Instructions from exec to exit, counted by callgrind.
double instructions(const std::string &program) {
  int err[2];
  make_pipe(err);
  int null = open_or_die("/dev/null", O_RDWR);
  pid_t pid = spawn({"/usr/bin/valgrind", "--tool=callgrind",
                     "--callgrind-out-file=/dev/null", program},
                    null, null, err[1]);
  close(err[1]);
  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0)
    log.append(buf, size_t(n));
  close(err[0]);
  close(null);
  wait_ok(pid);
  size_t at = log.find("Collected : ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "dovrel_perftest: no count from valgrind\n");
    std::exit(2);
  }
  return std::strtod(log.c_str() + at + 12, nullptr);
}

// first < input | cat > /dev/null, in seconds; cpu, if given, gets the
// processor time of first.
double pipeline(const std::vector<std::string> &first, const std::string &input,
                double *cpu = nullptr) {
  int in = open_or_die(input.c_str(), O_RDONLY);
  int null = open_or_die("/dev/null", O_RDWR);
  int p[2];
  make_pipe(p);
  double start = seconds_now();
  pid_t a = spawn(first, in, p[1], null);
  pid_t b = spawn({"/bin/cat"}, p[0], null, null);
  close(p[0]);
  close(p[1]);
  double first_cpu = wait_ok(a);
  wait_ok(b);
  double took = seconds_now() - start;
  if (cpu != nullptr)
    *cpu = first_cpu;
  close(in);
  close(null);
  return took;
}

// Peak resident set in KiB of program < input | cat > /dev/null, as GNU
// time reports it. A child's figure includes what its parent held when it
// forked, so the small time process starts it rather than this one.
double peak_rss(const std::string &program, const std::string &input,
                const std::string &report) {
  pipeline({"/usr/bin/time", "-f", "%M", "-o", report, program}, input);
  int fd = open_or_die(report.c_str(), O_RDONLY);
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    die("no report from time");
  return std::strtod(buf, nullptr);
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

// Writes lines of the mix to path; returns the expected output.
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

// dovrel's whole output for input must be expected, byte for byte.
bool output_matches(const std::string &dovrel, const std::string &input,
                    const std::string &expected) {
  int in = open_or_die(input.c_str(), O_RDONLY);
  int null = open_or_die("/dev/null", O_RDWR);
  int p[2];
  make_pipe(p);
  pid_t pid = spawn({dovrel}, in, p[1], null);
  close(p[1]);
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
  close(in);
  close(null);
  wait_ok(pid);
  return same && at == expected.size();
}

// Latencies of sequential requests: each line written, its whole reply read.
std::vector<double> round_trips(const std::vector<std::string> &program,
                                const std::string &line, size_t reply_size,
                                int count) {
  int to[2], from[2];
  make_pipe(to);
  make_pipe(from);
  int null = open_or_die("/dev/null", O_RDWR);
  pid_t pid = spawn(program, to[0], from[1], null);
  close(to[0]);
  close(from[1]);
  close(null);
  std::vector<char> buf(reply_size + 2);
  auto read_n = [&](size_t want) {
    for (size_t got = 0; got < want;) {
      ssize_t n = read(from[0], buf.data(), want - got);
      if (n <= 0)
        die("short reply");
      got += size_t(n);
    }
  };
  read_n(prompt.size());
  std::vector<double> took;
  took.reserve(size_t(count));
  for (int i = 0; i < count; i++) {
    double start = seconds_now();
    if (write(to[1], line.data(), line.size()) != ssize_t(line.size()))
      die("write");
    read_n(reply_size);
    took.push_back(seconds_now() - start);
  }
  close(to[1]);
  close(from[0]);
  wait_ok(pid);
  return took;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct row {
  std::string figure, ours, reference, ratio, target;
  std::string met; // yes, no, or - for a figure shown without a target
};

std::string yes_no(bool met) { return met ? "yes" : "no"; }

std::string fmt(const char *f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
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

settings parse(int argc, char **argv) {
  settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (a == "--lines")
      s.lines = value();
    else if (a == "--runs")
      s.runs = int(value());
    else if (a == "--round-trips")
      s.round_trips = int(value());
    else if (a == "--smoke")
      s.smoke = true;
    else {
      std::fprintf(stderr, "usage: dovrel_perftest [--lines N] [--runs K] "
                           "[--round-trips M] [--smoke]\n");
      std::exit(2);
    }
  }
  if (s.smoke) {
    s.lines = 20000;
    s.runs = 1;
    s.round_trips = 200;
  }
  if (s.lines < 100 || s.runs < 1 || s.round_trips < 100) {
    std::fprintf(stderr, "dovrel_perftest: too few lines, runs or trips\n");
    std::exit(2);
  }
  return s;
}

} // namespace

int main(int argc, char **argv) {
  settings set = parse(argc, argv);
  const std::string dovrel = DOVREL_PATH;
  const std::string responder = REFERENCE_RESPONDER_PATH;
  char dir_template[] = "/tmp/dovrel-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    die("mkdtemp");
  const std::string dir = dir_template;
  auto file = [&](const std::string &name) { return dir + "/" + name; };

  std::vector<row> rows;

  // Start-up: instruction counts are repeatable on a busy machine.
  {
    std::vector<double> ours, ref;
    paired(
        std::min(set.runs, 3), [&] { ours.push_back(instructions(dovrel)); },
        [&] { ref.push_back(instructions("/bin/true")); });
    double r = median(ours) / median(ref);
    rows.push_back({"start-up (instructions, empty input)",
                    fmt("%.0f", median(ours)), fmt("%.0f", median(ref)),
                    fmt("%.2fx", r), "at most 0.5x", yes_no(r <= 0.5)});
  }

  // Bulk: dovrel | cat against cat of its exact expected output.
  const std::string input = file("input");
  const std::string expected_path = file("expected");
  {
    std::string expected = make_input(input, set.lines, true);
    write_file(expected_path, expected);
    if (!output_matches(dovrel, input, expected)) {
      std::fprintf(stderr, "dovrel_perftest: dovrel's output differs\n");
      return 1;
    }
  }
  std::vector<double> ours_s, ref_s;
  paired(
      set.runs, [&] { ours_s.push_back(pipeline({dovrel}, input)); },
      [&] { ref_s.push_back(pipeline({"/bin/cat"}, expected_path)); });
  unlink(expected_path.c_str());
  {
    double r = median(ours_s) / median(ref_s);
    rows.push_back({"bulk (" + std::to_string(set.lines) + " lines, seconds)",
                    fmt("%.3f", median(ours_s)), fmt("%.3f", median(ref_s)),
                    fmt("%.2fx", r), "at most 0.85x", yes_no(r <= 0.85)});
  }

  // Round trip: one request at a time against a minimal responder.
  {
    const std::string line = "p99 up on account APIs, category=latency\n";
    size_t size = latency_reply().size();
    std::vector<double> p50, p99, rp50, rp99;
    paired(
        set.runs,
        [&] {
          auto t = round_trips({dovrel}, line, size, set.round_trips);
          p50.push_back(percentile(t, 0.50));
          p99.push_back(percentile(t, 0.99));
        },
        [&] {
          auto t = round_trips({responder, std::to_string(size)}, line, size,
                               set.round_trips);
          rp50.push_back(percentile(t, 0.50));
          rp99.push_back(percentile(t, 0.99));
        });
    double r50 = median(p50) / median(rp50), r99 = median(p99) / median(rp99);
    std::string n = std::to_string(set.round_trips);
    rows.push_back({"round trip p50 (" + n + " requests, µs)",
                    fmt("%.1f", median(p50) * 1e6),
                    fmt("%.1f", median(rp50) * 1e6), fmt("%.2fx", r50),
                    "at most 1.05x", yes_no(r50 <= 1.05)});
    rows.push_back({"round trip p99 (" + n + " requests, µs)",
                    fmt("%.1f", median(p99) * 1e6),
                    fmt("%.1f", median(rp99) * 1e6), fmt("%.2fx", r99),
                    "at most 1.2x", yes_no(r99 <= 1.2)});
  }

  // Memory: peak resident set of the bulk run, and of ten times the input.
  {
    const std::string big = file("input10");
    const std::string report = file("rss");
    make_input(big, set.lines * 10, false);
    std::vector<double> rss, big_rss, true_rss, true_rss2;
    paired(
        std::min(set.runs, 3),
        [&] {
          rss.push_back(peak_rss(dovrel, input, report));
          big_rss.push_back(peak_rss(dovrel, big, report));
        },
        [&] {
          true_rss.push_back(peak_rss("/bin/true", "/dev/null", report));
          true_rss2.push_back(peak_rss("/bin/true", "/dev/null", report));
        });
    unlink(big.c_str());
    unlink(report.c_str());
    double r = median(rss) / median(true_rss);
    double r10 = median(big_rss) / median(true_rss2);
    rows.push_back({"peak memory, bulk run (KiB)", fmt("%.0f", median(rss)),
                    fmt("%.0f", median(true_rss)), fmt("%.2fx", r),
                    "at most 1.0x", yes_no(r <= 1.0)});
    rows.push_back({"peak memory, 10x input (KiB)",
                    fmt("%.0f", median(big_rss)),
                    fmt("%.0f", median(true_rss2)), fmt("%.2fx", r10),
                    "at most 1.0x", yes_no(r10 <= 1.0)});
  }

  // Growth: cost per request beyond a run on empty input, at three sizes,
  // against the largest. The kernel runs the two processes of the pipeline
  // either on one core or on two, at different costs; a short run falls
  // wholly into one mode and a long one mixes them, so the mean of many short
  // runs, not their median, compares with one long run.
  {
    auto per_request = [&](const std::string &path, long n, int k) {
      std::vector<double> wall, cpu;
      for (int i = 0; i < k; i++) {
        double c = 0;
        wall.push_back(pipeline({dovrel}, path, &c));
        cpu.push_back(c);
      }
      return std::pair<double, double>{mean(wall) / double(n),
                                       mean(cpu) / double(n)};
    };
    auto [base_wall, base_cpu] = per_request("/dev/null", 1, set.runs * 10);
    std::vector<long> sizes = {set.lines / 100, set.lines / 10, set.lines};
    std::vector<double> wall, cpu;
    for (long n : sizes) {
      const std::string path = file("growth" + std::to_string(n));
      make_input(path, n, false);
      // Short runs are noisier, so they are repeated more often.
      auto [w, c] = per_request(path, n, set.runs * int(set.lines / n));
      wall.push_back(w - base_wall / double(n));
      cpu.push_back(c - base_cpu / double(n));
      unlink(path.c_str());
    }
    auto add = [&](const char *what, const std::vector<double> &per,
                   bool judged) {
      for (size_t i = 0; i < sizes.size(); i++) {
        double r = per[i] / per.back();
        rows.push_back({std::string("growth: ") + what + " per request at " +
                            std::to_string(sizes[i]) + " lines (ns)",
                        fmt("%.0f", per[i] * 1e9),
                        fmt("%.0f", per.back() * 1e9), fmt("%.2fx", r),
                        judged ? "flat (0.8x to 1.25x)" : "none, shown only",
                        judged ? yes_no(r >= 0.8 && r <= 1.25) : "-"});
      }
    };
    add("wall time", wall, true);
    add("processor time", cpu, false);
  }

  unlink(input.c_str());
  rmdir(dir.c_str());

  std::printf("machine: %s\n", machine().c_str());
  std::printf("runs: %d paired (start-up and memory: %d)%s\n\n", set.runs,
              std::min(set.runs, 3), set.smoke ? ", smoke run" : "");
  std::printf("| figure | dovrel | reference | ratio | target | met |\n");
  std::printf("|---|---:|---:|---:|---|---|\n");
  for (const row &r : rows)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(),
                r.ours.c_str(), r.reference.c_str(), r.ratio.c_str(),
                r.target.c_str(), r.met.c_str());
  std::printf("\nreferences: start-up and memory /bin/true; bulk cat of the "
              "expected output; round trip bench/reference_responder; growth "
              "dovrel at the largest size, less a run on empty input\n");
  return 0;
}
