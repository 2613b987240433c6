// DLP view: formatting, the timer that reloads the view and decisions under the administrator password.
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

test('while a decision is awaited the dialog waits and a second press goes nowhere', async () => {
  const events = [{ id: 'e1', decision: 'pending', file_path: '/f', channel: 'usb_copy', drive_label: 'KEY' }];
  let answer;
  const page = loadPage({
    answers: { get_dlp_events: events, decide_dlp_event: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) },
    start: false,
  });
  const doc = page.document;
  await page.window.loadDlp();
  click(doc.querySelector('#dlp-table-body button'));
  doc.getElementById('dlp-modal-password').value = 'pw';
  const controls = () => doc.querySelectorAll('#dlp-modal input, #dlp-modal button').map((el) => el.disabled);
  const line = doc.getElementById('dlp-modal-error');
  const allowing = page.window.submitDlpDecision(true);
  assert.deepEqual(controls(), [true, true, true, true], 'the password, Cancel, Deny and Allow wait');
  assert.equal(line.textContent, 'Allowing the transfer...');
  assert.ok(line.classList.contains('is-busy'));
  await page.window.submitDlpDecision(false);
  page.window.closeDlpModal();
  assert.ok(!doc.getElementById('dlp-modal').classList.contains('hidden'), 'Cancel does not close a dialog that waits');
  assert.equal(page.calls.filter((c) => c.cmd === 'decide_dlp_event').length, 1, 'the Deny pressed meanwhile sends nothing');
  answer.reject('The agent\'s events file is locked by another program');
  await allowing;
  assert.deepEqual(controls(), [false, false, false, false]);
  assert.equal(line.textContent, 'The agent\'s events file is locked by another program', 'the answer is shown in the dialog');
  assert.ok(!line.classList.contains('is-busy'));
});
