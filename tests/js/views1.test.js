// Dashboard, services, patch, rules and zero-trust views: chart data, drawing, filters, paging and update card.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, plain } = require('./page_harness');
const { joinedPageScript } = require('./page_source');

const HOUR = 3600000;

// A canvas whose 2-D context records the texts written and the calls that size it.
function fakeCanvas(width, height) {
  const ctx = {
    texts: [],
    scaled: null,
    clearRect() {}, beginPath() {}, moveTo() {}, lineTo() {}, closePath() {}, stroke() {}, fill() {}, arc() {},
    scale(x, y) { this.scaled = [x, y]; },
    fillText(text, x, y) { this.texts.push({ text: String(text), x, y, align: this.textAlign, font: this.font }); },
    measureText(text) { return { width: String(text).length * 6 }; },
  };
  return { clientWidth: width, clientHeight: height, width: 300, height: 150, ctx, getContext: () => ctx };
}

// The one-shot timers scheduled since the page held `since` timers (the views' poll intervals are left out).
function timeoutsSince(page, since) {
  return page.timers.slice(since).filter((t) => t.kind === 'timeout');
}

function withCanvases(page, canvases) {
  const original = page.document.getElementById.bind(page.document);
  page.document.getElementById = (id) => (id in canvases ? canvases[id] : original(id));
}

test('aggregateByHour puts each entry in the three-hour span that ends with its clock hour', () => {
  const { window: w } = loadPage({ start: false });
  const now = Date.UTC(2026, 4, 18, 14, 30);
  const at = (hoursBack, minute = 5) => new Date(Date.UTC(2026, 4, 18, 14 - hoursBack, minute)).toISOString();
  const rows = [
    [at(0), 7],                       // the current clock hour: last point
    [at(2, 59), 7],                   // two hours before the current one: still the last point
    [at(3, 0), 6],                    // three hours before: the point before
    [at(23), 0],                      // 23 hours before: first point
    [at(24, 59), null],               // 24 hours before: outside the chart
    [at(-1), null],                   // a later hour: nowhere
    ['', null],                       // an empty time is passed over
    ['not a date', null],             // so is one that cannot be read
    ['2026-05-18T16:10:00+02:00', 7], // offsets are read as the instant they name
  ];
  for (const [timestamp, index] of rows) {
    const points = plain(w.aggregateByHour([{ timestamp }], 'timestamp', now));
    const values = points.map((p) => p.value);
    const expected = Array(8).fill(0);
    if (index !== null) expected[index] = 1;
    assert.deepEqual(values, expected, `entry at ${JSON.stringify(timestamp)}`);
  }
  const labels = w.aggregateByHour([], 'timestamp', now).map((p) => p.label);
  assert.deepEqual(plain(labels), ['17:00', '20:00', '23:00', '02:00', '05:00', '08:00', '11:00', '14:00']);
  const missing = w.aggregateByHour([{ other: at(0) }, null], 'timestamp', now);
  assert.deepEqual(plain(missing.map((p) => p.value)), Array(8).fill(0), 'entries without the field count nowhere');
});

test('drawLineChart scales its buffer and labels the value axis from the largest count', () => {
  const page = loadPage({ start: false });
  const w = page.window;
  const rows = [
    [[0, 0, 0, 0, 0, 0, 0, 0], ['1', '1', '1', '0', '0']],            // nothing: M is 1
    [[0, 7, 3, 0, 0, 0, 1, 2], ['7', '5', '4', '2', '0']],            // halves round upwards
    [[2000, 0, 0, 0, 0, 0, 0, 0], ['2.0K', '1.5K', '1.0K', '500', '0']], // labels go through formatNumber
  ];
  for (const [values, expected] of rows) {
    const canvas = fakeCanvas(400, 180);
    withCanvases(page, { c: canvas });
    w.drawLineChart('c', values.map((value, i) => ({ label: 'L' + i, value })), '#ef4444', '#fef2f2');
    const axis = canvas.ctx.texts.filter((t) => t.align === 'right');
    assert.deepEqual(axis.map((t) => t.text), expected, `values ${values}`);
    assert.deepEqual(axis.map((t) => t.y), [14, 49, 84, 119, 154], 'grid lines at a quarter of the plot height');
    const times = canvas.ctx.texts.filter((t) => t.align === 'center');
    assert.deepEqual(times.map((t) => t.text), values.map((_, i) => 'L' + i));
    assert.equal(times[0].x, 40);
    assert.equal(times[7].x, 390);
    assert.ok(times.every((t) => t.y === 172));
  }

  // A time label as wide as "09:00" at the last point stays whole inside the canvas.
  const hours = fakeCanvas(400, 180);
  withCanvases(page, { c: hours });
  w.drawLineChart('c', Array.from({ length: 8 }, (_, i) => ({ label: '0' + i + ':00', value: i })), '#000', '#fff');
  const hourLabels = hours.ctx.texts.filter((t) => t.align === 'center');
  assert.equal(hourLabels[0].x, 40);
  assert.equal(hourLabels[7].x, 385, 'half of the 30 px label left of the right edge');

  w.devicePixelRatio = 2;
  const sharp = fakeCanvas(400, 180);
  withCanvases(page, { c: sharp });
  w.drawLineChart('c', [], '#000', '#fff');
  assert.equal(sharp.width, 800);
  assert.equal(sharp.height, 360);
  assert.deepEqual(plain(sharp.ctx.scaled), [2, 2]);
  assert.deepEqual(sharp.ctx.texts.map((t) => [t.text, t.x, t.y]), [['No data available', 200, 90]], 'no points: the empty text');
});

