// The page frame: shell structure, navigation, start-up requests, update pill and notification popover.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, plain, fireDomReady } = require('./page_harness');

const PAGE_IDS = ['dashboard', 'services', 'patches', 'rules', 'zerotrust', 'logs', 'threats',
  'quarantine', 'posture', 'dlp', 'rmm', 'config'];

const shown = (doc) => doc.querySelectorAll('.page').filter((p) => p.classList.contains('active')).map((p) => p.id);
const hidden = (el) => el.classList.contains('hidden');
const intervals = (timers) => timers.filter((t) => t.kind === 'interval').map((t) => t.ms);

// Loads the page, lets `prepare` replace page functions once app.js has defined its own, then starts it.
function startPage(options, prepare) {
  const page = loadPage({ ...options, start: false });
  if (prepare) prepare(page.window);
  fireDomReady(page);
  return page;
}

test('the shell has one section per navigation entry and unique ids', () => {
  const { document: doc } = loadPage({ start: false });
  const links = doc.querySelectorAll('.nav-link');
  assert.deepEqual(links.map((l) => l.getAttribute('data-page')), PAGE_IDS);
  assert.deepEqual(doc.querySelectorAll('section.page').map((s) => s.id), PAGE_IDS.map((p) => 'page-' + p));
  assert.deepEqual(shown(doc), ['page-dashboard']);
  assert.ok(links[0].classList.contains('active'));

  const ids = doc.querySelectorAll('[id]').map((el) => el.id);
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], 'no id is used twice');

  const popover = doc.getElementById('notifications-popover');
  assert.ok(!doc.getElementById('notification-bell').contains(popover), 'the popover sits outside the bell');
  assert.ok(hidden(popover) && hidden(doc.getElementById('header-update-pill')));
  assert.equal(doc.getElementById('notification-count').style.display, 'none');

  const scripts = doc.querySelectorAll('script').map((s) => s.getAttribute('src'));
  assert.deepEqual(scripts, ['i18n.js', 'app.js']);
  assert.equal(doc.body.children.at(-1).getAttribute('src'), 'app.js', 'app.js runs after all markup');
});

test('navigation shows the chosen section and runs its loader on every click', async () => {
  const loaded = [];
  const loaders = ['loadDashboard', 'loadServices', 'loadPatches', 'loadRules', 'loadZeroTrust', 'loadLogs',
    'loadThreats', 'loadQuarantine', 'loadPosture', 'loadDlp', 'loadRmm', 'loadConfig'];
  const page = loadPage({ start: false });
  for (const name of loaders) page.window[name] = () => loaded.push(name);
  const doc = page.document;

  for (const [i, pageId] of PAGE_IDS.entries()) {
    const link = doc.querySelector('.nav-link[data-page="' + pageId + '"]');
    const event = click(link);
    assert.ok(event.defaultPrevented, `${pageId}: the address does not change`);
    assert.deepEqual(shown(doc), ['page-' + pageId], `${pageId}: its own section shows`);
    assert.deepEqual(doc.querySelectorAll('.nav-link.active'), [link], `${pageId}: only its link is active`);
    assert.equal(loaded.at(-1), loaders[i], `${pageId}: its loader runs`);
  }
  click(doc.querySelector('.nav-link[data-page="config"]'));
  assert.deepEqual(loaded.slice(-2), ['loadConfig', 'loadConfig'], 'a second visit loads again');
});

test('navigation to a view whose loader is not there yet only shows its section', () => {
  const { document: doc } = loadPage({ start: false });
  click(doc.querySelector('.nav-link[data-page="quarantine"]'));
  assert.deepEqual(shown(doc), ['page-quarantine']);
});

test('start-up sends its requests at once, in order, and fills the version footer', async () => {
  const page = loadPage({
    answers: { get_agent_version: { version: '2.0.1', build_timestamp: '2026-05-18 14:03 UTC' } },
    start: false,
  });
  page.window.loadDashboard = () => page.window.__ZELMOR__.core.invoke('get_dashboard');
  const loadTimers = page.timers.length;
  fireDomReady(page);
  assert.deepEqual(page.calls.map((c) => c.cmd), ['get_agent_version', 'get_sender_status', 'get_dashboard',
    'get_host_platform', 'scan_patches', 'analyze_zero_trust']);
  await settle();
  assert.equal(page.document.getElementById('sidebar-version').textContent, 'v2.0.1');
  assert.equal(page.document.getElementById('sidebar-build').textContent, '2026-05-18 14:03 UTC');
  assert.deepEqual(intervals(page.timers.slice(0, loadTimers)), [5000], 'the script itself starts only the DLP poll');
  assert.deepEqual(intervals(page.timers.slice(loadTimers)), [300000], 'start-up repeats only the update refresh');
});

