// Configuration view: the form, the password check and the save.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, plain } = require('./page_harness');

test('the form sends 28 members in order, numbers read by their leading digits with fallbacks', () => {
  const page = loadPage({ start: false });
  const w = page.window;
  const numbers = [
    ['12abc', 30, 12],   // leading digits
    ['', 30, 30],        // empty
    ['abc', 30, 30],     // no number
    ['0', 5000, 5000],   // 0 counts as no number
    ['-5', 10, -5],      // sent as typed; the program refuses it
  ];
  for (const [text, fallback, sent] of numbers) assert.equal(w.configNumber(text, fallback), sent, JSON.stringify(text));

  const doc = page.document;
  w.fillConfigForm({ log_level: 'verbose', dll_profile: '', dll_scan_interval_hours: 0, dll_preferred_scan_time: '',
    admin_password: 'default', dlp_usb_poll: 5, verify_tls: true });
  assert.equal(doc.getElementById('cfg-dll-profile').value, 'aggressive');
  assert.equal(doc.getElementById('cfg-dll-scan-interval-hours').value, '24');
  assert.equal(doc.getElementById('cfg-dll-preferred-time').value, '03:00');
  assert.equal(doc.getElementById('cfg-admin-password').value, '', 'the answer\'s password is never shown');
  doc.getElementById('cfg-dll-preferred-time').value = '';
  doc.getElementById('cfg-dlp-usb-poll').value = '';
  const fields = plain(w.readConfigForm());
  assert.deepEqual(Object.keys(fields), ['server_url', 'api_key', 'verify_tls', 'logs_enabled', 'logs_interval',
    'logs_max_events', 'sigma_enabled', 'yara_enabled', 'response_enabled', 'response_prevention', 'response_severity',
    'sender_interval', 'sender_batch', 'sender_rules_sync', 'log_level', 'admin_password', 'dll_enabled', 'dll_profile',
    'dll_scan_interval_hours', 'dll_preferred_scan_time', 'dll_enable_canary', 'dlp_enabled', 'dlp_usb_enabled',
    'dlp_usb_poll', 'dlp_timeout', 'rmm_inventory_enabled', 'rmm_file_transfer_enabled', 'rmm_script_exec_enabled']);
  assert.equal(fields.dll_preferred_scan_time, '03:00');
  assert.equal(fields.dlp_usb_poll, 2, 'the page fallback, not the program\'s default of 5');
  assert.equal(fields.verify_tls, true);
  assert.equal(fields.admin_password, '');
});

test('a save success is cleared 3000 ms later, unless a later message has taken its place', async () => {
  let answer = null;
  const page = loadPage({ answers: { save_config_fields: () => answer }, start: false });
  const status = page.document.getElementById('config-status');
  const clears = () => page.timers.filter((t) => t.kind === 'timeout' && t.ms === 3000);
  await page.window.saveConfigFields();
  assert.equal(status.textContent, 'Configuration saved!');
  assert.equal(status.style.color, 'var(--success)');
  clears()[0].fn();
  assert.equal(status.textContent, '', 'the success alone is cleared');

  await page.window.saveConfigFields();
  answer = { fail: 'Temp write failed: Permission denied (os error 13)' };
  await page.window.saveConfigFields();
  assert.equal(status.textContent, 'Error: Temp write failed: Permission denied (os error 13)');
  assert.equal(status.style.color, 'var(--danger)');
  assert.equal(clears().length, 2, 'only a success schedules the clearing');
  clears()[1].fn();
  assert.equal(status.textContent, 'Error: Temp write failed: Permission denied (os error 13)', 'a later error stays');

  // Two successes: the first one's timer leaves the second in place until its own time.
  answer = null;
  await page.window.saveConfigFields();
  await page.window.saveConfigFields();
  clears()[2].fn();
  assert.equal(status.textContent, 'Configuration saved!');
  clears()[3].fn();
  assert.equal(status.textContent, '');
});

test('the password check: refusal, failure of the request, acceptance', async () => {
  let answer = false;
  const page = loadPage({ answers: { check_config_password: () => answer, get_config_fields: {} }, start: false });
  const doc = page.document;
  const input = doc.getElementById('config-password');
  const error = doc.getElementById('config-lock-error');
  const rows = [
    // [answer, error text shown, input kept, form open]
    [false, 'Incorrect password', false, false],
    [{ fail: 'bridge down' }, 'bridge down', true, false],
    ['true', 'Incorrect password', false, false],   // only the value true unlocks
    [true, null, false, true],
  ];
  for (const [value, text, kept, open] of rows) {
    answer = value;
    input.value = 'typed';
    await page.window.unlockConfig();
    const label = JSON.stringify(value);
    if (text === null) assert.ok(error.classList.contains('hidden'), label);
    else assert.equal(error.textContent, text, label);
    assert.equal(input.value, kept ? 'typed' : '', `${label}: input`);
    assert.equal(!doc.getElementById('config-form').classList.contains('hidden'), open, `${label}: form`);
  }
  assert.deepEqual(plain(page.calls.filter((c) => c.cmd === 'check_config_password').map((c) => c.args)),
    Array(4).fill({ password: 'typed' }));
});
