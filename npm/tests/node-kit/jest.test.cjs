// The kit's cases under Jest, five at a time, with the kit required as
// CommonJS.
const kit = require("dovrel/testing");

for (const [name, run] of require("./cases.cjs")(kit)) test.concurrent(name, run, 60000);
