// DLL view: the scan button, its progress and its failure.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, plain } = require('./page_harness');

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
