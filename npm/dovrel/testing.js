"use strict";
// The test kit: a session with dovrel that checks every reply
// (testing/session.js), and the relay that shapes replies, with its journal
// read back, a fixture for one test and recordings (testing/relay.js).

const { startSession, ReplyError } = require("./testing/session.js");
const { relayPath, relayCommand, readJournal, relayFixture, writeRecording } = require("./testing/relay.js");

exports.startSession = startSession;
exports.ReplyError = ReplyError;
exports.relayPath = relayPath;
exports.relayCommand = relayCommand;
exports.readJournal = readJournal;
exports.relayFixture = relayFixture;
exports.writeRecording = writeRecording;
