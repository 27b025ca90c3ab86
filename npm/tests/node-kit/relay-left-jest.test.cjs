// relay-left.cjs under Jest, its tests side by side, with the kit required as
// CommonJS: there the test's context is expect.
const kit = require("dovrel/testing");

for (const [name, run] of require("./relay-left.cjs")(kit)) test.concurrent(name, () => run(expect));
