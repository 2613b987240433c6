// Busy states and on-screen failures of the views' actions, keyboard use of the clickable rows, the bell and
// the DLP dialog, and the names the controls carry.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, press, plain } = require('./page_harness');

// An answer that stays open until the test settles it.
function deferred() {
  const d = {};
  d.promise = new Promise((resolve, reject) => { d.resolve = resolve; d.reject = reject; });
  d.answer = () => d.promise;
  return d;
}

function patchList(count) {
  return Array.from({ length: count }, (_, i) => ({ id: 'KB' + i, name: 'Cumulative Security Update ' + i,
    patch_type: 'Security', severity: 'Important', release_date: '2026-05-01', status: 'pending' }));
}

function line(doc, id) {
  const el = doc.getElementById(id);
  return { text: el.textContent, error: el.classList.contains('is-error'), busy: el.classList.contains('is-busy') };
}

test('the start-up patch scan shows as busy, and "No patches found" never stands above a list', async () => {
  const scan = deferred();
  const page = loadPage({ answers: { scan_patches: scan.answer, get_patches: { patches: [] } } });
  const w = page.window;
  const doc = page.document;
  await settle();
  assert.deepEqual(line(doc, 'patch-status'), { text: 'Scanning Windows Updates via PowerShell...', error: false, busy: true });
  assert.equal(doc.getElementById('patch-scan-btn').disabled, true, 'no second scan while the first runs');
  await w.loadPatches();
  assert.equal(line(doc, 'patch-status').text, 'Scanning Windows Updates via PowerShell...',
    'an empty stored list does not say "No patches found" while the scan runs');
  assert.equal(doc.getElementById('patches-body').textContent, 'Scanning for patches...');

  scan.resolve({ patches: patchList(25), patches_available: 25, patches_deployed: 0, compliance_rate: 0 });
  await settle();
  assert.deepEqual(line(doc, 'patch-status'), { text: 'Scan complete: 0 installed, 25 available (25 total)', error: false, busy: false });
  assert.equal(doc.getElementById('patch-scan-btn').disabled, false);
  assert.equal(doc.getElementById('patch-scan-btn').textContent, 'Scan');

  // Without a scan, the empty line shows, and goes as soon as a list arrives.
  const quiet = loadPage({ answers: { get_patches: { patches: [] } }, start: false });
  await quiet.window.loadPatches();
  assert.equal(line(quiet.document, 'patch-status').text, 'No patches found. Click Scan to query Windows Update.');
  quiet.window.applyPatchData({ patches: patchList(3) });
  assert.equal(line(quiet.document, 'patch-status').text, '');
});

test('a failed start-up scan and analysis are shown in their views', async () => {
  const page = loadPage({ answers: { scan_patches: { fail: 'softwareupdate: not found' }, analyze_zero_trust: { fail: 'no logs' } } });
  await settle();
  assert.deepEqual(line(page.document, 'patch-status'), { text: 'Scan error: softwareupdate: not found', error: true, busy: false });
  assert.deepEqual(line(page.document, 'zt-status'), { text: 'Analysis error: no logs', error: true, busy: false });
  assert.equal(page.document.getElementById('zt-analyze-btn').disabled, false);
});

test('deploy and deploy all wait visibly and show their failure in the view', async () => {
  const one = deferred();
  const all = deferred();
  const page = loadPage({ answers: { deploy_patch: one.answer, deploy_all_patches: all.answer }, start: false });
  const w = page.window;
  const doc = page.document;
  w.applyPatchData({ patches: patchList(2) });
  const pending = w.deployPatch('KB1');
  const rowButton = (i) => doc.getElementById('patches-body').children[i].querySelector('button');
  assert.equal(rowButton(1).textContent, 'Deploying');
  assert.equal(rowButton(1).disabled, true);
  assert.equal(rowButton(0).textContent, 'Deploy', 'the other rows stay usable');
  assert.deepEqual(line(doc, 'patch-status'), { text: 'Deploying Cumulative Security Update 1...', error: false, busy: true });
  one.reject('Installer exited with 1');
  await pending;
  assert.deepEqual(line(doc, 'patch-status'), { text: 'Deploy error: Installer exited with 1', error: true, busy: false });
  assert.equal(rowButton(1).textContent, 'Deploy');
  assert.deepEqual(plain(page.logs.error), [['Deploy patch error:', 'Installer exited with 1']], 'the console line stays');

  const button = doc.getElementById('patch-deploy-all-btn');
  const pendingAll = w.deployAllPatches();
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, 'Deploying...');
  assert.deepEqual([0, 1].map((i) => rowButton(i).disabled), [true, true], 'Deploy all installs everything: no row waits apart');
  await w.deployPatch('KB0');
  assert.equal(page.calls.filter((c) => c.cmd === 'deploy_patch').length, 1, 'a row pressed meanwhile sends nothing');
  all.reject('busy');
  await pendingAll;
  assert.deepEqual([0, 1].map((i) => rowButton(i).disabled), [false, false]);
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, 'Deploy all');
  assert.deepEqual(line(doc, 'patch-status'), { text: 'Deploy all error: busy', error: true, busy: false });
});

