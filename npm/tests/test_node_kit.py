"""The npm package's test kit (dovrel/testing) as a driver's test suite uses
it: the release files installed into an empty project offline, with the
pseudo-terminal package from the pinned tools, then node-kit/'s cases run
under node:test, Vitest and Jest, over pipes and on a terminal: against the
release binary, and against every hostile console of the kits' shared table
(kit-cases.json, played by the stand-in console), each an error of its
reason, stream and message within its time, with timers firing throughout;
bad arguments refused at once; no descriptor left; sessions left open ended
with the process, which they do not hold. A TypeScript user compiled with
tsc --strict; DOVREL_BINARY; the README's example; the man page of a global
install. The relay's functions: relayCommand and readJournal on the kits'
shared table of relay cases (relay-cases.json), a driver against sliced,
stalled and cut replies with the journal read back, and relayFixture's
handle (node-kit/relay.test.mjs), typed (relay-driver.mts), the relay types
against the installed relay's description of itself; and relayFixture under
each runner, on tests that fail or leave their relay running
(relay-left.cjs): the runner ends, nothing of theirs outlives it, and the
output says what was ended and shows each failing test's journal."""
import functools
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import time
from pathlib import Path

from kits.common import (
    DIALOGUE, DIST, HERE, HOST, PLATFORMS, PYTHON, VERSION, WORK, Case, answer_to, binary, fenced,
    lines_of, npm_tools, reply_to, run)

TESTS = Path(__file__).resolve().parent

KIT = WORK / "test_node_kit"  # this module's folders, apart from other modules run beside it
APP = KIT / "app"
PTY = "@lydell/node-pty"
CASES = HERE / "kit-cases.json"
# Lines beyond the dialogue: bytes that are not UTF-8 and NUL, and white
# space that trimming removes around a command.
EXTRA = [b"\xff\x00 category=latency", b"\xc2\xa0/clear\xe3\x80\x80", b"\t"]
# The patterns of each runner's closing count of passed and failed tests.
COUNTS = {"node:test": (r"^# pass (\d+)$", r"^# fail (\d+)$"),
          "Vitest": (r"^ +Tests +(\d+) passed \(\d+\)$", r"^ +Tests +(\d+) failed"),
          "Jest": (r"^Tests: +(\d+) passed, \d+ total$", r"^Tests: +(\d+) failed")}


def npm_env():
    """npm's settings for KIT alone: its own cache, nothing from the user's."""
    rc = KIT / "npmrc"
    if not rc.is_file():
        rc.write_text("cache=%s\nupdate-notifier=false\nfund=false\naudit=false\n" % (KIT / "npm-cache"))
        (KIT / "npmrc-global").write_text("")
    env = dict(os.environ, NPM_CONFIG_USERCONFIG=str(rc), NPM_CONFIG_GLOBALCONFIG=str(KIT / "npmrc-global"),
               DOVREL_KIT_REFERENCE=str(KIT / "reference.json"), DOVREL_KIT_WORK=str(KIT), NO_COLOR="1",
               DOVREL_KIT_CASES=str(CASES), DOVREL_KIT_STAND_IN=str(HERE / "stand-in"),
               DOVREL_KIT_RELAY_CASES=str(HERE / "relay-cases.json"),
               DOVREL_KIT_PYTHON=PYTHON, DOVREL_STAND_IN_BINARY=str(binary(HOST)))
    env.pop("DOVREL_BINARY", None)
    return env


def npm(folder, *args):
    done = run(["npm", "--offline", "--loglevel=error", *args], cwd=folder, env=npm_env())
    if done.returncode:
        raise RuntimeError("npm %s in %s failed: %s"
                           % (" ".join(map(str, args)), folder, done.stderr.decode()))


def tarball(name):
    return DIST / "npm" / ("%s-%s.tgz" % (name, VERSION))