test('the dashboard fills its figures, services and badge; a failed chart shows the empty text alone', async () => {
  const services = [
    { name: 'Zelmor-Sender', display_name: 'Sender <b>(Upload)</b>', running: false },
    { name: 'Zelmor-Heartbeat', display_name: 'Heartbeat', running: true },
  ];
  const threats = fakeCanvas(400, 180);
  const logs = fakeCanvas(400, 180);
  const page = loadPage({
    answers: {
      get_dashboard: { hostname: 'host-1', logs_count: 1500, logs_file_size_mb: 1.25, threats_count: 100, services },
      get_rules_info: { fail: 'no rules' },
      get_recent_threats: { fail: 'unreadable' },
      get_recent_logs: [{ timestamp: new Date().toISOString() }],
    },
    start: false,
  });
  withCanvases(page, { 'chart-threats': threats, 'chart-logs': logs });
  await page.window.loadDashboard();
  await settle();
  const text = (id) => page.document.getElementById(id).textContent;
  assert.deepEqual([text('dash-hostname'), text('dash-logs-count'), text('dash-logs-size'), text('dash-threats-count'),
    text('dash-threats-size'), text('dash-rules-count')],
  ['host-1', '1.5K', '1.3 MB collected', '100', 'Total threats identified', '-']);
  const items = page.document.querySelectorAll('#dash-services .svc-overview-item');
  assert.deepEqual(items.map((i) => i.textContent), ['Sender <b>(Upload)</b>Stopped', 'HeartbeatRunning']);
  assert.equal(page.document.querySelectorAll('#dash-services b').length, 0, 'a display name is text, not markup');
  assert.deepEqual(items.map((i) => i.querySelector('.svc-dot').className), ['svc-dot stopped', 'svc-dot running']);
  assert.deepEqual(threats.ctx.texts.map((t) => t.text), ['No data available']);
  assert.ok(logs.ctx.texts.some((t) => t.text === '1'), 'the logs chart is drawn after the threats chart failed');
  assert.deepEqual(page.calls.filter((c) => c.cmd.startsWith('get_recent')).map((c) => [c.cmd, c.args.count]),
    [['get_recent_threats', 2000], ['get_recent_logs', 2000]]);

  const badge = page.document.getElementById('notification-count');
  const rows = [[0, null], [99, '99'], [100, '99+'], [1, '1']];
  for (const [count, shown] of rows) {
    page.window.updateNotificationBadge(count);
    assert.equal(badge.style.display, shown === null ? 'none' : 'flex', `count ${count}`);
    if (shown !== null) assert.equal(badge.textContent, shown, `count ${count}`);
  }

  const broken = loadPage({ answers: { get_dashboard: { fail: 'boom' } }, start: false });
  await broken.window.loadDashboard();
  assert.deepEqual(broken.logs.error, [['Dashboard error:', 'boom']]);
  assert.equal(broken.document.getElementById('dash-hostname').textContent, '-', 'nothing on the view changes');
  assert.ok(!broken.calls.some((c) => c.cmd === 'get_rules_info'), 'no rules figure on that load');
});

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
      { visible: true, status: 'v2.2.0 available (1.3 MB)', buttons: [['Install v2.2.0', 'installUpdate()'], ['Re-check', 'checkUpdate()']] }],
    ['server check: a size of 0 is not shown', { fail: 'status unreadable' }, { update_available: true, latest_version: '2.2.0', size_mb: 0 },
      { visible: true, status: 'v2.2.0 available', buttons: [['Install v2.2.0', 'installUpdate()'], ['Re-check', 'checkUpdate()']] }],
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