test('release and delete wait on their row, and a success fetches the list anew', async () => {
  const release = deferred();
  const page = loadPage({ answers: { quarantine_release: release.answer, get_quarantine: { items: [] } }, start: false });
  const w = page.window;
  const doc = page.document;
  w.applyQuarantineData({ items: [{ id: 'a', name: 'dropper.exe', status: 'quarantined' }] });
  const pending = w.releaseFromQuarantine('a');
  const buttons = doc.getElementById('quarantine-body').querySelectorAll('button');
  assert.deepEqual(buttons.map((b) => [b.textContent, b.disabled]), [['Releasing', true], ['Delete', true]]);
  release.resolve('Item a released from quarantine');
  await pending;
  assert.equal(page.calls.filter((c) => c.cmd === 'get_quarantine').length, 1);
  assert.equal(line(doc, 'quar-status').text, 'Item a released from quarantine', 'the answer is shown in the table\'s header');
  assert.equal(doc.getElementById('quar-status').title, 'Item a released from quarantine');
});

test('after a row action the focus goes to its control, else the same action nearby, else the search box', () => {
  const page = loadPage({ start: false });
  const w = page.window;
  const doc = page.document;
  const item = (id, status) => ({ id, name: id + '.exe', status: status || 'quarantined' });
  const button = (id, action) => doc.querySelector('#quarantine-body tr[data-key="' + id + '"] [data-action="' + action + '"]');
  const rows = [
    // [items before, the control pressed, items after, where the focus goes: [item, action] or an element id]
    [['a', 'b', 'c'], ['b', 'delete'], ['a', 'c'], ['c', 'delete']],         // the row that took its place
    [['a', 'b', 'c'], ['c', 'delete'], ['a', 'b'], ['b', 'delete']],         // the last row left: the one above
    [['a', 'b', 'c'], ['b', 'release'], ['a', 'b!', 'c'], ['c', 'release']], // released: no action left on its row
    [['a', 'b'], ['a', 'release'], ['a', 'b'], ['a', 'release']],            // refused: its own button
    [['a'], ['a', 'delete'], [], 'quar-search'],                             // nothing left to act on
  ];
  const items = (ids) => ({ items: ids.map((id) => (id.endsWith('!') ? item(id.slice(0, -1), 'released') : item(id))) });
  for (const [before, [id, action], after, expected] of rows) {
    w.applyQuarantineData(items(before));
    button(id, action).focus();
    const mark = w.focusMark('quarantine-body');
    w.applyQuarantineData(items(after));
    doc.activeElement = doc.body;  // a redrawn control takes the focus with it
    w.restoreFocus(mark, 'quar-search');
    const want = typeof expected === 'string' ? doc.getElementById(expected) : button(...expected);
    assert.equal(doc.activeElement, want, `${action} ${id} of ${before}`);
  }
  // A focus the user has put elsewhere meanwhile stays there.
  w.applyQuarantineData(items(['a', 'b']));
  button('a', 'delete').focus();
  const mark = w.focusMark('quarantine-body');
  doc.getElementById('quar-type-filter').focus();
  w.restoreFocus(mark, 'quar-search');
  assert.equal(doc.activeElement, doc.getElementById('quar-type-filter'));
});