def project(name, pty):
    """An empty project with dovrel installed from the release files as the
    README says, and the pseudo-terminal package, packed from the pinned
    tools, when PTY."""
    folder = KIT / name
    folder.mkdir(parents=True)
    npm(folder, "init", "-y")
    npm(folder, "install", "--save-optional", *(tarball(p.npm_package) for p in PLATFORMS))
    npm(folder, "install", "--save-dev", tarball("dovrel"))
    if pty:
        packed = []
        for package in (PTY, "%s-%s-%s" % (PTY, HOST.os, HOST.cpu)):
            done = run(["npm", "pack", "--ignore-scripts", "--silent", "--pack-destination", KIT,
                        npm_tools() / package], cwd=KIT, env=npm_env(), check=True)
            packed.append(KIT / done.stdout.decode().strip())
        npm(folder, "install", "--save-dev", *packed[::-1])
    return folder


def reference():
    """Each line of the dialogue and the release binary's reply to it, and
    what it writes to the whole."""
    lines = lines_of(DIALOGUE) + EXTRA
    found = []
    for line in lines:
        reply = reply_to(line + b"\n")
        kind = {"> ": "prompt", "ok\n> ": "ack"}.get(reply, "analysis")
        answer = answer_to(reply) if kind == "analysis" else {"json": "null", "context": None}
        found.append({"hex": line.hex(), "reply": reply.encode().hex(), "kind": kind,
                      "attribution": json.loads(answer["json"]), "context": answer["context"]})
    done = run([binary(HOST)], input=b"".join(line + b"\n" for line in lines), check=True)
    return {"lines": found, "stdout": done.stdout.hex(), "stderr": done.stderr.hex()}


def setUpModule():
    KIT.mkdir(parents=True)
    (KIT / "reference.json").write_text(json.dumps(reference()))
    project("app", pty=True)
    shutil.copytree(TESTS / "node-kit", APP / "node-kit")
    project("no-pty", pty=False)


def node(*args, env=None):
    return run(["node", *args], cwd=APP, env=env or npm_env())


@functools.lru_cache(maxsize=None)
def runner(name):
    """The cases under the runner NAME: its output, and the counts of passed
    and failed tests it closed with."""
    modules = npm_tools()
    argv = {"node:test": ["node", "--test", "node-kit/node.test.mjs"],
            "Vitest": ["node", modules / "vitest" / "vitest.mjs", "run", "--root", APP,
                       "node-kit/vitest.test.mjs"],
            "Jest": ["node", modules / "jest" / "bin" / "jest.js", "--ci", "--rootDir", APP,
                     "--testMatch", "**/node-kit/jest.test.cjs"]}[name]
    done = run(argv, cwd=APP, env=dict(npm_env(), DOVREL_KIT_RUNNER=name.replace(":", "-")))
    output = (done.stdout + done.stderr).decode()
    counts = []
    for pattern in COUNTS[name]:
        match = re.search(pattern, output, re.M)
        counts.append(int(match.group(1)) if match else 0)
    return done.returncode, output, counts


def runs(pid):
    """Whether process PID runs; a zombie does not."""
    try:
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except (ProcessLookupError, FileNotFoundError):
        return False


def readme_example(heading, name):
    """Runs under node:test the first JavaScript block after HEADING of the
    installed package's README, written to the file NAME."""
    example = APP / name
    readme = (APP / "node_modules" / "dovrel" / "README.md").read_text()
    example.write_text(fenced("js", readme.split("\n## %s\n" % heading, 1)[1])[0])
    return node("--test", example)


class Runners(Case):
    def assertRunnerPasses(self, name):
        status, output, (passed, failed) = runner(name)
        self.assertEqual((status, failed), (0, 0), output)
        self.assertGreater(passed, 30, output)

    def test_node_test(self):
        self.assertRunnerPasses("node:test")

    def test_vitest(self):
        self.assertRunnerPasses("Vitest")

    def test_jest(self):
        self.assertRunnerPasses("Jest")

    def test_each_runner_ran_every_case(self):
        # node:test has one test more: import and require give one function.
        passed = [runner(name)[2][0] for name in COUNTS]
        self.assertEqual(passed, [passed[1] + 1, passed[1], passed[1]])


