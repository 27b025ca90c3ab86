"""The wheels as a user gets them: installed with the README's command from
the release files into a fresh virtual environment, and with --user and
--prefix; and which wheel pip picks for each platform tag."""
import json
import os
import re
import shutil

from common import (DIST, HERE, HOST, PLATFORMS, PYTHON, VERSION, WORK, Case, binary,
                    expected_answers, fenced, readme_block, run)
from test_contents import wheel_name

VENV = WORK / "venv"
BIN = VENV / "bin"


def setUpModule():
    run([PYTHON, "-m", "venv", VENV], check=True)
    # The README's command, with the environment's pip, in a folder that
    # holds the release files as dist/.
    line = next(l for l in readme_block("example: install from files").splitlines()
                if l.startswith("pip "))
    folder = WORK / "pip"
    folder.mkdir()
    os.symlink(DIST, folder / "dist")
    done = run(["sh", "-c", line], cwd=folder, env=dict(os.environ, PATH="%s:%s" % (
        BIN, os.environ["PATH"]), PIP_DISABLE_PIP_VERSION_CHECK="1"))
    if done.returncode:
        raise RuntimeError("%s failed: %s" % (line, done.stderr.decode()))


def python(code, interpreter=BIN / "python", **options):
    return run([interpreter, "-c", code], **options)


def site_packages(prefix):
    return next(prefix.glob("lib/python3*/site-packages"))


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


class OtherSchemes(Case):
    def test_user_install(self):
        env = WORK / "venv-user"
        run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", env], check=True)
        base = dict(os.environ, PYTHONUSERBASE=str(WORK / "userbase"))
        run([BIN / "pip", "--python", env / "bin" / "python", "install", "--quiet", "--user",
             "--no-index", "--find-links", DIST / "wheels", "dovrel"], env=base, check=True)
        done = python("import dovrel; print(dovrel.binary_path())", env / "bin" / "python", env=base)
        self.assertEqual(done.stdout.decode().strip(), str(WORK / "userbase" / "bin" / "dovrel"),
                         done.stderr)

    def test_prefix_install_and_a_clear_message_once_the_binary_is_gone(self):
        prefix = WORK / "prefix"
        run([BIN / "pip", "install", "--quiet", "--ignore-installed", "--prefix", prefix,
             "--no-index", "--find-links", DIST / "wheels", "dovrel"], check=True)
        env = dict(os.environ, PYTHONPATH=str(site_packages(prefix)))
        done = python("import dovrel; print(dovrel.binary_path())", PYTHON, env=env)
        self.assertEqual(done.stdout.decode().strip(), str(prefix / "bin" / "dovrel"), done.stderr)
        (prefix / "bin" / "dovrel").unlink()
        done = python("import dovrel; dovrel.binary_path()", PYTHON, env=env)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr.decode(), r"(?m)^FileNotFoundError: dovrel: no dovrel binary"
                         r".*cmake --workflow --preset release")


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
