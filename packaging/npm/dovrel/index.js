"use strict";
// Finds the dovrel binary in the platform package that npm installed beside
// this one, and gives the canned answers. Nothing is downloaded or built here;
// tools/pack-npm fills in the platforms and the answers.

const packages = @PACKAGES@;
const fromSource =
  "To build it from source: cmake --workflow --preset release, then use build/release/dovrel.";

function find() {
  const platform = `${process.platform} ${process.arch}`;
  const name = packages[platform];
  if (name === undefined) {
    throw new Error(
      `dovrel: there is no prebuilt binary for ${platform}; the npm packages cover ` +
        `${Object.keys(packages).join(", ")}. ${fromSource}`,
    );
  }
  try {
    return require.resolve(`${name}/bin/dovrel`);
  } catch {
    throw new Error(
      `dovrel: the package ${name}, which holds the binary for ${platform}, is not installed. ` +
        "It is an optional dependency of dovrel: install again without --omit=optional, " +
        `--no-optional or a different --os/--cpu. ${fromSource}`,
    );
  }
}

function frozen(object) {
  for (const value of Object.values(object)) {
    if (typeof value === "object") frozen(value);
  }
  return Object.freeze(object);
}

let found;
Object.defineProperty(exports, "binaryPath", {
  enumerable: true,
  get() {
    if (found === undefined) found = find();
    return found;
  },
});
exports.version = require("./package.json").version;
// What dovrel writes, cut from the release binary's own output when this
// package was made.
exports.answers = frozen(@ANSWERS@);
