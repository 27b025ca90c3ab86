"""The wheels as a user gets them: installed with the README's command from
the release files into a fresh virtual environment, and in each of pip's
layouts beside another dovrel; and which wheel pip picks for each platform
tag."""
import json
import os
import re
import shutil

from common import (CPU_REQUEST, DIST, HERE, HOST, LATENCY_REQUEST, PLATFORMS, PYTHON, VERSION, WORK,
                    Case, binary, expected_answers, fenced, readme_block, run)
from test_contents import wheel_name

VENV = WORK / "venv"
BIN = VENV / "bin"


def setUpModule():
    run([PYTHON, "-m", "venv", VENV], check=True)
    # The README's command, with the environment's pip, in a folder that
    # holds the release files as dist/.
    line = next(text for text in readme_block("example: install from files").splitlines()
                if text.startswith("pip "))
    folder = WORK / "pip"
    folder.mkdir()
    os.symlink(DIST, folder / "dist")
    done = run(["sh", "-c", line], cwd=folder, env=dict(os.environ, PATH="%s:%s" % (
        BIN, os.environ["PATH"]), PIP_DISABLE_PIP_VERSION_CHECK="1"))
    if done.returncode:
        raise RuntimeError("%s failed: %s" % (line, done.stderr.decode()))


def python(code, interpreter=BIN / "python", **options):
    return run([interpreter, "-c", code], **options)


class Installed(Case):
    def test_on_the_environment_s_path_and_binary_path_finds_it(self):
        self.assertEqual(shutil.which("dovrel", path=str(BIN)), str(BIN / "dovrel"))
        self.assertSameFile(binary(HOST), BIN / "dovrel")
        done = python("import dovrel; print(dovrel.binary_path())")
        self.assertEqual(done.stdout.decode().strip(), str(BIN / "dovrel"), done.stderr)

    def test_dovrel_on_path_drives_the_whole_dialogue(self):
        self.assertDialogue(["dovrel"], env=dict(os.environ, PATH="%s:%s" % (BIN, os.environ["PATH"])))

    def test_answers_and_version_are_the_binary_s(self):
        done = python("import json, dovrel; print(json.dumps({'version': dovrel.__version__, "
                      "'answers': {n: getattr(dovrel.answers, n)._asdict() for n in "
                      "dovrel.answers._fields}}))")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout),
                         {"version": VERSION, "answers": expected_answers()})

    def test_typed(self):
        done = python("\n".join([
            "import json, os, typing, dovrel",
            "def names(hints): return {k: v.__name__ for k, v in hints.items()}",
            "print(json.dumps({c.__name__: names(typing.get_type_hints(c))",
            "                  for c in (dovrel, dovrel.Answer, dovrel.Answers)}))",
            "print(os.path.isfile(os.path.join(os.path.dirname(dovrel.__file__), 'py.typed')))"]))
        self.assertEqual(done.returncode, 0, done.stderr)
        hints, typed = done.stdout.decode().splitlines()
        self.assertEqual(json.loads(hints), {
            "dovrel": {"__version__": "str", "answers": "Answers"},
            "Answer": {"json": "str", "context": "str", "reply": "str"},
            "Answers": {"latency": "Answer", "cpu": "Answer"}})
        self.assertEqual(typed, "True", "no py.typed")

    def test_readme_python_example(self):
        example = WORK / "example.py"
        example.write_text(readme_block("example: python"))
        done = run([BIN / "python", example])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, (HERE / "example.out").read_bytes())

    def test_the_package_readme_example(self):
        metadata = run([BIN / "python", "-c", "import importlib.metadata as m; "
                        "print(m.metadata('dovrel')['Description'] or m.metadata('dovrel').get_payload())"])
        done = run([BIN / "python", "-c", fenced("python", metadata.stdout.decode())])
        self.assertEqual(done.returncode, 0, done.stderr)


# What the Python in use reports: the path binary_path() gives, the module
# it imported, its answers, and what that binary answers to their requests.
REPORT = """
import json, subprocess, dovrel
path = dovrel.binary_path()
requests = %r
print(json.dumps({"path": path, "module": dovrel.__file__, "replies": {
    name: subprocess.run([path], input=request.encode(), capture_output=True).stdout.decode()
    for name, request in requests.items()}, "answers": {
    name: "> " + getattr(dovrel.answers, name).reply for name in requests}}))
""" % {"cpu": CPU_REQUEST.decode(), "latency": LATENCY_REQUEST.decode()}


