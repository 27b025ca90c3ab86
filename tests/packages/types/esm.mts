// Compiled by tests/packages/run against the installed package's declarations.
import { binaryPath } from "dovrel";

const path: string = binaryPath;
// @ts-expect-error the path is a string
const wrong: number = binaryPath;
export { path, wrong };
