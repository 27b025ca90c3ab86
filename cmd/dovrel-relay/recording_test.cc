/*
 * Tests the reader of recordings from two sides: what the journal writes must come back as the
 * same records and times, and records written by hand must be read or refused with an exact
 * message. Three tables of cases drive the parameterized tests, and single tests cover a whole
 * session, files that cannot be read, the empty file, the size limit, memory use and short reads.
 * Most tests go through read_all, which opens a file, copies each record out and closes it. The
 * readers here work in a guarded_room, so a stray access stops the test at once.
 */
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "options.h"
#include "recorded_test.h"

namespace {

using namespace std::string_literals;
using recorded_test::journal_file;
using recorded_test::temp_dir;
using recorded_test::temp_file;

// A reader's room with a page on each side that no access may touch: a
// reader that strays from its room crashes.
struct guarded_room {
  // The page size is asked for at run time, since mprotect works on whole pages and their size
  // differs between machines.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds the room up to whole pages and adds one page for each guard. With pages of 4096 bytes,
  // 2162688 bytes are exactly 528 pages, so 530 are mapped.
  size_t size = (recording_room + page - 1) / page * page + 2 * page;
  char *base = nullptr;
  char *room = nullptr;

  guarded_room() {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANON, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null. Returning here leaves base null,
    // which tells the destructor that there is nothing to unmap.
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    base = static_cast<char *>(p);
    EXPECT_EQ(mprotect(base, page, PROT_NONE), 0);
    EXPECT_EQ(mprotect(base + size - page, page, PROT_NONE), 0);
    // The room is set to end exactly where the upper guard begins, so that reading one byte too
    // far faults. Where the room is a whole number of pages, as with pages of 4096 bytes, it also
    // starts right behind the lower guard; otherwise a gap is left below it.
    room = base + size - page - recording_room;
  }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  guarded_room(const guarded_room &) = delete;
  guarded_room &operator=(const guarded_room &) = delete;
  ~guarded_room() {
    if (base != nullptr)
      munmap(base, size);
  }
};

// A record, its bytes copied out of the reader's room.
struct record_copy {
  // The fields start with the same values as those of recorded, so a case states just the fields
  // its record sets and the comparison still covers the others. The time is left out because the
  // journal takes it from a clock; read_back keeps it apart.
  entry what = entry::start;
  uint64_t n = 0;
  std::string bytes;
  stream s = stream::out;
  uint64_t count = 0;
  ended why = ended::input;
  int status = 0;
  int signal = 0;

  // The members as a tuple of references, for comparing without copying the bytes. A field added
  // to the struct must be added here too, or a difference in it goes unnoticed.
  auto tied() const {
    return std::tie(what, n, bytes, s, count, why, status, signal);
  }
  bool operator==(const record_copy &o) const { return tied() == o.tied(); }
};

// GoogleTest finds this by its name and argument when a comparison fails. The bytes are cut to 80,
// with the full length after them, because a record may hold up to a megabyte.
void PrintTo(const record_copy &r, std::ostream *os) {
  *os << "{entry " << int(r.what) << ", n " << r.n << ", "
      << testing::PrintToString(r.bytes.substr(0, 80))
      << (r.bytes.size() > 80 ? "... " : " ") << r.bytes.size()
      << " bytes, stream " << int(r.s) << ", count " << r.count << ", end "
      << int(r.why) << ", status " << r.status << ", signal " << r.signal
      << "}";
}

// Builds the record wanted for any kind but the end. Why, status and signal keep their defaults,
// so the reader must give the defaults for them too.
record_copy of(entry what, uint64_t n = 0, std::string bytes = {},
               stream s = stream::out, uint64_t count = 0) {
  record_copy r;
  r.what = what;
  r.n = n;
  r.bytes = std::move(bytes);
  r.s = s;
  r.count = count;
  return r;
}

// Builds the wanted end record. Its n stays 0, since an end record holds no number.
record_copy end_of(ended why, int status = 0, int signal = 0) {
  record_copy r;
  r.what = entry::end;
  r.why = why;
  r.status = status;
  r.signal = signal;
  return r;
}

// Copies the bytes into a string of its own, because the view in r is good just until the next
// record is read. The values are given in the order in which record_copy declares its members, so
// reordering those means reordering these.
record_copy copy_of(const recorded &r) {
  return {r.what,   r.n,     std::string(r.bytes), r.s, r.count, r.why,
          r.status, r.signal};
}

// What read_all found: times[i] belongs to records[i], and last is what ended the reading. It
// begins as bad, so a file that cannot be opened is not taken for one read to its end.
struct read_back {
  std::vector<record_copy> records;
  std::vector<usec> times;
  got last = got::bad;
  std::string message;
};

// Reads until the reader gives something other than a record, then hands back all it read before
// that. The room and the message buffer go when this returns, which is why both the records and
// the message are copied out.
read_back read_all(const std::string &path) {
  read_back b;
  guarded_room room;
  char buf[512];
  text message{buf, sizeof buf};
  recording r;
  if (!open_recording(r, path.c_str(), room.room, message)) {
    b.message = std::string(view(message));
    return b;
  }
  recorded one;
  // The result is stored before it is compared, so after the loop b.last tells the end of the file
  // from a bad record.
  while ((b.last = read_record(r, one, message)) == got::record) {
    b.records.push_back(copy_of(one));
    b.times.push_back(one.at);
  }
  close_recording(r);
  b.message = std::string(view(message));
  return b;
}

std::string ms_text(usec us) {
  // The longest time, 9223372036854775.807, takes 20 characters, so 32 are enough.
  char buf[32];
  text t{buf, sizeof buf};
  put_ms(t, us);
  return std::string(view(t));
}

// The time a record of the journal holds, as written.
std::string ms_written(const std::string &line) {
  // Searches from the back, as a line's text may itself hold the same characters, and relies on
  // the journal writing the time last. The 6 bytes of the key are skipped and the closing brace is
  // dropped: of "ms": 1.000} the 5 characters 1.000 remain.
  size_t at = line.rfind("\"ms\": ");
  return at == std::string::npos ? ""
                                 : line.substr(at + 6, line.size() - at - 7);
}

// ---- Records the journal writes, read back

struct round_trip_case {
  const char *name;
  const char *kind; // as record_kinds names it
  // Writes one record to the journal it is given. The record it should be read back as is in want,
  // without the time.
  std::function<void(journal &)> write;
  record_copy want;
};

// Prints the name of the case instead of the raw bytes of the struct, which GoogleTest would
// otherwise show.
void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.name; }

