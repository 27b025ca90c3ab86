"""The npm packages as a user gets them: installed from the release files
(the README's command, while the registry has none of them), then published
to a local registry and installed from it into empty projects, for this
machine, for other platforms and without optional dependencies."""
import json
import os
import subprocess

from common import (DIST, GUARD, HERE, HOST, PLATFORMS, VERSION, WORK, Case, binary, expected_answers,
                    fenced, readme_block, run)
from registry import Registry, tools

registry = None
projects = {}
# The first bytes of a program, by npm's os: Mach-O (universal or 64-bit), ELF.
FORMATS = {"darwin": (b"\xca\xfe\xba\xbe", b"\xcf\xfa\xed\xfe", b"\xfe\xed\xfa\xcf"),
           "linux": (b"\x7fELF",)}
FROM_SOURCE = "cmake --workflow --preset release"


def project(name, *options):
    """An empty project that installs dovrel as a development dependency
    with these options."""
    folder = WORK / "npm" / name
    folder.mkdir(parents=True)
    registry.npm("init", "-y", cwd=folder)
    done = registry.npm("install", "--save-dev", *options, "dovrel", cwd=folder, check=False)
    if done.returncode:
        raise RuntimeError("installing in %s failed: %s" % (folder, done.stderr.decode()))
    projects[name] = folder
    return folder


def setUpModule():
    global registry
    registry = Registry()
    try:
        # The README's command from the release files, for this machine's
        # platform package, before the registry holds any of the packages.
        line = next(l for l in readme_block("example: install from files").splitlines()
                    if l.startswith("npm "))
        for p in PLATFORMS:
            line = line.replace(p.npm_package + "-", HOST.npm_package + "-")
        folder = WORK / "npm" / "files"
        folder.mkdir(parents=True)
        os.symlink(DIST, folder / "dist")
        registry.npm("init", "-y", cwd=folder)
        done = run(["sh", "-c", line], cwd=folder, env=registry.env)
        if done.returncode:
            raise RuntimeError("%s failed: %s" % (line, done.stderr.decode()))
        projects["files"] = folder

        for tgz in [*(DIST / "npm" / ("%s-%s.tgz" % (p.npm_package, VERSION)) for p in PLATFORMS),
                    DIST / "npm" / ("dovrel-%s.tgz" % VERSION)]:
            registry.npm("publish", tgz)
        project("app")
        for p in PLATFORMS:
            if p != HOST:
                project(p.npm, "--os=" + p.os, "--cpu=" + p.cpu)
        project("no-optional", "--omit=optional")
        project("freebsd", "--os=freebsd", "--cpu=" + HOST.cpu)
    except Exception:
        registry.stop()
        raise


def tearDownModule():
    registry.stop()


def installed(folder):
    return sorted(p.name for p in (folder / "node_modules").iterdir() if not p.name.startswith("."))


def node(folder, *args, **options):
    return run(["node", *args], cwd=folder, env=registry.env, **options)


def script(folder, text, module=False):
    return node(folder, "--input-type=module" if module else "--input-type=commonjs", "-e", text)


class Install(Case):
    def test_from_the_release_files_only_dovrel_and_the_host_package(self):
        self.assertEqual(installed(projects["files"]), ["dovrel", HOST.npm_package])
        path = script(projects["files"], 'console.log(require("dovrel").binaryPath)').stdout
        self.assertSameFile(binary(HOST), path.decode().strip())

    def test_published_at_the_version(self):
        done = registry.npm("view", "dovrel@" + VERSION, "version")
        self.assertEqual(done.stdout.decode().strip(), VERSION)

    def test_from_the_registry_only_dovrel_and_the_host_package(self):
        self.assertEqual(installed(projects["app"]), ["dovrel", HOST.npm_package])

    def test_a_development_dependency_at_the_version(self):
        manifest = json.loads((projects["app"] / "package.json").read_text())
        self.assertEqual(manifest["devDependencies"]["dovrel"], "^" + VERSION)

    def test_for_another_platform_only_its_package_with_its_binary(self):
        for p in PLATFORMS:
            if p == HOST:
                continue
            with self.subTest(p.npm):
                folder = projects[p.npm]
                self.assertEqual(installed(folder), ["dovrel", p.npm_package])
                path = folder / "node_modules" / p.npm_package / "bin" / "dovrel"
                self.assertSameFile(binary(p), path)
                self.assertIn(path.read_bytes()[:4], FORMATS.get(p.os, (path.read_bytes()[:4],)),
                              "not a program for " + p.os)


