// Zero Trust view

var ZT_PER_PAGE = 10;
window._zeroTrust = [];
window._zeroTrustFiltered = [];
var zeroTrustPage = 0;
var ZT_EMPTY_TEXT = 'No entities found. Click Analyze to scan logs & threats.';
var zeroTrustAnalysesRunning = 0;

var zeroTrustTable = pagedTable({
  source: '_zeroTrust', rows: '_zeroTrustFiltered', page: 'zeroTrustPage', perPage: ZT_PER_PAGE, goTo: 'zeroTrustGoTo',
  body: 'zerotrust-body', info: 'zerotrust-info', pager: 'zerotrust-pagination', columns: 7, none: 'No entities',
  noun: 'entities', rowHtml: (e) => zeroTrustRowHtml(e), emptyRow: () => wideMessageRow(7, 'No entities found', '40px'),
  select: () => filterZeroTrustList(window._zeroTrust, inputValue('zt-search'), filterSelectValue('zt-type-filter'),
    filterSelectValue('zt-risk-filter'), filterSelectValue('zt-score-filter')),
});

function trustScoreOf(entity) {
  return entity && typeof entity.trust_score === 'number' ? entity.trust_score : 0;
}

function trustBarClass(score) {
  if (score >= 70) return 'high';
  if (score >= 40) return 'medium';
  return 'low';
}

function hasOverallScore(data) {
  return data.overall_trust_score !== undefined && data.overall_trust_score !== null;
}

async function loadZeroTrust() {
  if (zeroTrustTable.showKept()) return;
  const request = { command: 'get_zero_trust', label: 'Zero Trust error:', status: 'zt-status',
    failText: 'No Zero Trust data available' };
  if (!(await zeroTrustTable.fetch(request, applyZeroTrustData))) return;
  if (window._zeroTrust.length === 0 && zeroTrustAnalysesRunning === 0) setStatus('zt-status', ZT_EMPTY_TEXT, 'muted');
}

function applyZeroTrustData(info) {
  const data = info || {};
  window._zeroTrust = Array.isArray(data.entities) ? data.entities : [];
  showTextIn('zt-trust-score', hasOverallScore(data) ? data.overall_trust_score + '%' : '-');
  showTextIn('zt-users', formatNumber(data.users_monitored || 0));
  showTextIn('zt-endpoints', formatNumber(data.endpoints_analyzed || 0));
  showTextIn('zt-anomalies', formatNumber(data.anomalies_detected || 0));
  const status = document.getElementById('zt-status');
  if (window._zeroTrust.length > 0 && status && status.textContent === ZT_EMPTY_TEXT) setStatus('zt-status', '', 'muted');
  filterAndRenderZeroTrust();
}

function filterZeroTrustList(entities, search, type, risk, minScore) {
  const query = String(search || '').toLowerCase();
  const floor = minScore === 'all' ? null : parseInt(minScore, 10);
  return entities.filter((e) =>
    (query === '' || lowerCaseField(e, 'name').includes(query)) &&
    (type === 'all' || lowerCaseField(e, 'entity_type') === type) &&
    (risk === 'all' || lowerCaseField(e, 'risk_level') === risk) &&
    (floor === null || trustScoreOf(e) >= floor));
}

function filterAndRenderZeroTrust() {
  zeroTrustTable.refilter();
}

function zeroTrustGoTo(page) {
  zeroTrustTable.goTo(page);
}

function zeroTrustRowHtml(e) {
  const score = trustScoreOf(e);
  const width = Math.min(100, Math.max(0, score));
  const risk = e.risk_level ? String(e.risk_level) : '';
  const advice = e.ai_recommendation ? String(e.ai_recommendation) : '';
  return '<tr>' +
    '<td title="' + escapeHtml(e.name) + '"><strong>' + escapeHtml(e.name) + '</strong></td>' +
    '<td>' + (e.entity_type ? escapeHtml(e.entity_type) : '-') + '</td>' +
    '<td><div class="trust-score-cell"><span class="trust-score-val">' + escapeHtml(score) + '%</span>' +
    '<div class="trust-bar-bg"><div class="trust-bar-fill ' + trustBarClass(score) + '" style="width: ' + width +
    '%"></div></div></div></td>' +
    '<td><span class="' + escapeHtml('risk-badge risk-' + (risk.toLowerCase() || 'low')) + '">' +
    (risk ? escapeHtml(risk) : '-') + '</span></td>' +
    titledCell(e.last_activity, twoLineTimeHtml(e.last_activity), 'mono') +
    '<td><span class="ai-recommendation" title="' + escapeHtml(advice) + '">' + (advice ? escapeHtml(advice) : '-') + '</span></td>' +
    '<td><button class="table-action-btn" onclick="viewZeroTrustEntity(' + inlineArg(e.id) + ')">View</button></td>' +
    '</tr>';
}

function renderZeroTrustPage() {
  zeroTrustTable.render();
}

function viewZeroTrustEntity(id) {
  console.log('View entity:', id);
}

function showZeroTrustBusy() {
  zeroTrustAnalysesRunning++;
  setButtonBusy(document.getElementById('zt-analyze-btn'), svgIcon('refresh', 14) + 'Analyzing...');
  setStatus('zt-status', 'Analyzing logs and threats data...', 'busy');
}

function endZeroTrustAnalysis() {
  zeroTrustAnalysesRunning = Math.max(0, zeroTrustAnalysesRunning - 1);
  if (zeroTrustAnalysesRunning === 0) setButtonIdle(document.getElementById('zt-analyze-btn'), svgIcon('book', 14) + 'Analyze');
}

function showZeroTrustDone(info) {
  endZeroTrustAnalysis();
  const data = info || {};
  setStatus('zt-status', 'Analysis complete: ' + window._zeroTrust.length + ' entities, ' +
    (data.anomalies_detected || 0) + ' anomalies, score ' + (hasOverallScore(data) ? data.overall_trust_score : '-') + '%',
    'success');
}

function showZeroTrustFailed(err) {
  endZeroTrustAnalysis();
  setStatus('zt-status', 'Analysis error: ' + errorText(err), 'error');
}

async function runZeroTrustAnalysis() {
  showZeroTrustBusy();
  let info;
  try {
    info = await invoke('analyze_zero_trust');
  } catch (err) {
    console.error('Zero Trust analysis error:', err);
    showZeroTrustFailed(err);
    return;
  }
  applyZeroTrustData(info);
  showZeroTrustDone(info);
}
