const { invoke } = window.__ZELMOR__.core; // The console page script: frame, shared helpers, then one block per view.

// Views are looked up by name when they are needed, so a view block may define its functions anywhere below.
function callPageFunction(name, ...args) {
  const fn = window[name];
  if (typeof fn === 'function') return fn(...args);
  return undefined;
}

// Enter or Space on a focusable element that acts on click (the bell, clickable rows) clicks it.
function pressOnKey(event) {
  if (!event || (event.key !== 'Enter' && event.key !== ' ')) return;
  if (event.target !== event.currentTarget) return;
  event.preventDefault();
  event.currentTarget.click();
}

// A view's status line: text in one of the styles "info", "busy", "success", "warning", "error" or "muted".
var STATUS_COLOURS = {
  info: 'var(--accent)', busy: 'var(--accent)', success: 'var(--success)', warning: 'var(--warning)',
  error: 'var(--danger)', muted: 'var(--text-secondary)',
};

function setStatus(id, text, kind) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = text;
  el.style.color = text ? STATUS_COLOURS[kind] || '' : '';
  el.classList.toggle('is-error', kind === 'error' && text !== '');
  el.classList.toggle('is-busy', kind === 'busy' && text !== '');
}

// A button that waits: disabled, its content replaced, and its width kept so the toolbar does not jump. A disabled
// button loses the focus: a button pressed from the keyboard gets it back once it is usable again.
var BUTTON_IDLE_HTML = new WeakMap();
var BUTTON_FOCUS_RING = new WeakMap();

function setButtonBusy(button, busyHtml) {
  if (!button) return;
  if (!BUTTON_IDLE_HTML.has(button)) BUTTON_IDLE_HTML.set(button, button.innerHTML);
  if (document.activeElement === button) BUTTON_FOCUS_RING.set(button, showsFocusRing(button));
  const width = button.offsetWidth;
  if (width && button.style) button.style.minWidth = width + 'px';
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.innerHTML = busyHtml;
}

function setButtonIdle(button, idleHtml) {
  if (!button) return;
  button.disabled = false;
  button.removeAttribute('aria-busy');
  const saved = BUTTON_IDLE_HTML.get(button);
  button.innerHTML = idleHtml !== undefined ? idleHtml : saved !== undefined ? saved : button.innerHTML;
  BUTTON_IDLE_HTML.delete(button);
  if (button.style) button.style.minWidth = '';
  if (BUTTON_FOCUS_RING.has(button) && focusIsLost()) focusControl(button, BUTTON_FOCUS_RING.get(button));
  BUTTON_FOCUS_RING.delete(button);
}

// Whether the focused `el` shows the focus ring, as it does when the keyboard brought the focus there.
function showsFocusRing(el) {
  try {
    return el.matches(':focus-visible');
  } catch (_) {
    return false;
  }
}

// Gives the focus back to a control, with the ring when the control it stands for showed one.
function focusControl(el, ring) {
  el.focus({ focusVisible: ring === true });
}

// True when no control holds the focus (it fell to the page when its control was disabled or redrawn).
function focusIsLost() {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement ||
    !(document.body && document.body.contains(active));
}

// Where the focus stands in a container whose items (rows, cards) carry `data-key` and whose controls carry
// `data-action`; null when it is elsewhere. Taken when an action starts, before its control is redrawn.
function focusMark(containerId) {
  const box = document.getElementById(containerId);
  const active = document.activeElement;
  if (!box || !active || active === box || !box.contains(active)) return null;
  const item = active.closest('[data-key]');
  const items = Array.from(box.querySelectorAll('[data-key]'));
  return { containerId, key: item ? item.getAttribute('data-key') : null, action: active.getAttribute('data-action'),
    position: Math.max(0, items.indexOf(item)), ring: showsFocusRing(active) };
}