class Exports(Case):
    def test_binary_path_from_require_and_import_is_the_release_binary(self):
        folder = projects["app"]
        cjs = script(folder, 'console.log(require("dovrel").binaryPath)').stdout.decode().strip()
        esm = script(folder, 'import { binaryPath } from "dovrel"; console.log(binaryPath)',
                     module=True).stdout.decode().strip()
        self.assertEqual(cjs, os.path.realpath(folder / "node_modules" / HOST.npm_package / "bin"
                                               / "dovrel"))
        self.assertEqual(esm, cjs)
        self.assertSameFile(binary(HOST), cjs)

    def test_answers_and_version_from_require_and_import_are_the_binary_s(self):
        want = {"version": VERSION, "answers": expected_answers()}
        folder = projects["app"]
        cjs = script(folder, 'const d = require("dovrel");'
                     'console.log(JSON.stringify({ version: d.version, answers: d.answers }))')
        esm = script(folder, 'import { answers, version } from "dovrel";'
                     'console.log(JSON.stringify({ version, answers }))', module=True)
        for name, done in (("require", cjs), ("import", esm)):
            with self.subTest(name):
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), want)

    def test_answers_are_frozen(self):
        done = script(projects["app"], 'const { answers } = require("dovrel");'
                      'console.log(Object.isFrozen(answers) && Object.isFrozen(answers.cpu))')
        self.assertEqual(done.stdout, b"true\n")

    def test_types_for_import_and_require(self):
        folder = projects["app"]
        for name in ("esm.mts", "cjs.cts"):
            (folder / name).write_text((HERE / "types" / name).read_text())
        # Each parsed answer, written out as a literal, satisfies Attribution:
        # a field missing from the interface or from the JSON fails.
        answers = expected_answers()
        (folder / "attribution.mts").write_text(
            'import type { Attribution } from "dovrel";\n' + "".join(
                "export const %s = %s satisfies Attribution;\n" % (name, a["json"])
                for name, a in answers.items()))
        done = node(folder, tools() / "typescript" / "bin" / "tsc", "--noEmit", "--strict",
                    "--module", "nodenext", "--moduleResolution", "nodenext",
                    "esm.mts", "cjs.cts", "attribution.mts")
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())


class Runs(Case):
    def test_binary_path_drives_the_whole_dialogue(self):
        path = script(projects["app"], 'console.log(require("dovrel").binaryPath)').stdout
        self.assertDialogue([path.decode().strip()])

    def test_npx_dovrel_drives_the_whole_dialogue(self):
        self.assertDialogue(["npx", "--no", "dovrel"], cwd=projects["app"], env=registry.env)

    def test_readme_node_example(self):
        example = projects["app"] / "example.cjs"
        example.write_text(readme_block("example: node"))
        done = node(projects["app"], example)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, (HERE / "example.out").read_bytes())

    def test_the_package_readme_example(self):
        readme = (projects["app"] / "node_modules" / "dovrel" / "README.md").read_text()
        example = projects["app"] / "package-example.cjs"
        example.write_text(fenced("js", readme))
        done = node(projects["app"], example)
        self.assertEqual(done.returncode, 0, done.stderr)

    def vanished_reader(self, argv):
        """argv's status when the reader of its output goes away while
        dovrel has replies left to write."""
        feed = WORK / "feed"
        feed.write_bytes(b"why is cpu high?\n" * 100000)
        with open(feed, "rb") as stdin, subprocess.Popen(
                [str(a) for a in argv], stdin=stdin, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, cwd=projects["app"], env=registry.env) as proc:
            proc.stdout.read(100)
            proc.stdout.close()
            return proc.wait(timeout=GUARD)

    def test_reader_gone_npx_and_the_launcher_end_141(self):
        for argv in (["npx", "--no", "dovrel"], [projects["app"] / "node_modules" / ".bin" / "dovrel"]):
            with self.subTest(argv[0]):
                self.assertEqual(self.vanished_reader(argv), 141, "not 128 + SIGPIPE")

    def test_launcher_sent_a_signal_dies_by_it_and_the_binary_ends(self):
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                done = run([HERE / "launcher-signal", projects["app"] / "node_modules" / ".bin"
                            / "dovrel", name])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


# Node prints an uncaught error with its stack; a driver that reads the
# export gets the Error, whose message is what counts there.
READ_EXPORT = 'try { require("dovrel").binaryPath } catch (e) { console.error(e.message); process.exit(1) }'
IMPORT_EXPORT = 'import("dovrel").catch((e) => { console.error(e.message); process.exit(1) })'


class NoBinary(Case):
    def assertFailsClearly(self, folder, platform, argv, **options):
        done = run(argv, cwd=folder, env=registry.env, **options)
        self.assertNotEqual(done.returncode, 0, "succeeded")
        self.assertEqual(done.stdout, b"")
        message = done.stderr.decode()
        self.assertIn(platform, message)
        self.assertIn(FROM_SOURCE, message)
        self.assertNotRegex(message, r"(?m)^ *at ", "a stack trace")

    def test_without_optional_dependencies(self):
        folder = projects["no-optional"]
        self.assertEqual(installed(folder), ["dovrel"])
        platform = "%s %s" % (HOST.os, HOST.cpu)
        for name, argv in (("binaryPath", ["node", "-e", READ_EXPORT]),
                           ("import", ["node", "-e", IMPORT_EXPORT]),
                           ("npx dovrel", ["npx", "--no", "dovrel"])):
            with self.subTest(name):
                self.assertFailsClearly(folder, platform, argv)

    def test_on_a_platform_without_a_package(self):
        folder = projects["freebsd"]
        self.assertEqual(installed(folder), ["dovrel"])
        fake = WORK / "freebsd.js"
        fake.write_text('Object.defineProperty(process, "platform", { value: "freebsd" });\n')
        for name, argv in (("binaryPath", ["node", "-r", fake, "-e", READ_EXPORT]),
                           ("launcher", ["node", "-r", fake, "node_modules/dovrel/bin/dovrel"])):
            with self.subTest(name):
                self.assertFailsClearly(folder, "freebsd " + HOST.cpu, argv)