# The driver's import, and the same in a CommonJS module.
DRIVER_IMPORTS = '''import { ReplyError, startSession } from "dovrel/testing";
import type { Reason, Reply, Session, TranscriptEntry } from "dovrel/testing";
'''
DRIVER_REQUIRE = '''import kit = require("dovrel/testing");
const { ReplyError, startSession } = kit;
type Reason = kit.Reason;
type Reply = kit.Reply;
type Session = kit.Session;
type TranscriptEntry = kit.TranscriptEntry;
'''

RELAY_IMPORTS = '''import { readJournal, relayCommand, relayFixture, relayPath } from "dovrel/testing";
import type { JournalRecord, RelayFixture, RelayOptions, RelayThen } from "dovrel/testing";
'''
RELAY_REQUIRE = '''import kit = require("dovrel/testing");
const { readJournal, relayCommand, relayFixture, relayPath } = kit;
type JournalRecord = kit.JournalRecord;
type RelayFixture = kit.RelayFixture;
type RelayOptions = kit.RelayOptions;
type RelayThen = kit.RelayThen;
'''


def compile_strict(name, imports, require):
    """node-kit/NAME.mts compiled with tsc --strict as it is and with IMPORTS
    in CommonJS's form, REQUIRE: the tsc run, and the two programs."""
    source = (TESTS / "node-kit" / (name + ".mts")).read_text()
    if imports not in source:
        raise AssertionError("%s.mts lacks the imports to rewrite" % name)
    folder = APP / "types"
    folder.mkdir(exist_ok=True)
    (folder / (name + ".mts")).write_text(source)
    (folder / (name + ".cts")).write_text(source.replace(imports, require))
    done = node(npm_tools() / "typescript" / "bin" / "tsc", "--strict", "--outDir", "types/out",
                "--module", "nodenext", "--moduleResolution", "nodenext", "--target", "es2022",
                "--typeRoots", npm_tools() / "@types", "--types", "node", "types/%s.mts" % name,
                "types/%s.cts" % name)
    return done, [APP / "types" / "out" / (name + suffix) for suffix in (".mjs", ".cjs")]


# What a key of each kind of journal record holds, as a TypeScript type.
HOLDS = {"number": "number", "ms": "number", "text": "string"}
# The checks of the generated file: types that must be alike.
TYPE_CHECKS = """import type { JournalRecord, RelayOptions, RelaySignal, RelayThen } from "dovrel/testing";
import type * as kit from "dovrel/testing";

type Keys<T> = T extends unknown ? keyof T : never;
type At<T, K extends PropertyKey> = T extends unknown ? (K extends keyof T ? T[K] : never) : never;
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
"""


def literals(names):
    return " | ".join(json.dumps(name) for name in names)


