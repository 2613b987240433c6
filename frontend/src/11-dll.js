// DLL view

var DLL_PER_PAGE = 10;
var DLL_BINARY_CHARS = 50;
var DLL_WRITABLE_CHARS = 40;
// Characters kept at the end of a DLL name cut by its column, and of a name without folders on the second line of
// the identifier, path and account cells (a path keeps its last part whole there).
var DLL_IDENTIFIER_END = 12;
var DLL_BINARY_END = 13;
var DLL_WRITABLE_END = 8;
var DLL_NAME_END = 10;
var DLL_ACCOUNT_END = 8;
var _dllSummary = { has_data: false, findings: [] };
var _dllFiltered = [];
var dllPage = 0;
var dllSelected = -1;

var dllTable = pagedTable({
  rows: '_dllFiltered', page: 'dllPage', perPage: DLL_PER_PAGE, goTo: 'dllGoTo',
  body: 'dll-table-body', pager: 'dll-pagination', none: 'No findings', noun: 'findings',
  showInfo: (text) => showDllInfo(text, false), rowHtml: (f, index) => dllRowHtml(f, index),
  emptyRow: () => wideMessageRow(9, 'No findings match the current filters', '40px'),
  select: () => filterDllFindings(Array.isArray(_dllSummary.findings) ? _dllSummary.findings : [], inputValue('dll-search'),
    filterSelectValue('dll-tier-filter'), filterSelectValue('dll-trigger-filter'), filterSelectValue('dll-type-filter'),
    filterSelectValue('dll-system-filter')),
});

var DLL_NO_DATA = 'No scan data yet. Click "Run scan now" to start one, or wait for the scheduled scan.';

var DLL_TIER_CLASSES = new Map([
  ['Confirmed', 'danger'],
  ['High', 'warn'],
  ['Medium', 'info'],
  ['Low', 'muted'],
]);

var DLL_START_TYPES = new Map([
  [0, 'BOOT_START (0)'],
  [1, 'SYSTEM_START (1)'],
  [2, 'AUTO_START (2)'],
  [3, 'DEMAND_START (3)'],
  [4, 'DISABLED (4)'],
]);

var DLL_FILTER_MARKS = new Map([
  ['Passed', { mark: '\u2713', cls: 'ok' }],
  ['Failed', { mark: '\u2717', cls: 'ko' }],
  ['Skipped', { mark: '\u223C', cls: 'skip' }],
]);
var DLL_FILTER_OTHER = { mark: '\u00B7', cls: 'skip' };

function tierClass(t) {
  return DLL_TIER_CLASSES.get(t) || 'muted';
}

// A number with a fixed count of decimals; anything that is not a number counts as 0.
function fixedNumber(value, digits) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toFixed(digits);
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function filterDllFindings(findings, search, tier, trigger, type, system) {
  const query = String(search || '').toLowerCase();
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  return findings.filter((f) => {
    if (query !== '' && ![f.binary_path, f.dll_name, f.trigger_identifier].map(text).join(' ').toLowerCase().includes(query)) {
      return false;
    }
    if (tier !== 'all' && f.tier !== tier) return false;
    if (trigger !== 'all' && f.trigger !== trigger) return false;
    if (type !== 'all' && f.kind !== type) return false;
    if (system === 'all') return true;
    return text(f.run_as_account).toLowerCase().includes('system') === (system === 'system');
  });
}

function dllScanMetaText(summary) {
  if (!summary.has_data) return DLL_NO_DATA;
  return 'Last scan: ' + timeToTheSecond(summary.scan_date) + ' UTC \u2014 profile=' + summary.profile_used + ', ' +
    'mode=' + summary.scan_mode + ', duration=' + summary.scan_duration + ', ' + 'Low=' + (summary.low || 0);
}

async function loadDll() {
  const request = { command: 'get_latest_dll_scan', failed: (err) => showDllInfo('Error: ' + errorText(err), true) };
  await dllTable.fetch(request, showDllSummary);
}