// Once an action's outcome is drawn, the focus goes back to its control while that is there and usable; else to
// the same action of the nearest item after it (the one that took its place when it left), then before it; else to
// any control of those items, else to `fallbackId`. A focus the user has put elsewhere meanwhile stays there.
function restoreFocus(mark, fallbackId) {
  if (!mark || !focusIsLost()) return;
  const box = document.getElementById(mark.containerId);
  const usable = (el) => !!el && !el.disabled && typeof el.focus === 'function';
  let target = null;
  if (box) {
    const keyed = Array.from(box.querySelectorAll('[data-key]'));
    const items = keyed.length > 0 ? keyed : [box];
    let at = items.findIndex((item) => item.getAttribute('data-key') === mark.key);
    if (at < 0) at = Math.min(mark.position, items.length);
    const order = items.slice(at).concat(items.slice(0, at).reverse());
    const controls = order.map((item) => Array.from(item.querySelectorAll('[data-action]')).filter(usable));
    const same = controls.map((list) => list.find((el) => el.getAttribute('data-action') === mark.action)).find(Boolean);
    target = same || controls.map((list) => list[0]).find(Boolean) || null;
  }
  if (!target && fallbackId) target = document.getElementById(fallbackId);
  if (usable(target)) focusControl(target, mark.ring);
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Shared helpers: timestamps, counts, escaping, event levels, pager, icons

var EVENT_LEVELS = new Map([
  [1, { name: 'CRITICAL', cls: 'level-critical' }],
  [2, { name: 'ERROR', cls: 'level-error' }],
  [3, { name: 'WARNING', cls: 'level-warning' }],
  [4, { name: 'INFO', cls: 'level-info' }],
  [5, { name: 'VERBOSE', cls: 'level-audit' }],
]);
var EVENT_LEVEL_OTHER = { name: 'AUDIT', cls: 'level-audit' };

var PAGER_WINDOW = 5;
// Records asked for by the Logs and Threats views.
var RECENT_RECORD_COUNT = 2000;

function pad2(n) {
  return String(n).padStart(2, '0');
}

function formatTimestamp(ts) {
  if (ts === undefined || ts === null || ts === '') return '-';
  try {
    const d = new Date(ts);
    if (Number.isNaN(d.getTime())) return ts;
    return pad2(d.getMonth() + 1) + '/' + pad2(d.getDate()) + '/' + String(d.getFullYear()).padStart(4, '0') +
      ', ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  } catch (_) {
    return ts;
  }
}

function formatNumber(n) {
  if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'K';
  return String(n);
}

function escapeHtml(str) {
  if (str === null || str === undefined || str === '') return '';
  return String(str)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A value handed to an inline handler: its JSON string literal, escaped for the attribute it sits in.
function inlineArg(value) {
  return escapeHtml(JSON.stringify(value === null || value === undefined ? '' : String(value)));
}

function levelName(level) {
  return (EVENT_LEVELS.get(level) || EVENT_LEVEL_OTHER).name;
}

function levelClass(level) {
  return (EVENT_LEVELS.get(level) || EVENT_LEVEL_OTHER).cls;
}

function renderPagination(currentPage, totalPages, goToFn) {
  if (!(totalPages > 1)) return '';
  const go = (page) => ' onclick="' + escapeHtml(goToFn) + '(' + page + ')"';
  const pageButton = (i) => (i === currentPage
    ? '<button class="btn btn-sm active">' + (i + 1) + '</button>'
    : '<button class="btn btn-sm"' + go(i) + '>' + (i + 1) + '</button>');
  const dots = '<span class="pagination-dots">...</span>';

  let html = '<button class="btn btn-sm"' + (currentPage <= 0 ? ' disabled' : '') + go(currentPage - 1) + '>\u276E Previous</button>';
  let start = Math.max(0, currentPage - 2);
  const end = Math.min(totalPages, start + PAGER_WINDOW);
  if (end - start < PAGER_WINDOW) start = Math.max(0, end - PAGER_WINDOW);
  if (start > 0) {
    html += pageButton(0);
    if (start > 1) html += dots;
  }
  for (let i = start; i < end; i++) html += pageButton(i);
  if (end < totalPages) {
    if (end < totalPages - 1) html += dots;
    html += pageButton(totalPages - 1);
  }
  html += '<button class="btn btn-sm"' + (currentPage >= totalPages - 1 ? ' disabled' : '') + go(currentPage + 1) + '>Next \u276F</button>';
  return html;
}

// Draws page `page` of `list` into a view's table: the row counter, the rows and the pager. `rowHtml(record, index
// in list)` draws a row, `emptyRow()` fills an empty table, `none` and `noun` word the row counter, and
// `showInfo(text)` replaces the plain counter line `info`.
function drawPagedRows(view, list, page) {
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / view.perPage));
  const first = page * view.perPage;
  const shown = list.slice(first, first + view.perPage);
  const text = total === 0 ? view.none : showingText(first, shown.length, total, view.noun);
  if (view.showInfo) view.showInfo(text); else showTextIn(view.info, text);
  const body = document.getElementById(view.body);
  const pager = document.getElementById(view.pager);
  if (body) {
    body.innerHTML = total === 0 && view.emptyRow ? view.emptyRow()
      : shown.map((record, i) => view.rowHtml(record, first + i)).join('');
    fitLongWords(body);
  }
  if (pager) {
    const active = document.activeElement;
    const pressed = active && active !== pager && pager.contains(active) ? active : null;
    const label = pressed ? pressed.textContent : '';
    const ring = pressed ? showsFocusRing(pressed) : false;
    pager.innerHTML = renderPagination(page, pages, view.goTo);
    if (pressed) focusPagerButton(pager, label, ring);
  }
}