test('start-up hands the background scan and analysis to their views; failures only warn', async () => {
  const patchInfo = { total_endpoints: 1, patches: [] };
  const ztInfo = { overall_trust_score: 100, entities: [] };
  const got = [];
  startPage({ answers: { scan_patches: patchInfo, analyze_zero_trust: ztInfo } }, (win) => {
    win.applyPatchData = (d) => got.push(['patch', d]);
    win.applyZeroTrustData = (d) => got.push(['zt', d]);
  });
  await settle();
  assert.deepEqual(plain(got), [['patch', patchInfo], ['zt', ztInfo]]);

  const bad = loadPage({
    answers: { scan_patches: { fail: 'no tool' }, analyze_zero_trust: { fail: 'no data' }, get_agent_version: { fail: 'x' } },
  });
  await settle();
  assert.deepEqual(bad.logs.warn, [['agent version load failed:', 'x'], ['Auto patch scan failed:', 'no tool'],
    ['Auto zero trust analysis failed:', 'no data']]);
});

test('the DLL entry stays only on windows', async () => {
  const rows = [
    ['windows', true],
    ['macos', false],
    ['linux', false],
    ['Windows', false],          // the comparison is exact
    [{ fail: 'boom' }, true],    // a failed request leaves it visible
  ];
  for (const [answer, visible] of rows) {
    const page = loadPage({ answers: { get_host_platform: answer } });
    await settle();
    const item = page.document.querySelector('.nav-link[data-page="posture"]').closest('li');
    const section = page.document.getElementById('page-posture');
    const label = JSON.stringify(answer);
    assert.equal(item.style.display !== 'none', visible, `${label}: nav entry`);
    assert.equal(section.style.display !== 'none', visible, `${label}: section`);
    assert.equal(page.document.querySelector('.nav-link[data-page="dlp"]').closest('li').style.display, undefined, `${label}: other entries`);
    if (answer.fail) assert.deepEqual(page.logs.warn.at(-1), ['platform detection failed:', 'boom']);
  }
});

test('update pill follows the agent record, then the server check', async () => {
  const available = (v) => ({ last_update_check: { timestamp: 't', update_available: true, current_version: '2.0.1', latest_version: v } });
  const rows = [
    // [name, sender status, check_update_cmd, pill shown, version text, server asked]
    ['agent record has an update', available('2.1.0'), { fail: 'unused' }, true, 'v2.1.0', false],
    ['no record, server has one', { last_update_check: null }, { update_available: true, latest_version: '2.2.0' }, true, 'v2.2.0', true],
    ['record says none, server none', { last_update_check: { update_available: false, latest_version: '2.0.1' } }, { update_available: false }, false, '', true],
    ['status fails, server has one', { fail: 'io' }, { update_available: true, latest_version: '3.0.0' }, true, 'v3.0.0', true],
    ['both fail', { fail: 'io' }, { fail: 'net' }, false, '', true],
  ];
  for (const [name, status, check, visible, version, asked] of rows) {
    const page = loadPage({ answers: { get_sender_status: status, check_update_cmd: check } });
    await settle();
    const doc = page.document;
    assert.equal(!hidden(doc.getElementById('header-update-pill')), visible, `${name}: pill`);
    assert.equal(doc.getElementById('header-update-version').textContent, version, `${name}: version`);
    assert.equal(page.calls.some((c) => c.cmd === 'check_update_cmd'), asked, `${name}: server asked`);
    assert.deepEqual(page.alerts, [], `${name}: no message`);
    assert.deepEqual(page.logs.warn, [], `${name}: nothing logged`);
  }
});

test('the timer refresh hides a pill that is no longer offered', async () => {
  let offer = true;
  const page = loadPage({
    answers: { get_sender_status: {}, check_update_cmd: () => ({ update_available: offer, latest_version: '2.1.0' }) },
  });
  await settle();
  const pill = page.document.getElementById('header-update-pill');
  assert.ok(!hidden(pill));
  offer = false;
  page.timers.find((t) => t.kind === 'interval' && t.ms === 300000).fn();
  await settle();
  assert.ok(hidden(pill));
});

test('installing from the pill: failure shows the pill and an alert each time, success keeps it hidden', async () => {
  let result = { fail: 'Checksum mismatch' };
  const page = loadPage({
    answers: {
      get_sender_status: { last_update_check: { update_available: true, latest_version: '2.1.0' } },
      install_update_cmd: () => result,
    },
  });
  await settle();
  const pill = page.document.getElementById('header-update-pill');
  for (let i = 0; i < 2; i++) {
    click(pill);
    assert.ok(hidden(pill), 'hidden while installing');
    await settle();
    assert.ok(!hidden(pill), 'shown again after a failure');
  }
  assert.deepEqual(page.alerts, ['Update failed: Checksum mismatch', 'Update failed: Checksum mismatch']);
  result = 'Update installed';
  click(pill);
  await settle();
  assert.ok(hidden(pill));
  assert.equal(page.alerts.length, 2);
});

function threats(n, make = (i) => ({ rule_name: 'rule ' + i, severity: 'high', timestamp: '2026-05-18T14:03:07+00:00' })) {
  return Array.from({ length: n }, (_, i) => make(i));
}

async function openPopover(answers, options = {}, prepare = null) {
  const page = startPage({ answers, ...options }, prepare);
  await settle();
  click(page.document.getElementById('notification-bell'));
  await settle();
  return page;
}

