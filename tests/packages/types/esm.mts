// Compiled by the package tests against the installed package's declarations.
import { answers, binaryPath, version } from "dovrel";
import type { Answer, Attribution } from "dovrel";

const path: string = binaryPath;
const release: string = version;
const latency: Answer = answers.latency;
const texts: string[] = [answers.cpu.json, answers.cpu.context, answers.cpu.reply];
const attribution: Attribution = JSON.parse(latency.json);
const confidence: number = attribution.confidence;
const metric: string = attribution.signals[0].metric;
// @ts-expect-error the path is a string
const wrong: number = binaryPath;
// @ts-expect-error there are two answers only
const other = answers.memory;
// @ts-expect-error the answers cannot be changed
answers.cpu.json = "";
export { path, release, texts, confidence, metric, wrong, other };