// The redrawn pager keeps the focus on the button pressed (found by its label) while it can be used, else on the
// page now shown.
function focusPagerButton(pager, label, ring) {
  if (!focusIsLost()) return;
  const buttons = Array.from(pager.querySelectorAll('button'));
  const target = buttons.find((b) => b.textContent === label && !b.disabled) ||
    buttons.find((b) => b.classList.contains('active')) || buttons.find((b) => !b.disabled);
  if (target) focusControl(target, ring);
}

// Keys of a table whose rows open their detail: Enter or Space opens the row's, Down and Up go to the next or the
// previous row. The table is one stop of the Tab key: the row last reached.
function rowKeys(event) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') {
    pressOnKey(event);
    return;
  }
  const row = event.currentTarget;
  if (event.target !== row || !row.parentNode) return;
  event.preventDefault();
  const rows = Array.from(row.parentNode.children);
  const next = rows[rows.indexOf(row) + (event.key === 'ArrowDown' ? 1 : -1)];
  if (!next) return;
  setRowTabStop(rows, rows.indexOf(next));
  focusControl(next, true);
}

// Makes the row at `position` the one of `rows` that the Tab key reaches.
function setRowTabStop(rows, position) {
  rows.forEach((row, i) => row.setAttribute('tabindex', i === position ? '0' : '-1'));
}

// One paged table of a view. Its state stays in the view's own globals, named here, so that inline handlers, other
// views and tests find it: `source` the full list, `rows` what passed the filters `select()`, `page` the page shown
// (from 0). It is drawn by drawPagedRows, or by `draw()` where the view keeps a drawing function of its own.
function pagedTable(table) {
  const rows = () => window[table.rows];
  const lastPage = () => Math.max(0, Math.ceil(rows().length / table.perPage) - 1);
  return {
    render() {
      if (table.draw) table.draw(); else drawPagedRows(table, rows(), window[table.page]);
    },
    // The go-to function's work: the page held between 0 and the last one, then drawn.
    goTo(page) {
      window[table.page] = Math.min(Math.max(0, page), lastPage());
      this.render();
    },
    // The filters applied anew to the full list, from the first page.
    refilter() {
      window[table.rows] = table.select();
      window[table.page] = 0;
      this.render();
    },
    // A view opened again shows the list it holds; false when it holds none and must fetch it.
    showKept() {
      if (window[table.source].length === 0) return false;
      this.refilter();
      return true;
    },
    // Fetches the view's data (fetchViewData); a failure's `failText` goes into this table, across `columns`.
    fetch(request, apply) {
      return fetchViewData({ ...request, body: table.body, columns: table.columns }, apply);
    },
  };
}

