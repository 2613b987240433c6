// Services view and update card: service actions, the update offer and installing from the card.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, plain } = require('./page_harness');

// The one-shot timers scheduled since the page held `since` timers (the views' poll intervals are left out).
function timeoutsSince(page, since) {
  return page.timers.slice(since).filter((t) => t.kind === 'timeout');
}

test('service actions show their answer on the card line; only a success reloads', async () => {
  const services = [{ name: "odd'name", display_name: 'Odd', running: false },
    { name: 'Zelmor-Sender', display_name: 'Sender', running: true }];
  const page = loadPage({
    answers: {
      get_service_status: services,
      start_service_cmd: { fail: 'Elevation disponible uniquement sur Windows' },
      stop_service_cmd: 'stopped',
      get_sender_status: { last_update_check: null },
      check_update_cmd: { update_available: false },
    },
    start: false,
  });
  const doc = page.document;
  await page.window.loadServices();
  assert.equal(doc.getElementById('services-total').textContent, '2');
  assert.equal(doc.getElementById('services-active').textContent, '1 active');
  const cards = doc.querySelectorAll('.svc-mgmt-card');
  assert.deepEqual(cards.map((c) => c.querySelector('.svc-mgmt-desc').textContent),
    ["odd'name", 'Data transmission and forwarding service'], 'an unknown service shows its name');
  assert.deepEqual(cards.map((c) => c.querySelectorAll('button').map((b) => b.textContent)), [['Start'], ['Stop', 'Restart']]);

  let since = page.timers.length;
  click(cards[0].querySelector('button'));
  await settle();
  const failed = doc.getElementById("msg-odd'name");
  assert.equal(failed.textContent, 'Elevation disponible uniquement sur Windows');
  assert.equal(failed.style.color, 'var(--danger)');
  assert.deepEqual(plain(page.calls.filter((c) => c.cmd === 'start_service_cmd').map((c) => c.args)), [{ serviceName: "odd'name" }]);
  assert.deepEqual(timeoutsSince(page, since).map((t) => t.ms), [5000], 'a failure schedules only the clearing');
  timeoutsSince(page, since)[0].fn();
  assert.equal(failed.textContent, '');

  since = page.timers.length;
  click(cards[1].querySelector('button'));
  await settle();
  assert.equal(doc.getElementById('msg-Zelmor-Sender').style.color, 'var(--success)');
  assert.deepEqual(timeoutsSince(page, since).map((t) => t.ms).sort(), [2000, 5000], 'a success also reloads 2000 ms later');
  const before = page.calls.filter((c) => c.cmd === 'get_service_status').length;
  timeoutsSince(page, since).find((t) => t.ms === 2000).fn();
  await settle();
  assert.equal(page.calls.filter((c) => c.cmd === 'get_service_status').length, before + 1);
});

test('the update card follows the agent record first, then the server', async () => {
  const card = (page) => {
    const doc = page.document;
    const el = doc.getElementById('update-section');
    return {
      visible: !el.classList.contains('hidden'),
      status: doc.getElementById('update-status').textContent,
      cls: doc.getElementById('update-status').className,
      buttons: doc.querySelectorAll('#update-actions button').map((b) => [b.textContent, b.getAttribute('onclick')]),
    };
  };
  const recorded = { last_update_check: { update_available: true, latest_version: '2.1.0' } };
  const rows = [
    // [what the case stands for, sender status, check answer, expected card]
    ['agent record: no size, re-check asks the server', recorded, { fail: 'unused' },
      { visible: true, status: 'v2.1.0 available', buttons: [['Install v2.1.0', 'installUpdate()'], ['Re-check', 'forceCheckUpdate()']] }],
    ['server check: size with one decimal', { last_update_check: null }, { update_available: true, latest_version: '2.2.0', size_mb: 1.25 },
      { visible: true, status: 'v2.2.0 available (1.3 MB)', buttons: [['Install v2.2.0', 'installUpdate()'], ['Re-check', 'recheckUpdate()']] }],
    ['server check: a size of 0 is not shown', { fail: 'status unreadable' }, { update_available: true, latest_version: '2.2.0', size_mb: 0 },
      { visible: true, status: 'v2.2.0 available', buttons: [['Install v2.2.0', 'installUpdate()'], ['Re-check', 'recheckUpdate()']] }],
    ['record says none and the server fails: hidden', { last_update_check: { update_available: false, latest_version: '2.0.1' } },
      { fail: 'Failed to check for updates' }, { visible: false }],
  ];
  for (const [label, sender, check, expected] of rows) {
    const page = loadPage({ answers: { get_sender_status: sender, check_update_cmd: check }, start: false });
    await page.window.checkUpdate();
    const got = card(page);
    assert.equal(got.visible, expected.visible, label);
    if (!expected.visible) continue;
    assert.equal(got.status, expected.status, label);
    assert.equal(got.cls, 'update-status available', label);
    assert.deepEqual(got.buttons, expected.buttons, label);
  }

  let answer = { fail: 'Update check returned 503 Service Unavailable' };
  const page = loadPage({ answers: { get_sender_status: recorded, check_update_cmd: () => answer }, start: false });
  await page.window.checkUpdate();
  await page.window.forceCheckUpdate();
  assert.deepEqual(card(page), { visible: true, status: 'Update check returned 503 Service Unavailable', cls: 'update-status error', buttons: [] },
    'a failed direct check keeps the card with the error and no buttons');
  answer = { update_available: false };
  await page.window.forceCheckUpdate();
  assert.equal(card(page).visible, false, 'a direct check without an update hides the card');
});