test('installing from the card closes the window 2000 ms after a success only', async () => {
  let install = 'Deja a jour';
  const page = loadPage({ answers: { install_update_cmd: () => install }, start: false });
  let closed = 0;
  page.window.close = () => { closed++; };
  const status = page.document.getElementById('update-status');
  let since = page.timers.length;
  const pending = page.window.installUpdate();
  assert.equal(status.textContent, 'Downloading and installing...');
  assert.equal(status.className, 'update-status installing');
  await pending;
  assert.equal(status.textContent, 'Deja a jour');
  assert.equal(status.className, 'update-status installing');
  assert.deepEqual(timeoutsSince(page, since).map((t) => t.ms), [2000]);
  assert.equal(closed, 0);
  timeoutsSince(page, since)[0].fn();
  assert.equal(closed, 1);

  install = { fail: 'Telechargement echoue: Download returned 404 Not Found' };
  since = page.timers.length;
  await page.window.installUpdate();
  assert.equal(status.textContent, 'Telechargement echoue: Download returned 404 Not Found');
  assert.equal(status.className, 'update-status error');
  assert.deepEqual(page.document.querySelectorAll('#update-actions button').map((b) => [b.textContent, b.getAttribute('onclick')]),
    [['Retry', 'checkUpdate()']]);
  assert.deepEqual(timeoutsSince(page, since), [], 'no close request after a failure');
});

function patch(i, fields = {}) {
  return { id: 'P' + i, name: 'Patch ' + i, patch_type: 'Security', severity: 'Important', release_date: '2026-05-01', status: 'pending', ...fields };
}

test('patch filters match the lower-cased field exactly', () => {
  const { window: w } = loadPage({ start: false });
  const patches = [
    patch(1),
    patch(2, { patch_type: 'Hotfix', severity: '—', status: 'installed' }),
    patch(3, { patch_type: 'Update', severity: 'Optional', status: 'failed' }),
    patch(4, { severity: undefined, status: undefined }),
  ];
  const rows = [
    [['all', 'all', 'all'], ['P1', 'P2', 'P3', 'P4']],
    [['security', 'all', 'all'], ['P1', 'P4']],
    [['all', 'important', 'pending'], ['P1']],
    [['all', 'all', 'installed'], ['P2']],
    [['update', 'optional', 'failed'], ['P3']],
    [['hotfix', 'medium', 'all'], []],            // a value that matches nothing
  ];
  for (const [[type, severity, status], expected] of rows) {
    const got = w.filterPatchList(patches, type, severity, status).map((p) => p.id);
    assert.deepEqual(plain(got), expected, `${type}/${severity}/${status}`);
  }
});

test('the patch table pages by ten, badges each row and offers Deploy unless installed', async () => {
  const patches = Array.from({ length: 23 }, (_, i) => patch(i + 1));
  patches[0] = patch(1, { status: 'installed', severity: '—' });
  patches[1] = patch(2, { status: 'failed', severity: 'Medium', id: 'it\'s "odd"' });
  patches[2] = patch(3, { status: '', severity: '', patch_type: '', release_date: '' });
  const page = loadPage({ answers: { deploy_patch: 'ok', get_patches: { patches: [] } }, start: false });
  const doc = page.document;
  page.window.applyPatchData({ total_endpoints: 1, patches_available: 20, patches_deployed: 1, compliance_rate: 4.347, patches });
  assert.deepEqual(['patch-endpoints', 'patch-available', 'patch-deployed', 'patch-compliance'].map((id) => doc.getElementById(id).textContent),
    ['1', '20', '1', '4.3%']);
  assert.equal(doc.getElementById('patches-info').textContent, 'Showing 1 to 10 of 23 patches');
  const cells = (row) => row.querySelectorAll('td').map((td) => td.textContent);
  const rows = doc.querySelectorAll('#patches-body tr');
  assert.deepEqual(cells(rows[0]), ['Patch 1', 'Security', '—', '2026-05-01', 'installed', 'Deployed']);
  assert.deepEqual(cells(rows[1]), ['Patch 2', 'Security', 'Medium', '2026-05-01', 'failed', 'Deploy']);
  assert.deepEqual(cells(rows[2]), ['Patch 3', '-', '-', '-', 'Pending', 'Deploy']);
  assert.equal(rows[1].querySelector('.badge').className, 'badge badge-medium');
  assert.equal(rows[2].querySelector('.badge').className, 'badge badge-medium', 'an empty severity takes the medium class');
  assert.equal(rows[0].querySelector('.status-badge').className, 'status-badge status-installed');
  assert.equal(rows[2].querySelector('.status-badge').className, 'status-badge status-pending');

  page.window.patchesGoTo(7);
  assert.equal(doc.getElementById('patches-info').textContent, 'Showing 21 to 23 of 23 patches', 'a page past the end is the last');
  assert.equal(doc.querySelectorAll('#patches-body tr').length, 3);

  page.window.patchesGoTo(0);
  click(doc.querySelectorAll('#patches-body tr')[1].querySelector('button'));
  await settle();
  assert.deepEqual(plain(page.calls.map((c) => [c.cmd, c.args])), [['deploy_patch', { patchId: 'it\'s "odd"' }], ['get_patches', null]],
    'the id reaches the command unchanged and the list is fetched anew');
  assert.equal(doc.getElementById('patches-info').textContent, 'No patches');
  assert.equal(doc.getElementById('patch-status').textContent, 'No patches found. Click Scan to query Windows Update.');
  assert.equal(doc.getElementById('patches-pagination').innerHTML, '');
});