// Asks for a view's data and hands the answer to `apply`; resolves whether it did. A failure goes to the console
// under `request.label`, to the status line `request.status` and, with `request.failText`, into the table
// `request.body`; `request.failed(err)` replaces all three.
async function fetchViewData(request, apply) {
  let answer;
  try {
    answer = await invoke(request.command, request.args);
  } catch (err) {
    if (request.failed) {
      request.failed(err);
      return false;
    }
    console.error(request.label, err);
    setStatus(request.status, 'Load error: ' + errorText(err), 'error');
    const body = request.failText ? document.getElementById(request.body) : null;
    if (body) body.innerHTML = wideMessageRow(request.columns, request.failText, '40px');
    return false;
  }
  apply(answer);
  return true;
}

function escapeHtmlNotif(s) {
  return escapeHtml(s);
}

function formatThreatTimestampNotif(ts) {
  try {
    const d = new Date(ts);
    if (Number.isNaN(d.getTime())) return String(ts);
    return d.toLocaleString();
  } catch (_) {
    return String(ts);
  }
}

var ICON_PATHS = {
  search: '<circle cx="11" cy="11" r="8"/><line x1="21" y1="21" x2="16.65" y2="16.65"/>',
  refresh: '<polyline points="23 4 23 10 17 10"/><path d="M20.49 15a9 9 0 1 1-2.12-9.36L23 10"/>',
  sync: '<polyline points="23 4 23 10 17 10"/><polyline points="1 20 1 14 7 14"/><path d="M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 4.36A9 9 0 0 0 20.49 15"/>',
  book: '<path d="M2 3h6a4 4 0 0 1 4 4v14a3 3 0 0 0-3-3H2z"/><path d="M22 3h-6a4 4 0 0 0-4 4v14a3 3 0 0 1 3-3h7z"/>',
  play: '<polygon points="5 3 19 12 5 21 5 3" fill="currentColor"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="2"/>',
  restart: '<polyline points="1 4 1 10 7 10"/><path d="M3.51 15a9 9 0 1 0 2.13-9.36L1 10"/>',
};

// Inline drawings for the buttons that the views rewrite (scan, sync, analyse, service actions).
function svgIcon(name, size) {
  const px = size || 14;
  return '<svg width="' + px + '" height="' + px + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' + (ICON_PATHS[name] || '') + '</svg>';
}

function showTextIn(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

// A successful load takes away the line of an earlier failed one, and nothing else.
function clearLoadError(id) {
  const el = document.getElementById(id);
  if (el && el.textContent.startsWith('Load error: ')) setStatus(id, '', 'muted');
}

function showStatusLine(id, text, colour) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = text;
  el.style.color = colour;
}

// The lower-cased text of a record's field; an absent field counts as empty.
function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

function lowerCaseField(record, key) {
  const value = record ? record[key] : undefined;
  return value === null || value === undefined ? '' : String(value).toLowerCase();
}

// A search box's text; empty when the box is not on the page.
function inputValue(id) {
  const el = document.getElementById(id);
  return el ? el.value : '';
}

function filterSelectValue(id) {
  const el = document.getElementById(id);
  return el && el.value ? el.value : 'all';
}

function wideMessageRow(columns, text, padding) {
  return '<tr><td colspan="' + columns + '" style="text-align: center; color: var(--text-muted); padding: ' + padding +
    '">' + escapeHtml(text) + '</td></tr>';
}

// A cell's text: the escaped value, or "-" when it is absent or empty.
function cellText(value) {
  return value === null || value === undefined || value === '' ? '-' : escapeHtml(value);
}

// A cell whose text may be cut by its column: the whole text is its tooltip.
function titledCell(value, inner, className) {
  return '<td' + (className ? ' class="' + className + '"' : '') + ' title="' + escapeHtml(value) + '">' +
    (inner === undefined ? cellText(value) : inner) + '</td>';
}