test('installing from the card closes the window 2000 ms after an installation only', async () => {
  let install = 'Deja a jour';
  const page = loadPage({ answers: { install_update_cmd: () => install }, start: false });
  let closed = 0;
  page.window.close = () => { closed++; };
  const status = page.document.getElementById('update-status');
  const pill = page.document.getElementById('header-update-pill');
  const buttons = () => page.document.querySelectorAll('#update-actions button').map((b) => [b.textContent, b.getAttribute('onclick')]);
  const failure = { fail: 'Telechargement echoue: Download returned 404 Not Found' };
  const rows = [
    // [what the case stands for, the command's answer, status text, status classes, buttons, close requested,
    //  the header's pill before the press, and after the answer]
    ['no newer version: the text, no install button, the console stays open', 'Deja a jour',
      'Deja a jour', 'update-status installing', [], false, true, false],
    ['failure: the error and Retry, no close request, the header offers the update again', failure,
      'Telechargement echoue: Download returned 404 Not Found', 'update-status error', [['Retry', 'checkUpdate()']], false,
      true, true],
    ['failure while the header offered nothing: it still offers nothing', failure,
      'Telechargement echoue: Download returned 404 Not Found', 'update-status error', [['Retry', 'checkUpdate()']], false,
      false, false],
    // Last: an installation that took place keeps every offer away.
    ['installed: the window closes 2000 ms later', 'Mise a jour v2.1.0 installee avec succes.',
      'Mise a jour v2.1.0 installee avec succes.', 'update-status installing', [], true, true, false],
  ];
  for (const [label, answer, text, cls, expectedButtons, closes, pillBefore, pillAfter] of rows) {
    page.window.showUpdateOffer('2.1.0', null, 'checkUpdate');
    pill.classList.toggle('hidden', !pillBefore);
    install = answer;
    closed = 0;
    const since = page.timers.length;
    const pending = page.window.installUpdate();
    assert.equal(status.textContent, 'Downloading and installing...', label);
    assert.equal(status.className, 'update-status installing', label);
    assert.deepEqual(buttons(), [], label);
    assert.ok(pill.classList.contains('hidden'), `${label}: the pill is away during the installation`);
    await pending;
    assert.equal(status.textContent, text, label);
    assert.equal(status.className, cls, label);
    assert.deepEqual(buttons(), expectedButtons, label);
    assert.equal(!pill.classList.contains('hidden'), pillAfter, `${label}: the pill afterwards`);
    assert.deepEqual(timeoutsSince(page, since).map((t) => t.ms), closes ? [2000] : [], label);
    assert.equal(closed, 0, label);
    for (const timer of timeoutsSince(page, since)) timer.fn();
    assert.equal(closed, closes ? 1 : 0, label);
  }
});


test('while an installation runs no answer offers Install again, and Re-check shows that it checks', async () => {
  let finish;
  let check = { update_available: true, latest_version: '2.1.0', size_mb: 1.5 };
  const page = loadPage({
    answers: {
      get_sender_status: { last_update_check: null },
      check_update_cmd: () => check,
      install_update_cmd: () => new Promise((resolve, reject) => { finish = { resolve, reject }; }),
    },
    start: false,
  });
  const doc = page.document;
  const buttons = () => doc.querySelectorAll('#update-actions button').map((b) => b.textContent);
  const status = () => doc.getElementById('update-status').textContent;
  await page.window.checkUpdate();
  assert.deepEqual(buttons(), ['Install v2.1.0', 'Re-check']);

  // Re-check of the server's offer: "Checking..." and no button until the answer.
  const rechecking = page.window.recheckUpdate();
  assert.equal(status(), 'Checking...');
  assert.deepEqual(buttons(), []);
  await rechecking;
  assert.deepEqual(buttons(), ['Install v2.1.0', 'Re-check']);

  const installs = () => page.calls.filter((c) => c.cmd === 'install_update_cmd').length;
  const running = page.window.installUpdate();
  for (const late of [() => page.window.checkUpdate(), () => page.window.forceCheckUpdate(), () => page.window.recheckUpdate()]) {
    await late();
    assert.equal(status(), 'Downloading and installing...', 'a check answered during the installation draws nothing');
    assert.deepEqual(buttons(), [], 'no Install is offered while the installation runs');
  }
  await page.window.installUpdate();
  await page.window.installUpdateFromHeader();
  assert.equal(installs(), 1, 'a second press starts no second installation');
  finish.reject('Telechargement echoue: SHA256 mismatch');
  await running;
  assert.deepEqual(buttons(), ['Retry'], 'after a failure the card offers Retry');
  await page.window.checkUpdate();
  assert.deepEqual(buttons(), ['Install v2.1.0', 'Re-check'], 'and a check can offer Install again');
});
