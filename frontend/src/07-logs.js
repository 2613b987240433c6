// Logs view

var LOGS_PER_PAGE = 10;
window._logs = [];
window._logsSorted = [];
var logsPage = 0;
// Characters of a log name and of a provider name that stay in view when their column cuts them.
var LOG_NAME_END = 12;
var LOG_PROVIDER_END = 14;

var logsTable = pagedTable({
  source: '_logs', rows: '_logsSorted', page: 'logsPage', perPage: LOGS_PER_PAGE, goTo: 'logsGoTo',
  body: 'logs-body', info: 'logs-info', pager: 'logs-pagination', none: 'No logs', noun: 'logs',
  rowHtml: (e) => logRowHtml(e),
  select: () => sortNewestFirst(filterLogList(window._logs, filterSelectValue('logs-level-filter'))),
});

function filterLogList(logs, levelValue) {
  if (levelValue === 'all') return logs.slice();
  const level = parseInt(levelValue, 10);
  return logs.filter((e) => e && e.level === level);
}

async function loadLogs() {
  const request = { command: 'get_recent_logs', args: { count: RECENT_RECORD_COUNT }, label: 'Logs error:',
    status: 'logs-status' };
  await logsTable.fetch(request, (logs) => {
    setStatus('logs-status', '', 'error');
    window._logs = Array.isArray(logs) ? logs : [];
    filterAndRenderLogs();
  });
}

function filterAndRenderLogs() {
  logsTable.refilter();
}

function logsGoTo(page) {
  logsTable.goTo(page);
}

function logRowHtml(e) {
  return '<tr>' +
    '<td>' + escapeHtml(formatTimestamp(e.timestamp)) + '</td>' +
    keepEndCell(e.log_name, LOG_NAME_END) +
    '<td><strong>' + escapeHtml(e.event_id) + '</strong></td>' +
    keepEndCell(e.provider_name, LOG_PROVIDER_END) +
    '<td><span class="level-badge ' + levelClass(e.level) + '">' + levelName(e.level) + '</span></td>' +
    titledCell(e.machine_name) +
    '</tr>';
}

function renderLogsPage() {
  logsTable.render();
}