// Characters after which the kept end of a name may start: separators of folders, words and versions.
var END_BREAKS = new Set(['\\', '/', ' ', '_', '-', '.', ':', '(', '[']);

// The index of the separator before the last part of a path (a folder's trailing separator stays with its name),
// or -1.
function lastSeparator(value) {
  let end = value.length;
  while (end > 0 && (value[end - 1] === '\\' || value[end - 1] === '/')) end--;
  return Math.max(value.lastIndexOf('/', end - 1), value.lastIndexOf('\\', end - 1));
}

// Where a kept end of at most `most` characters starts in `value`: just after a word break that leaves at least
// half of them, or -1.
function wordBreakEnd(value, most) {
  for (let i = value.length - most; i <= value.length - Math.ceil(most / 2); i++) {
    if (i > 0 && END_BREAKS.has(value[i - 1])) return i;
  }
  return -1;
}

// Where the kept end of `text` starts, so that it holds about `most` characters: at the last folder separator
// when that leaves a short enough name, else at a word break (the "_" or "-" shows where the two parts meet), else
// `most` characters from the end; 0 when the text is that short itself.
function keptEndStart(text, most) {
  const value = textOf(text);
  if (value.length <= most) return 0;
  const separator = lastSeparator(value);
  if (separator >= 0 && value.length - separator <= most) return separator;
  const word = wordBreakEnd(value, most);
  if (word < 0) return value.length - most;
  return value[word - 1] === ' ' ? word : word - 1;
}

// On two lines the second holds a path's last part whole (however long: it may wrap), or the last words of a
// long name; a name that two lines hold anyway, or one without a place to part, wraps as it comes. Words (a
// sentence rather than a name or path) have a start of two lines: they part only beyond three lines' worth.
function twoLineEndStart(value, most, words) {
  const separator = words ? -1 : lastSeparator(value);
  if (separator >= 0) return /^[\\/]*$/.test(value.slice(0, separator + 1)) ? 0 : separator + 1;
  if (value.length <= (words ? 3 : 2) * most) return 0;
  return Math.max(0, wordBreakEnd(value, most));
}

// A name or path cut in its middle: the start gives way (ending in an ellipsis) and the end, what tells such names
// apart, stays: its last `most` characters, or with the extra class "two-lines" its last part on a second line
// under the start ("wrap-lead": words, whose start takes two lines). The text itself is unchanged; the cell's
// tooltip carries it whole. On one line the end is also named by `data-tail`, whose unseen copy keeps its room.
function keepEndHtml(text, most, extraClass) {
  const value = textOf(text);
  const twoLines = /\btwo-lines\b/.test(extraClass || '');
  const words = /\bwrap-lead\b/.test(extraClass || '');
  let cut = twoLines ? twoLineEndStart(value, most, words) : keptEndStart(value, most);
  const classes = 'keep-end' + (extraClass ? ' ' + extraClass : '');
  if (twoLines || cut === 0) {
    const lead = cut > 0 ? '<span class="lead">' + escapeHtml(value.slice(0, cut)) + '</span>' : '';
    const tail = twoLines ? wordBreaksHtml(value.slice(cut)) : escapeHtml(value.slice(cut));
    return '<span class="' + classes + '">' + lead + '<span class="tail">' + tail + '</span></span>';
  }
  // Spaces where the two parts meet end the start, drawn as they are: at the end of a line they would not show.
  while (cut < value.length - 1 && value[cut] === ' ') cut++;
  const start = value.slice(0, cut);
  const startWords = start.replace(/ +$/, '');
  const gap = start.length > startWords.length ? '<span class="gap">' + start.slice(startWords.length) + '</span>' : '';
  const end = escapeHtml(value.slice(cut));
  return '<span class="' + classes + '" data-tail="' + end + '"><span class="lead">' + escapeHtml(startWords) + gap +
    '</span><span class="tail">' + end + '</span></span>';
}

