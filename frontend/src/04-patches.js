// Patch Management view

var PATCHES_PER_PAGE = 10;
window._patches = [];
window._patchesFiltered = [];
var patchesPage = 0;
var PATCH_EMPTY_TEXT = 'No patches found. Click Scan to query Windows Update.';
// Scans under way (the start-up one included), and the patches whose deployment is awaited.
var patchScansRunning = 0;
var patchDeploying = new Set();
// True while "Deploy all" is awaited: it installs every update, so no row's Deploy can be pressed meanwhile.
var patchDeployingAll = false;

var patchesTable = pagedTable({
  source: '_patches', rows: '_patchesFiltered', page: 'patchesPage', perPage: PATCHES_PER_PAGE, goTo: 'patchesGoTo',
  body: 'patches-body', info: 'patches-info', pager: 'patches-pagination', columns: 6, none: 'No patches', noun: 'patches',
  rowHtml: (p) => patchRowHtml(p),
  emptyRow: () => wideMessageRow(6, patchScansRunning > 0 && window._patches.length === 0 ? 'Scanning for patches...'
    : 'No patches found', '40px'),
  select: () => filterPatchList(window._patches, filterSelectValue('patch-type-filter'),
    filterSelectValue('patch-severity-filter'), filterSelectValue('patch-status-filter')),
});

async function loadPatches() {
  if (!patchesTable.showKept()) await fetchPatches();
}

// The first-opening load, also run after every successful deployment.
async function fetchPatches() {
  const request = { command: 'get_patches', label: 'Patches error:', status: 'patch-status', failText: 'No patch data available' };
  if (!(await patchesTable.fetch(request, applyPatchData))) return;
  if (window._patches.length === 0 && patchScansRunning === 0) setStatus('patch-status', PATCH_EMPTY_TEXT, 'muted');
}

function applyPatchData(info) {
  const data = info || {};
  window._patches = Array.isArray(data.patches) ? data.patches : [];
  showTextIn('patch-endpoints', formatNumber(data.total_endpoints || 0));
  showTextIn('patch-available', formatNumber(data.patches_available || 0));
  showTextIn('patch-deployed', formatNumber(data.patches_deployed || 0));
  showTextIn('patch-compliance', typeof data.compliance_rate === 'number' ? data.compliance_rate.toFixed(1) + '%' : '-');
  // The line that says there are no patches never stands above a list.
  const status = document.getElementById('patch-status');
  if (window._patches.length > 0 && status && status.textContent === PATCH_EMPTY_TEXT) setStatus('patch-status', '', 'muted');
  filterAndRenderPatches();
}

function filterPatchList(patches, type, severity, status) {
  return patches.filter((p) =>
    (type === 'all' || lowerCaseField(p, 'patch_type') === type) &&
    (severity === 'all' || lowerCaseField(p, 'severity') === severity) &&
    (status === 'all' || lowerCaseField(p, 'status') === status));
}

function filterAndRenderPatches() {
  patchesTable.refilter();
}

function patchesGoTo(page) {
  patchesTable.goTo(page);
}

function patchRowHtml(p) {
  const severity = p.severity ? String(p.severity) : '';
  const status = p.status ? String(p.status) : '';
  let action = '<button class="table-action-btn" data-action="deploy"' + (patchDeployingAll ? ' disabled' : '') +
    ' onclick="deployPatch(' + inlineArg(p.id) + ')">Deploy</button>';
  if (p.status === 'installed') action = '<span style="color: var(--success); font-size: 12px">Deployed</span>';
  else if (patchDeploying.has(textOf(p.id))) {
    // The turning mark stands for the dots: the word and the mark fit the column.
    action = '<button class="table-action-btn" data-action="deploy" disabled aria-busy="true">Deploying</button>';
  }
  return '<tr data-key="' + escapeHtml(textOf(p.id)) + '">' +
    '<td title="' + escapeHtml(p.name) + '"><strong class="clamp-3">' + escapeHtml(p.name) + '</strong></td>' +
    '<td>' + (p.patch_type ? escapeHtml(p.patch_type) : '-') + '</td>' +
    '<td><span class="' + escapeHtml('badge badge-' + (severity.toLowerCase() || 'medium')) + '">' +
    (severity ? escapeHtml(severity) : '-') + '</span></td>' +
    titledCell(p.release_date, undefined, 'wrap') +
    '<td><span class="' + escapeHtml('status-badge status-' + (status.toLowerCase() || 'pending')) + '">' +
    (status ? escapeHtml(status) : 'Pending') + '</span></td>' +
    '<td>' + action + '</td>' +
    '</tr>';
}

