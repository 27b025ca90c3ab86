// Surroundings that parents and harnesses really produce: odd descriptors,
// stop and continue, an endless line. dovrel must not crash, hang, spin or
// lose a reply in any of them.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "replies.h"

namespace dovrel_test {
namespace {

const std::string input = "/clear\nhello\n";
const std::string answered = prompt + ack + cpu_reply();
// Every kind of line, the last one without LF.
const std::string dialogue = "\n/clear\ncategory=latency\nhello\n/save x";
const std::string dialogue_reply =
    prompt + prompt + ack + latency_reply() + cpu_reply() + ack;

struct descriptor_case {
  const char *name;
  stream in, out, err;
  std::string out_expected, err_expected;
};

void PrintTo(const descriptor_case &c, std::ostream *os) { *os << c.name; }

class Descriptors : public testing::TestWithParam<descriptor_case> {};

TEST_P(Descriptors, GoAsFarAsTheyCanAndExitZero) {
  const descriptor_case &c = GetParam();
  bool full = c.in == stream::dev_full || c.out == stream::dev_full ||
              c.err == stream::dev_full;
  if (full && access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "this system has no /dev/full (macOS has none)";
  options o;
  o.in = c.in;
  o.out = c.out;
  o.err = c.err;
  result r = run(input, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, c.out_expected);
  EXPECT_EQ(r.err, c.err_expected);
}

INSTANTIATE_TEST_SUITE_P(
    Standard, Descriptors,
    testing::Values(descriptor_case{"stdin_closed", stream::closed,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_dev_null", stream::dev_null,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_directory", stream::directory,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdin_endless_nul_bytes", stream::dev_zero,
                                    stream::pipe, stream::pipe, prompt, banner},
                    descriptor_case{"stdout_closed", stream::pipe,
                                    stream::closed, stream::pipe, "", banner},
                    descriptor_case{"stdout_dev_null", stream::pipe,
                                    stream::dev_null, stream::pipe, "", banner},
                    descriptor_case{"stdout_full_device", stream::pipe,
                                    stream::dev_full, stream::pipe, "", banner},
                    descriptor_case{"stderr_closed", stream::pipe, stream::pipe,
                                    stream::closed, answered, ""},
                    descriptor_case{"stdout_and_stderr_closed", stream::pipe,
                                    stream::closed, stream::closed, "", ""},
                    descriptor_case{"all_closed", stream::closed,
                                    stream::closed, stream::closed, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct limit_case {
  const char *name;
  limit lim;
};

void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }

class Limits : public testing::TestWithParam<limit_case> {};

// Containers and CI runners start tools under tight limits. Wherever cat
// still runs, dovrel must hold the whole dialogue.
TEST_P(Limits, WhereCatRunsTheWholeDialogueDoes) {
  if (!runs_bare())
    GTEST_SKIP() << "the limits would meet the emulator's or the sanitizer "
                    "runtime's needs, not dovrel's";
  options o;
  o.inherit_env = false; // the environment counts against the stack limit
  o.limits = {GetParam().lim};
  options cat = o;
  cat.program = "/bin/cat";
  result reference = run(dialogue, cat);
  if (!reference.exited_zero() || reference.out != dialogue)
    GTEST_SKIP() << "cat itself cannot run under this limit";
  result r = run(dialogue, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, dialogue_reply);
  EXPECT_EQ(r.err, banner);
}

INSTANTIATE_TEST_SUITE_P(
    Tight, Limits,
    testing::Values(limit_case{"stack_16k", {RLIMIT_STACK, 16 << 10}},
                    limit_case{"address_space_3m", {RLIMIT_AS, 3 << 20}},
                    limit_case{"data_512k", {RLIMIT_DATA, 512 << 10}},
                    limit_case{"open_files_3", {RLIMIT_NOFILE, 3}},
                    limit_case{"open_files_4", {RLIMIT_NOFILE, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// A temporary regular file, removed at the end of the test.
struct temp_file {
  std::string path;
  int fd;
  temp_file() : path(testing::TempDir() + "dovrel-XXXXXX") {
    fd = mkstemp(path.data());
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  ~temp_file() {
    close(fd);
    unlink(path.c_str());
  }
  std::string contents() const {
    std::string all;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
      all.append(buf, size_t(n));
    return all;
  }
};

// A shell's "dovrel <requests >>log": the replies go after what the log held.
TEST(Hostile, RegularFileInAndAppendedOutput) {
  temp_file in, log;
  ASSERT_GE(in.fd, 0);
  ASSERT_GE(log.fd, 0);
  ASSERT_EQ(write(in.fd, dialogue.data(), dialogue.size()),
            ssize_t(dialogue.size()));
  ASSERT_EQ(lseek(in.fd, 0, SEEK_SET), 0);
  ASSERT_EQ(write(log.fd, "earlier\n", 8), 8);
  int append = open(log.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  options o;
  o.in = stream::given;
  o.given_in = in.fd;
  o.out = stream::given;
  o.given_out = append;
  result r = run("", o);
  close(append);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.err, banner);
  EXPECT_EQ(log.contents(), "earlier\n" + dialogue_reply);
}

// One socket as both standard input and output, as inetd-style launchers and
// some harnesses hand over.
TEST(Hostile, SocketPairAsInputAndOutput) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int fd : fds)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFL, O_NONBLOCK); // so that a hang meets the deadline
  options o;
  o.in = stream::given;
  o.given_in = fds[1];
  o.out = stream::given;
  o.given_out = fds[1];
  session s = start(o);
  close(fds[1]);
  ASSERT_TRUE(send_all(fds[0], dialogue));
  shutdown(fds[0], SHUT_WR);
  std::string got = read_bytes(fds[0], dialogue_reply.size() + 1, patience);
  close(fds[0]);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(got, dialogue_reply);
  EXPECT_EQ(r.err, banner);
}

TEST(Hostile, StopAndContinueLoseAndDoubleNothing) {
  session s = start();
  std::string expected = prompt;
  for (int i = 0; i < 3000; i++)
    expected += i % 2 != 0 ? latency_reply() : ack;
  std::thread writer([&] {
    for (int i = 0; i < 3000; i++)
      send(s, i % 2 != 0 ? "category=latency\n" : "/compact\n");
  });
  std::string got;
  for (int round = 0; got.size() < expected.size(); round++) {
    if (round % 8 == 0) {
      kill(s.pid, SIGSTOP);
      usleep(2000);
      kill(s.pid, SIGCONT);
    }
    size_t want = std::min(size_t(8192), expected.size() - got.size());
    std::string piece = read_bytes(s.out, want, patience);
    if (piece.empty())
      break;
    got += piece;
  }
  writer.join();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(r.err, banner);
}

// An endless line without LF: dovrel stops reading soon after the limit,
// answers nothing for it and exits 0.
TEST(Hostile, EndlessLineIsRefusedSoonAfterTheLimit) {
  session s = start();
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  const std::string block(1 << 16, 'a');
  size_t accepted = 0;
  const size_t offered = size_t(300) << 20;
  while (accepted < offered) {
    ssize_t n = write(s.in, block.data(), block.size());
    if (n > 0) {
      accepted += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p = {s.in, POLLOUT, 0};
      if (poll(&p, 1, int(patience.count())) <= 0)
        break;
    } else {
      break; // the reading end is gone: dovrel has ended
    }
  }
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner);
  // The limit, one read's worth and what the pipe itself holds.
  EXPECT_LT(accepted, size_t(1) << 20);
}

struct signals_case {
  const char *name;
  inherited_signals signals;
};

void PrintTo(const signals_case &c, std::ostream *os) { *os << c.name; }

// Every signal but SIGKILL and SIGSTOP, which cannot be ignored or blocked.
std::vector<int> all_signals() {
  std::vector<int> all;
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      all.push_back(sig);
  return all;
}

class InheritedSignals : public testing::TestWithParam<signals_case> {};

// dovrel handles no signal of its own: whatever a parent ignored or blocked
// stays so, and the dialogue is the same.
TEST_P(InheritedSignals, LeaveTheDialogueAsItIs) {
  options o;
  o.signals = GetParam().signals;
  result r = run(dialogue, o);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, dialogue_reply);
  EXPECT_EQ(r.err, banner);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, InheritedSignals,
    testing::Values(signals_case{"nohup", {{SIGHUP}, {}}},
                    signals_case{"background_job", {{SIGINT, SIGQUIT}, {}}},
                    signals_case{"job_control_ignored",
                                 {{SIGTSTP, SIGTTIN, SIGTTOU}, {}}},
                    signals_case{"every_signal_ignored", {all_signals(), {}}},
                    signals_case{"every_signal_blocked", {{}, all_signals()}}),
    [](const auto &info) { return std::string(info.param.name); });

// A termination request that the parent blocked waits: dovrel answers on,
// and ends as usual at the end of its input.
TEST(InheritedSignals, BlockedTerminationRequestIsHeldOff) {
  options o;
  o.signals.blocked = {SIGTERM};
  session s = start(o);
  ASSERT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  kill(s.pid, SIGTERM);
  ASSERT_TRUE(send(s, "/clear\n"));
  EXPECT_EQ(read_bytes(s.out, ack.size(), patience), ack);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.err, banner);
}

// Both ends of a TCP connection on the loopback address.
struct tcp_pair {
  int near = -1, far = -1;
  tcp_pair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto *any = reinterpret_cast<sockaddr *>(&addr);
    if (listener < 0 || bind(listener, any, len) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, any, &len) != 0) {
      close(listener);
      return;
    }
    near = socket(AF_INET, SOCK_STREAM, 0);
    if (near >= 0 && connect(near, any, len) == 0)
      far = accept(listener, nullptr, nullptr);
    close(listener);
    for (int fd : {near, far})
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  tcp_pair(const tcp_pair &) = delete;
  tcp_pair &operator=(const tcp_pair &) = delete;
  ~tcp_pair() {
    close(near);
    close(far);
  }
  // Closes the near end with a reset rather than an orderly end.
  void reset() {
    linger abort = {1, 0};
    setsockopt(near, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(near);
    near = -1;
  }
};

// A read that fails leaves the line it was reading cut short: the lines
// before it are answered, the broken one gets nothing, and dovrel ends with
// status 0, as at end of input.
TEST(ReadFailure, ResetConnectionAnswersNothingForTheBrokenLine) {
  tcp_pair tcp;
  ASSERT_GE(tcp.far, 0);
  options o;
  o.in = stream::given;
  o.given_in = tcp.far;
  session s = start(o);
  ASSERT_TRUE(send_all(tcp.near, "/clear\nwhy is cpu"));
  EXPECT_EQ(read_bytes(s.out, prompt.size() + ack.size(), patience),
            prompt + ack);
  tcp.reset();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner);
}

// A terminal hung up while dovrel waits in the middle of a line. Linux's
// read of it fails (EIO): the part gets nothing. macOS's returns end of
// input, and the part is answered as the last line. The terminal is
// standard input alone, so what dovrel writes after the hang-up shows.
TEST(ReadFailure, TerminalHungUpMidLine) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG | IEXTEN));
  t.c_iflag &= tcflag_t(~(ICRNL | IXON));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  options o;
  o.in = stream::given;
  o.given_in = slave;
  session s = start(o);
  close(slave);
  ASSERT_TRUE(send_all(master, "/clear\nwhy is cpu"));
  EXPECT_EQ(read_bytes(s.out, prompt.size() + ack.size(), patience),
            prompt + ack);
  // Hung up while it waits in its read, not before it comes to read.
  EXPECT_TRUE(sleeps(s.pid));
  close(master);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
#ifdef __linux__
  EXPECT_EQ(r.out, "");
#else
  EXPECT_EQ(r.out, cpu_reply());
#endif
  EXPECT_EQ(r.err, banner);
}

} // namespace
} // namespace dovrel_test