function showDllSummary(summary) {
  _dllSummary = summary || { has_data: false, findings: [] };
  showTextIn('dll-total', String(_dllSummary.total_findings || 0));
  showTextIn('dll-confirmed', String(_dllSummary.confirmed || 0));
  showTextIn('dll-high', String(_dllSummary.high || 0));
  showTextIn('dll-medium', String(_dllSummary.medium || 0));
  showTextIn('dll-scan-meta', dllScanMetaText(_dllSummary));
  filterAndRenderDll();
}

var loadPosture = loadDll;

// The row counter line also carries the scan's progress and the failures, these in the error style.
function showDllInfo(text, isError) {
  const info = document.getElementById('dll-info');
  if (!info) return;
  info.textContent = text;
  info.classList.toggle('is-error', isError === true);
}

function filterAndRenderDll() {
  dllSelected = -1;
  dllTable.refilter();
}

function dllGoTo(page) {
  dllTable.goTo(page);
}

function dllRowHtml(f, index) {
  const classes = [f.is_known_vulnerability === true ? 'known-vuln' : '', index === dllSelected ? 'selected' : '']
    .filter(Boolean).join(' ');
  const first = dllPage * DLL_PER_PAGE;
  const tabStop = dllSelected >= first && dllSelected < first + DLL_PER_PAGE ? dllSelected : first;
  return '<tr tabindex="' + (index === tabStop ? '0' : '-1') + '" onkeydown="rowKeys(event)"' +
    (classes ? ' class="' + classes + '"' : '') +
    (index === dllSelected ? ' aria-selected="true"' : '') + ' onclick="showDllDetail(' + index + ')">' +
    '<td>' + badgeHtml('badge badge-' + tierClass(f.tier), textOf(f.tier) || '-') + '</td>' +
    '<td class="mono">' + fixedNumber(f.final_score, 1) + '</td>' +
    titledCell(f.trigger, textOf(f.trigger) === '' ? '-' : wordBreaksHtml(f.trigger), 'wrap') +
    keepEndCell(f.trigger_identifier, DLL_IDENTIFIER_END, '', 'two-lines') +
    '<td class="mono" title="' + escapeHtml(f.binary_path) + '">' +
    keepEndHtml(shorten(f.binary_path, DLL_BINARY_CHARS), DLL_BINARY_END, 'two-lines') + '</td>' +
    keepEndCell(f.dll_name, DLL_NAME_END, 'mono') +
    '<td class="mono" title="' + escapeHtml(f.hijack_writable_path) + '">' +
    keepEndHtml(shorten(f.hijack_writable_path, DLL_WRITABLE_CHARS), DLL_WRITABLE_END, 'two-lines') + '</td>' +
    titledCell(f.kind, textOf(f.kind) === '' ? '-' : wordBreaksHtml(f.kind), 'wrap') +
    keepEndCell(f.run_as_account, DLL_ACCOUNT_END, '', 'two-lines') +
    '</tr>';
}

function renderDllPage() {
  dllTable.render();
}

async function runDllScan() {
  const button = document.getElementById('dll-scan-btn');
  setButtonBusy(button, svgIcon('refresh', 14) + 'Scanning\u2026 (~5\u20137 min)');
  const spawning = 'Spawning Quillspur.exe (safe profile, no ETW/canary)\u2026';
  showDllInfo(spawning, false);
  setStatus('dll-status', spawning, 'busy');
  try {
    const result = await invoke('dll_run_scan', { profile: null });
    const done = 'Scan complete in ' + result.elapsed_seconds + 's. Output: ' + result.output_file;
    showDllInfo(done, false);
    setStatus('dll-status', done, 'success');
    await loadDll();
  } catch (err) {
    showDllInfo('Scan failed: ' + errorText(err), true);
    setStatus('dll-status', 'Scan failed: ' + errorText(err), 'error');
  } finally {
    setButtonIdle(button, svgIcon('refresh', 14) + 'Run scan now');
  }
}

