// Every paged table: the go-to function holds its page in range, and a new filter starts again from the first page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page_harness');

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
