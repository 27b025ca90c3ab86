// How replies reach a driver over the streams a parent hands dovrel: pipes,
// sockets, files and non-blocking descriptors, standard descriptors that are
// odd or missing, and input that breaks off. (A reader that goes away ends
// dovrel by the broken-pipe signal: see signals_test.cc.)
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "replies.h"

namespace dovrel_test {
namespace {

// Starting, the banner and the first prompt arrive before any input is sent.
session started(const options &o = {}) {
  session s = start(o);
  EXPECT_EQ(read_bytes(s.err, banner.size(), patience), banner);
  EXPECT_EQ(read_bytes(s.out, prompt.size(), patience), prompt);
  return s;
}

TEST(Delivery, EachReplyArrivesWholeBeforeTheNextLine) {
  session s = started();
  const std::pair<std::string, std::string> steps[] = {
      {"category=latency\n", latency_reply()},
      {"/compact\n", ack},
      {"hello\r\n", cpu_reply()},
      {" \n", prompt},
      {"CATEGORY=LATENCY\n", latency_reply()}};
  for (const auto &[line, reply] : steps) {
    ASSERT_TRUE(send(s, line));
    EXPECT_EQ(read_bytes(s.out, reply.size(), patience), reply) << line;
    EXPECT_TRUE(quiet(s.out, milliseconds(20))) << "extra output: " << line;
  }
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Delivery, LineSentInPiecesIsAnsweredOnceWhole) {
  session s = started();
  const std::string line = "what is category=LATENCY doing?\n";
  for (char c : line.substr(0, line.size() - 1)) {
    ASSERT_TRUE(send(s, std::string(1, c)));
    EXPECT_TRUE(quiet(s.out, milliseconds(2)));
  }
  ASSERT_TRUE(send(s, "\n"));
  EXPECT_EQ(read_bytes(s.out, latency_reply().size(), patience),
            latency_reply());
  ASSERT_TRUE(send(s, "/cle"));
  EXPECT_TRUE(quiet(s.out, milliseconds(20)));
  ASSERT_TRUE(send(s, "ar"));
  result r = finish(s); // the last line ends at end of input, without LF
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, ack);
}

// A parent runtime may hand over non-blocking pipes: a read that would block
// is not end of input, and a full pipe does not drop a reply.
TEST(Delivery, NonBlockingPipesWithASlowReaderLoseNothing) {
  options o;
  o.in = stream::nonblocking_pipe;
  o.out = stream::nonblocking_pipe;
  session s = started(o);
  std::string expected;
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      send(s, i % 2 != 0 ? "category=latency\n" : "why\n");
      if (i % 50 == 0)
        usleep(20000); // the program finds its input empty and must wait
    }
    close(s.in);
    s.in = -1;
  });
  for (int i = 0; i < 400; i++)
    expected += i % 2 != 0 ? latency_reply() : cpu_reply();
  std::string got;
  while (got.size() < expected.size()) {
    std::string piece = read_bytes(s.out, 4096, patience);
    if (piece.empty())
      break;
    got += piece;
    usleep(500); // a slow reader keeps the pipe full
  }
  writer.join();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(r.out, "");
}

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
TEST(Delivery, RegularFileInAndAppendedOutput) {
  temp_file in, log;
  ASSERT_GE(in.fd, 0);
  ASSERT_GE(log.fd, 0);
  const std::string &dialogue = every_kind_of_line;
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
  EXPECT_EQ(log.contents(), "earlier\n" + every_kind_of_line_output());
}

// One socket as both standard input and output, as inetd-style launchers and
// some harnesses hand over.
TEST(Delivery, SocketPairAsInputAndOutput) {
  int fds[2];
  ASSERT_TRUE(make_socket_pair(fds));
  fcntl(fds[0], F_SETFL, O_NONBLOCK); // so that a hang meets the deadline
  options o;
  o.in = stream::given;
  o.given_in = fds[1];
  o.out = stream::given;
  o.given_out = fds[1];
  session s = start(o);
  close(fds[1]);
  ASSERT_TRUE(send_all(fds[0], every_kind_of_line));
  shutdown(fds[0], SHUT_WR);
  const std::string &reply = every_kind_of_line_output();
  std::string got = read_bytes(fds[0], reply.size() + 1, patience);
  close(fds[0]);
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(got, reply);
  EXPECT_EQ(r.err, banner);
}

const std::string input = "/clear\nhello\n";
const std::string answered = prompt + ack + cpu_reply();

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

// A read that fails leaves the line it was reading cut short: the lines
// before it are answered, the cut one gets nothing, and dovrel ends with
// status 0, as at end of input. The test writes to near, dovrel reads far
// (closed here once dovrel has it), and break_input breaks the input while
// dovrel waits in its read, not before it comes to read. cut_reply is what
// the cut line gets.
template <class Break>
void expect_cut_line(int near, int &far, Break break_input,
                     const std::string &cut_reply) {
  options o;
  o.in = stream::given;
  o.given_in = far;
  session s = start(o);
  close(far);
  far = -1;
  ASSERT_TRUE(send_all(near, "/clear\nwhy is cpu"));
  EXPECT_EQ(read_bytes(s.out, prompt.size() + ack.size(), patience),
            prompt + ack);
  EXPECT_TRUE(sleeps(s.pid));
  break_input();
  result r = finish(s);
  EXPECT_TRUE(r.exited_zero()) << r.status;
  EXPECT_EQ(r.out, cut_reply);
  EXPECT_EQ(r.err, banner);
}

TEST(ReadFailure, ResetConnectionAnswersNothingForTheCutLine) {
  tcp_pair tcp;
  ASSERT_GE(tcp.far, 0);
  auto reset = [&] { tcp.reset(); };
  expect_cut_line(tcp.near, tcp.far, reset, "");
}

// A terminal, standard input alone, so that what dovrel writes after the
// hang-up shows. Linux's read of a hung-up terminal fails (EIO): the part
// gets nothing. macOS's returns end of input, and the part is answered as
// the last line.
TEST(ReadFailure, TerminalHungUpMidLine) {
  pty_pair pty = open_pty();
  ASSERT_GE(pty.master, 0);
#ifdef __linux__
  const std::string cut_reply;
#else
  const std::string cut_reply = cpu_reply();
#endif
  auto close_master = [&] { close(pty.master); };
  expect_cut_line(pty.master, pty.slave, close_master, cut_reply);
}

} // namespace
} // namespace dovrel_test