test('rule names narrow without regard to case and page by five', () => {
  const page = loadPage({ start: false });
  const doc = page.document;
  const w = page.window;
  const rows = [
    ['', ['a.yml', 'B.yml', 'cab.yml']],
    ['AB', ['cab.yml']],
    ['b', ['B.yml', 'cab.yml']],
    ['zzz', []],
  ];
  for (const [query, expected] of rows) {
    assert.deepEqual(plain(w.filterRuleNames(['a.yml', 'B.yml', 'cab.yml'], query.toLowerCase())), expected, `query ${query}`);
  }
  assert.deepEqual(plain(w.filterRuleNames(undefined, '')), [], 'an absent list is empty');

  w.filterRules();
  assert.equal(doc.getElementById('rules-sigma-info').textContent, '', 'no held answer: the search changes nothing');

  const sigma = Array.from({ length: 12 }, (_, i) => 'rule' + String(i).padStart(2, '0') + '.yml');
  w._rulesData = { sigma_count: 12, yara_count: 0, sigma_files: sigma, yara_files: [] };
  w.filterRules();
  w.sigmaGoTo(2);
  assert.equal(doc.getElementById('rules-sigma-info').textContent, 'Showing 11 to 12 of 12');
  assert.equal(doc.querySelectorAll('#rules-sigma-body tr').length, 2);
  assert.equal(doc.getElementById('rules-yara-info').textContent, 'No rules');
  assert.equal(doc.getElementById('rules-yara-body').textContent, 'No rules found');
  assert.equal(doc.getElementById('rules-yara-pagination').innerHTML, '');
});

test('the sync button is disabled while its download runs and the outcome is coloured', async () => {
  const rows = [
    [{ sigma_downloaded: 12, yara_downloaded: 4, errors: [] }, 'Sigma: 12 rules, YARA: 4 rules', 'var(--success)', true],
    [{ sigma_downloaded: 0, yara_downloaded: 3, errors: ['Failed to fetch sigma rules', 'Copie elevee echouee: x'] },
      'Sigma: 0 rules, YARA: 3 rules | Errors: Failed to fetch sigma rules ; Copie elevee echouee: x', 'var(--warning)', true],
    [{ fail: 'API key non configuree' }, 'API key non configuree', 'var(--danger)', false],
  ];
  for (const [answer, text, colour, reloads] of rows) {
    let release;
    const page = loadPage({
      answers: {
        get_rules_info: { sigma_count: 0, yara_count: 0, sigma_files: [], yara_files: [] },
        sync_rules_cmd: () => new Promise((resolve, reject) => {
          release = () => ('fail' in answer ? reject(answer.fail) : resolve(answer));
        }),
      },
      start: false,
    });
    const button = page.document.getElementById('sync-btn');
    const running = page.window.syncRules();
    assert.ok(button.disabled, `${text}: disabled while running`);
    assert.equal(button.textContent, 'Syncing...');
    release();
    await running;
    await settle();
    const status = page.document.getElementById('rules-status');
    assert.equal(status.textContent, text);
    assert.equal(status.style.color, colour, text);
    assert.ok(!button.disabled);
    assert.equal(button.textContent, 'Sync from Server');
    assert.equal(page.calls.some((c) => c.cmd === 'get_rules_info'), reloads, `${text}: reload`);
  }
});

function entity(name, fields = {}) {
  return { id: 'id:' + name, name, entity_type: 'endpoint', trust_score: 50, risk_level: 'High', last_activity: '2026-05-18T10:00:00+00:00',
    ai_recommendation: 'Increase monitoring frequency', ...fields };
}