std::string every_byte() {
  std::string s;
  // The counter is wider than a byte: an unsigned char would wrap from 255 to 0 and the loop would
  // not end.
  for (unsigned b = 0; b < 256; b++)
    s += char(b);
  return s;
}

// The longest line, made of a byte that JSON does not allow raw in a string, so the record is
// longer than the text it holds. It stands before the table because the table copies it while it
// is built, and objects of one file are built in the order they are defined.
const std::string controls(line_limit, '\x01');

// Each case is a file of its own, so its record is the first one the reader sees. Lines are
// therefore numbered 1 and pieces 0, since a piece of reply 1 would come before its line; replies,
// faults and mismatches may carry any number. An end by a signal is written with status 0 and read
// back with 128 plus the signal: SIGTERM, which is 15, would give 143.
const round_trip_case round_trip_cases[] = {
    {"start", "start", [](journal &j) { record_start(j, 123, 456); }, {}},
    {"line", "line", [](journal &j) { record_line(j, 1, "why?"); },
     of(entry::line, 1, "why?")},
    {"line_not_utf8", "line",
     [](journal &j) { record_line(j, 1, std::string("\xff\0a", 3)); },
     of(entry::line, 1, std::string("\xff\0a", 3))},
    {"line_escaped", "line",
     [](journal &j) {
       // Characters of two and four bytes in valid UTF-8, a quote, a backslash and a tab that JSON
       // has to escape, and 0x7f, which it may hold as it is.
       record_line(j, 1, "caf\xc3\xa9 \"q\" \\ \xf0\x9f\x98\x80 \x7f\t");
     },
     of(entry::line, 1, "caf\xc3\xa9 \"q\" \\ \xf0\x9f\x98\x80 \x7f\t")},
    {"line_of_controls", "line",
     [](journal &j) { record_line(j, 1, controls); },
     of(entry::line, 1, controls)},
    {"long_line", "long_line",
     [](journal &j) { record_long_line(j, 1, 70000, "head", "\xfftail"); },
     of(entry::long_line, 1, "head", stream::out, 70000)},
    {"long_line_head_not_utf8", "long_line",
     [](journal &j) { record_long_line(j, 1, 65537, "\xfehead", "tail"); },
     of(entry::long_line, 1, "\xfehead", stream::out, 65537)},
    {"unnumbered", "unnumbered",
     [](journal &j) { record_unnumbered(j, 4, unnumbered::backlog); },
     of(entry::unnumbered, 4)},
    {"reply", "reply",
     [](journal &j) { record_written(j, 5, reply_kind::analysis, 900); },
     of(entry::reply, 5, "", stream::out, 900)},
    {"fault", "fault",
     [](journal &j) {
       // The largest number a record can carry; a reader that went through a signed or floating
       // type would change it.
       record_fault(j, UINT64_MAX, name_of(fault::signal), 10);
     },
     of(entry::fault, UINT64_MAX, "", stream::out, 10)},
    {"end", "end", [](journal &j) { record_end(j, ended::input, 0, 0); },
     end_of(ended::input)},
    {"end_status", "end",
     [](journal &j) { record_end(j, ended::console, 3, 0); },
     end_of(ended::console, 3)},
    {"end_by_signal", "end",
     [](journal &j) { record_end(j, ended::output, 0, SIGPIPE); },
     end_of(ended::output, 128 + SIGPIPE, SIGPIPE)},
    {"end_by_kill", "end",
     [](journal &j) { record_end(j, ended::fault, 0, SIGKILL); },
     end_of(ended::fault, 128 + SIGKILL, SIGKILL)},
    {"out", "out", [](journal &j) { record_piece(j, 0, "out", "> "); },
     of(entry::piece, 0, "> ")},
    {"err_not_utf8", "err",
     [](journal &j) { record_piece(j, 0, "err", "\xff."); },
     of(entry::piece, 0, "\xff.", stream::err)},
    {"err_empty", "err", [](journal &j) { record_piece(j, 0, "err", ""); },
     of(entry::piece, 0, "", stream::err)},
    {"out_of_controls", "out",
     [](journal &j) { record_piece(j, 0, "out", controls); },
     of(entry::piece, 0, controls)},
    {"out_every_byte", "out",
     [](journal &j) { record_piece(j, 0, "out", every_byte()); },
     of(entry::piece, 0, every_byte())},
    {"mismatch", "mismatch",
     [](journal &j) { record_mismatch(j, 3, "line 3 is \"x\""); },
     of(entry::mismatch, 3, "line 3 is \"x\"")},
};

