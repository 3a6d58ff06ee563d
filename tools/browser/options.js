// Command-line options of the tools: "--name value" pairs.
"use strict";

// The value that follows name on the command line, or fallback; an option
// without a fallback must be given.
function option(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error(`${name} is missing`);
  return fallback;
}

module.exports = { option };