test('zero-trust search and filters combine', () => {
  const { window: w } = loadPage({ start: false });
  const entities = [
    entity('WS-Alpha', { trust_score: 70, risk_level: 'Medium' }),
    entity('alice', { entity_type: 'user', trust_score: 39, risk_level: 'Critical' }),
    entity('ws-beta', { trust_score: 100, risk_level: 'Low' }),
    entity('nobody', { trust_score: undefined, risk_level: undefined, entity_type: undefined }),
  ];
  const rows = [
    [['', 'all', 'all', 'all'], ['WS-Alpha', 'alice', 'ws-beta', 'nobody']],
    [['WS-', 'all', 'all', 'all'], ['WS-Alpha', 'ws-beta']],      // anywhere in the name, any case
    [['a', 'user', 'all', 'all'], ['alice']],
    [['', 'all', 'all', '70'], ['WS-Alpha', 'ws-beta']],          // 70 and above
    [['ws', 'all', 'low', '70'], ['ws-beta']],
    [['', 'all', 'critical', '40'], []],
    [['', 'endpoint', 'all', '0'], ['WS-Alpha', 'ws-beta']],      // an absent type matches no type
  ];
  for (const [[search, type, risk, score], expected] of rows) {
    const got = w.filterZeroTrustList(entities, search, type, risk, score).map((e) => e.name);
    assert.deepEqual(plain(got), expected, `${search}/${type}/${risk}/${score}`);
  }
});

test('zero-trust rows draw a coloured score bar; an analysis reports its figures', async () => {
  const scores = [100, 70, 69, 55, 40, 39, 0];
  const entities = scores.map((s) => entity('e' + s, { trust_score: s }));
  const page = loadPage({
    answers: { analyze_zero_trust: { overall_trust_score: 0, users_monitored: 0, endpoints_analyzed: 7, anomalies_detected: 3, entities } },
    start: false,
  });
  const doc = page.document;
  await page.window.runZeroTrustAnalysis();
  const bars = doc.querySelectorAll('#zerotrust-body .trust-bar-fill');
  assert.deepEqual(bars.map((b) => b.className.replace('trust-bar-fill ', '')), ['high', 'high', 'medium', 'medium', 'medium', 'low', 'low']);
  assert.equal(bars[3].style.width, '55%');
  assert.equal(doc.getElementById('zt-trust-score').textContent, '0%', 'a score of 0 is a score');
  assert.equal(doc.getElementById('zt-status').textContent, 'Analysis complete: 7 entities, 3 anomalies, score 0%');
  assert.equal(doc.getElementById('zerotrust-info').textContent, 'Showing 1 to 7 of 7 entities');
  const button = doc.getElementById('zt-analyze-btn');
  assert.ok(!button.disabled);
  assert.equal(button.textContent, 'Analyze');

  const calls = page.calls.length;
  click(doc.querySelector('.nav-link[data-page="zerotrust"]'));
  assert.equal(page.calls.length, calls, 'a held list is shown again without a command');
  click(doc.querySelector('#zerotrust-body button'));
  assert.deepEqual(page.logs.log, [['View entity:', 'id:e100']]);

  const empty = loadPage({ answers: { get_zero_trust: { overall_trust_score: 0, users_monitored: 0, endpoints_analyzed: 0, anomalies_detected: 0, entities: [] } }, start: false });
  await empty.window.loadZeroTrust();
  assert.equal(empty.document.getElementById('zt-trust-score').textContent, '0%');
  assert.equal(empty.document.getElementById('zt-status').textContent, 'No entities found. Click Analyze to scan logs & threats.');
  assert.equal(empty.document.getElementById('zerotrust-body').textContent, 'No entities found');
  const failed = loadPage({ answers: { get_zero_trust: { fail: 'boom' } }, start: false });
  await failed.window.loadZeroTrust();
  assert.equal(failed.document.getElementById('zt-status').textContent, 'Load error: boom');
  assert.equal(failed.document.getElementById('zerotrust-body').textContent, 'No Zero Trust data available');
  assert.deepEqual(failed.logs.error, [['Zero Trust error:', 'boom']]);
});

test('app.js declares each global function once', () => {
  const source = joinedPageScript();
  const names = [...source.matchAll(/^(?:async\s+)?function\s+([A-Za-z0-9_$]+)/gm)].map((m) => m[1]);
  const repeated = names.filter((n, i) => names.indexOf(n) !== i);
  assert.deepEqual(repeated, [], 'a later declaration would silently replace an earlier one');
});