class RoundTrip : public testing::TestWithParam<round_trip_case> {};

// The size is asserted, not just expected, because the lines after it index the first record.
TEST_P(RoundTrip, GivesBackWhatTheJournalWrote) {
  const round_trip_case &c = GetParam();
  journal_file f;
  c.write(f.j);
  f.done();
  read_back b = read_all(f.path);
  EXPECT_EQ(b.last, got::end) << b.message;
  ASSERT_EQ(b.records.size(), 1U);
  EXPECT_EQ(b.records[0], c.want);
  // The time came from a clock and cannot be stated in the table, so it is formatted again and
  // compared with the text in the file.
  EXPECT_EQ(ms_text(b.times[0]), ms_written(f.lines().at(0)));
}

INSTANTIATE_TEST_SUITE_P(Recording, RoundTrip,
                         testing::ValuesIn(round_trip_cases),
                         [](const auto &info) { return info.param.name; });

// Compares the kinds in the journal's own table with those tried above. A kind added to the
// journal without a case here fails, and so does a case whose kind is misspelled.
TEST(Recording, EveryKindRoundTrips) {
  std::set<std::string> kinds, tried;
  for (size_t i = 0; i < record_kind_count; i++)
    kinds.insert(std::string(record_kinds[i].name));
  for (const round_trip_case &c : round_trip_cases)
    tried.insert(c.kind);
  EXPECT_EQ(tried, kinds);
}

// One file with all the kinds in an order a session could give. Pieces before the first line have
// number 0, a long line takes its number from the same count as other lines, and the start and end
// read back as 0.
TEST(Recording, ASessionReadsBackInOrder) {
  journal_file f;
  record_start(f.j, 1, 2);
  record_piece(f.j, 0, "out", "> ");
  record_line(f.j, 1, "why?");
  record_piece(f.j, 1, "out", "because\n");
  record_piece(f.j, 1, "err", "\xff");
  record_written(f.j, 1, reply_kind::analysis, 8);
  record_long_line(f.j, 2, 70000, "a", "z");
  record_piece(f.j, 2, "out", "too long\n");
  record_line(f.j, 3, "");
  record_unnumbered(f.j, 3, unnumbered::backlog);
  record_fault(f.j, 3, name_of(fault::close), 0);
  record_mismatch(f.j, 3, "line 3");
  record_end(f.j, ended::fault, 0, SIGTERM);
  const std::vector<std::string> lines = f.lines();
  read_back b = read_all(f.path);
  EXPECT_EQ(b.last, got::end) << b.message;
  const entry order[] = {entry::start,      entry::piece, entry::line,
                         entry::piece,      entry::piece, entry::reply,
                         entry::long_line,  entry::piece, entry::line,
                         entry::unnumbered, entry::fault, entry::mismatch,
                         entry::end};
  const uint64_t numbers[] = {0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 0};
  // Both lengths are checked first, because the loop uses one index for the records, the times,
  // the written lines and the two arrays.
  ASSERT_EQ(b.records.size(), std::size(order));
  ASSERT_EQ(lines.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); i++) {
    EXPECT_EQ(b.records[i].what, order[i]) << lines[i];
    EXPECT_EQ(b.records[i].n, numbers[i]) << lines[i];
    EXPECT_EQ(ms_text(b.times[i]), ms_written(lines[i]));
  }
  EXPECT_EQ(b.records[4].s, stream::err);
  EXPECT_EQ(b.records[12].signal, SIGTERM);
}

// ---- Records written by hand

struct good_case {
  const char *name;
  std::string record;
  record_copy want;
  // In microseconds, while the record's text gives milliseconds: 1.5 there is 1500 here.
  usec at;
};

void PrintTo(const good_case &c, std::ostream *os) { *os << c.name; }

