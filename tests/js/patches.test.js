// Patch Management view: filters, paging, row badges and deployment.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, click, plain } = require('./page_harness');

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
  assert.equal(doc.getElementById('patches-info').textContent, 'Showing 1 to 10 of 23 patches',
    'a store that holds no list (it could not write the scan\'s) leaves the scan\'s list on screen');
  assert.equal(doc.querySelectorAll('#patches-body tr')[1].querySelector('button').textContent, 'Deploy', 'its row waits no more');
  assert.equal(doc.getElementById('patch-status').textContent, 'ok', 'the deployment\'s own answer is shown');
  assert.equal(doc.getElementById('patch-status').style.color, 'var(--success)');
});

test('after a deployment the table shows what the store recorded', async () => {
  const recorded = { patches_available: 0, patches_deployed: 1, patches: [patch(1, { status: 'installed' })] };
  const page = loadPage({ answers: { deploy_patch: 'Patch KB1 installed successfully', get_patches: recorded }, start: false });
  const doc = page.document;
  page.window.applyPatchData({ patches_available: 1, patches: [patch(1, { status: 'pending' })] });
  click(doc.querySelector('#patches-body button'));
  await settle();
  assert.deepEqual(doc.querySelectorAll('#patches-body tr')[0].querySelectorAll('td').map((td) => td.textContent).slice(4),
    ['installed', 'Deployed']);
  assert.equal(doc.getElementById('patch-deployed').textContent, '1');
  assert.equal(doc.getElementById('patch-status').textContent, 'Patch KB1 installed successfully');
});