def type_checks(relay):
    """A TypeScript module that compiles only if dovrel/testing's relay
    types are what RELAY, the relay's description of itself, says: each
    record kind's type (named for it) with exactly its keys (a text key K as
    K or K_base64) and names, JournalRecord the union of them, the options,
    the signals and the faults. Each check is a line of its own, named."""
    lines = []

    def check(name, got, expected):
        lines.append("export const %s: Equal<%s, %s> = true;" % (name, got, expected))

    kinds = []
    for kind in relay["records"]:
        name = "kit.%sRecord" % "".join(part.capitalize() for part in kind["name"].split("_"))
        kinds.append(name)
        keys = []
        for key in kind["keys"]:
            keys.append(key["key"])
            holds = literals(key["names"]) if key["holds"] == "name" else HOLDS[key["holds"]]
            if key.get("optional"):
                holds += " | undefined"
            check("%s_%s" % (kind["name"], key["key"]), "At<%s, %s>" % (name, json.dumps(key["key"])), holds)
            if key["holds"] == "text":
                keys.append(key["key"] + "_base64")
        check("%s_keys" % kind["name"], "Keys<%s>" % name, literals(keys))
    check("records", "JournalRecord", " | ".join(kinds))
    options = [o["name"] for o in relay["options"]] + ["faults", "binary"]
    check("options", "Keys<RelayOptions>", literals(options))
    check("signals", "RelaySignal", literals(relay["signals"]))
    then = []
    for fault in relay["faults"]:
        argument = fault.get("argument")
        if argument is None or "default" in argument:
            then.append(json.dumps(fault["name"]))
        if argument is not None and "one_of" in argument:
            for prefix in ("", argument.get("prefix", "")):
                names = relay[argument["one_of"]]
                then += [json.dumps("%s:%s%s" % (fault["name"], prefix, n)) for n in names]
        elif argument is not None:
            then.append("`%s:${number}`" % fault["name"])
    check("faults", "RelayThen", " | ".join(dict.fromkeys(then)))
    return TYPE_CHECKS + "\n".join(lines) + "\n"


class Relay(Case):
    def test_the_relay_types_are_the_installed_relay_s_description(self):
        # A record kind, key or name, an option, a signal or a fault kind
        # that the relay adds fails here until the types follow.
        relay = json.loads((APP / "node_modules" / "dovrel" / "protocol.json").read_text())["relay"]
        folder = APP / "types"
        folder.mkdir(exist_ok=True)
        (folder / "relay-types.mts").write_text(type_checks(relay))
        tsc = npm_tools() / "typescript" / "bin" / "tsc"
        done = node(tsc, "--strict", "--noEmit", "--module", "nodenext", "--moduleResolution", "nodenext",
                    "--target", "es2022", "types/relay-types.mts")
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())

    def test_the_relay_functions_under_node_test(self):
        # relayCommand and readJournal on the shared table, and a driver
        # against sliced, stalled and cut replies, with the journal read back.
        done = node("--test", "node-kit/relay.test.mjs")
        output = done.stdout.decode() + done.stderr.decode()
        self.assertEqual(done.returncode, 0, output)
        self.assertRegex(output, r"(?m)^# pass 13$")
        self.assertRegex(output, r"(?m)^# fail 0$")

    def test_the_package_readme_relay_examples(self):
        for heading in ("Testing a driver with the relay", "A relay for each test"):
            with self.subTest(heading):
                done = readme_example(heading, "readme-%s.test.mjs" % heading.lower().replace(" ", "-"))
                self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
                self.assertRegex(done.stdout.decode(), r"(?m)^# pass 1$")

    def test_a_typescript_driver_with_the_relay_compiles_strict_and_runs(self):
        done, programs = compile_strict("relay-driver", RELAY_IMPORTS, RELAY_REQUIRE)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        for program in programs:
            with self.subTest(program.name):
                journal = KIT / ("relay-driver-%s.jsonl" % program.suffix[1:])
                done = node(program, journal)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode(), "true 3 started true, line 1 /clear, line 2 why?, "
                                 "prompt 2, ack 5, exit 10, end fault 3\n")


# The closing lines of each runner's output on relay-left.cjs's tests, with
# their counts: three failed, one passed.
LEFT_COUNTS = {"node:test": [r"^# pass 1$", r"^# fail 3$"],
               "Vitest": [r"^ +Tests +3 failed \| 1 passed \(4\)$"],
               "Jest": [r"^Tests: +3 failed, 1 passed, 4 total$"]}
BOUND = 150  # seconds a runner may take on them, on a slow machine
LEFT = {"relay": r"dovrel: the test left relay %d running, so it was ended by SIGKILL; its journal \S+ has "
                 r"no end record",
        "both": r"dovrel: the test left relay %d and its console %d running, so both were ended by SIGKILL; "
                r"the journal \S+ has no end record"}