const good_case good_cases[] = {
    {"keys_in_any_order", R"({"ms": 1.5, "line": "x", "n": 1})",
     of(entry::line, 1, "x"), 1500},
    {"blanks", " \t{ \"n\" :1 ,\r\"line\":\"x\" , \"ms\":1 } \r",
     of(entry::line, 1, "x"), 1000},
    {"escapes",
     R"({"n": 1, "line": "\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\\u0000", "ms": 2})",
     of(entry::line, 1, "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\\0"s), 2000},
    {"escaped_keys", R"({"\u006e": 1, "\u006cine": "x", "m\u0073": 0})",
     of(entry::line, 1, "x"), 0},
    {"escaped_name", R"({"n": 1, "kind": "\u0061ck", "bytes": 5, "ms": 1})",
     of(entry::reply, 1, "", stream::out, 5), 1000},
    {"base64_escaped", R"({"n": 0, "out_base64": "\/w==", "ms": 0})",
     of(entry::piece, 0, "\xff"), 0},
    {"base64_one_pad", R"({"n": 0, "err_base64": "Zm8=", "ms": 0})",
     of(entry::piece, 0, "fo", stream::err), 0},
    {"base64_empty", R"({"n": 0, "err_base64": "", "ms": 0})",
     of(entry::piece, 0, "", stream::err), 0},
    {"ms_whole", R"({"pid": 1, "console_pid": 2, "ms": 3})", {}, 3000},
    {"ms_zero", R"({"pid": 1, "console_pid": 2, "ms": 0})", {}, 0},
    {"ms_float", R"({"pid": 1, "console_pid": 2, "ms": 1500.0})", {}, 1500000},
    {"ms_one_decimal", R"({"pid": 1, "console_pid": 2, "ms": 3.5})", {}, 3500},
    {"ms_two_decimals",
     R"({"pid": 1, "console_pid": 2, "ms": 1500.25})",
     {},
     1500250},
    {"ms_most",
     R"({"pid": 1, "console_pid": 2, "ms": 9223372036854775.807})",
     {},
     INT64_MAX},
    {"n_most", R"({"n": 18446744073709551615, "mismatch": "", "ms": 0})",
     of(entry::mismatch, UINT64_MAX), 0},
    {"end_in_any_order", R"({"status": 0, "ms": 1, "end": "console"})",
     end_of(ended::console), 1000},
    {"end_by_signal",
     R"({"end": "fault", "status": 143, "signal": "TERM", "ms": 1})",
     end_of(ended::fault, 143, SIGTERM), 1000},
};

class Good : public testing::TestWithParam<good_case> {};

TEST_P(Good, ReadsAsJsonMeansIt) {
  const good_case &c = GetParam();
  // The LF is added here because a last record without one is refused.
  temp_file f(c.record + "\n");
  read_back b = read_all(f.path);
  EXPECT_EQ(b.last, got::end) << b.message;
  ASSERT_EQ(b.records.size(), 1U) << b.message;
  EXPECT_EQ(b.records[0], c.want);
  EXPECT_EQ(b.times[0], c.at);
}

INSTANTIATE_TEST_SUITE_P(Recording, Good, testing::ValuesIn(good_cases),
                         [](const auto &info) { return info.param.name; });

// ---- Bad recordings

const std::string start = "{\"pid\": 1, \"console_pid\": 2, \"ms\": 0.000}\n";
// The times of start, line1 and end are 0, 1 and 2 ms, so joined in that order they form a good
// recording, and a case is bad just for what it adds or changes.
const std::string line1 = "{\"n\": 1, \"line\": \"a\", \"ms\": 1.000}\n";
const std::string end = "{\"end\": \"input\", \"status\": 0, \"ms\": 2.000}\n";