test('popover count and list', async () => {
  const rows = [
    // [threats answered, count pill, items listed]
    [threats(100), '99+', 8],
    [threats(99), '99', 8],
    [threats(3), '3', 3],
    [[], '0', 0],
    [null, '0', 0],          // a missing answer counts as empty
  ];
  for (const [answer, count, items] of rows) {
    const page = await openPopover({ get_recent_threats: answer });
    const doc = page.document;
    const label = `${answer ? answer.length : answer} threats`;
    assert.ok(!hidden(doc.getElementById('notifications-popover')), `${label}: open`);
    assert.equal(doc.getElementById('notifications-popover-count').textContent, count, `${label}: count`);
    const listed = doc.querySelectorAll('.notif-item');
    assert.equal(listed.length, items, `${label}: items`);
    if (items) assert.equal(listed[0].querySelector('.notif-item-title').textContent, 'rule 0', `${label}: newest first`);
    else assert.equal(doc.getElementById('notifications-popover-list').textContent, 'No recent threats', `${label}: empty line`);
    assert.deepEqual(plain(page.calls.find((c) => c.cmd === 'get_recent_threats').args), { count: 100 });
  }
});

test('popover empty line follows the language', async () => {
  const page = await openPopover({ get_recent_threats: [] }, { storage: { 'zelmor.lang': 'fr' } });
  assert.equal(page.document.getElementById('notifications-popover-list').textContent, 'Aucune menace récente');
});

test('popover items: defaults, severity class and escaping', async () => {
  const answer = [
    { rule_name: '', severity: '', timestamp: '' },
    { rule_name: 'Mimikatz', severity: 'Critical', timestamp: '2026-05-18T14:03:07+00:00' },
    { rule_name: '<img src=x onerror="boom()">&', severity: 'x" onclick="boom()', timestamp: 'not a date' },
  ];
  const page = await openPopover({ get_recent_threats: answer });
  const items = page.document.querySelectorAll('.notif-item');
  const title = (i) => items[i].querySelector('.notif-item-title').textContent;
  const sev = (i) => items[i].querySelector('.notif-item-severity');
  const time = (i) => items[i].querySelectorAll('.notif-item-meta span')[1].textContent;

  assert.equal(title(0), 'Threat');
  assert.equal(sev(0).textContent, 'low');
  assert.ok(sev(0).classList.contains('low'));
  assert.equal(time(0), '');

  assert.equal(sev(1).textContent, 'critical');
  assert.ok(sev(1).classList.contains('critical'));
  assert.notEqual(time(1), '');

  assert.equal(title(2), '<img src=x onerror="boom()">&');
  assert.equal(sev(2).textContent, 'x" onclick="boom()');
  assert.equal(page.document.querySelectorAll('.notifications-popover-list img').length, 0);
  assert.equal(sev(2).getAttribute('onclick'), null);
  assert.equal(time(2), 'not a date');
});

test('popover failure shows the error and keeps the old count', async () => {
  let answer = threats(3);
  const page = await openPopover({ get_recent_threats: () => answer });
  const doc = page.document;
  const bell = doc.getElementById('notification-bell');
  click(bell);
  answer = { fail: 'read <threats> failed' };
  click(bell);
  await settle();
  assert.equal(doc.getElementById('notifications-popover-list').textContent, 'Error: read <threats> failed');
  assert.equal(doc.querySelectorAll('.notifications-popover-empty').length, 1);
  assert.equal(doc.getElementById('notifications-popover-count').textContent, '3');
});

test('popover opens and closes on the right clicks', async () => {
  const page = await openPopover({ get_recent_threats: threats(2) });
  const doc = page.document;
  const popover = doc.getElementById('notifications-popover');
  const bell = doc.getElementById('notification-bell');

  click(doc.querySelector('.notifications-popover-header'));
  assert.ok(!hidden(popover), 'a click inside the header leaves it open');
  click(bell);
  assert.ok(hidden(popover), 'a second bell click closes it');
  click(bell);
  await settle();
  click(doc.querySelector('.page-header'));
  assert.ok(hidden(popover), 'a click elsewhere closes it');
  assert.equal(page.calls.filter((c) => c.cmd === 'get_recent_threats').length, 2, 'every opening asks afresh');
});

test('a popover item or the footer link opens the Threats view, also when it is already shown', async () => {
  let threatLoads = 0;
  const page = await openPopover({ get_recent_threats: threats(2) }, {}, (win) => {
    win.loadThreats = () => { threatLoads++; };
  });
  const doc = page.document;
  const popover = doc.getElementById('notifications-popover');

  click(doc.querySelectorAll('.notif-item')[1]);
  assert.ok(hidden(popover));
  assert.deepEqual(shown(doc), ['page-threats']);
  assert.ok(doc.querySelector('.nav-link[data-page="threats"]').classList.contains('active'));

  click(doc.getElementById('notification-bell'));
  await settle();
  const footerLink = doc.querySelector('.notifications-popover-footer a');
  const event = click(footerLink);
  assert.ok(event.defaultPrevented, 'the footer link does not change the address');
  assert.ok(hidden(popover));
  assert.equal(threatLoads, 2);
});
