// Configuration view

var configUnlocked = false;
var CONFIG_STATUS_CLEAR_MS = 3000;
// Each message of the status line gets the next number, so a success's timer clears only that success.
var configStatusNumber = 0;

function showConfigStatus(text, colour) {
  configStatusNumber += 1;
  if (colour) showStatusLine('config-status', text, colour);
  else showTextIn('config-status', text);
  return configStatusNumber;
}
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
  // The password input is gone: the keyboard goes on in the form's first field.
  const first = document.getElementById(CONFIG_FIELDS[0][0]);
  if (first) first.focus();
  loadConfigFields();
}

// The lock opens at the top of the view, whatever part of the long form was in view, ready for the password.
function lockConfig() {
  configUnlocked = false;
  showConfigLock();
  const main = document.querySelector('.content');
  if (main) main.scrollTop = 0;
  const password = document.getElementById('config-password');
  if (password) password.focus();
}

async function loadConfigFields() {
  let fields;
  try {
    fields = await invoke('get_config_fields');
  } catch (err) {
    showConfigStatus('Error: ' + errorText(err), 'var(--danger)');
    return;
  }
  fillConfigForm(fields || {});
  markConfigInvalid([]);
  showConfigStatus('');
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

// Enter in a text, password or number field of the form saves it, as the Save button does.
var CONFIG_ENTER_TYPES = new Set(['text', 'password', 'number']);

function configFormKey(event) {
  if (event.key !== 'Enter' || event.isComposing) return;
  const target = event.target;
  if (!target || target.tagName !== 'INPUT' || !CONFIG_ENTER_TYPES.has(target.getAttribute('type'))) return;
  event.preventDefault();
  saveConfigFields();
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
    showConfigStatus('Error: ' + named + errorText(err), 'var(--danger)');
    markConfigInvalid(refused);
    const first = refused.length > 0 ? document.getElementById(refused[0]) : null;
    if (first && typeof first.focus === 'function') {
      first.focus();
      // Focusing alone can leave the field under the toolbar that stays on top.
      first.scrollIntoView({ block: 'center' });
    }
    return;
  }
  const saved = showConfigStatus('Configuration saved!', 'var(--success)');
  setTimeout(() => {
    if (configStatusNumber === saved) showConfigStatus('');
  }, CONFIG_STATUS_CLEAR_MS);
}
