"use strict";
// Finds the dovrel binary in the platform package that npm installed beside
// this one. Nothing is downloaded or built here.

const path = require("node:path");

const packages = {
  "darwin arm64": "dovrel-darwin-arm64",
  "darwin x64": "dovrel-darwin-x64",
  "linux arm64": "dovrel-linux-arm64",
  "linux x64": "dovrel-linux-x64",
};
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

let found;
Object.defineProperty(exports, "binaryPath", {
  enumerable: true,
  get() {
    if (found === undefined) found = find();
    return found;
  },
});
