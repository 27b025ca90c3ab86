// Compiled by tests/packages/run against the installed package's declarations.
import dovrel = require("dovrel");

const path: string = dovrel.binaryPath;
// @ts-expect-error the path is a string
const wrong: number = dovrel.binaryPath;
export { path, wrong };
