// Threats view

var THREATS_PER_PAGE = 10;
window._threats = [];
window._threatsSorted = [];
var threatsPage = 0;
// The entry of `window._threatsSorted` whose detail is open, marked in the table; -1 for none.
var threatSelected = -1;
// Rule names and process paths stand on two lines: a long name keeps this many of its last characters on the second,
// a path its file name.
var THREAT_RULE_END = 22;
var THREAT_PROCESS_END = 18;

var threatsTable = pagedTable({
  source: '_threats', rows: '_threatsSorted', page: 'threatsPage', perPage: THREATS_PER_PAGE, goTo: 'threatsGoTo',
  body: 'threats-body', info: 'threats-info', pager: 'threats-pagination', none: 'No threats detected', noun: 'threats',
  rowHtml: (t, index) => threatRowHtml(t, index),
  select: () => sortNewestFirst(filterThreatList(window._threats, filterSelectValue('threats-severity-filter'))),
});

function filterThreatList(threats, severityValue) {
  if (severityValue === 'all') return threats.slice();
  return threats.filter((t) => lowerCaseField(t, 'severity') === severityValue);
}

async function loadThreats() {
  const request = { command: 'get_recent_threats', args: { count: RECENT_RECORD_COUNT }, label: 'Threats error:',
    status: 'threats-status' };
  await threatsTable.fetch(request, (threats) => {
    setStatus('threats-status', '', 'error');
    window._threats = Array.isArray(threats) ? threats : [];
    filterAndRenderThreats();
  });
}

function filterAndRenderThreats() {
  threatSelected = -1;
  threatsTable.refilter();
}

function threatsGoTo(page) {
  threatsTable.goTo(page);
}

function threatRowHtml(t, index) {
  const severity = t.severity === null || t.severity === undefined ? '' : String(t.severity);
  const engine = t.engine === null || t.engine === undefined ? '' : String(t.engine);
  const selected = index === threatSelected;
  return '<tr tabindex="' + (index === threatTabStop() ? '0' : '-1') + '" onkeydown="rowKeys(event)"' +
    ' onclick="showThreatDetail(' + index + ')"' +
    (selected ? ' class="selected" aria-selected="true"' : '') + '>' +
    '<td>' + escapeHtml(formatTimestamp(t.timestamp)) + '</td>' +
    titledCell(t.rule_name, keepEndHtml(t.rule_name, THREAT_RULE_END, 'two-lines bold')) +
    '<td>' + badgeHtml('badge badge-' + severity.toLowerCase(), severity) + '</td>' +
    '<td>' + badgeHtml('engine-badge engine-' + engine.toLowerCase(), engine) + '</td>' +
    titledCell(t.category, wordBreaksHtml(t.category), 'wrap') +
    titledCell(t.process, '<code>' + (textOf(t.process) === '' ? '-' : keepEndHtml(t.process, THREAT_PROCESS_END, 'two-lines')) + '</code>') +
    '</tr>';
}

function renderThreatsPage() {
  threatsTable.render();
}

// The row of the page shown that the Tab key reaches: the chosen one when it is on this page, else the first.
function threatTabStop() {
  const first = threatsPage * THREATS_PER_PAGE;
  return threatSelected >= first && threatSelected < first + THREATS_PER_PAGE ? threatSelected : first;
}

function showThreatDetail(index) {
  const entry = window._threatsSorted[index];
  if (!entry) return;
  const panel = document.getElementById('threat-detail');
  const content = document.getElementById('threat-detail-content');
  if (content) content.textContent = entry.details === null || entry.details === undefined ? '' : String(entry.details);
  threatSelected = index;
  markSelectedRow('threats-body', index - threatsPage * THREATS_PER_PAGE);
  if (panel) {
    panel.classList.remove('hidden');
    panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }
}

// Hides the detail and gives the focus back to the chosen row; answers whether the panel was open.
function closeThreatDetail() {
  const panel = document.getElementById('threat-detail');
  const wasOpen = !!panel && !panel.classList.contains('hidden');
  if (panel) panel.classList.add('hidden');
  const row = threatSelected - threatsPage * THREATS_PER_PAGE;
  threatSelected = -1;
  markSelectedRow('threats-body', -1);
  const body = document.getElementById('threats-body');
  const back = body && body.children[row];
  if (wasOpen && back && typeof back.focus === 'function') back.focus();
  return wasOpen;
}