def decoy(folder):
    """Another install's dovrel in FOLDER, which answers otherwise."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "dovrel").write_text("#!/bin/sh\necho another dovrel\n")
    (folder / "dovrel").chmod(0o755)


class Layouts(Case):
    def test_binary_path_is_this_install_s_own_in_each_pip_layout(self):
        # The Python that imports dovrel has another dovrel in its own
        # scripts folder (but in the venv layout, where that folder is the
        # install's), and another dovrel is first on PATH.
        in_use = WORK / "in-use"
        python = in_use / "bin" / "python"
        run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", in_use], check=True)
        decoy(in_use / "bin")
        decoy(WORK / "on-path")
        base = dict(os.environ, PATH="%s:%s" % (WORK / "on-path", os.environ["PATH"]),
                    HOME=str(WORK / "home"), PIP_DISABLE_PIP_VERSION_CHECK="1")
        venv, system, user, prefix = (WORK / n for n in ("own-venv", "system", "user", "prefix"))
        for folder in (venv, system):
            run([PYTHON, "-m", "venv", "--without-pip", folder], check=True)
        # pip's RECORD for a --target folder two below the Python in use
        # names ../../bin/dovrel, which is that Python's other dovrel.
        target = in_use / "layer" / "python"
        layouts = [
            # name, the Python pip installs for, pip's options, the folder
            # installed into (its bin gets the binary), the Python that
            # imports dovrel, whether from PYTHONPATH, and its environment
            ("venv", venv / "bin" / "python", [], venv, venv / "bin" / "python", False, {}),
            ("a Python's own site, as the system's", system / "bin" / "python", [], system, python,
             True, {}),
            ("--user", python, ["--user"], user, python, False, {"PYTHONUSERBASE": str(user)}),
            ("--prefix", None, ["--ignore-installed", "--prefix", prefix], prefix, python, True, {}),
            ("--target", None, ["--target", target], target, python, True, {}),
        ]
        for name, installs_for, options, into, importer, via_pythonpath, extra in layouts:
            with self.subTest(name):
                env = dict(base, **extra)
                done = run([BIN / "pip", *(["--python", installs_for] if installs_for else []),
                            "install", "--quiet", "--no-index", "--find-links", DIST / "wheels",
                            *options, "dovrel"], env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                site = next(into.glob("lib/python3*/site-packages"), into)
                if via_pythonpath:
                    env["PYTHONPATH"] = str(site)
                done = run([importer, "-c", REPORT], env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                report = json.loads(done.stdout)
                self.assertEqual(report["module"], str(site / "dovrel" / "__init__.py"))
                self.assertEqual(report["path"], str(into / "bin" / "dovrel"))
                self.assertEqual(report["replies"], report["answers"])
                self.assertEqual(report["answers"], {n: "> " + a["reply"]
                                                     for n, a in expected_answers().items()})
                self.assertSameFile(binary(HOST), into / "bin" / "dovrel")

                # With the binary gone, the other dovrels are no answer,
                # and the message says where it looked.
                (into / "bin" / "dovrel").unlink()
                done = run([importer, "-c", "import dovrel; dovrel.binary_path()"], env=env)
                self.assertNotEqual(done.returncode, 0)
                self.assertRegex(done.stderr.decode(), r"(?m)^FileNotFoundError: dovrel: no dovrel "
                                 r"binary.* in (.*, )?%s(, .*)?; .*cmake --workflow --preset release$"
                                 % re.escape(str(into / "bin")))
                # With the RECORD gone as well, it names the RECORD.
                record = site / ("dovrel-%s.dist-info" % VERSION) / "RECORD"
                record.unlink()
                done = run([importer, "-c", "import dovrel; dovrel.binary_path()"], env=env)
                self.assertRegex(done.stderr.decode(), r"(?m)^FileNotFoundError: dovrel: no dovrel "
                                 r"binary listed in %s; .*cmake --workflow --preset release$"
                                 % re.escape(str(record)))


def releases(tag):
    """For a universal2 wheel's tag, the macOS releases whose tags for one
    architecture it serves: its own and a later one; none for other tags."""
    match = re.fullmatch(r"macosx_(\d+)_\d+_universal2", tag)
    return [int(match.group(1)), int(match.group(1)) + 3] if match else []


class Picks(Case):
    def picked(self, tag):
        report = WORK / "report.json"
        if report.exists():
            report.unlink()
        done = run([BIN / "pip", "install", "--quiet", "--dry-run", "--no-index", "--find-links",
                    DIST / "wheels", "--only-binary=:all:", "--platform", tag, "--target",
                    WORK / "target", "--report", report, "dovrel"])
        if done.returncode:
            return None
        return [i["download_info"]["url"].rsplit("/", 1)[1]
                for i in json.loads(report.read_text())["install"]]

    def test_each_platform_tag_picks_its_wheel(self):
        cases = []
        for p in PLATFORMS:
            for tag in p.wheel_tags:
                cases.append((tag, wheel_name(p.archive)))
                for release in releases(tag):
                    cases.append(("macosx_%d_0_%s" % (release, p.uname.split()[1]),
                                  wheel_name(p.archive)))
        cases.append(("win_amd64", None))  # no wheel for a platform not in the table
        for tag, wheel in cases:
            with self.subTest(tag):
                self.assertEqual(self.picked(tag), [wheel] if wheel else None)