struct bad_case {
  const char *name;
  std::string file;
  // Counted from 1, as in the message. The records before this line must all be good.
  size_t line; // where the first bad record is
  // The whole text after "PATH:LINE: ", compared exactly, so rewording a message in the reader
  // means changing it here too.
  std::string what;
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// A line record of its own.
std::string line_with(const std::string &values) {
  // The values go between the time and the closing brace, so they can add a key or break the
  // syntax: "," gives a trailing comma, and "} x" closes the object early and leaves bytes behind
  // it.
  return "{\"n\": 1, \"line\": \"a\", \"ms\": 1" + values + "}\n";
}

std::string many_keys(size_t count) {
  // Three keys are there already, so the loop starts at 3: for 17 it adds k3 to k16, 14 more. The
  // message wanted is about the number of keys, although the added ones are unknown as well.
  std::string s = R"({"n": 1, "line": "a", "ms": 1)";
  for (size_t i = 3; i < count; i++)
    s += ", \"k" + std::to_string(i) + "\": 0";
  return s + "}\n";
}

// Negative zero and exponents are valid JSON numbers, yet they are refused as times with this
// message.
const char *const not_ms =
    R"("ms" is not milliseconds with at most three decimals)";

// Numbers are tried one past their limit: 18446744073709551616 is 2^64, 2147483648 is 2^31, and
// 9223372036854775.808 ms is a microsecond more than fits. "YR==" has the right length, but R is
// 17, binary 010001, and its low four bits, which belong to no byte, must be zero. Some cases also
// fix which message wins: after the end record, a blank line or a lone space is text after the
// end, not bad JSON or a lost LF. Equal times are in order; just a smaller one goes back.
const bad_case bad_cases[] = {
    // Not JSON
    {"cut_short",
     start + R"({"n": 1, "line": "a", "ms": 1)"
             "\n",
     2, "not JSON"},
    {"trailing_bytes", start + line_with("} x"), 2, "not JSON"},
    {"two_objects", start + line_with("}{"), 2, "not JSON"},
    {"blank_line", start + "\n", 2, "not JSON"},
    {"spaces_only", start + " \r\n", 2, "not JSON"},
    {"an_array", "[1]\n", 1, "not JSON"},
    {"a_string", "\"start\"\n", 1, "not JSON"},
    {"trailing_comma", line_with(","), 1, "not JSON"},
    {"single_quotes", "{'n': 1}\n", 1, "not JSON"},
    {"key_no_string", "{n: 1}\n", 1, "not JSON"},
    {"raw_tab", "{\"n\": 1, \"line\": \"a\tb\", \"ms\": 1}\n", 1, "not JSON"},
    {"unknown_escape",
     R"({"n": 1, "line": "\x41", "ms": 1})"
     "\n",
     1, "not JSON"},
    {"short_unicode_escape",
     R"({"n": 1, "line": "\u41", "ms": 1})"
     "\n",
     1, "not JSON"},
    {"lone_high_surrogate",
     R"({"n": 1, "line": "\ud83d", "ms": 1})"
     "\n",
     1, "not JSON"},
    {"lone_low_surrogate",
     R"({"n": 1, "line": "\ude00", "ms": 1})"
     "\n",
     1, "not JSON"},
    {"high_surrogate_then_letter",
     R"({"n": 1, "line": "\ud83d\u0041", "ms": 1})"
     "\n",
     1, "not JSON"},
    {"leading_zero", "{\"n\": 01, \"line\": \"a\", \"ms\": 1}\n", 1,
     "not JSON"},
    {"bare_point", "{\"n\": 1, \"line\": \"a\", \"ms\": 1.}\n", 1, "not JSON"},
    {"point_first", "{\"n\": 1, \"line\": \"a\", \"ms\": .5}\n", 1, "not JSON"},
    {"plus_sign", "{\"n\": +1, \"line\": \"a\", \"ms\": 1}\n", 1, "not JSON"},
    {"nested_cut", "{\"n\": [1, {\"a\": 2], \"line\": \"a\", \"ms\": 1}\n", 1,
     "not JSON"},
    {"nul_outside", "{\"n\": 1,\0 \"line\": \"a\", \"ms\": 1}\n"s, 1,
     "not JSON"},
    {"not_utf8", "{\"n\": 1, \"line\": \"\xff\", \"ms\": 1}\n", 1, "not UTF-8"},
    {"surrogate_as_utf8", "{\"n\": 1, \"line\": \"\xed\xa0\xbd\", \"ms\": 1}\n",
     1, "not UTF-8"},
    // Of no kind, or of a kind with the wrong keys
    {"empty_object", start + "{}\n", 2, "no record of a known kind"},
    {"only_n_and_ms", "{\"n\": 1, \"ms\": 1}\n", 1,
     "no record of a known kind"},
    {"unknown_kind", "{\"what\": \"x\", \"ms\": 1}\n", 1,
     "no record of a known kind"},
    {"kind_wrong_case", "{\"n\": 1, \"Line\": \"a\", \"ms\": 1}\n", 1,
     "no record of a known kind"},
    {"unknown_key", line_with(R"(, "why": null)"), 1,
     R"(an unknown key "why")"},
    {"key_of_another_kind", line_with(R"(, "out": "b")"), 1,
     R"(an unknown key "out")"},
    {"base64_of_a_name",
     R"({"n": 1, "kind_base64": "YWNr", "bytes": 3, "ms": 1})"
     "\n",
     1, "no record of a known kind"},
    {"base64_of_a_number", line_with(R"(, "n_base64": "MQ==")"), 1,
     R"(an unknown key "n_base64")"},
    {"key_escaped_in_message", line_with(R"(, "a\"\u0001": 1)"), 1,
     R"(an unknown key "a\"\u0001")"},
    {"key_twice", line_with(R"(, "n": 1)"), 1, R"("n" twice)"},
    {"text_twice", line_with(R"(, "line_base64": "YQ==")"), 1,
     R"("line" twice)"},
    {"too_many_keys", many_keys(17), 1, "more keys than any record holds"},
    {"no_ms", "{\"n\": 1, \"line\": \"a\"}\n", 1, R"(no "ms")"},
    {"no_n", "{\"line\": \"a\", \"ms\": 1}\n", 1, R"(no "n")"},
    {"no_tail", "{\"n\": 1, \"long_line\": 9, \"head\": \"a\", \"ms\": 1}\n", 1,
     R"(no "tail")"},
    // Values
    {"n_string", "{\"n\": \"1\", \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_negative", "{\"n\": -1, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_fraction", "{\"n\": 1.0, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_exponent", "{\"n\": 1e0, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_true", "{\"n\": true, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_nested",
     "{\"n\": {\"a\": [1, true, null]}, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is not a whole number)"},
    {"n_too_large",
     "{\"n\": 18446744073709551616, \"line\": \"a\", \"ms\": 1}\n", 1,
     R"("n" is too large)"},
    {"status_too_large",
     "{\"end\": \"input\", \"status\": 2147483648, \"ms\": 1}\n", 1,
     R"("status" is too large)"},
    {"text_number", "{\"n\": 1, \"line\": 5, \"ms\": 1}\n", 1,
     R"("line" is not a string)"},
    {"base64_number", "{\"n\": 1, \"line_base64\": 5, \"ms\": 1}\n", 1,
     R"("line_base64" is not a string)"},
    {"base64_short", "{\"n\": 1, \"line_base64\": \"YQ=\", \"ms\": 1}\n", 1,
     R"("line_base64" is not base64)"},
    {"base64_three_pads", "{\"n\": 1, \"line_base64\": \"Y===\", \"ms\": 1}\n",
     1, R"("line_base64" is not base64)"},
    {"base64_bits_to_spare",
     "{\"n\": 1, \"line_base64\": \"YR==\", \"ms\": 1}\n", 1,
     R"("line_base64" is not base64)"},
    {"base64_bit_to_spare",
     "{\"n\": 1, \"line_base64\": \"Zm9=\", \"ms\": 1}\n", 1,
     R"("line_base64" is not base64)"},
    {"base64_pad_inside",
     "{\"n\": 1, \"line_base64\": \"YQ==YQ==\", \"ms\": 1}\n", 1,
     R"("line_base64" is not base64)"},
    {"base64_other_letter",
     "{\"n\": 1, \"line_base64\": \"Y-Q=\", \"ms\": 1}\n", 1,
     R"("line_base64" is not base64)"},
    {"name_unknown", "{\"n\": 1, \"kind\": \"big\", \"bytes\": 3, \"ms\": 1}\n",
     1, R"("kind" holds an unknown name)"},
    {"name_number", "{\"n\": 1, \"kind\": 1, \"bytes\": 3, \"ms\": 1}\n", 1,
     R"("kind" is not a string)"},
    {"signal_with_sig",
     "{\"end\": \"fault\", \"status\": 143, \"signal\": \"SIGTERM\", \"ms\": "
     "1}\n",
     1, R"("signal" holds an unknown name)"},
    {"end_unknown", "{\"end\": \"done\", \"status\": 0, \"ms\": 1}\n", 1,
     R"("end" holds an unknown name)"},
    {"ms_negative", "{\"n\": 1, \"line\": \"a\", \"ms\": -1}\n", 1, not_ms},
    {"ms_negative_zero", "{\"n\": 1, \"line\": \"a\", \"ms\": -0}\n", 1,
     not_ms},
    {"ms_exponent", "{\"n\": 1, \"line\": \"a\", \"ms\": 1e3}\n", 1, not_ms},
    {"ms_four_decimals", "{\"n\": 1, \"line\": \"a\", \"ms\": 1.2345}\n", 1,
     not_ms},
    {"ms_string", "{\"n\": 1, \"line\": \"a\", \"ms\": \"1\"}\n", 1, not_ms},
    {"ms_past_the_most",
     "{\"n\": 1, \"line\": \"a\", \"ms\": 9223372036854775.808}\n", 1,
     R"("ms" is too large)"},
    {"ms_far_past_the_most",
     "{\"n\": 1, \"line\": \"a\", \"ms\": 99999999999999999999}\n", 1,
     R"("ms" is too large)"},
    // Order
    {"time_goes_back",
     start + "{\"n\": 1, \"line\": \"a\", \"ms\": 3.302}\n" +
         "{\"n\": 1, \"out\": \"b\", \"ms\": 2}\n",
     3, "the time goes back from 3.302 to 2.000 ms"},
    {"piece_before_its_line",
     start + line1 + "{\"n\": 2, \"out\": \"x\", \"ms\": 2}\n", 3,
     "a piece of reply 2 before its line"},
    {"err_before_any_line", start + "{\"n\": 1, \"err\": \"x\", \"ms\": 2}\n",
     2, "a piece of reply 1 before its line"},
    {"first_line_not_1", start + "{\"n\": 2, \"line\": \"a\", \"ms\": 1}\n", 2,
     "line 2 where line 1 was next"},
    {"first_line_0", "{\"n\": 0, \"line\": \"a\", \"ms\": 1}\n", 1,
     "line 0 where line 1 was next"},
    {"line_skipped", start + line1 + "{\"n\": 3, \"line\": \"a\", \"ms\": 1}\n",
     3, "line 3 where line 2 was next"},
    {"line_again", line1 + line1, 2, "line 1 where line 2 was next"},
    {"long_line_again",
     line1 + "{\"n\": 1, \"long_line\": 9, \"head\": \"a\", \"tail\": \"b\", "
             "\"ms\": 1}\n",
     2, "line 1 where line 2 was next"},
    {"line_after_long_line",
     "{\"n\": 1, \"long_line\": 9, \"head\": \"a\", \"tail\": \"b\", "
     "\"ms\": 1}\n" +
         line1,
     2, "line 1 where line 2 was next"},
    {"no_lf_at_the_end", start + line1.substr(0, line1.size() - 1), 2,
     "no LF at the end"},
    {"record_after_the_end", start + end + line1, 3,
     "text after the end record"},
    {"end_after_the_end", start + end + end, 3, "text after the end record"},
    {"blank_line_after_the_end", start + end + "\n", 3,
     "text after the end record"},
    {"byte_after_the_end", start + end + " ", 3, "text after the end record"},
};

class Bad : public testing::TestWithParam<bad_case> {};

// Checks the file in two ways: as a whole, where the message must name the right line, and record
// by record, where the good ones before it are still given.
TEST_P(Bad, IsRefusedWhereItIsWrong) {
  const bad_case &c = GetParam();
  temp_file f(c.file);
  const std::string want =
      f.path + ":" + std::to_string(c.line) + ": " + c.what;
  guarded_room room;
  char buf[512];
  text message{buf, sizeof buf};
  EXPECT_FALSE(check_recording(f.path.c_str(), room.room, message));
  EXPECT_EQ(view(message), want);
  // The records before it read, and the bad one stays.
  recording r;
  ASSERT_TRUE(open_recording(r, f.path.c_str(), room.room, message));
  recorded one;
  for (size_t i = 1; i < c.line; i++)
    ASSERT_EQ(read_record(r, one, message), got::record) << view(message);
  // Reads twice, since a bad record is not taken: the second answer must repeat the line number
  // and the text of the first.
  for (int again = 0; again < 2; again++) {
    // The reader appends to message, which still holds the text from the check above and, the
    // second time, that of the first read.
    message.len = 0;
    EXPECT_EQ(read_record(r, one, message), got::bad);
    EXPECT_EQ(view(message), want);
  }
  close_recording(r);
}

INSTANTIATE_TEST_SUITE_P(Recording, Bad, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return info.param.name; });