// A cell holding a name or path that keeps its end, with the whole text as its tooltip; "-" when empty.
function keepEndCell(value, most, className, extraClass) {
  const text = textOf(value);
  return titledCell(text, text === '' ? '-' : keepEndHtml(text, most, extraClass), className);
}

// A stored time as two short lines, the date and then the time of day, broken after its "T" (or its blank);
// the time may break again before its fraction or its offset. The text itself is unchanged.
function twoLineTimeHtml(ts) {
  const value = textOf(ts);
  if (value === '') return '-';
  const split = value.search(/[T ]/);
  if (split < 0) return escapeHtml(value);
  const time = value.slice(split + 1);
  const rest = time.search(/[.+]|-\d\d:\d\d$/);
  const timeHtml = rest > 0 ? escapeHtml(time.slice(0, rest)) + '<wbr>' + escapeHtml(time.slice(rest)) : escapeHtml(time);
  return '<span class="stamp"><span class="day">' + escapeHtml(value.slice(0, split + 1)) + '</span><span class="time">' +
    timeHtml + '</span></span>';
}

// A word may break after its underscores and before the dot of an extension ("process_<wbr>creation",
// "VendorSync<wbr>.exe"), as it does after a hyphen; the text itself is unchanged.
function wordBreaksHtml(word) {
  const value = textOf(word);
  let html = '';
  for (let i = 0; i < value.length; i++) {
    const before = value[i - 1];
    if (i > 0 && (before === '_' || (value[i] === '.' && before !== '.'))) html += '<wbr>';
    html += escapeHtml(value[i]);
  }
  return html;
}

// The elements whose text wraps in the tables.
var WRAPPING_TEXT = 'td.wrap, .clamp-2, .clamp-3, .keep-end.two-lines .tail, .keep-end.two-lines .lead';
// Characters after which a line may break inside a word too long for its line.
var WORD_PUNCTUATION = new Set(['.', '_', '-', '/', '\\', ':', ',', ';', '@']);
var textMeasure = null;

// Where the text of a table's cells wraps, lines break at spaces, then after punctuation; a word still too long for
// its line breaks where the words of its camel case meet, else where the stylesheet lets it (anywhere, without a
// drawn hyphen). No character is added: the text stays the data, for a copy, a search and assistive technology.
// Lays nothing out itself: a table not on screen has no width and is left as it is (drawn again when its view opens).
function fitLongWords(root) {
  if (!root || typeof root.querySelectorAll !== 'function' || typeof getComputedStyle !== 'function') return;
  if (!textMeasure) {
    const canvas = document.createElement('canvas');
    textMeasure = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!textMeasure) return;
  }
  root.querySelectorAll(WRAPPING_TEXT).forEach((box) => {
    const style = getComputedStyle(box);
    if (style.whiteSpace === 'nowrap') return;
    const width = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (!(width > 0)) return;
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    nodes.forEach((node) => splitLongWords(node, width));
  });
}

function splitLongWords(node, width) {
  if (!node.parentElement) return;
  const style = getComputedStyle(node.parentElement);
  textMeasure.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(' ');
  const tooLong = (text) => textMeasure.measureText(text).width > width + 0.5;
  const words = node.data.split(/(\s+)/);
  if (!words.some((word) => word.trim() !== '' && tooLong(word))) return;
  const fragment = document.createDocumentFragment();
  for (const word of words) {
    if (word.trim() === '' || !tooLong(word)) {
      fragment.appendChild(document.createTextNode(word));
      continue;
    }
    punctuationParts(word).forEach((part, i) => {
      if (i > 0) fragment.appendChild(document.createElement('wbr'));
      // A part still too long may break where the words of its camel case meet ("Local<wbr>Service").
      (tooLong(part) ? camelCaseParts(part) : [part]).forEach((piece, k) => {
        if (k > 0) fragment.appendChild(document.createElement('wbr'));
        fragment.appendChild(document.createTextNode(piece));
      });
    });
  }
  node.parentNode.replaceChild(fragment, node);
}

