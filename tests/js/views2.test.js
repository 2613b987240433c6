// Logs, threats, quarantine, DLP, DLL and configuration views: formatting, form reading and the failure paths
// that the real back end does not produce on demand.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, plain } = require('./page_harness');

test('formatBytes and shorten', () => {
  const { window: w } = loadPage({ start: false });
  const sizes = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],    // just under a megabyte stays in kilobytes
    [1048576, '1.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824 + 1, '5.00 GB'],
  ];
  for (const [n, text] of sizes) assert.equal(w.formatBytes(n), text, `formatBytes(${n})`);

  const paths = [
    ['a'.repeat(60), 60, 'a'.repeat(60)],              // n characters: whole
    ['b' + 'a'.repeat(60), 60, '\u2026' + 'a'.repeat(60)], // n + 1: the last n behind the ellipsis
    ['', 60, ''],
    [null, 60, ''],
  ];
  for (const [s, n, text] of paths) assert.equal(w.shorten(s, n), text, `shorten(${JSON.stringify(s)}, ${n})`);
});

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

test('a save success is cleared 3000 ms later, whatever the status shows by then', async () => {
  let answer = null;
  const page = loadPage({ answers: { save_config_fields: () => answer }, start: false });
  const status = page.document.getElementById('config-status');
  await page.window.saveConfigFields();
  assert.equal(status.textContent, 'Configuration saved!');
  assert.equal(status.style.color, 'var(--success)');
  answer = { fail: 'Temp write failed: Permission denied (os error 13)' };
  await page.window.saveConfigFields();
  assert.equal(status.textContent, 'Error: Temp write failed: Permission denied (os error 13)');
  assert.equal(status.style.color, 'var(--danger)');
  const clears = page.timers.filter((t) => t.kind === 'timeout' && t.ms === 3000);
  assert.equal(clears.length, 1, 'only a success schedules the clearing');
  clears[0].fn();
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

test('failed loads are reported in the console and keep what is shown', async () => {
  const page = loadPage({
    answers: {
      get_recent_logs: { fail: 'l' }, get_recent_threats: { fail: 't' }, get_dlp_events: { fail: 'd' },
      get_quarantine: { fail: 'q' }, quarantine_release: { fail: 'Item already released' },
      quarantine_delete: { fail: 'Item x not found' }, get_config_fields: { fail: 'c' },
    },
    start: false,
  });
  const w = page.window;
  const doc = page.document;
  doc.getElementById('logs-info').textContent = 'before';
  await w.loadLogs();
  await w.loadThreats();
  await w.loadDlp();
  await w.loadQuarantine();
  const shown = (id) => [doc.getElementById(id).textContent, doc.getElementById(id).classList.contains('is-error')];
  assert.deepEqual(shown('quar-status'), ['Load error: q', true]);
  await w.releaseFromQuarantine('x');
  assert.deepEqual(shown('quar-status'), ['Release error: Item already released', true], 'a failed release is on screen');
  await w.deleteFromQuarantine('x');
  await w.loadRmm();
  const lines = [
    // status line of the view -> its text after the failure
    ['logs-status', 'Load error: l'],
    ['threats-status', 'Load error: t'],
    ['dlp-status', 'Load error: d'],
    ['quar-status', 'Delete error: Item x not found'],
    ['rmm-status', 'Load error: c'],
  ];
  for (const [id, text] of lines) assert.deepEqual(shown(id), [text, true], id);
  assert.deepEqual(page.logs.error.map(plain), [['Logs error:', 'l'], ['Threats error:', 't'], ['DLP load error:', 'd'],
    ['Quarantine error:', 'q'], ['Release error:', 'Item already released'], ['Delete error:', 'Item x not found'],
    ['loadRmm failed:', 'c']]);
  assert.equal(doc.getElementById('logs-info').textContent, 'before');
  assert.equal(doc.getElementById('quarantine-body').textContent, 'No quarantine data available');
  assert.equal(page.calls.filter((c) => c.cmd === 'get_quarantine').length, 1, 'a failed release fetches nothing');
});

test('the DLP timer loads only while its view is on screen', async () => {
  const page = loadPage({ answers: { get_dlp_events: [] }, start: false });
  const tick = page.timers.find((t) => t.kind === 'interval' && t.ms === 5000);
  assert.ok(tick, 'the poll timer starts with the page script');
  tick.fn();
  assert.equal(page.calls.filter((c) => c.cmd === 'get_dlp_events').length, 0);
  page.document.getElementById('page-dlp').classList.add('active');
  tick.fn();
  assert.deepEqual(plain(page.calls.filter((c) => c.cmd === 'get_dlp_events').map((c) => c.args)), [{ count: 500 }]);
});

test('a DLL scan ends with the row counter; a failure gives the button back', async () => {
  let run = { output_file: '/x/scan-manual-1.json', elapsed_seconds: 4, elevated: false, flags: '' };
  const page = loadPage({
    answers: { dll_run_scan: () => run, get_latest_dll_scan: { has_data: true, findings: [{ tier: 'High', raw: {} }] } },
    start: false,
  });
  const doc = page.document;
  const button = doc.getElementById('dll-scan-btn');
  await page.window.runDllScan();
  assert.equal(doc.getElementById('dll-info').textContent, 'Showing 1 to 1 of 1 findings');
  assert.deepEqual(plain(page.calls.find((c) => c.cmd === 'dll_run_scan').args), { profile: null });
  run = { fail: "Quillspur.exe introuvable. L'install MSI a-t-elle r\u00e9ussi ?" };
  await page.window.runDllScan();
  assert.equal(doc.getElementById('dll-info').textContent,
    "Scan failed: Quillspur.exe introuvable. L'install MSI a-t-elle r\u00e9ussi ?");
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, 'Run scan now');
  assert.ok(button.querySelector('svg'), 'the icon is restored with the label');

  const broken = loadPage({ answers: { get_latest_dll_scan: { fail: 'parse scan: expected value at line 1' } }, start: false });
  await broken.window.loadDll();
  assert.equal(broken.document.getElementById('dll-info').textContent, 'Error: parse scan: expected value at line 1');
  assert.equal(broken.document.getElementById('dll-total').textContent, '-', 'the counters stay as they were');
});

test('a DLP decision needs a password and goes out with it', async () => {
  const events = [{ id: 'a"<b', decision: 'expired', file_path: '/f', channel: 'network', drive_label: null }];
  let decision = { fail: 'Wrong admin password' };
  const page = loadPage({ answers: { get_dlp_events: events, decide_dlp_event: () => decision }, start: false });
  const doc = page.document;
  await page.window.loadDlp();
  click(doc.querySelector('#dlp-table-body button'));
  assert.ok(!doc.getElementById('dlp-modal').classList.contains('hidden'));
  await page.window.submitDlpDecision(true);
  assert.equal(doc.getElementById('dlp-modal-error').textContent, 'Password required');
  assert.equal(page.calls.filter((c) => c.cmd === 'decide_dlp_event').length, 0);
  doc.getElementById('dlp-modal-password').value = 'pw';
  await page.window.submitDlpDecision(false);
  assert.equal(doc.getElementById('dlp-modal-error').textContent, 'Wrong admin password');
  decision = null;
  await page.window.submitDlpDecision(true);
  await settle();
  assert.ok(doc.getElementById('dlp-modal').classList.contains('hidden'));
  assert.deepEqual(plain(page.calls.filter((c) => c.cmd === 'decide_dlp_event').map((c) => c.args)), [
    { eventId: 'a"<b', allow: false, adminPassword: 'pw' }, { eventId: 'a"<b', allow: true, adminPassword: 'pw' }]);
  assert.equal(page.calls.filter((c) => c.cmd === 'get_dlp_events').length, 2, 'only a success reloads');
});
