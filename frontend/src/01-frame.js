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
  if (!found || updateInstalling) {
    pill.classList.add('hidden');
    return;
  }
  pill.classList.remove('hidden');
  const version = document.getElementById('header-update-version');
  if (version) version.textContent = 'v' + latest;
}

async function installUpdateFromHeader() {
  if (updateInstalling) return;
  const pill = document.getElementById('header-update-pill');
  const focus = beginUpdateInstall();
  try {
    finishUpdateInstall(await invoke('install_update_cmd'));
  } catch (err) {
    endUpdateInstall(errorText(err), focus);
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
  document.addEventListener('keydown', onEscapeKey);
}

// The view's panel that Escape closes, by section: its close function answers whether a panel was open.
var ESCAPE_CLOSERS = { 'page-threats': 'closeThreatDetail', 'page-posture': 'closeDllDetail' };

// Escape closes what stands over the view: the notifications (the focus goes back to the bell), else the shown
// view's detail panel. The DLP dialog handles its own keys first.
function onEscapeKey(event) {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  const popover = document.getElementById('notifications-popover');
  if (popover && !popover.classList.contains('hidden')) {
    event.preventDefault();
    popover.classList.add('hidden');
    const bell = document.getElementById('notification-bell');
    if (bell && typeof bell.focus === 'function') bell.focus();
    return;
  }
  const section = document.querySelector('.page.active');
  const closer = section ? ESCAPE_CLOSERS[section.id] : undefined;
  if (closer && callPageFunction(closer) === true) event.preventDefault();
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
    '<div class="notif-item-title" title="' + escapeHtmlNotif(title) + '">' + escapeHtmlNotif(title) + '</div>' +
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
