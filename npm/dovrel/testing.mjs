// The test kit for ES modules: the same exports as require("dovrel/testing").
import { createRequire } from "node:module";

const kit = createRequire(import.meta.url)("./testing.js");
export const { ReplyError, readJournal, relayCommand, relayFixture, relayPath, startSession } = kit;
export const { writeRecording } = kit;
