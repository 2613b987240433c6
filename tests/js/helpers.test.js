// The shared page helpers: timestamps, counts, escaping, event levels and the pager.
'use strict';

process.env.TZ = 'Etc/GMT-2';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, click } = require('./page_harness');
const { joinedPageScript } = require('./page_source');

const page = loadPage({ start: false });
const w = page.window;

test('formatTimestamp', () => {
  const rows = [
    [undefined, '-'],                                   // absent
    ['', '-'],                                          // empty
    ['not a date', 'not a date'],                       // unreadable text comes back unchanged
    ['2026-05-18T14:03:07Z', '05/18/2026, 16:03:07'],   // local time two hours ahead of UTC
    ['2026-05-18T22:30:00+00:00', '05/19/2026, 00:30:00'], // midnight is 00, never 24
    ['2026-01-02T03:04:05.678+02:00', '01/02/2026, 03:04:05'], // offset and fraction
  ];
  for (const [input, expected] of rows) {
    assert.equal(w.formatTimestamp(input), expected, `formatTimestamp(${JSON.stringify(input)})`);
  }
});

test('formatNumber', () => {
  const rows = [
    [0, '0'],
    [999, '999'],
    [2.5, '2.5'],             // a fraction keeps its decimals
    [1000, '1.0K'],
    [1450, '1.4K'],           // 1.45 is held a little below the half
    [1500, '1.5K'],
    [9999, '10.0K'],
    [999950, '1000.0K'],      // thresholds are tested before rounding
    [1000000, '1.0M'],
    [1250000, '1.3M'],        // an exact half goes up
  ];
  for (const [input, expected] of rows) {
    assert.equal(w.formatNumber(input), expected, `formatNumber(${input})`);
  }
});

test('escapeHtml leaves none of the five markup characters', () => {
  const rows = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    [0, '0'],
    ['<a href="x" title=\'y\'>&</a>', '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    ['&lt;', '&amp;lt;'],     // already-escaped text is escaped again, not trusted
  ];
  for (const [input, expected] of rows) {
    assert.equal(w.escapeHtml(input), expected, `escapeHtml(${JSON.stringify(input)})`);
    assert.equal(w.escapeHtmlNotif(input), expected, `escapeHtmlNotif(${JSON.stringify(input)})`);
  }
});

test('a value written into an inline handler reaches the handler unchanged', () => {
  const box = page.document.createElement('div');
  page.document.body.appendChild(box);
  const received = [];
  w.receiveArg = (v) => received.push(v);
  const ids = ["it's", 'say "hi"', 'back\\slash', '</div><b>', 'a&amp;b', '\u2028line'];
  box.innerHTML = ids.map((id) => '<button onclick="receiveArg(' + w.inlineArg(id) + ')">x</button>').join('');
  box.querySelectorAll('button').forEach((b) => click(b));
  assert.deepEqual(received, ids);
  assert.equal(box.querySelectorAll('b').length, 0, 'no markup escaped the attribute');
});

test('levelName and levelClass', () => {
  const rows = [
    [1, 'CRITICAL', 'level-critical'],
    [2, 'ERROR', 'level-error'],
    [3, 'WARNING', 'level-warning'],
    [4, 'INFO', 'level-info'],
    [5, 'VERBOSE', 'level-audit'],   // no verbose badge class
    [0, 'AUDIT', 'level-audit'],
    [6, 'AUDIT', 'level-audit'],
    [255, 'AUDIT', 'level-audit'],
    ['3', 'AUDIT', 'level-audit'],   // a digit as text is not a level
    [undefined, 'AUDIT', 'level-audit'],
  ];
  for (const [level, name, cls] of rows) {
    assert.equal(w.levelName(level), name, `levelName(${JSON.stringify(level)})`);
    assert.equal(w.levelClass(level), cls, `levelClass(${JSON.stringify(level)})`);
  }
});

// Reads a pager's markup back as "[3]" for the current page, "..." for a gap, numbers for the rest.
function pagerShape(html) {
  const box = page.document.createElement('div');
  box.innerHTML = html;
  const parts = [];
  for (const el of box.children) {
    const text = el.textContent;
    if (el.classList.contains('pagination-dots')) parts.push('...');
    else if (/Previous|Next/.test(text)) parts.push((el.disabled ? '!' : '') + (text.includes('Previous') ? 'prev' : 'next'));
    else parts.push(el.classList.contains('active') ? '[' + text + ']' : text);
  }
  return parts.join(' ');
}

test('renderPagination window', () => {
  const rows = [
    [0, 0, ''],
    [0, 1, ''],
    [0, 2, '!prev [1] 2 next'],
    [1, 2, 'prev 1 [2] !next'],
    [2, 5, 'prev 1 2 [3] 4 5 next'],
    [0, 6, '!prev [1] 2 3 4 5 6 next'],
    [3, 7, 'prev 1 2 3 [4] 5 6 7 next'],
    [0, 10, '!prev [1] 2 3 4 5 ... 10 next'],
    [5, 10, 'prev 1 ... 4 5 [6] 7 8 ... 10 next'],
    [9, 10, 'prev 1 ... 6 7 8 9 [10] !next'],
    [3, 10, 'prev 1 2 3 [4] 5 6 ... 10 next'],  // start 1: first page without a gap
    [99, 200, 'prev 1 ... 98 99 [100] 101 102 ... 200 next'],
  ];
  for (const [current, pages, expected] of rows) {
    assert.equal(pagerShape(w.renderPagination(current, pages, 'logsGoTo')), expected, `page ${current} of ${pages}`);
  }
});

test('pager buttons call the go-to function; the current page and disabled ends do nothing', () => {
  const box = page.document.createElement('div');
  page.document.body.appendChild(box);
  const visits = [];
  w.testGoTo = (p) => visits.push(p);
  box.innerHTML = w.renderPagination(9, 10, 'testGoTo');
  const buttons = box.querySelectorAll('button');
  const byLabel = (label) => buttons.find((b) => b.textContent.includes(label));
  for (const label of ['Previous', '1', '6', '10', 'Next']) byLabel(label).click();
  assert.deepEqual(visits, [8, 0, 5]);
  assert.equal(byLabel('Previous').textContent, '\u276E Previous');
  assert.equal(byLabel('Next').textContent, 'Next \u276F');
});

test('app.js declares each global function once', () => {
  const source = joinedPageScript();
  const names = [...source.matchAll(/^(?:async\s+)?function\s+([A-Za-z0-9_$]+)/gm)].map((m) => m[1]);
  const repeated = names.filter((n, i) => names.indexOf(n) !== i);
  assert.deepEqual(repeated, [], 'a later declaration would silently replace an earlier one');
});
