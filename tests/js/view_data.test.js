// What every view shares: paged tables that hold their page in range and start again from the first page when
// filtered, and failed loads that the real back end does not produce on demand.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, plain } = require('./page_harness');

const many = (make) => Array.from({ length: 25 }, (_, i) => make(i));
const stamp = (i) => new Date(Date.UTC(2026, 4, 18, 0, 60 - i)).toISOString();

const VIEWS = [
  { load: 'loadPatches', goTo: 'patchesGoTo', refilter: 'filterAndRenderPatches', info: 'patches-info',
    pager: 'patches-pagination', noun: ' patches', perPage: 10,
    answers: { get_patches: { patches: many((i) => ({ id: 'p' + i, name: 'Patch ' + i, status: 'pending' })) } } },
  { load: 'loadZeroTrust', goTo: 'zeroTrustGoTo', refilter: 'filterAndRenderZeroTrust', info: 'zerotrust-info',
    pager: 'zerotrust-pagination', noun: ' entities', perPage: 10,
    answers: { get_zero_trust: { entities: many((i) => ({ id: 'e' + i, name: 'host' + i, trust_score: 50 })) } } },
  { load: 'loadLogs', goTo: 'logsGoTo', refilter: 'filterAndRenderLogs', info: 'logs-info', pager: 'logs-pagination',
    noun: ' logs', perPage: 10, answers: { get_recent_logs: many((i) => ({ timestamp: stamp(i), level: 4 })) } },
  { load: 'loadThreats', goTo: 'threatsGoTo', refilter: 'filterAndRenderThreats', info: 'threats-info',
    pager: 'threats-pagination', noun: ' threats', perPage: 10,
    answers: { get_recent_threats: many((i) => ({ timestamp: stamp(i), rule_name: 'r' + i, severity: 'high' })) } },
  { load: 'loadQuarantine', goTo: 'quarantineGoTo', refilter: 'filterAndRenderQuarantine', info: 'quarantine-info',
    pager: 'quarantine-pagination', noun: ' items', perPage: 10,
    answers: { get_quarantine: { items: many((i) => ({ id: 'q' + i, name: 'f' + i + '.exe', status: 'quarantined' })) } } },
  { load: 'loadDll', goTo: 'dllGoTo', refilter: 'filterAndRenderDll', info: 'dll-info', pager: 'dll-pagination',
    noun: ' findings', perPage: 10,
    answers: { get_latest_dll_scan: { has_data: true, findings: many((i) => ({ tier: 'High', dll_name: 'd' + i + '.dll' })) } } },
  { load: 'loadRules', goTo: 'sigmaGoTo', refilter: 'filterRules', info: 'rules-sigma-info',
    pager: 'rules-sigma-pagination', noun: '', perPage: 5,
    answers: { get_rules_info: { sigma_files: many((i) => 'rule' + i + '.yml'), yara_files: [] } } },
];

test('every paged table holds its page in range and a new filter shows the first page again', async () => {
  for (const view of VIEWS) {
    const page = loadPage({ answers: view.answers, start: false });
    const w = page.window;
    await w[view.load]();
    await settle();
    const info = () => page.document.getElementById(view.info).textContent;
    const current = () => page.document.getElementById(view.pager).querySelector('.active').textContent;
    const last = Math.ceil(25 / view.perPage);
    const lastFirst = (last - 1) * view.perPage + 1;
    const rows = [
      [1, `Showing ${view.perPage + 1} to ${2 * view.perPage} of 25${view.noun}`, '2'],
      [99, `Showing ${lastFirst} to 25 of 25${view.noun}`, String(last)],      // beyond the end: the last page
      [-3, `Showing 1 to ${view.perPage} of 25${view.noun}`, '1'],             // before the start: the first page
    ];
    for (const [target, text, button] of rows) {
      w[view.goTo](target);
      assert.equal(info(), text, `${view.goTo}(${target})`);
      assert.equal(current(), button, `${view.goTo}(${target}): the pager marks that page`);
    }
    w[view.goTo](1);
    w[view.refilter]();
    assert.equal(info(), `Showing 1 to ${view.perPage} of 25${view.noun}`, `${view.refilter} starts from the first page`);
  }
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