def left_argv(name):
    """relay-left.cjs's tests under the runner NAME."""
    modules = npm_tools()
    return {"node:test": ["node", "--test", "node-kit/relay-left.test.mjs"],
            "Vitest": ["node", modules / "vitest" / "vitest.mjs", "run", "--root", APP,
                       "node-kit/relay-left-vitest.test.mjs"],
            "Jest": ["node", modules / "jest" / "bin" / "jest.js", "--ci", "--rootDir", APP, "--testMatch",
                     "**/node-kit/relay-left-jest.test.cjs"]}[name]


class RelayFixture(Case):
    def assertRunnerEndsWhatItsTestsLeft(self, name):
        pids = KIT / ("relay-left-%s.pids" % name.replace(":", "-"))
        began = time.monotonic()
        try:
            done = run(left_argv(name), cwd=APP, env=dict(npm_env(), DOVREL_KIT_PIDS=str(pids)),
                       timeout=BOUND)
        except subprocess.TimeoutExpired:
            done = None
        took = time.monotonic() - began
        started = {}
        for line in pids.read_text().splitlines() if pids.exists() else []:
            test, *pair = line.split()
            started[test] = [int(p) for p in pair]
        try:
            self.assertIsNotNone(done, "%s did not end within %d s" % (name, BOUND))
            output = (done.stdout + done.stderr).decode(errors="replace")
            self.assertEqual(done.returncode, 1, output)
            self.assertGreater(took, 0.2)  # the driver gives up after 0.2 s
            for count in LEFT_COUNTS[name]:
                self.assertRegex(output, re.compile(count, re.M))
            self.assertEqual(sorted(started), ["stalled", "unclosed"], output)
            self.assertEqual([p for pair in started.values() for p in pair if runs(p)], [],
                             "outlived the runner")
            # The stalled relay's console was ended at the fault, the other's not.
            stalled, unclosed = started["stalled"], started["unclosed"]
            self.assertRegex(output, LEFT["relay"] % stalled[0])
            self.assertRegex(output, LEFT["both"] % tuple(unclosed))
            # Each failing test's journal, and no other.
            self.assertEqual(output.count("dovrel relay journal"), 3, output)
            self.assertIn('{"pid": %d, "console_pid": %d, ' % tuple(stalled), output)
            self.assertNotIn('{"pid": %d, ' % unclosed[0], output)
            self.assertIn("(no journal: the relay was not started)", output)
            self.assertIn("(no journal: the relay cannot open it (ENXIO), so it exits with status 2 at once "
                          "and starts no console)", output)
        finally:
            for pid in (p for pair in started.values() for p in pair):
                if runs(pid):
                    os.kill(pid, signal.SIGKILL)

    def test_node_test(self):
        self.assertRunnerEndsWhatItsTestsLeft("node:test")

    def test_vitest(self):
        self.assertRunnerEndsWhatItsTestsLeft("Vitest")

    def test_jest(self):
        self.assertRunnerEndsWhatItsTestsLeft("Jest")


