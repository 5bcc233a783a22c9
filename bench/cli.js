'use strict';
// Switches of the bench scripts: "--name value" pairs over the defaults in `a`; an unknown name is an error.
function options(a) {
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in a)) throw new Error(`unknown option ${argv[i]}`);
    a[key] = argv[++i] ?? '';
  }
  return a;
}

module.exports = { options };
