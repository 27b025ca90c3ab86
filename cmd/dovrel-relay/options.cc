/*
 * Fills a settings object from the command line, and writes the refusals, the usage and the JSON
 * description from the tables that also drive the parsing. The parser walks the words once, finds
 * each flag in the option table and hands its value to a function that checks and stores it. A
 * second walk, over the table, then checks what options demand of each other. The first refusal
 * ends the parse. Output is appended to a text that the caller supplies, while paths, tick text
 * and command point into argv, which must outlive the settings.
 */
#include "options.h"

#include <utility>

#include "journal.h"

using std::string_view;
using namespace std::string_view_literals;

namespace {

// A number that a value holds: its name in the usage, what it counts, and
// the least and most it may be, in units of a thousandth where it takes
// three decimals.
struct number {
  // An empty name marks a number that is not there: an option whose timed has none takes no "@T".
  string_view name;
  string_view what;
  // Both bounds are inclusive. --speed has 1 and 1000000 with three decimals, so it takes 0.001 to
  // 1000.
  uint64_t least, most;
  unsigned decimals = 0;
};

// A time in milliseconds: at most a day and a bit, so that sums never
// overflow.
constexpr uint64_t most_ms = 100000000;
// Counts of replies and bytes stay far enough from the top that adding to
// them never wraps.
constexpr uint64_t most_count = UINT64_MAX / 2;

constexpr number ms = {"MS", "a whole number of milliseconds", 0, most_ms};
constexpr number reply_number = {"N", "a reply's number", 0, most_count};
constexpr number bytes = {"BYTES", "a whole number of bytes", 0, most_count};

// The text a value may end with, after ":": its bounds in bytes, and what it
// is without one.
struct text_part {
  string_view name;
  size_t least, most;
  string_view fallback;
};

// The description indexes takes_names by this value, so a new kind goes at the same place in both
// lists.
enum class takes : unsigned char { numbers, fault, path, number_text };

struct option {
  // take tells the options of one kind apart by this name, so a new row needs a branch there too.
  // Without one, a path would land in check and a number in seed.
  string_view name; // the flag without "--"
  string_view value;
  string_view help;
  takes what;
  // It runs alone, with no other option; it starts no console, so takes
  // no command.
  bool alone, no_command;
  // Entries from count on are left empty and are not read.
  number numbers[2]; // "A" or "A:B"
  size_t count;
  // Empty for none, else the name of another row, which parse looks up with find_option.
  string_view needs; // an option that must come with this one
  // Above 1, parse enforces the limit and wants at least as many of the needed option. At 1,
  // repeats pass and a single one of the needed option is enough.
  size_t times = 1;  // how often it may be given; given again, the last holds
  number timed{};    // "A@T", where the option also takes that
  text_part words{}; // for takes::number_text
};

// A row's position is its index in parse's counts, and the usage and the description list the rows
// in this order. The limit most_faults on at and then keeps take inside settings::faults, which it
// indexes without a check of its own.
constexpr option options[] = {
    {"start",
     "MS",
     "reply 0 comes MS late",
     takes::numbers,
     false,
     false,
     {ms},
     1,
     ""},
    {"latency",
     "MS[:JITTER]",
     "each later reply begins MS (+ up to JITTER) after its line",
     takes::numbers,
     false,
     false,
     {ms, {"JITTER", ms.what, 0, most_ms}},
     2,
     ""},
    {"slice",
     "BYTES[:MS]",
     "replies are written BYTES at a time, MS apart",
     takes::numbers,
     false,
     false,
     {{"BYTES", bytes.what, 1, uint64_t(1) << 30}, ms},
     2,
     ""},
    {"at",
     "N[:BYTES|@MS]",
     "a fault comes in reply N, after BYTES bytes or MS after line N",
     takes::numbers,
     false,
     false,
     {reply_number, bytes},
     2,
     "then",
     most_faults,
     ms},
    {"then",
     "FAULT",
     "what the fault of its --at does, paired in order",
     takes::fault,
     false,
     false,
     {},
     0,
     "at",
     most_faults},
    {"stderr",
     "MS[:TEXT]",
     "writes TEXT to standard error every MS while a reply is due",
     takes::number_text,
     false,
     false,
     {{"MS", ms.what, 1, most_ms}},
     1,
     "",
     1,
     {},
     {"TEXT", 1, 256, "."}},
    {"seed",
     "N",
     "the seed of the jitter",
     takes::numbers,
     false,
     false,
     {{"N", "a whole number", 0, UINT64_MAX}},
     1,
     ""},
    {"journal",
     "FILE",
     "appends what happens, as JSON Lines",
     takes::path,
     false,
     false,
     {},
     0,
     ""},
    {"record",
     "FILE",
     "writes the journal and all the console wrote",
     takes::path,
     false,
     false,
     {},
     0,
     ""},
    {"replay",
     "FILE",
     "plays a recording in place of a console",
     takes::path,
     false,
     true,
     {},
     0,
     ""},
    {"speed",
     "F",
     "a replay's gaps are F times shorter",
     takes::numbers,
     false,
     false,
     {{"F", "a number with up to three decimals", 1, 1000000, 3}},
     1,
     "replay"},
    {"cast",
     "FILE",
     "writes the session as an asciicast v2 file",
     takes::path,
     false,
     false,
     {},
     0,
     ""},
    {"check",
     "FILE",
     "checks a recording against the console, then exits",
     takes::path,
     true,
     false,
     {},
     0,
     ""},
};

// What follows a fault's name after ":": nothing, a number, or a signal's
// name (with or without SIG before it).
enum class argument : unsigned char { none, number, signal };

struct fault_kind {
  string_view form; // what follows the name in the usage
  string_view help;
  // For a signal its name and what are still read, by the rule and the description, while its
  // bounds stay unused.
  number n; // for argument::number
  // It has a meaning where optional is set: "exit" alone gives status 1.
  uint64_t fallback;
  fault f;
  argument arg;
  bool optional; // the name alone takes the fallback
};

// The rows keep the order of fault_names, which the tests compare. put_rule finds the first and
// last row by their fault to place commas and "or", so a fault must not have two rows.
constexpr fault_kind faults[] = {
    {"[:STATUS]",
     "ends the console, then exits with STATUS",
     {"STATUS", "a whole number", 0, 255},
     1,
     fault::exit,
     argument::number,
     true},
    {":NAME",
     "ends the console, then ends by NAME",
     {"NAME", "a signal's name", 0, 0},
     0,
     fault::signal,
     argument::signal,
     false},
    {"",
     "ends the console, then writes nothing more",
     {},
     0,
     fault::stall,
     argument::none,
     false},
    {"",
     "ends the console, closes standard output",
     {},
     0,
     fault::close,
     argument::none,
     false},
    {":MS",
     "stops the reply for MS, then it goes on",
     {"MS", ms.what, 1, most_ms},
     0,
     fault::pause,
     argument::number,
     false},
};

// A fault's value as the usage shows it: its name, then its form.
void put_value(text &t, const fault_kind &k) {
  put(t, name_of(k.f));
  put(t, k.form);
}

using name_room = char[64];

// The view points into room, so it is good for as long as the caller keeps that array.
string_view value_of(const fault_kind &k, name_room &room) {
  text t{room, sizeof room};
  put_value(t, k);
  return view(t);
}

// A decimal number within n's bounds, all of s; with n's decimals, in
// units of their last place.
bool parse_number(string_view s, const number &n, uint64_t &v) {
  // A number without decimals does not look for a point. It stays in whole and fails there as a
  // digit, which is how --start refuses "1.5".
  size_t point = n.decimals > 0 ? s.find('.') : string_view::npos;
  string_view whole = first(s, point);
  string_view part = point == string_view::npos ? ""sv : from(s, point + 1);
  // UINT64_MAX has 20 digits, so a longer whole part is too large or padded with zeros. A point
  // needs digits on both sides: ".5" and "2." are refused.
  if (whole.empty() || whole.size() > 20 || part.size() > n.decimals ||
      (point != string_view::npos && part.empty()))
    return false;
  // From here on v is written even if the number is then refused, so callers must not use it after
  // false.
  v = 0;
  // Decimals that s leaves out are read as zeros, which scales the value: "2.5" with three
  // decimals reads the digits 2, 5, 0, 0 and gives 2500.
  for (size_t i = 0; i < whole.size() + n.decimals; i++) {
    char c = i < whole.size()                 ? whole[i]
             : i - whole.size() < part.size() ? part[i - whole.size()]
                                              : '0';
    if (c < '0' || c > '9')
      return false;
    uint64_t d = uint64_t(c - '0');
    // Tested before the step, so that v * 10 + d can neither wrap nor pass most. With most 255,
    // "256" fails at v = 25, as (255 - 6) / 10 is 24. A most below 9 could make the subtraction
    // wrap.
    if (v > (n.most - d) / 10)
      return false;
    v = v * 10 + d;
  }
  // The least has to wait for the last digit, since the first digits of a good number may be below
  // it.
  return v >= n.least;
}

// "A" or, for an option of two numbers, "A:B"; b keeps its value without
// ":B". "A@T" where the option takes a time after A: then timed is set.
bool parse_numbers(string_view s, const option &o, uint64_t &a, uint64_t &b,
                   bool &timed) {
  size_t colon = s.find(':');
  // An option without a time does not look for "@", so the sign reaches parse_number and is
  // refused as a digit.
  size_t at = o.timed.name.empty() ? string_view::npos : s.find('@');
  timed = at != string_view::npos;
  // The two forms exclude each other: "1:2@3" has both signs and is refused.
  if (timed)
    return colon == string_view::npos &&
           parse_number(first(s, at), o.numbers[0], a) &&
           parse_number(from(s, at + 1), o.timed, b);
  if (colon == string_view::npos)
    return parse_number(s, o.numbers[0], a);
  // The split is at the first colon, so in "1:2:3" the second number is "2:3", which fails at its
  // own colon.
  return o.count == 2 && parse_number(first(s, colon), o.numbers[0], a) &&
         parse_number(from(s, colon + 1), o.numbers[1], b);
}

// Whether s is "NAME:..." for the fault name.
bool has_argument(string_view s, string_view name) {
  // The size must be strictly greater, and is tested first, so that the index after the name lies
  // inside s.
  return s.size() > name.size() && first(s, name.size()) == name &&
         s[name.size()] == ':';
}

// Tries s against each fault's name, alone or with a colon. f is written after all checks have
// passed, so a refused value leaves it as it was.
bool parse_then(string_view s, fault_at &f) {
  for (const fault_kind &k : faults) {
    string_view name = name_of(k.f);
    bool alone = s == name;
    if (!alone && !has_argument(s, name))
      continue;
    uint64_t v = k.fallback;
    // For a name alone this starts one past the end of s, and rest is then not read.
    string_view rest = from(s, name.size() + 1);
    // "pause" alone is refused because it has no fallback, and "stall:1" because stall takes
    // nothing.
    if (alone ? k.arg != argument::none && !k.optional
              : k.arg == argument::none)
      return false;
    if (!alone && k.arg == argument::number && !parse_number(rest, k.n, v))
      return false;
    // signal_number gives 0 for a name it does not know, so 0 can serve as the refusal.
    if (!alone && k.arg == argument::signal &&
        (v = uint64_t(signal_number(rest))) == 0)
      return false;
    f.then = k.f;
    if (k.f == fault::exit)
      f.exit_status = int(v);
    else if (k.f == fault::signal)
      f.signal = int(v);
    else if (k.f == fault::pause)
      f.pause = usec(v) * us_per_ms;
    return true;
  }
  return false;
}

// A number in n's units: with its decimals, and no zeros after them.
void put_amount(text &t, const number &n, uint64_t v) {
  uint64_t unit = 1;
  for (unsigned i = 0; i < n.decimals; i++)
    unit *= 10;
  put_number(t, v / unit);
  uint64_t part = v % unit;
  if (part == 0)
    return;
  put(t, "."sv);
  // Each turn writes one decimal and stops when nothing is left, which drops trailing zeros but
  // keeps leading ones: 2500 gives "2.5", and 1 gives "0.001".
  for (unit /= 10; part > 0; unit /= 10) {
    put_number(t, part / unit);
    part %= unit;
  }
}

void put_bounds(text &t, const number &n) {
  put(t, n.what);
  put(t, " from "sv);
  put_amount(t, n, n.least);
  put(t, " to "sv);
  put_amount(t, n, n.most);
}

void put_signals(text &t) {
  for (const signal_name &s : signal_names) {
    // First and last are found by name, which works because no name is in the table twice.
    if (s.name != signal_names[0].name)
      put(t, s.name == std::end(signal_names)[-1].name ? " or "sv : ", "sv);
    put(t, s.name);
  }
}

// What comes before part i of n of a rule's list: ", with " first, then
// ", " and, last, " and " (", and " after a part with commas of its own).
void put_joint(text &t, size_t i, size_t n, size_t part_start) {
  if (i == 0) {
    put(t, n == 1 ? ", "sv : ", with "sv);
    return;
  }
  // part_start is where the previous part began, and nothing follows that part yet, so this is
  // exactly its text.
  string_view part = from(view(t), part_start);
  bool commas = part.find(',') != string_view::npos;
  put(t, i + 1 < n ? ", "sv : commas ? ", and "sv : " and "sv);
}

// What a value must be, as the usage writes it and in words: the same text
// for a refused value and in the description.
void put_rule(text &t, const option &o) {
  if (o.what == takes::path) {
    put(t, "FILE, a path"sv);
    return;
  }
  if (o.what == takes::fault) {
    for (const fault_kind &k : faults) {
      if (k.f != faults[0].f)
        put(t, k.f == std::end(faults)[-1].f ? " or "sv : ", "sv);
      put_value(t, k);
    }
    // The three faults with an argument make n 3. The first put_joint returns before it reads
    // part, so its start value has no effect.
    size_t n = 0, i = 0, part = t.len;
    for (const fault_kind &k : faults)
      n += k.arg == argument::none ? 0 : 1;
    for (const fault_kind &k : faults) {
      if (k.arg == argument::none)
        continue;
      // put_joint must run before part moves on, since it looks for commas in the part before. The
      // signals' list has them, so MS after it is joined by ", and ".
      put_joint(t, i++, n, part);
      part = t.len;
      put(t, k.n.name);
      put(t, " "sv);
      if (k.arg == argument::number) {
        put_bounds(t, k.n);
        continue;
      }
      put(t, "one of "sv);
      put_signals(t);
      put(t, ", with or without SIG before it"sv);
    }
    return;
  }
  put(t, o.value);
  // --at has two numbers and a time, so three parts; --stderr has one number and its text, so two.
  size_t parts = o.count + (o.timed.name.empty() ? 0 : 1) +
                 (o.what == takes::number_text ? 1 : 0);
  for (size_t i = 0, part = t.len; i < parts; i++) {
    put_joint(t, i, parts, part);
    part = t.len;
    // For the text part this refers to an empty number, which the next branch leaves unread.
    const number &n = i < o.count ? o.numbers[i] : o.timed;
    if (i >= o.count && o.what == takes::number_text) {
      put(t, o.words.name);
      put(t, " "sv);
      put_number(t, o.words.least);
      put(t, " to "sv);
      put_number(t, o.words.most);
      put(t, " bytes ("sv);
      put(t, o.words.fallback);
      put(t, " without it)"sv);
      continue;
    }
    // With one part the form written above is already its name, so "F, a number ..." does not
    // repeat it.
    if (parts > 1) {
      put(t, n.name);
      put(t, " "sv);
    }
    put_bounds(t, n);
  }
}

// An option's flag: "--" and its name.
string_view flag_of(const option &o, name_room &room) {
  text t{room, sizeof room};
  put(t, "--"sv);
  put(t, o.name);
  return view(t);
}

// The name comes without its dashes and must match in full, case included; null means no such
// option.
const option *find_option(string_view name) {
  for (const option &o : options)
    if (o.name == name)
      return &o;
  return nullptr;
}

void say_rule(text &message, const option &o, string_view why,
              string_view value) {
  for (string_view s : {"--"sv, o.name, ": "sv, why, " "sv,
                        value.empty() ? "(empty)"sv : value, " (it takes "sv})
    put(message, s);
  put_rule(message, o);
  put(message, ")"sv);
}

// Checks a value and stores it, or returns false. Options stored before a refusal stay in set, so
// it is not to be used once parse has returned bad.
bool take(const option &o, string_view value, settings &set) {
  uint64_t a = 0, b = 0;
  bool timed = false;
  switch (o.what) {
  case takes::path: {
    // The pointer works as a C string because value is the tail of an argv word and so runs to
    // that word's terminating null.
    const char *path = value.empty() ? nullptr : value.data();
    const char **to = o.name == "journal"sv  ? &set.journal
                      : o.name == "record"sv ? &set.record
                      : o.name == "replay"sv ? &set.replay
                      : o.name == "cast"sv   ? &set.cast
                                             : &set.check;
    *to = path;
    return path != nullptr;
  }
  case takes::fault:
    // In range because parse refuses a seventeenth --then before it calls take.
    return parse_then(value, set.faults[set.thens++]);
  case takes::number_text: {
    // The first colon ends the number and later ones belong to the text: "1:a:b" is every 1 ms and
    // "a:b".
    size_t colon = value.find(':');
    string_view words =
        colon == string_view::npos ? o.words.fallback : from(value, colon + 1);
    if (!parse_number(first(value, colon), o.numbers[0], a) ||
        words.size() < o.words.least || words.size() > o.words.most)
      return false;
    set.tick_every = usec(a) * us_per_ms;
    set.tick = words;
    return true;
  }
  case takes::numbers:
    break;
  }
  if (!parse_numbers(value, o, a, b, timed))
    return false;
  if (o.name == "start"sv) {
    set.start = usec(a) * us_per_ms;
  } else if (o.name == "latency"sv) {
    // b is 0 without ":JITTER", so a repeated --latency replaces both: "10:5" and then "20" leaves
    // no jitter.
    set.latency = usec(a) * us_per_ms;
    set.jitter = usec(b) * us_per_ms;
  } else if (o.name == "slice"sv) {
    set.slice = size_t(a);
    set.slice_gap = usec(b) * us_per_ms;
  } else if (o.name == "at"sv) {
    // The slot is used up after the value has parsed. ats and thens advance separately, so the
    // n-th --at and the n-th --then share a slot whatever their order.
    fault_at &f = set.faults[set.ats++];
    f.reply = a;
    f.timed = timed;
    // The second number is bytes or milliseconds depending on the form, and the field of the other
    // form is set to 0.
    f.bytes = timed ? 0 : b;
    f.after = timed ? usec(b) * us_per_ms : 0;
  } else if (o.name == "speed"sv) {
    set.speed = a;
  } else {
    // The last number option left is seed.
    set.seed = a;
  }
  return true;
}

// JSON written as it goes: an object's members, each after the first with
// its comma, and arrays of what each(i) writes.
struct object {
  // The object does not write its braces; the caller puts them around its members.
  text &t;
  bool first = true;
  string_view between = ", ";
};

// Leaves the text just after ": ", so the caller must write exactly one value next.
void key(object &o, string_view name) {
  put(o.t, o.first ? ""sv : o.between);
  o.first = false;
  put_json_string(o.t, name);
  put(o.t, ": "sv);
}

void member(object &o, string_view name, string_view value) {
  key(o, name);
  put_json_string(o.t, value);
}

// Numbers go as decimal text: two of them pass what a double holds exactly.
void member(object &o, string_view name, uint64_t value) {
  key(o, name);
  put(o.t, "\""sv);
  put_number(o.t, value);
  put(o.t, "\""sv);
}

template <class Each>
void array(text &t, size_t n, Each each, string_view between = ", "sv) {
  put(t, "["sv);
  for (size_t i = 0; i < n; i++) {
    put(t, i == 0 ? ""sv : between);
    each(i);
  }
  put(t, "]"sv);
}

void put_number_description(text &t, const number &n) {
  object o{t};
  put(t, "{"sv);
  member(o, "name"sv, n.name);
  member(o, "what"sv, n.what);
  for (auto [name, v] : {std::pair{"least"sv, n.least}, {"most"sv, n.most}}) {
    key(o, name);
    put(t, "\""sv);
    // Bounds go out as the user would type them, so --speed shows 0.001 and 1000 and not its
    // thousandths.
    put_amount(t, n, v);
    put(t, "\""sv);
  }
  if (n.decimals > 0)
    member(o, "decimals"sv, uint64_t(n.decimals));
  put(t, "}"sv);
}

constexpr string_view takes_names[] = {"numbers", "fault", "path",
                                       "number_text"};
// Indexed by a record key's what, so it must keep the order of that enum's values.
constexpr string_view holds_names[] = {"number", "ms", "text", "name"};

} // namespace