TEST(Recording, AFileThatCannotBeReadSaysWhy) {
  temp_file dir_holder; // a name in a folder of the test's own
  const std::string missing = dir_holder.path + ".missing";
  const std::string folder = dir_holder.path + ".d";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
  // The two fail at different steps: a name that does not exist cannot be opened, while POSIX lets
  // a folder be opened for reading and fails the read. In both the message has the path but no
  // line number, as no record is at fault.
  const std::pair<std::string, int> cases[] = {{missing, ENOENT},
                                               {folder, EISDIR}};
  for (const auto &[path, error] : cases) {
    guarded_room room;
    char buf[512];
    text message{buf, sizeof buf};
    EXPECT_FALSE(check_recording(path.c_str(), room.room, message));
    EXPECT_EQ(view(message), path + ": " + std::strerror(error));
  }
  rmdir(folder.c_str());
}

TEST(Recording, AnEmptyFileHoldsNoRecords) {
  temp_file f;
  guarded_room room;
  char buf[512];
  text message{buf, sizeof buf};
  EXPECT_TRUE(check_recording(f.path.c_str(), room.room, message));
  EXPECT_EQ(view(message), "");
  recording r;
  ASSERT_TRUE(open_recording(r, f.path.c_str(), room.room, message));
  recorded one;
  // Asked twice, because the end must be given again however often a caller reads on.
  EXPECT_EQ(read_record(r, one, message), got::end);
  EXPECT_EQ(read_record(r, one, message), got::end);
  close_recording(r);
}