// A word parted after each run of punctuation ("files." "example-" "share.net").
function punctuationParts(word) {
  const parts = [''];
  for (let i = 0; i < word.length; i++) {
    parts[parts.length - 1] += word[i];
    if (WORD_PUNCTUATION.has(word[i]) && i + 1 < word.length && !WORD_PUNCTUATION.has(word[i + 1])) parts.push('');
  }
  return parts;
}

function camelCaseParts(word) {
  return word.split(/(?<=[a-z])(?=[A-Z])/);
}

// What a copy of a selection inside a table body yields: the text of each cell as it stands, cells parted by tabs
// and rows by line feeds; null for a selection elsewhere, which the browser copies as it does.
function copiedTableText(range) {
  if (!range || range.collapsed) return null;
  const common = range.commonAncestorContainer;
  const element = common && common.nodeType === 1 ? common : common && common.parentElement;
  const body = element ? element.closest('tbody') : null;
  if (!body) return null;
  const within = (node) => typeof range.intersectsNode !== 'function' || range.intersectsNode(node);
  const cellText = (cell) => {
    const part = document.createRange();
    part.selectNodeContents(cell);
    if (cell.contains(range.startContainer)) part.setStart(range.startContainer, range.startOffset);
    if (cell.contains(range.endContainer)) part.setEnd(range.endContainer, range.endOffset);
    return part.cloneContents().textContent;
  };
  const inOneCell = element.closest('td, th');
  if (inOneCell) return cellText(inOneCell);
  return Array.from(body.rows).filter(within)
    .map((row) => Array.from(row.cells).filter(within).map(cellText).join('\t')).join('\n');
}

function copyTableText(event) {
  const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
  if (!selection || selection.rangeCount === 0 || !event.clipboardData) return;
  const text = copiedTableText(selection.getRangeAt(0));
  if (text === null) return;
  event.clipboardData.setData('text/plain', text);
  event.preventDefault();
}

if (typeof document.addEventListener === 'function') document.addEventListener('copy', copyTableText);

// A badge that stays inside its column: a word longer than the column ends in an ellipsis, whole in the tooltip.
function badgeHtml(classes, text) {
  const value = textOf(text);
  return '<span class="' + escapeHtml(classes) + '" title="' + escapeHtml(value) + '">' + escapeHtml(value) + '</span>';
}

// Newest first by the timestamp texts; Array.prototype.sort is stable, so equal times keep the answer's order.
function sortNewestFirst(records) {
  const stamp = (r) => (r && typeof r.timestamp === 'string' ? r.timestamp : '');
  return records.slice().sort((a, b) => stamp(b).localeCompare(stamp(a)));
}

// "Showing 1 to 10 of 25 logs" for the page that starts at `first` and shows `shown` rows; without a noun, "... of 25".
function showingText(first, shown, total, noun) {
  return 'Showing ' + (first + 1) + ' to ' + (first + shown) + ' of ' + total + (noun ? ' ' + noun : '');
}

// Marks the row at `position` of a table body as the chosen one, which the Tab key then reaches (-1: none).
function markSelectedRow(bodyId, position) {
  const body = document.getElementById(bodyId);
  if (!body) return;
  const rows = Array.from(body.children);
  rows.forEach((row, i) => {
    row.classList.toggle('selected', i === position);
    if (i === position) row.setAttribute('aria-selected', 'true');
    else row.removeAttribute('aria-selected');
  });
  if (position >= 0 && position < rows.length && rows[position].hasAttribute('tabindex')) setRowTabStop(rows, position);
}

function shorten(s, n) {
  const text = s === null || s === undefined ? '' : String(s);
  return text.length > n ? '\u2026' + text.slice(text.length - n) : text;
}

// The first 19 characters of a stored time with its "T" as a space: date and time to the second, no zone.
function timeToTheSecond(ts) {
  return (ts === null || ts === undefined ? '' : String(ts)).slice(0, 19).replace('T', ' ');
}
