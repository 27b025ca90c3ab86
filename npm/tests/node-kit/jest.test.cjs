// The kit's cases under Jest, five at a time, with the kit required as
// CommonJS.
const { startSession } = require("dovrel/testing");

for (const [name, run] of require("./cases.cjs")(startSession)) test.concurrent(name, run, 60000);