// ---- Size

// A line record of exactly size bytes, its LF included.
std::string line_of_size(uint64_t n, size_t size) {
  const std::string head = "{\"n\": " + std::to_string(n) + ", \"line\": \"";
  const std::string tail = "\", \"ms\": 1.000}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Pieces before the line, so that it starts deep in the room, past reads.
std::string pieces_before(size_t bytes) {
  // Rounds up to whole pieces of 100000 letters: 1500000 gives 15. They have number 0, as no line
  // comes before them, and the time 0.500, between the start's 0 and the line's 1.000.
  std::string s = start;
  for (size_t done = 0; done < bytes; done += 100000)
    s += "{\"n\": 0, \"out\": \"" + std::string(100000, 'y') +
         "\", \"ms\": 0.500}\n";
  return s;
}

TEST(Recording, ARecordMayBeAsLongAsTheLimitAndNoLonger) {
  // Must agree with the 1500000 below at 100000 a piece; the start record makes it 16. A record of
  // 1 MiB after them would end about 2.55 million bytes into the file, past the 2162688 of the
  // room, so the reader has to make space for it.
  const size_t before = 15; // the pieces of 1.5 MB
  const struct {
    const char *name;
    std::string prefix;
    size_t records;
  } prefixes[] = {{"alone", "", 0},
                  {"after_pieces", pieces_before(1500000), before + 1}};
  for (const auto &p : prefixes) {
    for (size_t size : {record_limit, record_limit + 1}) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(size));
      const std::string record = line_of_size(1, size);
      ASSERT_EQ(record.size(), size);
      temp_file f(p.prefix + record);
      read_back b = read_all(f.path);
      if (size <= record_limit) {
        EXPECT_EQ(b.last, got::end) << b.message;
        ASSERT_EQ(b.records.size(), p.records + 1);
        // The keys and numbers of the record hold no x, so counting that letter in the file gives
        // the length of the text.
        EXPECT_EQ(
            b.records.back().bytes,
            std::string(size_t(std::count(record.begin(), record.end(), 'x')),
                        'x'));
      } else {
        EXPECT_EQ(b.last, got::bad);
        EXPECT_EQ(b.records.size(), p.records);
        // The records before the long one have been read, and the number is that of its own line:
        // 1 alone, 17 after the pieces. The limit is spelled out, so changing record_limit means
        // changing this text.
        EXPECT_EQ(b.message, f.path + ":" + std::to_string(p.records + 1) +
                                 ": a record longer than 1048576 bytes");
      }
    }
  }
}

// The most memory the process has held at once, a mark that does not go down. macOS reports it in
// bytes and Linux in units of 1024, hence the two branches.
long max_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
#ifdef __APPLE__
  return u.ru_maxrss;
#else
  return u.ru_maxrss * 1024;
#endif
}