function renderPatchesPage() {
  patchesTable.render();
}

async function deployPatch(patchId) {
  const id = textOf(patchId);
  if (patchDeploying.has(id) || patchDeployingAll) return;
  const patch = window._patches.find((p) => textOf(p && p.id) === id);
  const focus = focusMark('patches-body');
  patchDeploying.add(id);
  renderPatchesPage();
  setStatus('patch-status', 'Deploying ' + (patch && patch.name ? patch.name : id) + '...', 'busy');
  let answer;
  try {
    answer = await invoke('deploy_patch', { patchId });
  } catch (err) {
    console.error('Deploy patch error:', err);
    patchDeploying.delete(id);
    renderPatchesPage();
    setStatus('patch-status', 'Deploy error: ' + errorText(err), 'error');
    restoreFocus(focus, 'patch-deploy-all-btn');
    return;
  }
  patchDeploying.delete(id);
  await reloadAfterDeployment();
  showDeployed(answer);
  restoreFocus(focus, 'patch-deploy-all-btn');
}

// After a deployment the list is fetched anew, to show what the store recorded. A store that holds no list (it
// could not write the scan's, its folder being locked by another process) answers none: the scan's list stays.
async function reloadAfterDeployment() {
  const held = window._patches;
  const request = { command: 'get_patches', label: 'Patches error:', status: 'patch-status', failText: 'No patch data available' };
  await patchesTable.fetch(request, (info) => {
    const listed = info && Array.isArray(info.patches) && info.patches.length > 0;
    if (listed || held.length === 0) applyPatchData(info);
    else renderPatchesPage();
  });
}

// A deployment's own answer ("Patch KB5031201 installed successfully"), where its waiting line stood.
function showDeployed(answer) {
  const text = textOf(answer);
  const status = document.getElementById('patch-status');
  if (status && !status.textContent.startsWith('Load error: ')) setStatus('patch-status', text, 'success');
}

async function deployAllPatches() {
  const button = document.getElementById('patch-deploy-all-btn');
  if (button && button.disabled) return;
  setButtonBusy(button, 'Deploying...');
  setStatus('patch-status', 'Deploying all pending patches...', 'busy');
  patchDeployingAll = true;
  renderPatchesPage();
  let answer;
  try {
    answer = await invoke('deploy_all_patches');
  } catch (err) {
    console.error('Deploy all error:', err);
    setStatus('patch-status', 'Deploy all error: ' + errorText(err), 'error');
    return;
  } finally {
    patchDeployingAll = false;
    setButtonIdle(button, 'Deploy all');
    renderPatchesPage();
  }
  await reloadAfterDeployment();
  showDeployed(answer);
}

function showPatchScanBusy() {
  patchScansRunning++;
  setButtonBusy(document.getElementById('patch-scan-btn'), svgIcon('refresh', 14) + 'Scanning...');
  setStatus('patch-status', 'Scanning Windows Updates via PowerShell...', 'busy');
  if (window._patches.length === 0) renderPatchesPage();
}

function endPatchScan() {
  patchScansRunning = Math.max(0, patchScansRunning - 1);
  if (patchScansRunning === 0) setButtonIdle(document.getElementById('patch-scan-btn'), svgIcon('search', 14) + 'Scan');
}

function showPatchScanDone(info) {
  endPatchScan();
  const data = info || {};
  setStatus('patch-status', 'Scan complete: ' + (data.patches_deployed || 0) + ' installed, ' +
    (data.patches_available || 0) + ' available (' + window._patches.length + ' total)', 'success');
}

function showPatchScanFailed(err) {
  endPatchScan();
  setStatus('patch-status', 'Scan error: ' + errorText(err), 'error');
  if (window._patches.length === 0) renderPatchesPage();
}

async function scanPatches() {
  showPatchScanBusy();
  let info;
  try {
    info = await invoke('scan_patches');
  } catch (err) {
    console.error('Patch scan error:', err);
    showPatchScanFailed(err);
    return;
  }
  applyPatchData(info);
  showPatchScanDone(info);
}

function exportPatchReport() {
  console.log('Export patch report');
}
