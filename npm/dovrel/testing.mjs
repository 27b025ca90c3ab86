// The test kit for ES modules: the same function as require("dovrel/testing").
import { createRequire } from "node:module";

export const { startSession } = createRequire(import.meta.url)("./testing.js");
