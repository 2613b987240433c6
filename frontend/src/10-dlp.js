// DLP view

var DLP_EVENT_COUNT = 500;
var DLP_POLL_MS = 5000;
var DLP_PATH_CHARS = 60;
// A file path stands on two lines, its folders above its file name (whole); a name without folders keeps this
// many of its last characters when it is long.
var DLP_FILE_END = 26;
var _dlpCache = [];
var _dlpModalEventId = null;
// The control that opened the dialog gets the focus back when it closes.
var dlpModalOpener = null;
// True from a press of Allow or Deny until its answer: the dialog's controls wait, and a second press goes nowhere.
var dlpDeciding = false;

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

function dlpPollTick() {
  const section = document.getElementById('page-dlp');
  if (section && section.classList.contains('active')) loadDlp();
}

setInterval(dlpPollTick, DLP_POLL_MS);

async function loadDlp() {
  const request = { command: 'get_dlp_events', args: { count: DLP_EVENT_COUNT }, label: 'DLP load error:',
    status: 'dlp-status' };
  await fetchViewData(request, (events) => {
    setStatus('dlp-status', '', 'error');
    _dlpCache = Array.isArray(events) ? events : [];
    renderDlp();
  });
}

function dlpRowHtml(e) {
  const time = timeToTheSecond(e.timestamp);
  const action = DLP_ACTIONABLE.has(e.decision)
    ? '<button class="btn btn-sm btn-primary" onclick="openDlpModal(' + inlineArg(e.id) + ')">Unlock / Deny</button>'
    : '-';
  return '<tr data-event-id="' + escapeHtml(textOf(e.id)) + '">' +
    '<td class="mono">' + (time === '' ? '' : twoLineTimeHtml(time)) + '</td>' +
    titledCell(e.channel, wordBreaksHtml(e.channel), 'wrap') +
    titledCell(e.drive_label, undefined, 'wrap') +
    '<td class="mono" title="' + escapeHtml(e.file_path) + '">' + keepEndHtml(shorten(e.file_path, DLP_PATH_CHARS), DLP_FILE_END, 'two-lines') + '</td>' +
    '<td>' + formatBytes(e.file_size) + '</td>' +
    '<td>' + badgeHtml('badge badge-' + dlpDecisionClass(e.decision), e.decision) + '</td>' +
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
  if (!body) return;
  // A refresh redraws the rows under the keyboard: the focus stays with its event.
  const active = document.activeElement;
  const row = active && active !== body && body.contains(active) ? active.closest('tr') : null;
  const focused = row ? row.getAttribute('data-event-id') : null;
  body.innerHTML = _dlpCache.filter((e) => e).map(dlpRowHtml).join('');
  fitLongWords(body);
  if (focused !== null) focusDlpEvent(focused);
}

// Puts the focus on the decision button of `eventId`'s row, or, when that event can no longer be decided, on the
// nearest row below (then above) that can, or else on the list itself.
function focusDlpEvent(eventId) {
  const body = document.getElementById('dlp-table-body');
  if (!body) return;
  const rows = Array.from(body.children);
  const at = rows.findIndex((r) => r.getAttribute('data-event-id') === eventId);
  const order = at < 0 ? rows : rows.slice(at).concat(rows.slice(0, at).reverse());
  const button = order.map((r) => r.querySelector('button')).find(Boolean);
  const target = button || document.getElementById('dlp-events');
  if (target && typeof target.focus === 'function') target.focus();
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
  if (dlpDeciding) return;
  const modal = document.getElementById('dlp-modal');
  if (modal) modal.classList.add('hidden');
  const eventId = _dlpModalEventId;
  _dlpModalEventId = null;
  // The opener may have been redrawn by a refresh meanwhile; then its event's row takes the focus.
  const opener = dlpModalOpener;
  dlpModalOpener = null;
  if (opener && document.body && document.body.contains(opener) && typeof opener.focus === 'function') opener.focus();
  else if (eventId !== null) focusDlpEvent(eventId);
}

// The dialog's keys: Escape cancels, Enter in the password allows (the dialog's confirming action),
// and Tab goes round the dialog's own controls instead of out to the page behind.
function dlpModalKey(event) {
  const modal = document.getElementById('dlp-modal');
  if (!modal || modal.classList.contains('hidden')) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    if (!dlpDeciding) closeDlpModal();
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

// The dialog while a decision is awaited: its password and buttons disabled, a turning mark and a line that says
// what it waits for (the agent's events file may be held by another program for a while).
function showDlpDeciding(waiting, allow) {
  dlpDeciding = waiting;
  const modal = document.getElementById('dlp-modal');
  if (modal) modal.querySelectorAll('input, button').forEach((el) => { el.disabled = waiting; });
  const content = modal ? modal.querySelector('.modal-content') : null;
  if (content) {
    if (waiting) content.setAttribute('aria-busy', 'true'); else content.removeAttribute('aria-busy');
  }
  const line = document.getElementById('dlp-modal-error');
  if (!line) return;
  line.textContent = waiting ? (allow ? 'Allowing the transfer...' : 'Denying the transfer...') : '';
  line.classList.toggle('is-busy', waiting);
}

// The password goes with every decision; the page keeps it only in the dialog's input.
async function submitDlpDecision(allow) {
  if (dlpDeciding) return;
  const input = document.getElementById('dlp-modal-password');
  const password = input ? input.value : '';
  if (!password) {
    showTextIn('dlp-modal-error', 'Password required');
    return;
  }
  showDlpDeciding(true, allow);
  try {
    await invoke('decide_dlp_event', { eventId: _dlpModalEventId, allow, adminPassword: password });
  } catch (err) {
    showDlpDeciding(false);
    showTextIn('dlp-modal-error', errorText(err));
    if (input) input.focus();
    return;
  }
  showDlpDeciding(false);
  const decided = _dlpModalEventId;
  closeDlpModal();
  // The decided event has no button any more: the focus moves on to the next event still to decide.
  await loadDlp();
  const active = document.activeElement;
  const body = document.getElementById('dlp-table-body');
  if (!active || active === document.body || !body || !body.contains(active)) focusDlpEvent(decided);
}
