// Quarantine view

var QUAR_PER_PAGE = 10;
window._quarantine = [];
window._quarantineFiltered = [];
var quarantinePage = 0;
// Item id -> "release" or "delete", while that request is awaited.
var quarantineBusy = new Map();
// Characters of an item's name that stay in view when the column cuts it (the end tells such names apart), and the
// last words of a long reason, kept on its last line below the start.
var QUAR_NAME_END = 12;
var QUAR_REASON_END = 16;

var quarantineTable = pagedTable({
  source: '_quarantine', rows: '_quarantineFiltered', page: 'quarantinePage', perPage: QUAR_PER_PAGE,
  goTo: 'quarantineGoTo', body: 'quarantine-body', info: 'quarantine-info', pager: 'quarantine-pagination', columns: 8,
  none: 'No items in quarantine', noun: 'items', rowHtml: (e) => quarantineRowHtml(e),
  emptyRow: () => wideMessageRow(8, 'No quarantined items', '40px'),
  select: () => filterQuarantineList(window._quarantine, inputValue('quar-search'), filterSelectValue('quar-type-filter'),
    filterSelectValue('quar-threat-filter'), filterSelectValue('quar-status-filter')),
});

var QUARANTINE_STATUSES = new Map([
  ['quarantined', { label: 'Quarantined', cls: 'status-quarantined' }],
  ['pending', { label: 'Pending Review', cls: 'status-review' }],
  ['released', { label: 'Released', cls: 'status-released' }],
]);

function quarantineStatus(status) {
  const known = QUARANTINE_STATUSES.get(lowerCaseField({ status }, 'status'));
  if (known) return known;
  return { label: status === null || status === undefined || status === '' ? '-' : String(status), cls: '' };
}

function filterQuarantineList(items, search, type, threat, status) {
  const query = String(search || '').toLowerCase();
  return items.filter((e) =>
    (query === '' || lowerCaseField(e, 'name').includes(query) || lowerCaseField(e, 'source').includes(query)) &&
    (type === 'all' || lowerCaseField(e, 'item_type') === type) &&
    (threat === 'all' || lowerCaseField(e, 'threat_level') === threat) &&
    (status === 'all' || lowerCaseField(e, 'status') === status));
}

async function loadQuarantine() {
  if (!quarantineTable.showKept()) await fetchQuarantine();
}

// The first-opening load, also run after every successful release or delete.
async function fetchQuarantine() {
  const request = { command: 'get_quarantine', label: 'Quarantine error:', status: 'quar-status',
    failText: 'No quarantine data available' };
  await quarantineTable.fetch(request, (info) => {
    clearLoadError('quar-status');
    applyQuarantineData(info);
  });
}

function applyQuarantineData(data) {
  const info = data || {};
  window._quarantine = Array.isArray(info.items) ? info.items : [];
  showTextIn('quar-total', formatNumber(info.total_items || 0));
  showTextIn('quar-files', formatNumber(info.files_quarantined || 0));
  showTextIn('quar-processes', formatNumber(info.processes_quarantined || 0));
  showTextIn('quar-week', formatNumber(info.items_this_week || 0));
  filterAndRenderQuarantine();
}

function filterAndRenderQuarantine() {
  quarantineTable.refilter();
}

function quarantineGoTo(page) {
  quarantineTable.goTo(page);
}

function quarantineRowHtml(e) {
  const level = lowerCaseField(e, 'threat_level');
  const status = quarantineStatus(e.status);
  const busy = quarantineBusy.get(textOf(e.id));
  // Both buttons wait; the pressed one shows the turning mark, which stands for the dots of its word.
  const wait = (kind) => (busy ? ' disabled' + (busy === kind ? ' aria-busy="true"' : '') : '');
  const actions = lowerCaseField(e, 'status') === 'released'
    ? '<span style="color: var(--success); font-size: 12px">Released</span>'
    : '<div class="row-actions"><button class="table-action-btn" data-action="release"' + wait('release') +
      ' onclick="releaseFromQuarantine(' + inlineArg(e.id) + ')">' + (busy === 'release' ? 'Releasing' : 'Release') +
      '</button><button class="table-action-btn danger" data-action="delete"' + wait('delete') + ' onclick="deleteFromQuarantine(' +
      inlineArg(e.id) + ')">' + (busy === 'delete' ? 'Deleting' : 'Delete') + '</button></div>';
  const type = textOf(e.item_type);
  const reason = textOf(e.detection_reason);
  return '<tr data-key="' + escapeHtml(textOf(e.id)) + '">' +
    titledCell(e.name, keepEndHtml(e.name, QUAR_NAME_END, 'two-lines bold')) +
    '<td>' + (type === '' ? '-' : badgeHtml('type-badge', type)) + '</td>' +
    titledCell(e.quarantine_date, twoLineTimeHtml(e.quarantine_date), 'mono') +
    titledCell(e.source, '<span class="clamp-3">' + cellText(e.source) + '</span>') +
    '<td>' + badgeHtml('badge badge-' + (level || 'medium'), textOf(e.threat_level) || '-') + '</td>' +
    titledCell(reason, reason === '' ? '-' : keepEndHtml(reason, QUAR_REASON_END, 'two-lines wrap-lead')) +
    '<td>' + badgeHtml(('status-badge ' + status.cls).trim(), status.label) + '</td>' +
    '<td>' + actions + '</td>' +
    '</tr>';
}

function renderQuarantinePage() {
  quarantineTable.render();
}

// Release and delete: the row's buttons wait, a success fetches anew; the answer, or the failure, is shown in the
// table's header.
async function changeQuarantineItem(itemId, command, kind, label) {
  const id = textOf(itemId);
  if (quarantineBusy.has(id)) return;
  const focus = focusMark('quarantine-body');
  // Only a listed item's buttons are redrawn as waiting; a failure leaves the table as it was.
  const listed = window._quarantine.some((e) => textOf(e && e.id) === id);
  quarantineBusy.set(id, kind);
  if (listed) renderQuarantinePage();
  showQuarantineOutcome('', 'muted');
  let answer;
  try {
    answer = await invoke(command, { itemId });
  } catch (err) {
    console.error(label + ' error:', err);
    quarantineBusy.delete(id);
    if (listed) renderQuarantinePage();
    showQuarantineOutcome(label + ' error: ' + errorText(err), 'error');
    restoreFocus(focus, 'quar-search');
    return;
  }
  quarantineBusy.delete(id);
  window._quarantine = [];
  await fetchQuarantine();
  const line = document.getElementById('quar-status');
  if (line && !line.textContent.startsWith('Load error: ')) showQuarantineOutcome(textOf(answer), 'success');
  restoreFocus(focus, 'quar-search');
}

// The outcome line in the table's header: one line, its whole text in the tooltip.
function showQuarantineOutcome(text, kind) {
  setStatus('quar-status', text, kind);
  const line = document.getElementById('quar-status');
  if (line) line.title = text;
}

function releaseFromQuarantine(itemId) {
  return changeQuarantineItem(itemId, 'quarantine_release', 'release', 'Release');
}

function deleteFromQuarantine(itemId) {
  return changeQuarantineItem(itemId, 'quarantine_delete', 'delete', 'Delete');
}