class Kit(Case):
    def test_a_typescript_user_compiles_strict_and_runs_as_es_module_and_commonjs(self):
        done, programs = compile_strict("driver", DRIVER_IMPORTS, DRIVER_REQUIRE)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        # What the driver prints of each reply and of the end.
        metric = {line: json.loads(answer_to(reply_to(line + b"\n"))["json"])["signals"][0]["metric"]
                  for line in (b"category=latency", b"why?")}
        printed = ["true %s true" % metric[b"category=latency"], "ack 5", "prompt 2",
                   "true %s true" % metric[b"why?"], "0 null 4 stdin", "closed null"]
        for program in programs:
            with self.subTest(program.name):
                done = node(program)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.decode().splitlines(), printed)

    def test_dovrel_binary_names_the_program_unless_binary_is_given(self):
        other = KIT / "not-dovrel"
        other.write_text("#!/bin/sh\necho 'not dovrel'\n")
        other.chmod(0o755)
        copy = KIT / "another" / "dovrel"
        copy.parent.mkdir()
        shutil.copy2(binary(HOST), copy)
        for name, program, flag in (("not dovrel", other, "1"), ("a copy of the release binary", copy, "0")):
            with self.subTest(name):
                done = node("--test", "node-kit/binary.test.mjs",
                            env=dict(npm_env(), DOVREL_BINARY=str(program), DOVREL_KIT_NOT_DOVREL=flag))
                self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
                self.assertRegex(done.stdout.decode(), r"(?m)^# pass 4$")

    def test_on_a_terminal_without_the_pty_package_the_error_says_what_to_install(self):
        script = ('const { startSession } = require("dovrel/testing");'
                  'startSession({ terminal: true }).then(() => process.exit(2), (e) => {'
                  ' console.log(e.message); return startSession(); })'
                  '.then((s) => s.send("/clear")).then((r) => console.log(r.kind))')
        done = run(["node", "-e", script], cwd=KIT / "no-pty", env=npm_env())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().splitlines(), [
            "dovrel: terminal: true needs the package %s, a pseudo-terminal for Node with prebuilt binaries; "
            "install it beside dovrel: npm install --save-dev %s" % (PTY, PTY), "ack"])

    def test_with_few_descriptors_left_a_session_fails_at_once_and_loses_none(self):
        def few():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        done = run(["node", "node-kit/descriptors.cjs"], cwd=APP, env=npm_env(), preexec_fn=few)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        rows = [c for c in json.loads(CASES.read_text())["cases"] if c.get("kind") == "descriptors"]
        checked = 2 * sum(len(r["left"]) for r in rows)  # each in both modes
        self.assertEqual(done.stdout.decode().split(), ["checked", str(checked)])

    def test_sessions_left_open_neither_hold_the_process_nor_outlive_it(self):
        table = json.loads(CASES.read_text())
        for row in (c for c in table["cases"] if c.get("kind") == "exit"):
            for name, argv in (("alone", ["node", "node-kit/left-open.mjs"]),
                               ("under node --test", ["node", "--test", "node-kit/left-open.test.mjs"])):
                with self.subTest(row["name"] + " " + name):
                    pids = KIT / ("left-open-%d.pids" % len(list(KIT.glob("left-open-*.pids"))))
                    console = pids.with_suffix(".sh")
                    console.write_text("#!/bin/sh\nDOVREL_STAND_IN_PIDS='%s' exec '%s' '%s' '%s'\n"
                                       % (pids, PYTHON, HERE / "stand-in", row["fault"]))
                    console.chmod(0o755)
                    start = time.monotonic()
                    done = run(argv, cwd=APP, env=dict(npm_env(), DOVREL_KIT_LEFT_OPEN=str(console)),
                               timeout=60)
                    self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
                    self.assertLess(time.monotonic() - start, 30, "the process was held")
                    listed = [int(p) for p in pids.read_text().split()]
                    self.assertGreaterEqual(len(listed), 6, "not every console started")
                    deadline = time.monotonic() + row["max_ms"] / 1000
                    while any(map(runs, listed)) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual([p for p in listed if runs(p)], [], "consoles that outlived the process")

    def test_the_package_readme_example(self):
        done = readme_example("Testing with dovrel", "readme.test.mjs")
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertRegex(done.stdout.decode(), r"(?m)^# fail 0$")

    def test_a_global_install_puts_the_man_page_where_man_looks(self):
        # npm links a man page for a global install only when "man" is a list.
        prefix = KIT / "global"
        npm(KIT, "install", "--global", "--prefix", prefix, tarball(HOST.npm_package), tarball("dovrel"))
        page = prefix / "share" / "man" / "man1" / "dovrel.1"
        self.assertSameFile(binary(HOST).parent / "dovrel.1", page)
        done = run(["man", "-w", "dovrel"], env=dict(npm_env(), MANPATH=str(prefix / "share" / "man")))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.realpath(done.stdout.decode().strip()), os.path.realpath(page))
