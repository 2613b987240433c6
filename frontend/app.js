const { invoke } = window.__ZELMOR__.core; // The console page script: frame, shared helpers, then one block per view.

// Frame: navigation, start-up, version footer, update pill and notification popover

var PAGE_LOADERS = {
  dashboard: 'loadDashboard',
  services: 'loadServices',
  patches: 'loadPatches',
  rules: 'loadRules',
  zerotrust: 'loadZeroTrust',
  logs: 'loadLogs',
  threats: 'loadThreats',
  quarantine: 'loadQuarantine',
  dlp: 'loadDlp',
  posture: 'loadPosture',
  rmm: 'loadRmm',
  config: 'loadConfig',
};

var UPDATE_POLL_MS = 300000;
var NOTIF_THREAT_COUNT = 100;
var NOTIF_MAX_ITEMS = 8;
var NOTIF_MAX_COUNT = 99;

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

// A button that waits: disabled, its content replaced, and its width kept so the toolbar does not jump.
var BUTTON_IDLE_HTML = new WeakMap();

function setButtonBusy(button, busyHtml) {
  if (!button) return;
  if (!BUTTON_IDLE_HTML.has(button)) BUTTON_IDLE_HTML.set(button, button.innerHTML);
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
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function onNavLinkClick(event) {
  event.preventDefault();
  const link = event.currentTarget;
  const pageId = link.getAttribute('data-page');
  document.querySelectorAll('.nav-link').forEach((l) => l.classList.remove('active'));
  link.classList.add('active');
  document.querySelectorAll('.page').forEach((p) => p.classList.remove('active'));
  const section = document.getElementById('page-' + pageId);
  if (section) section.classList.add('active');
  if (Object.prototype.hasOwnProperty.call(PAGE_LOADERS, pageId)) callPageFunction(PAGE_LOADERS[pageId]);
}

document.querySelectorAll('.nav-link').forEach((link) => link.addEventListener('click', onNavLinkClick));

function startConsole() {
  initI18n();
  loadAgentVersionFooter();
  refreshHeaderUpdatePill();
  setInterval(refreshHeaderUpdatePill, UPDATE_POLL_MS);
  initNotificationsPopover();
  callPageFunction('loadDashboard');
  checkHostPlatform();
  runStartupPatchScan();
  runStartupZeroTrustAnalysis();
}

document.addEventListener('DOMContentLoaded', startConsole);

async function loadAgentVersionFooter() {
  try {
    const info = await invoke('get_agent_version');
    const version = document.getElementById('sidebar-version');
    const build = document.getElementById('sidebar-build');
    if (version) version.textContent = 'v' + info.version;
    if (build) build.textContent = info.build_timestamp;
  } catch (err) {
    console.warn('agent version load failed:', err);
  }
}

async function checkHostPlatform() {
  let platform;
  try {
    platform = await invoke('get_host_platform');
  } catch (err) {
    console.warn('platform detection failed:', err);
    return;
  }
  if (platform === 'windows') return;
  document.querySelectorAll('[data-page="posture"]').forEach((el) => {
    const item = el.closest('li');
    if (item) item.style.display = 'none';
  });
  const section = document.getElementById('page-posture');
  if (section) section.style.display = 'none';
}

// The background scan and analysis show as busy in their views until they end, then as done or failed.
async function runStartupPatchScan() {
  callPageFunction('showPatchScanBusy');
  try {
    const data = await invoke('scan_patches');
    callPageFunction('applyPatchData', data);
    callPageFunction('showPatchScanDone', data);
  } catch (err) {
    console.warn('Auto patch scan failed:', err);
    callPageFunction('showPatchScanFailed', err);
  }
}

async function runStartupZeroTrustAnalysis() {
  callPageFunction('showZeroTrustBusy');
  try {
    const data = await invoke('analyze_zero_trust');
    callPageFunction('applyZeroTrustData', data);
    callPageFunction('showZeroTrustDone', data);
  } catch (err) {
    console.warn('Auto zero trust analysis failed:', err);
    callPageFunction('showZeroTrustFailed', err);
  }
}

async function refreshHeaderUpdatePill() {
  const pill = document.getElementById('header-update-pill');
  if (!pill) return;
  let found = false;
  let latest = '';
  try {
    const status = await invoke('get_sender_status');
    const check = status ? status.last_update_check : null;
    if (check && check.update_available === true) {
      found = true;
      latest = check.latest_version;
    }
  } catch (_) {
    // A failed status read counts as no answer; the server is asked next.
  }
  if (!found) {
    try {
      const update = await invoke('check_update_cmd');
      if (update && update.update_available === true) {
        found = true;
        latest = update.latest_version;
      }
    } catch (_) {
      // Without a positive answer the pill stays hidden.
    }
  }
  if (!found) {
    pill.classList.add('hidden');
    return;
  }
  pill.classList.remove('hidden');
  const version = document.getElementById('header-update-version');
  if (version) version.textContent = 'v' + latest;
}

async function installUpdateFromHeader() {
  const pill = document.getElementById('header-update-pill');
  if (pill) pill.classList.add('hidden');
  try {
    await invoke('install_update_cmd');
  } catch (err) {
    if (pill) pill.classList.remove('hidden');
    window.alert('Update failed: ' + errorText(err));
  }
}

function initNotificationsPopover() {
  document.addEventListener('click', (event) => {
    const popover = document.getElementById('notifications-popover');
    const bell = document.getElementById('notification-bell');
    if (!popover || !bell || popover.classList.contains('hidden')) return;
    if (!popover.contains(event.target) && !bell.contains(event.target)) popover.classList.add('hidden');
  });
}

async function toggleNotificationsPopover(event) {
  if (event) event.stopPropagation();
  const popover = document.getElementById('notifications-popover');
  if (!popover) return;
  const wasHidden = popover.classList.contains('hidden');
  popover.classList.toggle('hidden');
  if (wasHidden) await renderNotificationsPopover();
}

async function renderNotificationsPopover() {
  const list = document.getElementById('notifications-popover-list');
  if (!list) return;
  let threats;
  try {
    threats = await invoke('get_recent_threats', { count: NOTIF_THREAT_COUNT });
  } catch (err) {
    list.innerHTML = '<div class="notifications-popover-empty">Error: ' + escapeHtmlNotif(errorText(err)) + '</div>';
    return;
  }
  if (!Array.isArray(threats)) threats = [];
  const countPill = document.getElementById('notifications-popover-count');
  if (countPill) countPill.textContent = threats.length > NOTIF_MAX_COUNT ? NOTIF_MAX_COUNT + '+' : String(threats.length);
  if (threats.length === 0) {
    const dict = typeof _i18n === 'object' && _i18n ? _i18n : {};
    const empty = dict['notif.empty'] || 'No recent threats';
    list.innerHTML = '<div class="notifications-popover-empty">' + escapeHtmlNotif(empty) + '</div>';
    return;
  }
  list.innerHTML = threats.slice(0, NOTIF_MAX_ITEMS).map(notificationItemHtml).join('');
}

function notificationItemHtml(threat) {
  const title = (threat && threat.rule_name) || 'Threat';
  const severity = String((threat && threat.severity) || '').toLowerCase() || 'low';
  const time = threat && threat.timestamp ? formatThreatTimestampNotif(threat.timestamp) : '';
  return '<div class="notif-item" role="button" tabindex="0" onkeydown="pressOnKey(event)"' +
    ' onclick="navigateAndClosePopover(\'threats\')">' +
    '<div class="notif-item-title">' + escapeHtmlNotif(title) + '</div>' +
    '<div class="notif-item-meta">' +
    '<span class="notif-item-severity ' + escapeHtmlNotif(severity) + '">' + escapeHtmlNotif(severity) + '</span>' +
    '<span>' + escapeHtmlNotif(time) + '</span>' +
    '</div></div>';
}

function navigateAndClosePopover(pageId) {
  const popover = document.getElementById('notifications-popover');
  if (popover) popover.classList.add('hidden');
  const link = document.querySelector('.nav-link[data-page="' + pageId + '"]');
  if (link) link.click();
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

// Dashboard view

var DASH_CHART_COUNT = 2000;
var HOUR_MS = 3600000;
var CHART_POINTS = 8;
var CHART_SPAN_HOURS = 3;
var CHART_FONT = '10px Inter, sans-serif';
var CHART_MUTED = '#9ca3af';

var DASH_CHARTS = [
  { canvas: 'chart-threats', command: 'get_recent_threats', line: '#ef4444', fill: '#fef2f2' },
  { canvas: 'chart-logs', command: 'get_recent_logs', line: '#4f6ef7', fill: '#e8edff' },
];

function showTextIn(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

async function loadDashboard() {
  try {
    const info = await invoke('get_dashboard');
    showTextIn('dash-hostname', String(info.hostname ?? ''));
    showTextIn('dash-logs-count', formatNumber(info.logs_count || 0));
    showTextIn('dash-logs-size', Number(info.logs_file_size_mb || 0).toFixed(1) + ' MB collected');
    showTextIn('dash-threats-count', formatNumber(info.threats_count || 0));
    showTextIn('dash-threats-size', 'Total threats identified');
    renderDashboardServices(Array.isArray(info.services) ? info.services : []);
    updateNotificationBadge(info.threats_count || 0);
    let rulesText = '-';
    try {
      const rules = await invoke('get_rules_info');
      rulesText = formatNumber((rules.sigma_count || 0) + (rules.yara_count || 0));
    } catch (_) {
      // The rules figure alone shows the failure; the charts are still drawn.
    }
    showTextIn('dash-rules-count', rulesText);
    setStatus('dash-status', '', 'error');
    renderDashboardCharts();
  } catch (err) {
    console.error('Dashboard error:', err);
    setStatus('dash-status', 'Load error: ' + errorText(err), 'error');
  }
}

function updateNotificationBadge(count) {
  const badge = document.getElementById('notification-count');
  if (!badge) return;
  if (count > 0) {
    badge.textContent = count > 99 ? '99+' : String(count);
    badge.style.display = 'flex';
  } else {
    badge.style.display = 'none';
  }
}

function renderDashboardServices(services) {
  const container = document.getElementById('dash-services');
  if (!container) return;
  container.innerHTML = services.map((svc) => {
    const state = svc.running === true ? 'running' : 'stopped';
    return '<div class="svc-overview-item">' +
      '<div class="svc-overview-left"><span class="svc-dot ' + state + '"></span>' +
      '<span class="svc-overview-name">' + escapeHtml(svc.display_name) + '</span></div>' +
      '<span class="svc-overview-status ' + state + '">' + (state === 'running' ? 'Running' : 'Stopped') + '</span>' +
      '</div>';
  }).join('');
}

async function renderDashboardCharts() {
  for (const chart of DASH_CHARTS) {
    try {
      const entries = await invoke(chart.command, { count: DASH_CHART_COUNT });
      drawLineChart(chart.canvas, aggregateByHour(entries, 'timestamp'), chart.line, chart.fill);
    } catch (_) {
      try {
        drawEmptyChart(chart.canvas);
      } catch (_) {
        // A canvas that cannot be drawn at all stays as it is.
      }
    }
  }
}

// Eight points three hours apart, the last one the current UTC hour; each point counts its own
// clock hour and the two before it. `now` (ms) is a parameter so that tests can fix the time.
function aggregateByHour(entries, field, now) {
  const current = now === undefined ? Date.now() : now;
  const buckets = [];
  for (let i = CHART_POINTS - 1; i >= 0; i--) {
    const start = Math.floor((current - i * CHART_SPAN_HOURS * HOUR_MS) / HOUR_MS) * HOUR_MS;
    buckets.push({ start, count: 0 });
  }
  const byStart = new Map(buckets.map((b) => [b.start, b]));
  for (const entry of entries || []) {
    const ts = entry ? entry[field] : '';
    if (!ts) continue;
    const time = new Date(ts).getTime();
    if (Number.isNaN(time)) continue;
    const hour = Math.floor(time / HOUR_MS) * HOUR_MS;
    for (let later = 0; later < CHART_SPAN_HOURS; later++) {
      const bucket = byStart.get(hour + later * HOUR_MS);
      if (bucket) {
        bucket.count++;
        break;
      }
    }
  }
  return buckets.map((b) => ({ label: pad2(new Date(b.start).getUTCHours()) + ':00', value: b.count }));
}

// Sizes the drawing buffer to the displayed size times the device pixel ratio, so lines stay sharp.
function prepareChartCanvas(canvas) {
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const r = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * r);
  canvas.height = Math.round(h * r);
  const ctx = canvas.getContext('2d');
  ctx.scale(r, r);
  return { ctx, w, h };
}

function drawLineChart(canvasId, points, lineColor, fillColor) {
  const canvas = document.getElementById(canvasId);
  if (!canvas) return;
  const { ctx, w, h } = prepareChartCanvas(canvas);
  const plotW = w - 50;
  const plotH = h - 40;
  const base = 10 + plotH;
  ctx.clearRect(0, 0, w, h);
  if (!points || points.length === 0) {
    drawEmptyChartCtx(ctx, w, h);
    return;
  }
  const max = Math.max(1, ...points.map((p) => p.value));
  const step = plotW / (points.length > 1 ? points.length - 1 : 1);
  const xOf = (k) => 40 + k * step;
  const yOf = (value) => 10 + plotH - (value / max) * plotH;

  ctx.font = CHART_FONT;
  ctx.textAlign = 'right';
  for (let i = 0; i <= 4; i++) {
    const y = 10 + (plotH * i) / 4;
    ctx.beginPath();
    ctx.moveTo(40, y);
    ctx.lineTo(w - 10, y);
    ctx.strokeStyle = '#e5e7eb';
    ctx.lineWidth = 0.5;
    ctx.stroke();
    ctx.fillStyle = CHART_MUTED;
    ctx.fillText(formatNumber(Math.round(max - (max * i) / 4)), 34, y + 4);
  }

  ctx.beginPath();
  ctx.moveTo(xOf(0), base);
  points.forEach((p, k) => ctx.lineTo(xOf(k), yOf(p.value)));
  ctx.lineTo(xOf(points.length - 1), base);
  ctx.closePath();
  ctx.fillStyle = fillColor;
  ctx.fill();

  ctx.beginPath();
  points.forEach((p, k) => (k === 0 ? ctx.moveTo(xOf(k), yOf(p.value)) : ctx.lineTo(xOf(k), yOf(p.value))));
  ctx.strokeStyle = lineColor;
  ctx.lineWidth = 2;
  ctx.stroke();

  points.forEach((p, k) => {
    ctx.beginPath();
    ctx.arc(xOf(k), yOf(p.value), 3, 0, Math.PI * 2);
    ctx.fillStyle = lineColor;
    ctx.fill();
    ctx.beginPath();
    ctx.arc(xOf(k), yOf(p.value), 1.5, 0, Math.PI * 2);
    ctx.fillStyle = '#fff';
    ctx.fill();
  });

  ctx.fillStyle = CHART_MUTED;
  ctx.font = CHART_FONT;
  ctx.textAlign = 'center';
  // A label centred on the last (or first) point would stick out of the canvas: it is kept inside.
  const inside = (label, x) => {
    const half = typeof ctx.measureText === 'function' ? ctx.measureText(label).width / 2 : 0;
    return Math.min(Math.max(x, half), w - half);
  };
  points.forEach((p, k) => ctx.fillText(p.label, inside(p.label, xOf(k)), h - 8));
}

function drawEmptyChart(canvasId) {
  const canvas = document.getElementById(canvasId);
  if (!canvas) return;
  const { ctx, w, h } = prepareChartCanvas(canvas);
  drawEmptyChartCtx(ctx, w, h);
}

function drawEmptyChartCtx(ctx, w, h) {
  ctx.fillStyle = CHART_MUTED;
  ctx.font = '13px Inter, sans-serif';
  ctx.textAlign = 'center';
  ctx.fillText('No data available', w / 2, h / 2);
}

// Services view and update card

var SERVICE_DESCRIPTIONS = {
  'Zelmor-CollecteThreats': 'Real-time threat collection (Sigma + YARA)',
  'Zelmor-CollecteLogs': 'System and security log aggregation',
  'Zelmor-Quillspur': 'Scheduled DLL hijack vulnerability scanner',
  'Zelmor-CollecteDlp': 'DLP enforcement (USB transfers, admin-gated)',
  'Zelmor-Sender': 'Data transmission and forwarding service',
  'Zelmor-Heartbeat': 'Heartbeat and remote command channel',
};

var SERVICE_RELOAD_MS = 2000;
var SERVICE_MSG_MS = 5000;
var UPDATE_CLOSE_MS = 2000;

async function loadServices() {
  checkUpdate();
  let services;
  try {
    services = await invoke('get_service_status');
  } catch (err) {
    console.error('Services error:', err);
    setStatus('services-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('services-status', '', 'error');
  const list = Array.isArray(services) ? services : [];
  showTextIn('services-total', String(list.length));
  showTextIn('services-active', list.filter((s) => s.running === true).length + ' active');
  const container = document.getElementById('services-list');
  if (container) container.innerHTML = list.map(serviceCardHtml).join('');
}

function serviceCardHtml(svc) {
  const running = svc.running === true;
  const state = running ? 'running' : 'stopped';
  const name = svc.name === null || svc.name === undefined ? '' : String(svc.name);
  const description = Object.prototype.hasOwnProperty.call(SERVICE_DESCRIPTIONS, name) ? SERVICE_DESCRIPTIONS[name] : name;
  const arg = inlineArg(name);
  const actions = running
    ? '<button class="btn btn-sm" onclick="stopService(' + arg + ')">' + svgIcon('stop', 12) + 'Stop</button>' +
      '<button class="btn btn-sm" onclick="restartService(' + arg + ')">' + svgIcon('restart', 12) + 'Restart</button>'
    : '<button class="btn btn-success btn-sm" onclick="startService(' + arg + ')">' + svgIcon('play', 12) + 'Start</button>';
  return '<div class="svc-mgmt-card">' +
    '<div class="svc-mgmt-header"><span class="svc-dot ' + state + '"></span>' +
    '<span class="svc-mgmt-name">' + escapeHtml(svc.display_name) + '</span></div>' +
    '<div class="svc-mgmt-desc">' + escapeHtml(description) + '</div>' +
    '<div class="svc-mgmt-footer">' +
    '<span class="svc-mgmt-status ' + state + '">' + (running ? 'Running' : 'Stopped') + '</span>' +
    '<div class="svc-mgmt-actions">' + actions + '</div>' +
    '</div>' +
    '<div class="svc-msg" id="msg-' + escapeHtml(name) + '"></div>' +
    '</div>';
}

async function runServiceAction(command, name) {
  try {
    const answer = await invoke(command, { serviceName: name });
    showServiceMsg(name, answer === null || answer === undefined ? '' : String(answer), false);
    setTimeout(loadServices, SERVICE_RELOAD_MS);
  } catch (err) {
    showServiceMsg(name, errorText(err), true);
  }
}

function startService(name) {
  return runServiceAction('start_service_cmd', name);
}

function stopService(name) {
  return runServiceAction('stop_service_cmd', name);
}

function restartService(name) {
  return runServiceAction('restart_service_cmd', name);
}

function showServiceMsg(name, text, isError) {
  const el = document.getElementById('msg-' + name);
  if (!el) return;
  el.textContent = text;
  el.style.color = isError ? 'var(--danger)' : 'var(--success)';
  setTimeout(() => { el.textContent = ''; }, SERVICE_MSG_MS);
}

function showUpdateOffer(version, sizeMb, recheckFn) {
  const card = document.getElementById('update-section');
  const status = document.getElementById('update-status');
  const actions = document.getElementById('update-actions');
  if (!card || !status || !actions) return;
  const latest = version === null || version === undefined ? '' : String(version);
  let text = 'v' + latest + ' available';
  if (typeof sizeMb === 'number' && sizeMb !== 0) text += ' (' + sizeMb.toFixed(1) + ' MB)';
  card.classList.remove('hidden');
  status.textContent = text;
  status.className = 'update-status available';
  actions.innerHTML = '<button class="btn btn-primary btn-sm" onclick="installUpdate()">Install v' + escapeHtml(latest) + '</button>' +
    '<button class="btn btn-sm" onclick="' + recheckFn + '()">Re-check</button>';
}

function hideUpdateCard() {
  const card = document.getElementById('update-section');
  if (card) card.classList.add('hidden');
}

async function checkUpdate() {
  try {
    const sender = await invoke('get_sender_status');
    const check = sender ? sender.last_update_check : null;
    if (check && check.update_available === true) {
      showUpdateOffer(check.latest_version, null, 'forceCheckUpdate');
      return;
    }
  } catch (_) {
    // Without the agent's record the update server is asked.
  }
  try {
    const update = await invoke('check_update_cmd');
    if (update && update.update_available === true) showUpdateOffer(update.latest_version, update.size_mb, 'checkUpdate');
    else hideUpdateCard();
  } catch (_) {
    hideUpdateCard();
  }
}

async function forceCheckUpdate() {
  const status = document.getElementById('update-status');
  const actions = document.getElementById('update-actions');
  if (status) status.textContent = 'Checking...';
  if (actions) actions.innerHTML = '';
  try {
    const update = await invoke('check_update_cmd');
    if (update && update.update_available === true) showUpdateOffer(update.latest_version, null, 'forceCheckUpdate');
    else hideUpdateCard();
  } catch (err) {
    if (status) {
      status.textContent = errorText(err);
      status.className = 'update-status error';
    }
  }
}

async function installUpdate() {
  const status = document.getElementById('update-status');
  const actions = document.getElementById('update-actions');
  if (status) {
    status.textContent = 'Downloading and installing...';
    status.className = 'update-status installing';
  }
  if (actions) actions.innerHTML = '';
  try {
    const answer = await invoke('install_update_cmd');
    const text = answer === null || answer === undefined ? '' : String(answer);
    if (status) status.textContent = text;
    // Only an installation that took place closes the window; "Deja a jour" installed nothing.
    if (text.startsWith('Mise a jour v') && text.endsWith(' installee avec succes.')) setTimeout(() => window.close(), UPDATE_CLOSE_MS);
  } catch (err) {
    if (status) {
      status.textContent = errorText(err);
      status.className = 'update-status error';
    }
    if (actions) actions.innerHTML = '<button class="btn btn-sm" onclick="checkUpdate()">Retry</button>';
  }
}

// Patch Management view

var PATCHES_PER_PAGE = 10;
window._patches = [];
window._patchesFiltered = [];
var patchesPage = 0;
var PATCH_EMPTY_TEXT = 'No patches found. Click Scan to query Windows Update.';
// Scans under way (the start-up one included), and the patches whose deployment is awaited.
var patchScansRunning = 0;
var patchDeploying = new Set();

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

function filterSelectValue(id) {
  const el = document.getElementById(id);
  return el && el.value ? el.value : 'all';
}

function wideMessageRow(columns, text, padding) {
  return '<tr><td colspan="' + columns + '" style="text-align: center; color: var(--text-muted); padding: ' + padding +
    '">' + escapeHtml(text) + '</td></tr>';
}

async function loadPatches() {
  if (window._patches.length > 0) {
    patchesPage = 0;
    filterAndRenderPatches();
    return;
  }
  await fetchPatches();
}

// The first-opening load, also run after every successful deployment.
async function fetchPatches() {
  try {
    applyPatchData(await invoke('get_patches'));
  } catch (err) {
    console.error('Patches error:', err);
    setStatus('patch-status', 'Load error: ' + errorText(err), 'error');
    const body = document.getElementById('patches-body');
    if (body) body.innerHTML = wideMessageRow(6, 'No patch data available', '40px');
    return;
  }
  if (window._patches.length === 0 && patchScansRunning === 0) setStatus('patch-status', PATCH_EMPTY_TEXT, 'muted');
}

function applyPatchData(info) {
  const data = info || {};
  window._patches = Array.isArray(data.patches) ? data.patches : [];
  showTextIn('patch-endpoints', formatNumber(data.total_endpoints || 0));
  showTextIn('patch-available', formatNumber(data.patches_available || 0));
  showTextIn('patch-deployed', formatNumber(data.patches_deployed || 0));
  showTextIn('patch-compliance', typeof data.compliance_rate === 'number' ? data.compliance_rate.toFixed(1) + '%' : '-');
  // The line that says there are no patches never stands above a list.
  const status = document.getElementById('patch-status');
  if (window._patches.length > 0 && status && status.textContent === PATCH_EMPTY_TEXT) setStatus('patch-status', '', 'muted');
  patchesPage = 0;
  filterAndRenderPatches();
}

function filterPatchList(patches, type, severity, status) {
  return patches.filter((p) =>
    (type === 'all' || lowerCaseField(p, 'patch_type') === type) &&
    (severity === 'all' || lowerCaseField(p, 'severity') === severity) &&
    (status === 'all' || lowerCaseField(p, 'status') === status));
}

function filterAndRenderPatches() {
  window._patchesFiltered = filterPatchList(window._patches, filterSelectValue('patch-type-filter'),
    filterSelectValue('patch-severity-filter'), filterSelectValue('patch-status-filter'));
  patchesPage = 0;
  renderPatchesPage();
}

function patchesGoTo(page) {
  const last = Math.max(0, Math.ceil(window._patchesFiltered.length / PATCHES_PER_PAGE) - 1);
  patchesPage = Math.min(Math.max(0, page), last);
  renderPatchesPage();
}

function patchRowHtml(p) {
  const severity = p.severity ? String(p.severity) : '';
  const status = p.status ? String(p.status) : '';
  let action = '<button class="table-action-btn" onclick="deployPatch(' + inlineArg(p.id) + ')">Deploy</button>';
  if (p.status === 'installed') action = '<span style="color: var(--success); font-size: 12px">Deployed</span>';
  else if (patchDeploying.has(textOf(p.id))) action = '<button class="table-action-btn" disabled aria-busy="true">Deploying...</button>';
  return '<tr>' +
    '<td title="' + escapeHtml(p.name) + '"><strong class="clamp-3">' + escapeHtml(p.name) + '</strong></td>' +
    '<td>' + (p.patch_type ? escapeHtml(p.patch_type) : '-') + '</td>' +
    '<td><span class="' + escapeHtml('badge badge-' + (severity.toLowerCase() || 'medium')) + '">' +
    (severity ? escapeHtml(severity) : '-') + '</span></td>' +
    '<td>' + (p.release_date ? escapeHtml(p.release_date) : '-') + '</td>' +
    '<td><span class="' + escapeHtml('status-badge status-' + (status.toLowerCase() || 'pending')) + '">' +
    (status ? escapeHtml(status) : 'Pending') + '</span></td>' +
    '<td>' + action + '</td>' +
    '</tr>';
}

function renderPatchesPage() {
  const list = window._patchesFiltered;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / PATCHES_PER_PAGE));
  const first = patchesPage * PATCHES_PER_PAGE;
  const rows = list.slice(first, first + PATCHES_PER_PAGE);
  showTextIn('patches-info', total === 0 ? 'No patches'
    : 'Showing ' + (first + 1) + ' to ' + (first + rows.length) + ' of ' + total + ' patches');
  const body = document.getElementById('patches-body');
  const pager = document.getElementById('patches-pagination');
  if (total === 0) {
    const scanning = patchScansRunning > 0 && window._patches.length === 0;
    if (body) body.innerHTML = wideMessageRow(6, scanning ? 'Scanning for patches...' : 'No patches found', '40px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) body.innerHTML = rows.map(patchRowHtml).join('');
  if (pager) pager.innerHTML = renderPagination(patchesPage, pages, 'patchesGoTo');
}

async function deployPatch(patchId) {
  const id = textOf(patchId);
  if (patchDeploying.has(id)) return;
  const patch = window._patches.find((p) => textOf(p && p.id) === id);
  patchDeploying.add(id);
  renderPatchesPage();
  setStatus('patch-status', 'Deploying ' + (patch && patch.name ? patch.name : id) + '...', 'busy');
  try {
    await invoke('deploy_patch', { patchId });
  } catch (err) {
    console.error('Deploy patch error:', err);
    patchDeploying.delete(id);
    renderPatchesPage();
    setStatus('patch-status', 'Deploy error: ' + errorText(err), 'error');
    return;
  }
  patchDeploying.delete(id);
  setStatus('patch-status', '', 'muted');
  window._patches = [];
  await fetchPatches();
}

async function deployAllPatches() {
  const button = document.getElementById('patch-deploy-all-btn');
  if (button && button.disabled) return;
  setButtonBusy(button, 'Deploying...');
  setStatus('patch-status', 'Deploying all pending patches...', 'busy');
  try {
    await invoke('deploy_all_patches');
  } catch (err) {
    console.error('Deploy all error:', err);
    setStatus('patch-status', 'Deploy all error: ' + errorText(err), 'error');
    return;
  } finally {
    setButtonIdle(button, 'Deploy all');
  }
  setStatus('patch-status', '', 'muted');
  window._patches = [];
  await fetchPatches();
}

function showPatchScanBusy() {
  patchScansRunning++;
  setButtonBusy(document.getElementById('patch-scan-btn'), svgIcon('refresh', 14) + 'Scanning...');
  setStatus('patch-status', 'Scanning Windows Updates via PowerShell...', 'busy');
  if (window._patches.length === 0) renderPatchesPage();
}

function endPatchScan() {
  patchScansRunning = Math.max(0, patchScansRunning - 1);
  if (patchScansRunning === 0) setButtonIdle(document.getElementById('patch-scan-btn'), svgIcon('search', 14) + 'Scan');
}

function showPatchScanDone(info) {
  endPatchScan();
  const data = info || {};
  setStatus('patch-status', 'Scan complete: ' + (data.patches_deployed || 0) + ' installed, ' +
    (data.patches_available || 0) + ' available (' + window._patches.length + ' total)', 'success');
}

function showPatchScanFailed(err) {
  endPatchScan();
  setStatus('patch-status', 'Scan error: ' + errorText(err), 'error');
  if (window._patches.length === 0) renderPatchesPage();
}

async function scanPatches() {
  showPatchScanBusy();
  let info;
  try {
    info = await invoke('scan_patches');
  } catch (err) {
    console.error('Patch scan error:', err);
    showPatchScanFailed(err);
    return;
  }
  applyPatchData(info);
  showPatchScanDone(info);
}

function exportPatchReport() {
  console.log('Export patch report');
}

// Detection rules view

var RULES_PER_PAGE = 5;
window._rulesData = null;
window._sigmaFiltered = [];
window._yaraFiltered = [];
var sigmaPage = 0;
var yaraPage = 0;

async function loadRules() {
  let info;
  try {
    info = await invoke('get_rules_info');
  } catch (err) {
    console.error('Rules error:', err);
    setStatus('rules-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  clearLoadError('rules-status');
  window._rulesData = info || {};
  showTextIn('rules-sigma-count', formatNumber(window._rulesData.sigma_count || 0));
  showTextIn('rules-yara-count', formatNumber(window._rulesData.yara_count || 0));
  sigmaPage = 0;
  yaraPage = 0;
  filterRules();
}

// The names whose lower-case form holds the query, in their order; an absent list is empty.
function filterRuleNames(names, query) {
  return (Array.isArray(names) ? names : []).filter((n) => String(n).toLowerCase().includes(query));
}

function filterRules() {
  const input = document.getElementById('rules-search');
  const query = input && input.value ? String(input.value).toLowerCase() : '';
  const data = window._rulesData;
  if (!data) return;
  window._sigmaFiltered = filterRuleNames(data.sigma_files, query);
  window._yaraFiltered = filterRuleNames(data.yara_files, query);
  sigmaPage = 0;
  yaraPage = 0;
  renderSigmaPage();
  renderYaraPage();
}

function rulesLastPage(names) {
  return Math.max(0, Math.ceil(names.length / RULES_PER_PAGE) - 1);
}

function sigmaGoTo(page) {
  sigmaPage = Math.min(Math.max(0, page), rulesLastPage(window._sigmaFiltered));
  renderSigmaPage();
}

function yaraGoTo(page) {
  yaraPage = Math.min(Math.max(0, page), rulesLastPage(window._yaraFiltered));
  renderYaraPage();
}

function renderSigmaPage() {
  renderRulesPage('rules-sigma-body', 'rules-sigma-info', 'rules-sigma-pagination', window._sigmaFiltered, 'sigma',
    sigmaPage, 'sigmaGoTo');
}

function renderYaraPage() {
  renderRulesPage('rules-yara-body', 'rules-yara-info', 'rules-yara-pagination', window._yaraFiltered, 'yara',
    yaraPage, 'yaraGoTo');
}

function renderRulesPage(bodyId, infoId, pagerId, names, kind, page, goToFn) {
  const total = names.length;
  const pages = Math.max(1, Math.ceil(total / RULES_PER_PAGE));
  const first = page * RULES_PER_PAGE;
  const rows = names.slice(first, first + RULES_PER_PAGE);
  showTextIn(infoId, total === 0 ? 'No rules' : 'Showing ' + (first + 1) + ' to ' + (first + rows.length) + ' of ' + total);
  const body = document.getElementById(bodyId);
  const pager = document.getElementById(pagerId);
  if (total === 0) {
    if (body) body.innerHTML = wideMessageRow(3, 'No rules found', '20px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) {
    body.innerHTML = rows.map((name) => '<tr><td title="' + escapeHtml(name) + '">' + escapeHtml(name) + '</td>' +
      '<td><span class="rules-type-badge ' + kind + '">' + kind.toUpperCase() + '</span></td><td>-</td></tr>').join('');
  }
  if (pager) pager.innerHTML = renderPagination(page, pages, goToFn);
}

async function syncRules() {
  const button = document.getElementById('sync-btn');
  setButtonBusy(button, 'Syncing...');
  setStatus('rules-status', '', 'muted');
  try {
    const result = await invoke('sync_rules_cmd');
    const errors = Array.isArray(result.errors) ? result.errors : [];
    let text = 'Sigma: ' + result.sigma_downloaded + ' rules, YARA: ' + result.yara_downloaded + ' rules';
    if (errors.length > 0) text += ' | Errors: ' + errors.join(' ; ');
    setStatus('rules-status', text, errors.length > 0 ? 'warning' : 'success');
    loadRules();
  } catch (err) {
    setStatus('rules-status', errorText(err), 'error');
  } finally {
    setButtonIdle(button, svgIcon('sync', 14) + 'Sync from Server');
  }
}

// Zero Trust view

var ZT_PER_PAGE = 10;
window._zeroTrust = [];
window._zeroTrustFiltered = [];
var zeroTrustPage = 0;
var ZT_EMPTY_TEXT = 'No entities found. Click Analyze to scan logs & threats.';
var zeroTrustAnalysesRunning = 0;

function trustScoreOf(entity) {
  return entity && typeof entity.trust_score === 'number' ? entity.trust_score : 0;
}

function trustBarClass(score) {
  if (score >= 70) return 'high';
  if (score >= 40) return 'medium';
  return 'low';
}

function hasOverallScore(data) {
  return data.overall_trust_score !== undefined && data.overall_trust_score !== null;
}

async function loadZeroTrust() {
  if (window._zeroTrust.length > 0) {
    zeroTrustPage = 0;
    filterAndRenderZeroTrust();
    return;
  }
  try {
    applyZeroTrustData(await invoke('get_zero_trust'));
  } catch (err) {
    console.error('Zero Trust error:', err);
    setStatus('zt-status', 'Load error: ' + errorText(err), 'error');
    const body = document.getElementById('zerotrust-body');
    if (body) body.innerHTML = wideMessageRow(7, 'No Zero Trust data available', '40px');
    return;
  }
  if (window._zeroTrust.length === 0 && zeroTrustAnalysesRunning === 0) setStatus('zt-status', ZT_EMPTY_TEXT, 'muted');
}

function applyZeroTrustData(info) {
  const data = info || {};
  window._zeroTrust = Array.isArray(data.entities) ? data.entities : [];
  showTextIn('zt-trust-score', hasOverallScore(data) ? data.overall_trust_score + '%' : '-');
  showTextIn('zt-users', formatNumber(data.users_monitored || 0));
  showTextIn('zt-endpoints', formatNumber(data.endpoints_analyzed || 0));
  showTextIn('zt-anomalies', formatNumber(data.anomalies_detected || 0));
  const status = document.getElementById('zt-status');
  if (window._zeroTrust.length > 0 && status && status.textContent === ZT_EMPTY_TEXT) setStatus('zt-status', '', 'muted');
  zeroTrustPage = 0;
  filterAndRenderZeroTrust();
}

function filterZeroTrustList(entities, search, type, risk, minScore) {
  const query = String(search || '').toLowerCase();
  const floor = minScore === 'all' ? null : parseInt(minScore, 10);
  return entities.filter((e) =>
    (query === '' || lowerCaseField(e, 'name').includes(query)) &&
    (type === 'all' || lowerCaseField(e, 'entity_type') === type) &&
    (risk === 'all' || lowerCaseField(e, 'risk_level') === risk) &&
    (floor === null || trustScoreOf(e) >= floor));
}

function filterAndRenderZeroTrust() {
  const search = document.getElementById('zt-search');
  window._zeroTrustFiltered = filterZeroTrustList(window._zeroTrust, search ? search.value : '',
    filterSelectValue('zt-type-filter'), filterSelectValue('zt-risk-filter'), filterSelectValue('zt-score-filter'));
  zeroTrustPage = 0;
  renderZeroTrustPage();
}

function zeroTrustGoTo(page) {
  const last = Math.max(0, Math.ceil(window._zeroTrustFiltered.length / ZT_PER_PAGE) - 1);
  zeroTrustPage = Math.min(Math.max(0, page), last);
  renderZeroTrustPage();
}

function zeroTrustRowHtml(e) {
  const score = trustScoreOf(e);
  const width = Math.min(100, Math.max(0, score));
  const risk = e.risk_level ? String(e.risk_level) : '';
  const advice = e.ai_recommendation ? String(e.ai_recommendation) : '';
  return '<tr>' +
    '<td title="' + escapeHtml(e.name) + '"><strong>' + escapeHtml(e.name) + '</strong></td>' +
    '<td>' + (e.entity_type ? escapeHtml(e.entity_type) : '-') + '</td>' +
    '<td><div class="trust-score-cell"><span class="trust-score-val">' + escapeHtml(score) + '%</span>' +
    '<div class="trust-bar-bg"><div class="trust-bar-fill ' + trustBarClass(score) + '" style="width: ' + width +
    '%"></div></div></div></td>' +
    '<td><span class="' + escapeHtml('risk-badge risk-' + (risk.toLowerCase() || 'low')) + '">' +
    (risk ? escapeHtml(risk) : '-') + '</span></td>' +
    '<td title="' + escapeHtml(e.last_activity) + '">' + (e.last_activity ? escapeHtml(e.last_activity) : '-') + '</td>' +
    '<td><span class="ai-recommendation" title="' + escapeHtml(advice) + '">' + (advice ? escapeHtml(advice) : '-') + '</span></td>' +
    '<td><button class="table-action-btn" onclick="viewZeroTrustEntity(' + inlineArg(e.id) + ')">View</button></td>' +
    '</tr>';
}

function renderZeroTrustPage() {
  const list = window._zeroTrustFiltered;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / ZT_PER_PAGE));
  const first = zeroTrustPage * ZT_PER_PAGE;
  const rows = list.slice(first, first + ZT_PER_PAGE);
  showTextIn('zerotrust-info', total === 0 ? 'No entities'
    : 'Showing ' + (first + 1) + ' to ' + (first + rows.length) + ' of ' + total + ' entities');
  const body = document.getElementById('zerotrust-body');
  const pager = document.getElementById('zerotrust-pagination');
  if (total === 0) {
    if (body) body.innerHTML = wideMessageRow(7, 'No entities found', '40px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) body.innerHTML = rows.map(zeroTrustRowHtml).join('');
  if (pager) pager.innerHTML = renderPagination(zeroTrustPage, pages, 'zeroTrustGoTo');
}

function viewZeroTrustEntity(id) {
  console.log('View entity:', id);
}

function showZeroTrustBusy() {
  zeroTrustAnalysesRunning++;
  setButtonBusy(document.getElementById('zt-analyze-btn'), svgIcon('refresh', 14) + 'Analyzing...');
  setStatus('zt-status', 'Analyzing logs and threats data...', 'busy');
}

function endZeroTrustAnalysis() {
  zeroTrustAnalysesRunning = Math.max(0, zeroTrustAnalysesRunning - 1);
  if (zeroTrustAnalysesRunning === 0) setButtonIdle(document.getElementById('zt-analyze-btn'), svgIcon('book', 14) + 'Analyze');
}

function showZeroTrustDone(info) {
  endZeroTrustAnalysis();
  const data = info || {};
  setStatus('zt-status', 'Analysis complete: ' + window._zeroTrust.length + ' entities, ' +
    (data.anomalies_detected || 0) + ' anomalies, score ' + (hasOverallScore(data) ? data.overall_trust_score : '-') + '%',
    'success');
}

function showZeroTrustFailed(err) {
  endZeroTrustAnalysis();
  setStatus('zt-status', 'Analysis error: ' + errorText(err), 'error');
}

async function runZeroTrustAnalysis() {
  showZeroTrustBusy();
  let info;
  try {
    info = await invoke('analyze_zero_trust');
  } catch (err) {
    console.error('Zero Trust analysis error:', err);
    showZeroTrustFailed(err);
    return;
  }
  applyZeroTrustData(info);
  showZeroTrustDone(info);
}

// Logs view

var LOGS_PER_PAGE = 10;
var RECENT_RECORD_COUNT = 2000;
window._logs = [];
window._logsSorted = [];
var logsPage = 0;

// A cell's text: the escaped value, or "-" when it is absent or empty.
function cellText(value) {
  return value === null || value === undefined || value === '' ? '-' : escapeHtml(value);
}

// A cell whose text may be cut by its column: the whole text is its tooltip.
function titledCell(value, inner, className) {
  return '<td' + (className ? ' class="' + className + '"' : '') + ' title="' + escapeHtml(value) + '">' +
    (inner === undefined ? cellText(value) : inner) + '</td>';
}

// The markup of a text whose end matters (a file name, an extension): the part before `cut` gives way first.
function keepEndHtml(text, cut) {
  const value = textOf(text);
  if (cut <= 0 || cut >= value.length) return '<span class="keep-end"><span class="tail">' + escapeHtml(value) + '</span></span>';
  return '<span class="keep-end"><span class="lead">' + escapeHtml(value.slice(0, cut)) + '</span>' +
    '<span class="tail">' + escapeHtml(value.slice(cut)) + '</span></span>';
}

// A stored time may break after its "T" (the text itself is unchanged).
function breakAfterT(ts) {
  const value = textOf(ts);
  if (value === '') return '-';
  const t = value.indexOf('T');
  return t < 0 ? escapeHtml(value) : escapeHtml(value.slice(0, t + 1)) + '<wbr>' + escapeHtml(value.slice(t + 1));
}

// A path keeps its file name in view: the folders before the last separator are cut first.
function pathEndHtml(path) {
  const value = textOf(path);
  return keepEndHtml(value, Math.max(value.lastIndexOf('/'), value.lastIndexOf('\\')) + 1);
}

// A file name keeps its extension in view.
function fileNameEndHtml(name) {
  const value = textOf(name);
  const dot = value.lastIndexOf('.');
  return keepEndHtml(value, dot > 0 && value.length - dot <= 8 ? dot : 0);
}

// Newest first by the timestamp texts; Array.prototype.sort is stable, so equal times keep the answer's order.
function sortNewestFirst(records) {
  const stamp = (r) => (r && typeof r.timestamp === 'string' ? r.timestamp : '');
  return records.slice().sort((a, b) => stamp(b).localeCompare(stamp(a)));
}

function filterLogList(logs, levelValue) {
  if (levelValue === 'all') return logs.slice();
  const level = parseInt(levelValue, 10);
  return logs.filter((e) => e && e.level === level);
}

// "Showing 1 to 10 of 25 logs" for the page that starts at `first` and shows `shown` rows.
function showingText(first, shown, total, noun) {
  return 'Showing ' + (first + 1) + ' to ' + (first + shown) + ' of ' + total + ' ' + noun;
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

// Threats view

var THREATS_PER_PAGE = 10;
window._threats = [];
window._threatsSorted = [];
var threatsPage = 0;
// The entry of `window._threatsSorted` whose detail is open, marked in the table; -1 for none.
var threatSelected = -1;

function filterThreatList(threats, severityValue) {
  if (severityValue === 'all') return threats.slice();
  return threats.filter((t) => lowerCaseField(t, 'severity') === severityValue);
}

async function loadThreats() {
  let threats;
  try {
    threats = await invoke('get_recent_threats', { count: RECENT_RECORD_COUNT });
  } catch (err) {
    console.error('Threats error:', err);
    setStatus('threats-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('threats-status', '', 'error');
  window._threats = Array.isArray(threats) ? threats : [];
  threatsPage = 0;
  filterAndRenderThreats();
}

function filterAndRenderThreats() {
  threatSelected = -1;
  window._threatsSorted = sortNewestFirst(filterThreatList(window._threats, filterSelectValue('threats-severity-filter')));
  threatsPage = 0;
  renderThreatsPage();
}

function threatsGoTo(page) {
  const last = Math.max(0, Math.ceil(window._threatsSorted.length / THREATS_PER_PAGE) - 1);
  threatsPage = Math.min(Math.max(0, page), last);
  renderThreatsPage();
}

function threatRowHtml(t, index) {
  const severity = t.severity === null || t.severity === undefined ? '' : String(t.severity);
  const engine = t.engine === null || t.engine === undefined ? '' : String(t.engine);
  const selected = index === threatSelected;
  return '<tr tabindex="0" onkeydown="pressOnKey(event)" onclick="showThreatDetail(' + index + ')"' +
    (selected ? ' class="selected" aria-selected="true"' : '') + '>' +
    '<td>' + escapeHtml(formatTimestamp(t.timestamp)) + '</td>' +
    titledCell(t.rule_name, '<strong>' + escapeHtml(t.rule_name) + '</strong>') +
    '<td><span class="' + escapeHtml('badge badge-' + severity.toLowerCase()) + '">' + escapeHtml(severity) + '</span></td>' +
    '<td><span class="' + escapeHtml('engine-badge engine-' + engine.toLowerCase()) + '">' + escapeHtml(engine) + '</span></td>' +
    titledCell(t.category, escapeHtml(t.category)) +
    titledCell(t.process, '<code>' + cellText(t.process) + '</code>') +
    '</tr>';
}

function renderThreatsPage() {
  const list = window._threatsSorted;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / THREATS_PER_PAGE));
  const first = threatsPage * THREATS_PER_PAGE;
  const rows = list.slice(first, first + THREATS_PER_PAGE);
  showTextIn('threats-info', total === 0 ? 'No threats detected' : showingText(first, rows.length, total, 'threats'));
  const body = document.getElementById('threats-body');
  if (body) body.innerHTML = rows.map((t, i) => threatRowHtml(t, first + i)).join('');
  const pager = document.getElementById('threats-pagination');
  if (pager) pager.innerHTML = renderPagination(threatsPage, pages, 'threatsGoTo');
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

function closeThreatDetail() {
  const panel = document.getElementById('threat-detail');
  if (panel) panel.classList.add('hidden');
  const row = threatSelected - threatsPage * THREATS_PER_PAGE;
  threatSelected = -1;
  markSelectedRow('threats-body', -1);
  const body = document.getElementById('threats-body');
  const back = body && body.children[row];
  if (back && typeof back.focus === 'function') back.focus();
}

// Marks the row at `position` of a table body as the chosen one (-1: none).
function markSelectedRow(bodyId, position) {
  const body = document.getElementById(bodyId);
  if (!body) return;
  Array.from(body.children).forEach((row, i) => {
    row.classList.toggle('selected', i === position);
    if (i === position) row.setAttribute('aria-selected', 'true');
    else row.removeAttribute('aria-selected');
  });
}

// Quarantine view

var QUAR_PER_PAGE = 10;
window._quarantine = [];
window._quarantineFiltered = [];
var quarantinePage = 0;
// Item id -> "release" or "delete", while that request is awaited.
var quarantineBusy = new Map();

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
  if (window._quarantine.length > 0) {
    quarantinePage = 0;
    filterAndRenderQuarantine();
    return;
  }
  await fetchQuarantine();
}

// The first-opening load, also run after every successful release or delete.
async function fetchQuarantine() {
  let info;
  try {
    info = await invoke('get_quarantine');
  } catch (err) {
    console.error('Quarantine error:', err);
    setStatus('quar-status', 'Load error: ' + errorText(err), 'error');
    const body = document.getElementById('quarantine-body');
    if (body) body.innerHTML = wideMessageRow(8, 'No quarantine data available', '40px');
    return;
  }
  clearLoadError('quar-status');
  applyQuarantineData(info);
}

function applyQuarantineData(data) {
  const info = data || {};
  window._quarantine = Array.isArray(info.items) ? info.items : [];
  showTextIn('quar-total', formatNumber(info.total_items || 0));
  showTextIn('quar-files', formatNumber(info.files_quarantined || 0));
  showTextIn('quar-processes', formatNumber(info.processes_quarantined || 0));
  showTextIn('quar-week', formatNumber(info.items_this_week || 0));
  quarantinePage = 0;
  filterAndRenderQuarantine();
}

function filterAndRenderQuarantine() {
  const search = document.getElementById('quar-search');
  window._quarantineFiltered = filterQuarantineList(window._quarantine, search ? search.value : '',
    filterSelectValue('quar-type-filter'), filterSelectValue('quar-threat-filter'), filterSelectValue('quar-status-filter'));
  quarantinePage = 0;
  renderQuarantinePage();
}

function quarantineGoTo(page) {
  const last = Math.max(0, Math.ceil(window._quarantineFiltered.length / QUAR_PER_PAGE) - 1);
  quarantinePage = Math.min(Math.max(0, page), last);
  renderQuarantinePage();
}

function quarantineRowHtml(e) {
  const level = lowerCaseField(e, 'threat_level');
  const status = quarantineStatus(e.status);
  const busy = quarantineBusy.get(textOf(e.id));
  const wait = busy ? ' disabled aria-busy="true"' : '';
  const actions = lowerCaseField(e, 'status') === 'released'
    ? '<span style="color: var(--success); font-size: 12px">Released</span>'
    : '<button class="table-action-btn"' + wait + ' onclick="releaseFromQuarantine(' + inlineArg(e.id) + ')">' +
      (busy === 'release' ? 'Releasing...' : 'Release') + '</button>' +
      '<button class="table-action-btn danger"' + wait + ' onclick="deleteFromQuarantine(' + inlineArg(e.id) + ')">' +
      (busy === 'delete' ? 'Deleting...' : 'Delete') + '</button>';
  return '<tr>' +
    titledCell(e.name, '<strong>' + fileNameEndHtml(e.name) + '</strong>') +
    '<td>' + cellText(e.item_type) + '</td>' +
    titledCell(e.quarantine_date, breakAfterT(e.quarantine_date), 'wrap') +
    titledCell(e.source) +
    '<td><span class="' + escapeHtml('badge badge-' + (level || 'medium')) + '">' + cellText(e.threat_level) + '</span></td>' +
    titledCell(e.detection_reason) +
    '<td><span class="' + escapeHtml(('status-badge ' + status.cls).trim()) + '">' + escapeHtml(status.label) + '</span></td>' +
    '<td>' + actions + '</td>' +
    '</tr>';
}

function renderQuarantinePage() {
  const list = window._quarantineFiltered;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / QUAR_PER_PAGE));
  const first = quarantinePage * QUAR_PER_PAGE;
  const rows = list.slice(first, first + QUAR_PER_PAGE);
  showTextIn('quarantine-info', total === 0 ? 'No items in quarantine' : showingText(first, rows.length, total, 'items'));
  const body = document.getElementById('quarantine-body');
  const pager = document.getElementById('quarantine-pagination');
  if (total === 0) {
    if (body) body.innerHTML = wideMessageRow(8, 'No quarantined items', '40px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) body.innerHTML = rows.map(quarantineRowHtml).join('');
  if (pager) pager.innerHTML = renderPagination(quarantinePage, pages, 'quarantineGoTo');
}

// Release and delete: the row's buttons wait, a failure is shown above the table, a success fetches anew.
async function changeQuarantineItem(itemId, command, kind, label) {
  const id = textOf(itemId);
  if (quarantineBusy.has(id)) return;
  // Only a listed item's buttons are redrawn as waiting; a failure leaves the table as it was.
  const listed = window._quarantine.some((e) => textOf(e && e.id) === id);
  quarantineBusy.set(id, kind);
  if (listed) renderQuarantinePage();
  setStatus('quar-status', '', 'muted');
  try {
    await invoke(command, { itemId });
  } catch (err) {
    console.error(label + ' error:', err);
    quarantineBusy.delete(id);
    if (listed) renderQuarantinePage();
    setStatus('quar-status', label + ' error: ' + errorText(err), 'error');
    return;
  }
  quarantineBusy.delete(id);
  window._quarantine = [];
  await fetchQuarantine();
}

function releaseFromQuarantine(itemId) {
  return changeQuarantineItem(itemId, 'quarantine_release', 'release', 'Release');
}

function deleteFromQuarantine(itemId) {
  return changeQuarantineItem(itemId, 'quarantine_delete', 'delete', 'Delete');
}

// DLP view

var DLP_EVENT_COUNT = 500;
var DLP_POLL_MS = 5000;
var DLP_PATH_CHARS = 60;
var _dlpCache = [];
var _dlpModalEventId = null;
// The control that opened the dialog gets the focus back when it closes.
var dlpModalOpener = null;

var DLP_DECISION_CLASSES = new Map([
  ['pending', 'warn'],
  ['allowed', 'success'],
  ['denied', 'danger'],
  ['expired', 'muted'],
]);

// Pending events, and expired ones whose network block may still be in place, can still be decided.
var DLP_ACTIONABLE = new Set(['pending', 'expired']);

function dlpDecisionClass(d) {
  return DLP_DECISION_CLASSES.get(d) || 'info';
}

function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB';
  if (bytes < 1073741824) return (bytes / 1048576).toFixed(1) + ' MB';
  return (bytes / 1073741824).toFixed(2) + ' GB';
}

function shorten(s, n) {
  const text = s === null || s === undefined ? '' : String(s);
  return text.length > n ? '\u2026' + text.slice(text.length - n) : text;
}

// The first 19 characters of a stored time with its "T" as a space: date and time to the second, no zone.
function timeToTheSecond(ts) {
  return (ts === null || ts === undefined ? '' : String(ts)).slice(0, 19).replace('T', ' ');
}

function dlpPollTick() {
  const section = document.getElementById('page-dlp');
  if (section && section.classList.contains('active')) loadDlp();
}

setInterval(dlpPollTick, DLP_POLL_MS);

async function loadDlp() {
  let events;
  try {
    events = await invoke('get_dlp_events', { count: DLP_EVENT_COUNT });
  } catch (err) {
    console.error('DLP load error:', err);
    setStatus('dlp-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('dlp-status', '', 'error');
  _dlpCache = Array.isArray(events) ? events : [];
  renderDlp();
}

function dlpRowHtml(e) {
  const action = DLP_ACTIONABLE.has(e.decision)
    ? '<button class="btn btn-sm btn-primary" onclick="openDlpModal(' + inlineArg(e.id) + ')">Unlock / Deny</button>'
    : '-';
  return '<tr>' +
    '<td class="mono wrap">' + escapeHtml(timeToTheSecond(e.timestamp)) + '</td>' +
    titledCell(e.channel, escapeHtml(e.channel)) +
    titledCell(e.drive_label, undefined, 'wrap') +
    '<td class="mono" title="' + escapeHtml(e.file_path) + '">' + pathEndHtml(shorten(e.file_path, DLP_PATH_CHARS)) + '</td>' +
    '<td>' + formatBytes(e.file_size) + '</td>' +
    '<td><span class="badge badge-' + dlpDecisionClass(e.decision) + '">' + escapeHtml(e.decision) + '</span></td>' +
    '<td>' + action + '</td>' +
    '</tr>';
}

function renderDlp() {
  const counts = { pending: 0, allowed: 0, denied: 0, expired: 0 };
  for (const e of _dlpCache) {
    const decision = e ? e.decision : undefined;
    if (Object.prototype.hasOwnProperty.call(counts, decision)) counts[decision]++;
  }
  showTextIn('dlp-pending', String(counts.pending));
  showTextIn('dlp-allowed', String(counts.allowed));
  showTextIn('dlp-denied', String(counts.denied));
  showTextIn('dlp-expired', String(counts.expired));
  const body = document.getElementById('dlp-table-body');
  if (body) body.innerHTML = _dlpCache.filter((e) => e).map(dlpRowHtml).join('');
}

function openDlpModal(eventId) {
  const event = _dlpCache.find((e) => e && e.id === eventId);
  if (!event) return;
  _dlpModalEventId = eventId;
  showTextIn('dlp-modal-file', event.file_path === null || event.file_path === undefined ? '' : String(event.file_path));
  showTextIn('dlp-modal-channel', event.channel === null || event.channel === undefined ? '' : String(event.channel));
  showTextIn('dlp-modal-drive', event.drive_label ? String(event.drive_label) : '-');
  const password = document.getElementById('dlp-modal-password');
  if (password) password.value = '';
  showTextIn('dlp-modal-error', '');
  const modal = document.getElementById('dlp-modal');
  if (!modal || modal.classList.contains('hidden')) dlpModalOpener = document.activeElement || null;
  if (modal) modal.classList.remove('hidden');
  if (password) password.focus();
}

function closeDlpModal() {
  const modal = document.getElementById('dlp-modal');
  if (modal) modal.classList.add('hidden');
  _dlpModalEventId = null;
  // The opener may have been redrawn by a refresh meanwhile; then the first decision button takes the focus.
  const opener = dlpModalOpener;
  dlpModalOpener = null;
  const body = document.getElementById('dlp-table-body');
  const target = opener && document.body && document.body.contains(opener) ? opener
    : body && body.querySelector('button');
  if (target && typeof target.focus === 'function') target.focus();
}

// The dialog's keys: Escape cancels, Enter in the password allows (the dialog's confirming action),
// and Tab goes round the dialog's own controls instead of out to the page behind.
function dlpModalKey(event) {
  const modal = document.getElementById('dlp-modal');
  if (!modal || modal.classList.contains('hidden')) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    closeDlpModal();
    return;
  }
  if (event.key === 'Enter' && event.target && event.target.id === 'dlp-modal-password') {
    event.preventDefault();
    submitDlpDecision(true);
    return;
  }
  if (event.key !== 'Tab') return;
  const controls = Array.from(modal.querySelectorAll('input, button')).filter((el) => !el.disabled);
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const inside = controls.includes(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

// The password goes with every decision; the page keeps it only in the dialog's input.
async function submitDlpDecision(allow) {
  const input = document.getElementById('dlp-modal-password');
  const password = input ? input.value : '';
  if (!password) {
    showTextIn('dlp-modal-error', 'Password required');
    return;
  }
  try {
    await invoke('decide_dlp_event', { eventId: _dlpModalEventId, allow, adminPassword: password });
  } catch (err) {
    showTextIn('dlp-modal-error', errorText(err));
    return;
  }
  closeDlpModal();
  loadDlp();
}

// DLL view

var DLL_PER_PAGE = 10;
var DLL_BINARY_CHARS = 50;
var DLL_WRITABLE_CHARS = 40;
var _dllSummary = { has_data: false, findings: [] };
var _dllFiltered = [];
var dllPage = 0;
var dllSelected = -1;

var DLL_NO_DATA = 'No scan data yet. Click "Run scan now" to start one, or wait for the scheduled scan.';

var DLL_TIER_CLASSES = new Map([
  ['Confirmed', 'danger'],
  ['High', 'warn'],
  ['Medium', 'info'],
  ['Low', 'muted'],
]);

var DLL_START_TYPES = new Map([
  [0, 'BOOT_START (0)'],
  [1, 'SYSTEM_START (1)'],
  [2, 'AUTO_START (2)'],
  [3, 'DEMAND_START (3)'],
  [4, 'DISABLED (4)'],
]);

var DLL_FILTER_MARKS = new Map([
  ['Passed', { mark: '\u2713', cls: 'ok' }],
  ['Failed', { mark: '\u2717', cls: 'ko' }],
  ['Skipped', { mark: '\u223C', cls: 'skip' }],
]);
var DLL_FILTER_OTHER = { mark: '\u00B7', cls: 'skip' };

function tierClass(t) {
  return DLL_TIER_CLASSES.get(t) || 'muted';
}

// A number with a fixed count of decimals; anything that is not a number counts as 0.
function fixedNumber(value, digits) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toFixed(digits);
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function filterDllFindings(findings, search, tier, trigger, type, system) {
  const query = String(search || '').toLowerCase();
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  return findings.filter((f) => {
    if (query !== '' && ![f.binary_path, f.dll_name, f.trigger_identifier].map(text).join(' ').toLowerCase().includes(query)) {
      return false;
    }
    if (tier !== 'all' && f.tier !== tier) return false;
    if (trigger !== 'all' && f.trigger !== trigger) return false;
    if (type !== 'all' && f.kind !== type) return false;
    if (system === 'all') return true;
    return text(f.run_as_account).toLowerCase().includes('system') === (system === 'system');
  });
}

function dllScanMetaText(summary) {
  if (!summary.has_data) return DLL_NO_DATA;
  return 'Last scan: ' + timeToTheSecond(summary.scan_date) + ' UTC \u2014 profile=' + summary.profile_used + ', ' +
    'mode=' + summary.scan_mode + ', duration=' + summary.scan_duration + ', ' + 'Low=' + (summary.low || 0);
}

async function loadDll() {
  let summary;
  try {
    summary = await invoke('get_latest_dll_scan');
  } catch (err) {
    showDllInfo('Error: ' + errorText(err), true);
    return;
  }
  _dllSummary = summary || { has_data: false, findings: [] };
  showTextIn('dll-total', String(_dllSummary.total_findings || 0));
  showTextIn('dll-confirmed', String(_dllSummary.confirmed || 0));
  showTextIn('dll-high', String(_dllSummary.high || 0));
  showTextIn('dll-medium', String(_dllSummary.medium || 0));
  showTextIn('dll-scan-meta', dllScanMetaText(_dllSummary));
  filterAndRenderDll();
}

var loadPosture = loadDll;

// The row counter line also carries the scan's progress and the failures, these in the error style.
function showDllInfo(text, isError) {
  const info = document.getElementById('dll-info');
  if (!info) return;
  info.textContent = text;
  info.classList.toggle('is-error', isError === true);
}

function filterAndRenderDll() {
  dllSelected = -1;
  const search = document.getElementById('dll-search');
  const findings = Array.isArray(_dllSummary.findings) ? _dllSummary.findings : [];
  _dllFiltered = filterDllFindings(findings, search ? search.value : '', filterSelectValue('dll-tier-filter'),
    filterSelectValue('dll-trigger-filter'), filterSelectValue('dll-type-filter'), filterSelectValue('dll-system-filter'));
  dllPage = 0;
  renderDllPage();
}

function dllGoTo(page) {
  const last = Math.max(0, Math.ceil(_dllFiltered.length / DLL_PER_PAGE) - 1);
  dllPage = Math.min(Math.max(0, page), last);
  renderDllPage();
}

function dllRowHtml(f, index) {
  const classes = [f.is_known_vulnerability === true ? 'known-vuln' : '', index === dllSelected ? 'selected' : '']
    .filter(Boolean).join(' ');
  return '<tr tabindex="0" onkeydown="pressOnKey(event)"' + (classes ? ' class="' + classes + '"' : '') +
    (index === dllSelected ? ' aria-selected="true"' : '') + ' onclick="showDllDetail(' + index + ')">' +
    '<td><span class="badge badge-' + tierClass(f.tier) + '">' + cellText(f.tier) + '</span></td>' +
    '<td class="mono">' + fixedNumber(f.final_score, 1) + '</td>' +
    titledCell(f.trigger) +
    titledCell(f.trigger_identifier) +
    '<td class="mono" title="' + escapeHtml(f.binary_path) + '">' + pathEndHtml(shorten(f.binary_path, DLL_BINARY_CHARS)) + '</td>' +
    titledCell(f.dll_name, undefined, 'mono') +
    '<td class="mono" title="' + escapeHtml(f.hijack_writable_path) + '">' +
    pathEndHtml(shorten(f.hijack_writable_path, DLL_WRITABLE_CHARS)) + '</td>' +
    titledCell(f.kind) +
    titledCell(f.run_as_account) +
    '</tr>';
}

function renderDllPage() {
  const list = _dllFiltered;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / DLL_PER_PAGE));
  const first = dllPage * DLL_PER_PAGE;
  const rows = list.slice(first, first + DLL_PER_PAGE);
  showDllInfo(total === 0 ? 'No findings' : showingText(first, rows.length, total, 'findings'), false);
  const body = document.getElementById('dll-table-body');
  const pager = document.getElementById('dll-pagination');
  if (total === 0) {
    if (body) body.innerHTML = wideMessageRow(9, 'No findings match the current filters', '40px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) body.innerHTML = rows.map((f, i) => dllRowHtml(f, first + i)).join('');
  if (pager) pager.innerHTML = renderPagination(dllPage, pages, 'dllGoTo');
}

async function runDllScan() {
  const button = document.getElementById('dll-scan-btn');
  setButtonBusy(button, svgIcon('refresh', 14) + 'Scanning\u2026 (~5\u20137 min)');
  const spawning = 'Spawning Quillspur.exe (safe profile, no ETW/canary)\u2026';
  showDllInfo(spawning, false);
  setStatus('dll-status', spawning, 'busy');
  try {
    const result = await invoke('dll_run_scan', { profile: null });
    const done = 'Scan complete in ' + result.elapsed_seconds + 's. Output: ' + result.output_file;
    showDllInfo(done, false);
    setStatus('dll-status', done, 'success');
    await loadDll();
  } catch (err) {
    showDllInfo('Scan failed: ' + errorText(err), true);
    setStatus('dll-status', 'Scan failed: ' + errorText(err), 'error');
  } finally {
    setButtonIdle(button, svgIcon('refresh', 14) + 'Run scan now');
  }
}

// A report member as text, or `fallback` when it is absent, null or empty.
function reportText(raw, key, fallback) {
  const value = raw[key];
  return value === null || value === undefined || value === '' ? fallback : String(value);
}

function yesNo(value) {
  return value ? 'Yes' : 'No';
}

function startTypeText(value) {
  if (value === null || value === undefined) return '-';
  return DLL_START_TYPES.get(value) || String(value);
}

function knowledgeBaseHtml(reference) {
  if (reference === null || reference === undefined || reference === '') return '(none)';
  const text = String(reference);
  if (!/^https?:\/\//i.test(text)) return escapeHtml(text);
  return '<a href="' + escapeHtml(text) + '" target="_blank" rel="noopener noreferrer">' + escapeHtml(text) + '</a>';
}

// rows: [label, value text] pairs, or [label, markup, true] for a value that is already markup.
function detailGridHtml(rows) {
  return '<dl class="detail-grid">' + rows.map(([label, value, isMarkup]) =>
    '<dt>' + escapeHtml(label) + '</dt><dd>' + (isMarkup ? value : escapeHtml(value)) + '</dd>').join('') + '</dl>';
}

function detailSectionHtml(title, inner) {
  return '<div class="detail-section"><h4>' + escapeHtml(title) + '</h4>' + inner + '</div>';
}

function filterPipelineHtml(results) {
  const members = isRecord(results) ? Object.entries(results) : [];
  if (members.length === 0) return '<ul class="detail-filter-list"><li class="skip">No filter results recorded</li></ul>';
  return '<ul class="detail-filter-list">' + members.map(([name, value]) => {
    const mark = DLL_FILTER_MARKS.get(value) || DLL_FILTER_OTHER;
    return '<li><span class="' + mark.cls + '">' + mark.mark + '</span> <strong>' + escapeHtml(name) + '</strong> ' +
      escapeHtml(value === null || value === undefined ? '' : String(value)) + '</li>';
  }).join('') + '</ul>';
}

// A bullet section, only when the report's list has items.
function bulletSectionHtml(title, items, itemClass) {
  if (!Array.isArray(items) || items.length === 0) return '';
  const open = itemClass ? '<li class="' + itemClass + '">' : '<li>';
  return detailSectionHtml(title, '<ul class="detail-bullets">' +
    items.map((item) => open + escapeHtml(item === null || item === undefined ? '' : String(item)) + '</li>').join('') + '</ul>');
}

function dllDetailTitleHtml(entry, raw) {
  const tier = reportText(raw, 'Tier', '') || (entry.tier ? String(entry.tier) : '') || '-';
  const score = raw.FinalScore !== undefined && raw.FinalScore !== null ? raw.FinalScore : (entry.final_score || 0);
  return 'Finding details \u2014 <span class="badge badge-' + tierClass(tier) + '">' + escapeHtml(tier) + '</span> ' +
    '<span class="mono" style="margin-left: 8px">Score: ' + fixedNumber(score, 1) + '/10</span>' +
    (raw.IsKnownVulnerability === true ? '<span class="badge badge-danger" style="margin-left: 8px">Known vulnerability</span>' : '');
}

function dllDetailBodyHtml(raw) {
  const seDebug = raw.ConfirmedSeDebug === undefined || raw.ConfirmedSeDebug === null ? '-' : yesNo(raw.ConfirmedSeDebug);
  return detailSectionHtml('Identification', detailGridHtml([
    ['Binary path', reportText(raw, 'BinaryPath', '')],
    ['DLL name', reportText(raw, 'DllName', '')],
    ['Hijack writable path', reportText(raw, 'HijackWritablePath', '')],
    ['Legitimate DLL location', reportText(raw, 'DllLegitPath', '(none \u2014 phantom)')],
    ['Hijack type', reportText(raw, 'Type', '')],
    ['Finding ID', reportText(raw, 'Id', '')],
    ['SHA-256', reportText(raw, 'BinarySHA256', '(not computed)')],
  ])) +
  detailSectionHtml('Trigger context', detailGridHtml([
    ['Trigger type', reportText(raw, 'Trigger', '-')],
    ['Identifier', reportText(raw, 'TriggerIdentifier', '-')],
    ['RunAs account', reportText(raw, 'RunAsAccount', '-')],
    ['Service start type', startTypeText(raw.ServiceStartType)],
    ['Task frequency (s)', raw.TaskFrequencySeconds === undefined || raw.TaskFrequencySeconds === null ? '-'
      : String(raw.TaskFrequencySeconds)],
    ['Survives reboot', yesNo(raw.SurvivesReboot)],
    ['Simulated copy attack', yesNo(raw.IsSimulatedCopyAttack)],
  ])) +
  detailSectionHtml('Scoring', detailGridHtml([
    ['Tier', reportText(raw, 'Tier', '-')],
    ['Confidence', fixedNumber(raw.Confidence, 0) + ' / 100'],
    ['Impact score', fixedNumber(raw.ImpactScore, 1) + ' / 10'],
    ['Final score', fixedNumber(raw.FinalScore, 1) + ' / 10'],
    ['Manifest covers DLL', yesNo(raw.ManifestCoversThisSpecificDll)],
    ['Protected process', yesNo(raw.IsProtectedProcess)],
    ['WinVerifyTrust signed', yesNo(raw.HasWinVerifyTrust)],
    ['LoadLib analysis', reportText(raw, 'LoadLibAnalysisConfidence', '-')],
  ])) +
  detailSectionHtml('Filter pipeline', filterPipelineHtml(raw.FilterResults)) +
  detailSectionHtml('Canary confirmation', detailGridHtml([
    ['Result', reportText(raw, 'CanaryResult', 'NotTested')],
    ['Confirmed privilege', reportText(raw, 'ConfirmedPrivilege', '-')],
    ['Confirmed integrity', reportText(raw, 'ConfirmedIntegrityLevel', '-')],
    ['SeDebug privilege', seDebug],
    ['App still functional', yesNo(raw.AppStillFunctional)],
  ])) +
  bulletSectionHtml('Use cases', raw.UseCases) +
  bulletSectionHtml('Notes', raw.Notes) +
  bulletSectionHtml('Proxy exports', raw.ProxyExports, 'mono') +
  detailSectionHtml('Provenance', detailGridHtml([
    ['Discovery source', reportText(raw, 'DiscoverySource', '-')],
    ['Discovered at', reportText(raw, 'DiscoveredAt', '').replace('T', ' ')],
    ['Knowledge base', knowledgeBaseHtml(raw.KnowledgeBaseReference), true],
  ]));
}

function showDllDetail(filteredIdx) {
  const entry = _dllFiltered[filteredIdx];
  if (!entry || !isRecord(entry.raw)) return;
  const title = document.getElementById('dll-detail-title');
  const body = document.getElementById('dll-detail-body');
  const panel = document.getElementById('dll-detail');
  dllSelected = filteredIdx;
  markSelectedRow('dll-table-body', filteredIdx - dllPage * DLL_PER_PAGE);
  if (title) title.innerHTML = dllDetailTitleHtml(entry, entry.raw);
  if (body) body.innerHTML = dllDetailBodyHtml(entry.raw);
  if (panel) {
    panel.classList.remove('hidden');
    panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }
}

function closeDllDetail() {
  const panel = document.getElementById('dll-detail');
  if (panel) panel.classList.add('hidden');
  dllSelected = -1;
  markSelectedRow('dll-table-body', -1);
}

// Configuration view

var configUnlocked = false;
var CONFIG_STATUS_CLEAR_MS = 3000;
var CONFIG_FOCUS_DELAY_MS = 100;

// The 28 controls in the order of the members sent: [control id, member, kind, fallback].
var CONFIG_FIELDS = [
  ['cfg-server-url', 'server_url', 'text'],
  ['cfg-api-key', 'api_key', 'text'],
  ['cfg-verify-tls', 'verify_tls', 'check'],
  ['cfg-logs-enabled', 'logs_enabled', 'check'],
  ['cfg-logs-interval', 'logs_interval', 'number', 30],
  ['cfg-logs-max-events', 'logs_max_events', 'number', 5000],
  ['cfg-sigma-enabled', 'sigma_enabled', 'check'],
  ['cfg-yara-enabled', 'yara_enabled', 'check'],
  ['cfg-response-enabled', 'response_enabled', 'check'],
  ['cfg-response-prevention', 'response_prevention', 'check'],
  ['cfg-response-severity', 'response_severity', 'select'],
  ['cfg-sender-interval', 'sender_interval', 'number', 10],
  ['cfg-sender-batch', 'sender_batch', 'number', 100],
  ['cfg-sender-rules-sync', 'sender_rules_sync', 'number', 3600],
  ['cfg-log-level', 'log_level', 'select'],
  ['cfg-admin-password', 'admin_password', 'password'],
  ['cfg-dll-enabled', 'dll_enabled', 'check'],
  ['cfg-dll-profile', 'dll_profile', 'select', 'aggressive'],
  ['cfg-dll-scan-interval-hours', 'dll_scan_interval_hours', 'number', 24],
  ['cfg-dll-preferred-time', 'dll_preferred_scan_time', 'text', '03:00'],
  ['cfg-dll-enable-canary', 'dll_enable_canary', 'check'],
  ['cfg-dlp-enabled', 'dlp_enabled', 'check'],
  ['cfg-dlp-usb-enabled', 'dlp_usb_enabled', 'check'],
  ['cfg-dlp-usb-poll', 'dlp_usb_poll', 'number', 2],
  ['cfg-dlp-timeout', 'dlp_timeout', 'number', 300],
  ['cfg-rmm-inventory', 'rmm_inventory_enabled', 'check'],
  ['cfg-rmm-file-transfer', 'rmm_file_transfer_enabled', 'check'],
  ['cfg-rmm-script-exec', 'rmm_script_exec_enabled', 'check'],
];

// The controls whose shown value falls back when the answer's value is empty (or 0).
var CONFIG_SHOWN_FALLBACKS = new Set(['cfg-dll-profile', 'cfg-dll-scan-interval-hours', 'cfg-dll-preferred-time']);

// The leading integer of a number field; not a number, or 0, gives the field's fallback.
function configNumber(text, fallback) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

function configShownValue(fields, id, member, fallback) {
  const value = fields[member];
  const empty = value === null || value === undefined || value === '' || value === 0;
  if (empty && CONFIG_SHOWN_FALLBACKS.has(id)) return String(fallback);
  return value === null || value === undefined ? '' : String(value);
}

function fillConfigForm(fields) {
  for (const [id, member, kind, fallback] of CONFIG_FIELDS) {
    const el = document.getElementById(id);
    if (!el) continue;
    if (kind === 'check') el.checked = fields[member] === true;
    else if (kind === 'password') el.value = '';
    else el.value = configShownValue(fields, id, member, fallback);
  }
}

function readConfigForm() {
  const fields = {};
  for (const [id, member, kind, fallback] of CONFIG_FIELDS) {
    const el = document.getElementById(id);
    if (kind === 'check') fields[member] = !!(el && el.checked);
    else if (kind === 'number') fields[member] = configNumber(el ? el.value : '', fallback);
    else {
      const text = el && typeof el.value === 'string' ? el.value : '';
      fields[member] = text === '' && fallback !== undefined && kind === 'text' ? fallback : text;
    }
  }
  return fields;
}

function showConfigLockError(text) {
  const error = document.getElementById('config-lock-error');
  if (!error) return;
  error.textContent = text;
  error.classList.remove('hidden');
}

function hideConfigLockError() {
  const error = document.getElementById('config-lock-error');
  if (error) error.classList.add('hidden');
}

function showConfigLock() {
  const lock = document.getElementById('config-lock');
  const form = document.getElementById('config-form');
  const password = document.getElementById('config-password');
  if (lock) lock.classList.remove('hidden');
  if (form) form.classList.add('hidden');
  if (password) password.value = '';
  hideConfigLockError();
}

function loadConfig() {
  if (configUnlocked) {
    loadConfigFields();
    return;
  }
  showConfigLock();
  setTimeout(() => {
    const password = document.getElementById('config-password');
    if (password) password.focus();
  }, CONFIG_FOCUS_DELAY_MS);
}

async function unlockConfig() {
  const input = document.getElementById('config-password');
  const password = input ? input.value : '';
  hideConfigLockError();
  let accepted;
  try {
    accepted = await invoke('check_config_password', { password });
  } catch (err) {
    showConfigLockError(errorText(err));
    return;
  }
  if (accepted !== true) {
    showConfigLockError('Incorrect password');
    if (input) {
      input.value = '';
      input.focus();
    }
    return;
  }
  configUnlocked = true;
  if (input) input.value = '';
  const lock = document.getElementById('config-lock');
  const form = document.getElementById('config-form');
  if (lock) lock.classList.add('hidden');
  if (form) form.classList.remove('hidden');
  loadConfigFields();
}

function lockConfig() {
  configUnlocked = false;
  showConfigLock();
}

async function loadConfigFields() {
  let fields;
  try {
    fields = await invoke('get_config_fields');
  } catch (err) {
    showStatusLine('config-status', 'Error: ' + errorText(err), 'var(--danger)');
    return;
  }
  fillConfigForm(fields || {});
  markConfigInvalid([]);
  showTextIn('config-status', '');
}

var CONFIG_U32_MAX = 4294967295;
var CONFIG_U32_MEMBERS = new Set(['dll_scan_interval_hours']);

// The number controls whose value the program cannot take: below 0, or beyond what the member holds.
function refusedConfigControls(fields) {
  return CONFIG_FIELDS.filter(([, member, kind]) => {
    if (kind !== 'number') return false;
    const n = fields[member];
    const max = CONFIG_U32_MEMBERS.has(member) ? CONFIG_U32_MAX : Number.MAX_SAFE_INTEGER;
    return !(Number.isInteger(n) && n >= 0 && n <= max);
  }).map(([id]) => id);
}

function configFieldLabel(id) {
  const label = document.querySelector('label[for="' + id + '"]');
  return label ? label.textContent.trim() : id;
}

function markConfigInvalid(ids) {
  for (const [id] of CONFIG_FIELDS) {
    const el = document.getElementById(id);
    if (!el) continue;
    if (ids.includes(id)) el.setAttribute('aria-invalid', 'true');
    else el.removeAttribute('aria-invalid');
  }
}

async function saveConfigFields() {
  const fields = readConfigForm();
  markConfigInvalid([]);
  try {
    await invoke('save_config_fields', { fields });
  } catch (err) {
    // The program's refusal names the argument, not the field: the field is named here and marked.
    const refused = refusedConfigControls(fields);
    const named = refused.length > 0 ? refused.map(configFieldLabel).join(', ') + ' refused: ' : '';
    showStatusLine('config-status', 'Error: ' + named + errorText(err), 'var(--danger)');
    markConfigInvalid(refused);
    const first = refused.length > 0 ? document.getElementById(refused[0]) : null;
    if (first && typeof first.focus === 'function') {
      first.focus();
      // Focusing alone can leave the field under the toolbar that stays on top.
      first.scrollIntoView({ block: 'center' });
    }
    return;
  }
  showStatusLine('config-status', 'Configuration saved!', 'var(--success)');
  setTimeout(() => showTextIn('config-status', ''), CONFIG_STATUS_CLEAR_MS);
}

// RMM view

var RMM_STATES = [
  ['rmm-inventory-status', 'rmm_inventory_enabled'],
  ['rmm-file-transfer-status', 'rmm_file_transfer_enabled'],
  ['rmm-script-exec-status', 'rmm_script_exec_enabled'],
];

async function loadRmm() {
  let fields;
  try {
    fields = await invoke('get_config_fields');
  } catch (err) {
    console.error('loadRmm failed:', err);
    setStatus('rmm-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('rmm-status', '', 'error');
  const data = fields || {};
  for (const [id, member] of RMM_STATES) {
    const on = data[member] === true;
    showStatusLine(id, on ? 'ENABLED' : 'disabled', on ? 'var(--success)' : 'var(--text-muted)');
  }
}