int signal_number(string_view name) {
  // "SIG" alone becomes an empty name, which matches no row and gives 0.
  if (first(name, 3) == "SIG"sv)
    name.remove_prefix(3);
  for (const signal_name &n : signal_names)
    if (n.name == name)
      return n.number;
  return 0;
}

string_view signal_name_of(int number) {
  for (const signal_name &n : signal_names)
    if (n.number == number)
      return n.name;
  return {};
}

parsed parse(int argc, char **argv, settings &set, text &message) {
  // How often each option was given, by its position in the table. The checks after the loop work
  // from these counts.
  size_t given[std::size(options)] = {};
  auto flag = [&message](string_view before, const option &o,
                         string_view after) {
    for (string_view s : {before, "--"sv, o.name, after})
      put(message, s);
  };
  for (int i = 1; i < argc; i++) {
    string_view arg = argv[i];
    // Ends the options: in "-- x --help" the flag belongs to the command.
    if (arg == "--"sv) {
      if (i + 1 >= argc) {
        put(message, "-- needs a command after it"sv);
        return parsed::bad;
      }
      set.command = argv + i + 1;
      break;
    }
    // These three answer at once, so later words are not read and the checks between options do
    // not run. A bad word before them has already been refused.
    if (arg == "--help"sv)
      return parsed::help;
    if (arg == "--version"sv)
      return parsed::version;
    if (arg == "--describe"sv)
      return parsed::describe;
    // --name VALUE or --name=VALUE
    string_view name = first(arg, arg.find('='));
    const option *o =
        first(name, 2) == "--"sv ? find_option(from(name, 2)) : nullptr;
    if (o == nullptr) {
      bool dash = first(arg, 1) == "-"sv;
      put(message, dash ? "unknown option "sv : "unexpected argument "sv);
      put(message, arg);
      put(message, dash ? " (see dovrel-relay --help)"sv
                        : " (a command goes after --)"sv);
      return parsed::bad;
    }
    size_t &times = given[size_t(o - options)];
    // Tested before the value is taken, since take would otherwise write past the last fault.
    if (o->times > 1 && times == o->times) {
      flag(""sv, *o, " is given more than "sv);
      put_number(message, o->times);
      put(message, " times"sv);
      return parsed::bad;
    }
    times++;
    string_view value;
    // A shorter name means there was a "=". "--start=" therefore has an empty value, which take
    // refuses, and not a missing one.
    if (name.size() < arg.size()) {
      value = from(arg, name.size() + 1);
    } else if (i + 1 < argc) {
      // The next word is the value whatever it looks like: "--journal --start" names a file
      // "--start".
      value = argv[++i];
    } else {
      put(message, name);
      put(message, " needs a value"sv);
      return parsed::bad;
    }
    if (!take(*o, value, set)) {
      // For "signal:FOO" the message names FOO alone as an unknown signal; other refusals quote
      // the whole value.
      string_view signal = name_of(fault::signal);
      bool named = o->what == takes::fault && has_argument(value, signal);
      say_rule(message, *o, named ? "unknown signal"sv : "malformed value"sv,
               named ? from(value, signal.size() + 1) : value);
      return parsed::bad;
    }
  }
  const option *alone = nullptr;
  for (const option &o : options)
    alone = o.alone && given[size_t(&o - options)] > 0 ? &o : alone;
  for (const option &o : options) {
    const option *needs = o.needs.empty() ? nullptr : find_option(o.needs);
    size_t times = given[size_t(&o - options)];
    // Each --at has its --then, paired in order.
    size_t had = needs == nullptr ? 0 : given[size_t(needs - options)];
    // --at and --then need each other, so their counts must be equal: two --at and one --then give
    // "--at needs --then". Elsewhere one is enough, as --replay is for --speed.
    if (needs != nullptr &&
        (o.times > 1 ? times > had : times > 0 && had == 0)) {
      flag(""sv, o, " needs "sv);
      flag(""sv, *needs, ""sv);
      return parsed::bad;
    }
    // The command is not an option and has no count, so --check may still have one.
    if (alone != nullptr && times > 0 && &o != alone) {
      flag(""sv, *alone, " runs alone: leave out "sv);
      flag(""sv, o, ""sv);
      return parsed::bad;
    }
    if (o.no_command && times > 0 && set.command != nullptr) {
      flag(""sv, o, " starts no console: leave out -- COMMAND"sv);
      return parsed::bad;
    }
  }
  return parsed::run;
}

