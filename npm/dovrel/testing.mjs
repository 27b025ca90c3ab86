// The test kit for ES modules: the same exports as require("dovrel/testing").
import { createRequire } from "node:module";

export const { ReplyError, readJournal, relayCommand, relayPath, startSession } = createRequire(import.meta.url)(
  "./testing.js",
);
