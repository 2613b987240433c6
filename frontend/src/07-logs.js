// Logs view

var LOGS_PER_PAGE = 10;
var RECENT_RECORD_COUNT = 2000;
window._logs = [];
window._logsSorted = [];
var logsPage = 0;

function filterLogList(logs, levelValue) {
  if (levelValue === 'all') return logs.slice();
  const level = parseInt(levelValue, 10);
  return logs.filter((e) => e && e.level === level);
}

async function loadLogs() {
  let logs;
  try {
    logs = await invoke('get_recent_logs', { count: RECENT_RECORD_COUNT });
  } catch (err) {
    console.error('Logs error:', err);
    setStatus('logs-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('logs-status', '', 'error');
  window._logs = Array.isArray(logs) ? logs : [];
  logsPage = 0;
  filterAndRenderLogs();
}

function filterAndRenderLogs() {
  window._logsSorted = sortNewestFirst(filterLogList(window._logs, filterSelectValue('logs-level-filter')));
  logsPage = 0;
  renderLogsPage();
}

function logsGoTo(page) {
  const last = Math.max(0, Math.ceil(window._logsSorted.length / LOGS_PER_PAGE) - 1);
  logsPage = Math.min(Math.max(0, page), last);
  renderLogsPage();
}

function logRowHtml(e) {
  return '<tr>' +
    '<td>' + escapeHtml(formatTimestamp(e.timestamp)) + '</td>' +
    titledCell(e.log_name) +
    '<td><strong>' + escapeHtml(e.event_id) + '</strong></td>' +
    titledCell(e.provider_name) +
    '<td><span class="level-badge ' + levelClass(e.level) + '">' + levelName(e.level) + '</span></td>' +
    titledCell(e.machine_name) +
    '</tr>';
}

function renderLogsPage() {
  const list = window._logsSorted;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / LOGS_PER_PAGE));
  const first = logsPage * LOGS_PER_PAGE;
  const rows = list.slice(first, first + LOGS_PER_PAGE);
  showTextIn('logs-info', total === 0 ? 'No logs' : showingText(first, rows.length, total, 'logs'));
  const body = document.getElementById('logs-body');
  if (body) body.innerHTML = rows.map(logRowHtml).join('');
  const pager = document.getElementById('logs-pagination');
  if (pager) pager.innerHTML = renderPagination(logsPage, pages, 'logsGoTo');
}