void put_usage(text &t) {
  put(t, "usage: dovrel-relay [OPTION...] [-- COMMAND [ARG...]]\n"
         "Starts COMMAND, by default the dovrel beside this program, and "
         "passes\n"
         "every byte between it and standard input and output.\n"sv);
  // Rows with help must stay at least two characters shorter than this, for two spaces to part
  // them from it. The longest, "--latency MS[:JITTER]", takes 23 with its indent.
  constexpr size_t column = 26;
  auto row = [&t](string_view a, string_view b, string_view help) {
    size_t at = t.len;
    for (string_view s : {"  "sv, a, b.empty() ? ""sv : " "sv, b})
      put(t, s);
    for (size_t n = t.len - at; n < column; n++)
      put(t, " "sv);
    put(t, help);
    put(t, "\n"sv);
  };
  for (const option &o : options) {
    name_room flag;
    row(flag_of(o, flag), o.value, o.help);
  }
  row("--help, --version, --describe"sv, ""sv, ""sv);
  put(t, "FAULT is one of:\n"sv);
  for (const fault_kind &k : faults) {
    name_room value;
    row(value_of(k, value), ""sv, k.help);
  }
  put(t, "Times are in milliseconds. See dovrel-relay(1).\n"sv);
}

void put_description(text &t, string_view version) {
  constexpr string_view row = ",\n  "sv;
  object top{t, true, ",\n "sv};
  put(t, "{"sv);
  member(top, "program"sv, "dovrel-relay"sv);
  member(top, "version"sv, version);
  key(top, "options"sv);
  array(
      t, std::size(options),
      [&t](size_t i) {
        const option &op = options[i];
        object o{t};
        name_room flag;
        // The rule gets a buffer of its own because it goes out as an escaped JSON string. The
        // longest, that of --then, is about 300 characters.
        char room[512];
        text rule{room, sizeof room};
        put_rule(rule, op);
        put(t, "{"sv);
        member(o, "name"sv, op.name);
        member(o, "flag"sv, flag_of(op, flag));
        member(o, "value"sv, op.value);
        member(o, "help"sv, op.help);
        member(o, "takes"sv, takes_names[size_t(op.what)]);
        member(o, "rule"sv, view(rule));
        key(o, "numbers"sv);
        array(t, op.count,
              [&](size_t n) { put_number_description(t, op.numbers[n]); });
        if (!op.timed.name.empty()) {
          key(o, "timed"sv);
          put_number_description(t, op.timed);
        }
        if (op.what == takes::number_text) {
          key(o, "text"sv);
          object w{t};
          put(t, "{"sv);
          member(w, "name"sv, op.words.name);
          member(w, "least"sv, uint64_t(op.words.least));
          member(w, "most"sv, uint64_t(op.words.most));
          member(w, "default"sv, op.words.fallback);
          put(t, "}"sv);
        }
        if (!op.needs.empty())
          member(o, "needs"sv, op.needs);
        if (op.times > 1)
          member(o, "times"sv, uint64_t(op.times));
        // Written when true and left out when false, so a reader takes a missing key as false.
        for (auto [name, set] :
             {std::pair{"alone"sv, op.alone}, {"no_command"sv, op.no_command}})
          if (set) {
            key(o, name);
            put(t, "true"sv);
          }
        put(t, "}"sv);
      },
      row);
  key(top, "faults"sv);
  array(
      t, std::size(faults),
      [&t](size_t i) {
        const fault_kind &k = faults[i];
        object o{t};
        put(t, "{"sv);
        member(o, "name"sv, name_of(k.f));
        name_room value;
        member(o, "value"sv, value_of(k, value));
        member(o, "help"sv, k.help);
        if (k.arg != argument::none) {
          key(o, "argument"sv);
          object a{t};
          put(t, "{"sv);
          member(a, "name"sv, k.n.name);
          member(a, "what"sv, k.n.what);
          if (k.arg == argument::number) {
            member(a, "least"sv, k.n.least);
            member(a, "most"sv, k.n.most);
          } else {
            // Names the top-level "signals" array, which holds the names this argument takes.
            member(a, "one_of"sv, "signals"sv);
            member(a, "prefix"sv, "SIG"sv);
          }
          if (k.optional)
            member(a, "default"sv, k.fallback);
          put(t, "}"sv);
        }
        put(t, "}"sv);
      },
      row);
  key(top, "signals"sv);
  array(t, std::size(signal_names),
        [&t](size_t i) { put_json_string(t, signal_names[i].name); });
  key(top, "records"sv);
  array(
      t, record_kind_count,
      [&t](size_t i) {
        const record_kind &r = record_kinds[i];
        object o{t};
        put(t, "{"sv);
        member(o, "name"sv, r.name);
        key(o, "keys"sv);
        array(t, r.key_count, [&](size_t k) {
          const record_key &rk = r.keys[k];
          object ko{t};
          put(t, "{"sv);
          member(ko, "key"sv, rk.key);
          member(ko, "holds"sv, holds_names[size_t(rk.what)]);
          if (rk.what == holds::name) {
            key(ko, "names"sv);
            array(t, rk.name_count,
                  [&](size_t n) { put_json_string(t, rk.names[n]); });
          }
          if (rk.optional) {
            key(ko, "optional"sv);
            put(t, "true"sv);
          }
          put(t, "}"sv);
        });
        put(t, "}"sv);
      },
      row);
  put(t, "}\n"sv);
}