// Takes the hash so far and returns it with s added, so pieces can be hashed one after another
// without being kept. The result depends on the order of the bytes. Without the cast, bytes from
// 0x80 up could be negative and change the high bits as well.
uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (char c : s)
    h = (h ^ (unsigned char)c) * 0x100000001b3;
  return h;
}

TEST(Recording, AFileMuchLargerThanTheRoomReadsThrough) {
  // 800 pieces of 64 KiB, some of them base64: 50 MiB of bytes.
  constexpr size_t pieces = 800, piece = 65536;
  journal_file f;
  record_start(f.j, 1, 2);
  record_line(f.j, 1, "why?");
  std::string bytes(piece, '\0');
  uint64_t wrote = 0xcbf29ce484222325, seed = 1;
  for (size_t i = 0; i < pieces; i++) {
    for (char &c : bytes) {
      // Pseudorandom numbers from a fixed seed, the same in each run. The unsigned product wraps
      // at 2^64, as this kind of generator needs, and its high bits, which vary the most, are the
      // ones used below.
      seed = seed * 6364136223846793005 + 1442695040888963407;
      // One piece in four gets the top 8 bits, any byte at all, and the others 0x20 plus the top 6
      // bits, so 0x20 to 0x5f, plain ASCII. As i % 4 == 3 is odd, the pieces of any bytes are all
      // written as "err".
      c = char(i % 4 == 3 ? seed >> 56 : 0x20 + (seed >> 58));
    }
    bytes[i % piece] = '\x01'; // one escape in each piece that is text
    record_piece(f.j, 1, i % 2 == 0 ? "out" : "err", bytes);
    // Hashed after the control byte is put in, so that it covers exactly what was recorded.
    wrote = fnv1a(wrote, bytes);
  }
  record_end(f.j, ended::input, 0, 0);
  f.done();
  struct stat st {};
  ASSERT_EQ(fstat(f.fd, &st), 0);
  // Makes sure that the file is more than 20 times the room, about 43 million bytes, so the reader
  // must refill it many times.
  EXPECT_GT(size_t(st.st_size), 20 * recording_room);

  // Taken after the writing and before the room exists, so the growth measured at the end is that
  // of the reading, with the room's own 2 MiB or so in it. Reading through read_all would spoil
  // this, as it keeps each record.
  const long rss = max_rss_bytes();
  guarded_room room;
  char buf[512];
  text message{buf, sizeof buf};
  recording r;
  ASSERT_TRUE(open_recording(r, f.path.c_str(), room.room, message));
  recorded one;
  uint64_t read = 0xcbf29ce484222325;
  size_t count = 0, errs = 0;
  got g;
  while ((g = read_record(r, one, message)) == got::record) {
    // The start, the line and the end are not hashed, since wrote covers the pieces alone.
    if (one.what != entry::piece)
      continue;
    count++;
    errs += one.s == stream::err ? 1 : 0;
    read = fnv1a(read, one.bytes);
  }
  close_recording(r);
  EXPECT_EQ(g, got::end) << view(message);
  EXPECT_EQ(count, pieces);
  // Odd pieces were written as "err", so half of the 800 must come back so. The hash alone would
  // not show a wrong stream.
  EXPECT_EQ(errs, pieces / 2);
  EXPECT_EQ(read, wrote);
  // The start, the line and the end besides the pieces: 803 lines.
  EXPECT_EQ(r.number, pieces + 3);
  // Reading took no memory beyond the room: the whole file would be 50 MiB.
  EXPECT_LT(max_rss_bytes() - rss, 8L << 20);
}

TEST(Recording, RecordsCutIntoShortReadsComeWhole) {
  // The process number in the name keeps test processes running at the same time from sharing a
  // fifo.
  const std::string fifo =
      temp_dir() + "/relay_units_test." + std::to_string(getpid()) + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string file = start;
  for (int i = 1; i <= 50; i++)
    file += "{\"n\": " + std::to_string(i) + ", \"line\": \"" +
            std::string(size_t(i) * 1000, 'q') + "\", \"ms\": 1}\n";
  file += end;
  // A fifo needs both ends at once, as opening one end waits for the other. The child writes while
  // this process reads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    // Seven bytes at a time, so a read may find any part of a record, cut even inside a key. A
    // blocking write this small to a fifo goes in whole, so the loop steps by 7 without looking at
    // the count.
    for (size_t at = 0; fd >= 0 && at < file.size(); at += 7)
      if (write(fd, file.data() + at, std::min<size_t>(7, file.size() - at)) <
          0)
        _exit(1);
    // Leaves without the exit handlers and without flushing output buffers copied from the parent,
    // which would print the test's output twice. The fifo closes with the process, and that gives
    // the reader its end of file.
    _exit(fd >= 0 ? 0 : 1);
  }
  // Must come before waitpid: the file is over 1.2 million bytes, more than a fifo usually holds,
  // so a child waited for first would stay blocked in its write.
  read_back b = read_all(fifo);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unlink(fifo.c_str());
  EXPECT_EQ(b.last, got::end) << b.message;
  // The start, 50 lines and the end. The start is record 0, so line i is record i, with i * 1000
  // letters.
  ASSERT_EQ(b.records.size(), 52U);
  for (size_t i = 1; i <= 50; i++)
    EXPECT_EQ(b.records[i].bytes, std::string(i * 1000, 'q'));
}

} // namespace
