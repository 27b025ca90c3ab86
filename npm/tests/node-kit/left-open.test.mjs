// Sessions a test leaves open do not keep node --test running.
import { test } from "node:test";
import { leaveOpen } from "./left-open.mjs";

test("sessions left open", leaveOpen);
