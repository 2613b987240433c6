// The page script as the build serves it: frontend/src/*.js joined in the order of their file names.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const SOURCES = path.join(__dirname, '..', '..', 'frontend', 'src');

function pageScriptSources() {
  return fs.readdirSync(SOURCES).filter((name) => name.endsWith('.js')).sort().map((name) => path.join(SOURCES, name));
}

function joinedPageScript() {
  return pageScriptSources().map((file) => fs.readFileSync(file, 'utf8')).join('');
}

module.exports = { pageScriptSources, joinedPageScript };