test('a refused save names the field, marks it and puts the focus there', async () => {
  const refusal = 'invalid args `fields` for command `save_config_fields`: invalid value: integer `-5`, expected u64';
  const page = loadPage({ answers: { save_config_fields: { fail: refusal }, get_config_fields: {} }, start: false });
  const w = page.window;
  const doc = page.document;
  w.fillConfigForm({});
  doc.getElementById('cfg-sender-batch').value = '-5';
  await w.saveConfigFields();
  assert.equal(doc.getElementById('config-status').textContent, 'Error: Batch size refused: ' + refusal);
  assert.equal(doc.getElementById('cfg-sender-batch').getAttribute('aria-invalid'), 'true');
  assert.equal(doc.activeElement, doc.getElementById('cfg-sender-batch'));
  await w.loadConfigFields();
  assert.equal(doc.getElementById('cfg-sender-batch').getAttribute('aria-invalid'), null, 'a reload clears the mark');

  // A refusal that no field explains keeps the program's text alone.
  doc.getElementById('cfg-sender-batch').value = '5';
  await w.saveConfigFields();
  assert.equal(doc.getElementById('config-status').textContent, 'Error: ' + refusal);
});

test('a threat row opens by keyboard, is marked while its detail is open, and the detail closes', async () => {
  const threats = Array.from({ length: 12 }, (_, i) => ({ timestamp: '2026-05-18T10:' + String(59 - i).padStart(2, '0') + ':00Z',
    rule_name: 'Rule ' + i, severity: 'high', engine: 'sigma', category: 'c', process: null, details: '{"n": ' + i + '}' }));
  const page = loadPage({ answers: { get_recent_threats: threats }, start: false });
  const w = page.window;
  const doc = page.document;
  await w.loadThreats();
  w.threatsGoTo(1);
  const rows = () => doc.getElementById('threats-body').children;
  const tabStops = () => rows().map((r) => r.getAttribute('tabindex'));
  assert.deepEqual(tabStops(), ['0', '-1'], 'the table is one Tab stop: its first row');
  const keys = [
    // [row the key goes to, key, row focused afterwards]
    [0, 'ArrowDown', 1],
    [1, 'ArrowDown', 1],   // the last row stays
    [1, 'ArrowUp', 0],
    [0, 'ArrowUp', 0],     // and so does the first
    [0, 'ArrowDown', 1],
  ];
  for (const [from, key, to] of keys) {
    rows()[from].focus();
    assert.equal(press(rows()[from], key).defaultPrevented, true, `${key} from row ${from} does not scroll the page`);
    assert.equal(doc.activeElement, rows()[to], `${key} from row ${from}`);
    assert.equal(tabStops()[to], '0', `${key} from row ${from}: the Tab stop follows`);
  }
  assert.equal(doc.getElementById('threat-detail').classList.contains('hidden'), true, 'moving opens nothing');
  const enter = press(rows()[1], 'Enter');
  assert.equal(enter.defaultPrevented, true);
  assert.equal(doc.getElementById('threat-detail').classList.contains('hidden'), false);
  assert.equal(doc.getElementById('threat-detail-content').textContent, '{"n": 11}');
  assert.deepEqual(rows().map((r) => r.classList.contains('selected')), [false, true]);
  w.threatsGoTo(0);
  assert.ok(rows().every((r) => !r.classList.contains('selected')), 'page 1 marks nothing');
  w.threatsGoTo(1);
  assert.equal(rows()[1].getAttribute('aria-selected'), 'true', 'the mark comes back with its page');
  click(doc.getElementById('threat-detail-close'));
  assert.equal(doc.getElementById('threat-detail').classList.contains('hidden'), true);
  assert.ok(rows().every((r) => !r.classList.contains('selected')));
  assert.equal(doc.activeElement, rows()[1], 'the focus goes back to the row');
  const other = press(rows()[0], 'a');
  assert.equal(other.defaultPrevented, false, 'other keys are left alone');

  // Escape closes the detail of the shown view, and only when one is open.
  w.initNotificationsPopover();
  doc.querySelectorAll('.page').forEach((section) => section.classList.toggle('active', section.id === 'page-threats'));
  press(rows()[0], 'Enter');
  doc.getElementById('threat-detail-close').focus();
  assert.equal(press(doc.getElementById('threat-detail-close'), 'Escape').defaultPrevented, true);
  assert.equal(doc.getElementById('threat-detail').classList.contains('hidden'), true);
  assert.equal(doc.activeElement, rows()[0], 'Escape gives the focus back to the row');
  assert.equal(press(rows()[0], 'Escape').defaultPrevented, false, 'nothing open: Escape is left alone');
});

