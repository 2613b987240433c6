// Zero Trust view: search and filters, score bars and the analysis.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, click, plain } = require('./page_harness');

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