// A report member as text, or `fallback` when it is absent, null or empty.
function reportText(raw, key, fallback) {
  const value = raw[key];
  return value === null || value === undefined || value === '' ? fallback : String(value);
}

function yesNo(value) {
  return value ? 'Yes' : 'No';
}

function startTypeText(value) {
  if (value === null || value === undefined) return '-';
  return DLL_START_TYPES.get(value) || String(value);
}

function knowledgeBaseHtml(reference) {
  if (reference === null || reference === undefined || reference === '') return '(none)';
  const text = String(reference);
  if (!/^https?:\/\//i.test(text)) return escapeHtml(text);
  return '<a href="' + escapeHtml(text) + '" target="_blank" rel="noopener noreferrer">' + escapeHtml(text) + '</a>';
}

// rows: [label, value text] pairs, or [label, markup, true] for a value that is already markup.
function detailGridHtml(rows) {
  return '<dl class="detail-grid">' + rows.map(([label, value, isMarkup]) =>
    '<dt>' + escapeHtml(label) + '</dt><dd>' + (isMarkup ? value : escapeHtml(value)) + '</dd>').join('') + '</dl>';
}

function detailSectionHtml(title, inner) {
  return '<div class="detail-section"><h4>' + escapeHtml(title) + '</h4>' + inner + '</div>';
}

function filterPipelineHtml(results) {
  const members = isRecord(results) ? Object.entries(results) : [];
  if (members.length === 0) return '<ul class="detail-filter-list"><li class="skip">No filter results recorded</li></ul>';
  return '<ul class="detail-filter-list">' + members.map(([name, value]) => {
    const mark = DLL_FILTER_MARKS.get(value) || DLL_FILTER_OTHER;
    return '<li><span class="' + mark.cls + '">' + mark.mark + '</span> <strong>' + escapeHtml(name) + '</strong> ' +
      escapeHtml(value === null || value === undefined ? '' : String(value)) + '</li>';
  }).join('') + '</ul>';
}

// A bullet section, only when the report's list has items.
function bulletSectionHtml(title, items, itemClass) {
  if (!Array.isArray(items) || items.length === 0) return '';
  const open = itemClass ? '<li class="' + itemClass + '">' : '<li>';
  return detailSectionHtml(title, '<ul class="detail-bullets">' +
    items.map((item) => open + escapeHtml(item === null || item === undefined ? '' : String(item)) + '</li>').join('') + '</ul>');
}

function dllDetailTitleHtml(entry, raw) {
  const tier = reportText(raw, 'Tier', '') || (entry.tier ? String(entry.tier) : '') || '-';
  const score = raw.FinalScore !== undefined && raw.FinalScore !== null ? raw.FinalScore : (entry.final_score || 0);
  return 'Finding details \u2014 <span class="badge badge-' + tierClass(tier) + '">' + escapeHtml(tier) + '</span> ' +
    '<span class="mono" style="margin-left: 8px">Score: ' + fixedNumber(score, 1) + '/10</span>' +
    (raw.IsKnownVulnerability === true ? '<span class="badge badge-danger" style="margin-left: 8px">Known vulnerability</span>' : '');
}

function dllDetailBodyHtml(raw) {
  const seDebug = raw.ConfirmedSeDebug === undefined || raw.ConfirmedSeDebug === null ? '-' : yesNo(raw.ConfirmedSeDebug);
  return detailSectionHtml('Identification', detailGridHtml([
    ['Binary path', reportText(raw, 'BinaryPath', '')],
    ['DLL name', reportText(raw, 'DllName', '')],
    ['Hijack writable path', reportText(raw, 'HijackWritablePath', '')],
    ['Legitimate DLL location', reportText(raw, 'DllLegitPath', '(none \u2014 phantom)')],
    ['Hijack type', reportText(raw, 'Type', '')],
    ['Finding ID', reportText(raw, 'Id', '')],
    ['SHA-256', reportText(raw, 'BinarySHA256', '(not computed)')],
  ])) +
  detailSectionHtml('Trigger context', detailGridHtml([
    ['Trigger type', reportText(raw, 'Trigger', '-')],
    ['Identifier', reportText(raw, 'TriggerIdentifier', '-')],
    ['RunAs account', reportText(raw, 'RunAsAccount', '-')],
    ['Service start type', startTypeText(raw.ServiceStartType)],
    ['Task frequency (s)', raw.TaskFrequencySeconds === undefined || raw.TaskFrequencySeconds === null ? '-'
      : String(raw.TaskFrequencySeconds)],
    ['Survives reboot', yesNo(raw.SurvivesReboot)],
    ['Simulated copy attack', yesNo(raw.IsSimulatedCopyAttack)],
  ])) +
  detailSectionHtml('Scoring', detailGridHtml([
    ['Tier', reportText(raw, 'Tier', '-')],
    ['Confidence', fixedNumber(raw.Confidence, 0) + ' / 100'],
    ['Impact score', fixedNumber(raw.ImpactScore, 1) + ' / 10'],
    ['Final score', fixedNumber(raw.FinalScore, 1) + ' / 10'],
    ['Manifest covers DLL', yesNo(raw.ManifestCoversThisSpecificDll)],
    ['Protected process', yesNo(raw.IsProtectedProcess)],
    ['WinVerifyTrust signed', yesNo(raw.HasWinVerifyTrust)],
    ['LoadLib analysis', reportText(raw, 'LoadLibAnalysisConfidence', '-')],
  ])) +
  detailSectionHtml('Filter pipeline', filterPipelineHtml(raw.FilterResults)) +
  detailSectionHtml('Canary confirmation', detailGridHtml([
    ['Result', reportText(raw, 'CanaryResult', 'NotTested')],
    ['Confirmed privilege', reportText(raw, 'ConfirmedPrivilege', '-')],
    ['Confirmed integrity', reportText(raw, 'ConfirmedIntegrityLevel', '-')],
    ['SeDebug privilege', seDebug],
    ['App still functional', yesNo(raw.AppStillFunctional)],
  ])) +
  bulletSectionHtml('Use cases', raw.UseCases) +
  bulletSectionHtml('Notes', raw.Notes) +
  bulletSectionHtml('Proxy exports', raw.ProxyExports, 'mono') +
  detailSectionHtml('Provenance', detailGridHtml([
    ['Discovery source', reportText(raw, 'DiscoverySource', '-')],
    ['Discovered at', reportText(raw, 'DiscoveredAt', '').replace('T', ' ')],
    ['Knowledge base', knowledgeBaseHtml(raw.KnowledgeBaseReference), true],
  ]));
}

function showDllDetail(filteredIdx) {
  const entry = _dllFiltered[filteredIdx];
  if (!entry || !isRecord(entry.raw)) return;
  const title = document.getElementById('dll-detail-title');
  const body = document.getElementById('dll-detail-body');
  const panel = document.getElementById('dll-detail');
  dllSelected = filteredIdx;
  markSelectedRow('dll-table-body', filteredIdx - dllPage * DLL_PER_PAGE);
  if (title) title.innerHTML = dllDetailTitleHtml(entry, entry.raw);
  if (body) body.innerHTML = dllDetailBodyHtml(entry.raw);
  if (panel) {
    panel.classList.remove('hidden');
    panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }
}

// Hides the detail and gives the focus back to the chosen row; answers whether the panel was open.
function closeDllDetail() {
  const panel = document.getElementById('dll-detail');
  const wasOpen = !!panel && !panel.classList.contains('hidden');
  if (panel) panel.classList.add('hidden');
  const row = dllSelected - dllPage * DLL_PER_PAGE;
  dllSelected = -1;
  markSelectedRow('dll-table-body', -1);
  const body = document.getElementById('dll-table-body');
  const back = body && body.children[row];
  if (wasOpen && back && typeof back.focus === 'function') back.focus();
  return wasOpen;
}