test('the bell opens from the keyboard', async () => {
  const page = loadPage({ answers: { get_recent_threats: [] }, start: false });
  const bell = page.document.getElementById('notification-bell');
  const popover = page.document.getElementById('notifications-popover');
  assert.equal(bell.getAttribute('tabindex'), '0');
  press(bell, 'Enter');
  await settle();
  assert.equal(popover.classList.contains('hidden'), false);
  press(bell, ' ');
  assert.equal(popover.classList.contains('hidden'), true);

  // Escape closes the open popover from wherever the focus is, and the focus goes back to the bell.
  page.window.initNotificationsPopover();
  press(bell, 'Enter');
  await settle();
  const footer = popover.querySelector('a');
  footer.focus();
  assert.equal(press(footer, 'Escape').defaultPrevented, true);
  assert.equal(popover.classList.contains('hidden'), true);
  assert.equal(page.document.activeElement, bell);
});

test('Enter in a configuration field saves the form; Enter on a switch does not', async () => {
  const page = loadPage({ answers: { get_config_fields: {}, save_config_fields: null }, start: false });
  const doc = page.document;
  page.window.fillConfigForm({});
  const saves = () => page.calls.filter((c) => c.cmd === 'save_config_fields').length;
  for (const id of ['cfg-server-url', 'cfg-sender-batch', 'cfg-admin-password']) {
    const before = saves();
    assert.equal(press(doc.getElementById(id), 'Enter').defaultPrevented, true, id);
    await settle();
    assert.equal(saves(), before + 1, 'Enter in ' + id + ' saves');
  }
  press(doc.getElementById('cfg-verify-tls'), 'Enter');
  press(doc.getElementById('cfg-sender-batch'), 'a');
  await settle();
  assert.equal(saves(), 3);
  assert.equal(doc.getElementById('config-status').textContent, 'Configuration saved!');
});

test('the DLP dialog: Escape cancels, Enter in the password allows, Tab stays inside', async () => {
  const events = [{ id: 'e1', decision: 'pending', file_path: '/media/usb/report.xlsx', channel: 'usb' }];
  const page = loadPage({ answers: { get_dlp_events: events, decide_dlp_event: null }, start: false });
  const w = page.window;
  const doc = page.document;
  await w.loadDlp();
  const opener = doc.getElementById('dlp-table-body').querySelector('button');
  opener.focus();
  click(opener);
  const modal = doc.getElementById('dlp-modal');
  const password = doc.getElementById('dlp-modal-password');
  assert.equal(doc.activeElement, password, 'the dialog takes the focus');
  const buttons = modal.querySelectorAll('button');
  buttons[buttons.length - 1].focus();
  assert.equal(press(buttons[buttons.length - 1], 'Tab').defaultPrevented, true);
  assert.equal(doc.activeElement, password, 'Tab from the last control goes round to the first');
  press(password, 'Tab', { shiftKey: true });
  assert.equal(doc.activeElement, buttons[buttons.length - 1], 'Shift+Tab from the first goes to the last');
  press(password, 'Escape');
  assert.equal(modal.classList.contains('hidden'), true);
  assert.equal(doc.activeElement, opener, 'the focus returns to the row button');

  click(opener);
  password.value = 'pw';
  press(password, 'Enter');
  await settle();
  assert.deepEqual(plain(page.calls.filter((c) => c.cmd === 'decide_dlp_event').map((c) => c.args)),
    [{ eventId: 'e1', allow: true, adminPassword: 'pw' }]);
  assert.equal(modal.classList.contains('hidden'), true);
});

