// Prepended to every program of the browser build that runs in node (the core's tests, the parity
// run): hands the module its wasm bytes from the file beside the script, as this emscripten's glue
// would otherwise fetch them through a URL that node refuses.
if (typeof process == "object" && process.versions && process.versions.node && !Module["wasmBinary"]) {
  Module["wasmBinary"] = require("fs").readFileSync(__filename.replace(/\.js$/, ".wasm"));
}
