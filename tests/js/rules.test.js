// Detection rules view: name search, paging and the sync from the server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, plain } = require('./page_harness');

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
    const busy = page.document.getElementById('rules-status');
    assert.equal(busy.textContent, 'Syncing Sigma and YARA rules with the management server...', 'the line names the whole action');
    assert.ok(busy.classList.contains('is-busy'));
    release();
    await running;
    await settle();
    const status = page.document.getElementById('rules-status');
    assert.equal(status.textContent, text);
    assert.equal(status.style.color, colour, text);
    assert.ok(!status.classList.contains('is-busy'));
    assert.ok(!button.disabled);
    assert.equal(button.textContent, 'Sync from Server');
    assert.equal(page.calls.some((c) => c.cmd === 'get_rules_info'), reloads, `${text}: reload`);
  }
});