test('the DLP list keeps the focus: across a refresh, and after a decision on the next event to decide', async () => {
  const event = (id, decision) => ({ id, decision, file_path: '/media/usb/' + id + '.xlsx', channel: 'usb' });
  let events = [event('a', 'pending'), event('b', 'allowed'), event('c', 'expired'), event('d', 'pending')];
  const page = loadPage({ answers: { get_dlp_events: () => events, decide_dlp_event: null }, start: false });
  const w = page.window;
  const doc = page.document;
  const focusedRow = () => doc.activeElement && doc.activeElement.closest('tr') && doc.activeElement.closest('tr').getAttribute('data-event-id');
  await w.loadDlp();
  const buttonOf = (id) => doc.querySelector('#dlp-table-body tr[data-event-id="' + id + '"] button');
  buttonOf('c').focus();
  await w.loadDlp();
  assert.equal(doc.activeElement, buttonOf('c'), 'a refresh keeps the focus on its event');

  // Deciding "a" from its dialog: "a" has no button afterwards, so the focus goes to "c", the next one to decide.
  click(buttonOf('a'));
  doc.getElementById('dlp-modal-password').value = 'pw';
  events = [event('a', 'allowed'), event('b', 'allowed'), event('c', 'expired'), event('d', 'pending')];
  await w.submitDlpDecision(true);
  assert.equal(focusedRow(), 'c');
  // The last one left: the focus goes up to the nearest, then to the list when none can be decided.
  click(buttonOf('d'));
  doc.getElementById('dlp-modal-password').value = 'pw';
  events = [event('a', 'allowed'), event('b', 'allowed'), event('c', 'expired'), event('d', 'denied')];
  await w.submitDlpDecision(false);
  assert.equal(focusedRow(), 'c');
  click(buttonOf('c'));
  doc.getElementById('dlp-modal-password').value = 'pw';
  events = [event('a', 'allowed'), event('b', 'allowed'), event('c', 'allowed'), event('d', 'denied')];
  await w.submitDlpDecision(true);
  assert.equal(doc.activeElement, doc.getElementById('dlp-events'));
});

test('every input and select has a name, and the page language follows the choice', async () => {
  const page = loadPage({ start: false });
  const doc = page.document;
  const nameOf = (el) => {
    if (el.getAttribute('aria-label')) return el.getAttribute('aria-label');
    const by = el.getAttribute('aria-labelledby');
    if (by) return doc.getElementById(by).textContent;
    const label = doc.querySelectorAll('label').find((l) => l.getAttribute('for') === el.id);
    return label ? label.textContent.trim() : '';
  };
  const controls = doc.querySelectorAll('input, select');
  const unnamed = controls.filter((el) => !nameOf(el)).map((el) => el.id || el.outerHTML.slice(0, 60));
  assert.deepEqual(unnamed, []);
  const names = [
    // control id -> its name
    ['dlp-modal-password', 'Administrator password'],
    ['quar-status-filter', 'Quarantine status'],
    ['dll-system-filter', 'Run-as account'],
    ['rules-search', 'Search rule files'],
    ['cfg-verify-tls', 'Verify TLS certificates'],
  ];
  for (const [id, name] of names) assert.equal(nameOf(doc.getElementById(id)), name, id);

  page.window.setLang('fr');
  assert.equal(doc.documentElement.getAttribute('lang'), 'fr');
  const search = doc.querySelector('.header-search input');
  assert.equal(nameOf(search), 'Rechercher ressources, adresses IP, hashes...', 'the header search is named in French');
  page.window.setLang('en');
  assert.equal(doc.documentElement.getAttribute('lang'), 'en');
});

test('names and paths keep their end, stored times take two short lines', () => {
  const { window: w, document: doc } = loadPage({ start: false });
  const parts = (html) => [...html.matchAll(/<span class="(lead|tail|day|time)">((?:<span class="gap"> +<\/span>|.)*?)<\/span>/g)]
    .map((m) => [m[1], m[2]]);
  const rows = [
    // [value, characters kept, extra class, [part, markup] ...]
    ['invoice_2026_05_scan_document_copy_00.pdf.exe', 12, '',
      [['lead', 'invoice_2026_05_scan_document_copy'], ['tail', '_00.pdf.exe']]],   // the "_" shows the join
    ['svch0st.exe', 12, '', [['tail', 'svch0st.exe']]],
    ['VERSION00.dll', 10, '', [['lead', 'VER'], ['tail', 'SION00.dll']]],              // no word break: cut by count
    ['Microsoft-Windows-Security-Auditing/Operational', 12, '',
      [['lead', 'Microsoft-Windows-Security-Auditing'], ['tail', '/Operational']]],     // the last part, separator first
    ['C:\\Program Files\\Contoso\\', 10, '', [['lead', 'C:\\Program Files'], ['tail', '\\Contoso\\']]],
    ['<b>&_report.dll', 10, '', [['lead', '&lt;b&gt;&amp;'], ['tail', '_report.dll']]],  // escaped, parted at the word
    // The space where the parts meet is drawn as it is, at the end of the start: it stays in view.
    ['Suspicious Encoded PowerShell Command', 18, '',
      [['lead', 'Suspicious Encoded<span class="gap"> </span>'], ['tail', 'PowerShell Command']]],
    ['Service Control Manager', 14, '', [['lead', 'Service Control<span class="gap"> </span>'], ['tail', 'Manager']]],
    // Two lines: a path's last part whole on the second line (it may wrap at the marked places).
    ['C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell_12.exe', 18, 'two-lines',
      [['lead', 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\'], ['tail', 'powershell_<wbr>12<wbr>.exe']]],
    ['NT AUTHORITY\\LocalSystem', 8, 'two-lines', [['lead', 'NT AUTHORITY\\'], ['tail', 'LocalSystem']]],
    ['\\UpdaterDaily', 12, 'two-lines', [['tail', '\\UpdaterDaily']]],         // nothing but a separator above
    ['Suspicious PowerShell download cradle with encoded command 00', 22, 'two-lines bold',
      [['lead', 'Suspicious PowerShell download cradle with '], ['tail', 'encoded command 00']]],
    ['Interactive', 8, 'two-lines', [['tail', 'Interactive']]],                        // no place to part: whole
    ['Ransomware_Note_Generic', 22, 'two-lines bold', [['tail', 'Ransomware_<wbr>Note_<wbr>Generic']]],  // wraps as it comes
    // Words: a start of two lines above the last ones, parted only beyond three lines' worth, and never at a "/".
    ['Packed executable with a double extension in a mail attachment', 16, 'two-lines wrap-lead',
      [['lead', 'Packed executable with a double extension in a '], ['tail', 'mail attachment']]],
    ['Double extension executable in Downloads', 16, 'two-lines wrap-lead', [['tail', 'Double extension executable in Downloads']]],
    ['Sigma/YARA hit on a dropped payload written by the loader', 16, 'two-lines wrap-lead',
      [['lead', 'Sigma/YARA hit on a dropped payload written '], ['tail', 'by the loader']]],
  ];
  for (const [value, most, extra, expected] of rows) {
    assert.deepEqual(parts(w.keepEndHtml(value, most, extra)), expected, `keepEndHtml(${JSON.stringify(value)}, ${most})`);
  }
  // On one line the end's unseen copy, which keeps its room, is the end itself, however it reads.
  const box = doc.createElement('div');
  for (const [value, most, tail] of [['Service Control Manager', 14, 'Manager'], ['svch0st.exe', 12, null],
    ['C:\\Users\\"><img src=x onerror=boom()>', 30, '\\"><img src=x onerror=boom()>']]) {
    box.innerHTML = w.keepEndHtml(value, most);
    const kept = box.querySelector('.keep-end');
    assert.equal(kept.textContent, value, value);
    assert.equal(kept.getAttribute('data-tail'), tail, value);
    assert.equal(box.querySelectorAll('img').length, 0, value);
  }
  const times = [
    ['2026-12-15T21:20:05+00:00', [['day', '2026-12-15T'], ['time', '21:20:05<wbr>+00:00']]],
    ['2026-05-18T14:03:07.250Z', [['day', '2026-05-18T'], ['time', '14:03:07<wbr>.250Z']]],
    ['2026-05-18T14:03:07-05:00', [['day', '2026-05-18T'], ['time', '14:03:07<wbr>-05:00']]],
    ['2026-12-16 16:35:29', [['day', '2026-12-16 '], ['time', '16:35:29']]],
  ];
  for (const [value, expected] of times) assert.deepEqual(parts(w.twoLineTimeHtml(value)), expected, value);
  assert.equal(w.twoLineTimeHtml(''), '-');
  assert.equal(w.twoLineTimeHtml('yesterday'), 'yesterday');
  // Words break at punctuation, with no character added.
  assert.equal(w.wordBreaksHtml('ScheduledTask'), 'ScheduledTask');
  assert.equal(w.wordBreaksHtml('process_creation'), 'process_<wbr>creation');
  assert.equal(w.wordBreaksHtml('VendorSync.exe'), 'VendorSync<wbr>.exe');
  assert.deepEqual(plain(w.punctuationParts('files.example-share.net')), ['files.', 'example-', 'share.', 'net']);
  assert.deepEqual(plain(w.camelCaseParts('LocalService')), ['Local', 'Service']);
  assert.deepEqual(plain(w.camelCaseParts('NTAuthority')), ['NTAuthority'], 'capitals alone do not part');
  assert.deepEqual(plain(w.punctuationParts('a..b')), ['a..', 'b']);
});
