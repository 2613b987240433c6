// Detection rules view

var RULES_PER_PAGE = 5;
window._rulesData = null;
window._sigmaFiltered = [];
window._yaraFiltered = [];
var sigmaPage = 0;
var yaraPage = 0;
// Characters of a rule file name that stay in view when the column cuts it.
var RULE_NAME_END = 16;

var sigmaTable = pagedTable({
  rows: '_sigmaFiltered', page: 'sigmaPage', perPage: RULES_PER_PAGE, draw: () => renderSigmaPage(),
  select: () => filterRuleNames(window._rulesData.sigma_files, ruleQuery()),
});
var yaraTable = pagedTable({
  rows: '_yaraFiltered', page: 'yaraPage', perPage: RULES_PER_PAGE, draw: () => renderYaraPage(),
  select: () => filterRuleNames(window._rulesData.yara_files, ruleQuery()),
});

async function loadRules() {
  await fetchViewData({ command: 'get_rules_info', label: 'Rules error:', status: 'rules-status' }, (info) => {
    clearLoadError('rules-status');
    window._rulesData = info || {};
    showTextIn('rules-sigma-count', formatNumber(window._rulesData.sigma_count || 0));
    showTextIn('rules-yara-count', formatNumber(window._rulesData.yara_count || 0));
    filterRules();
  });
}

// The names whose lower-case form holds the query, in their order; an absent list is empty.
function filterRuleNames(names, query) {
  return (Array.isArray(names) ? names : []).filter((n) => String(n).toLowerCase().includes(query));
}

function ruleQuery() {
  const input = document.getElementById('rules-search');
  return input && input.value ? String(input.value).toLowerCase() : '';
}

function filterRules() {
  if (!window._rulesData) return;
  sigmaTable.refilter();
  yaraTable.refilter();
}

function sigmaGoTo(page) {
  sigmaTable.goTo(page);
}

function yaraGoTo(page) {
  yaraTable.goTo(page);
}

function renderSigmaPage() {
  renderRulesPage('rules-sigma-body', 'rules-sigma-info', 'rules-sigma-pagination', window._sigmaFiltered, 'sigma',
    sigmaPage, 'sigmaGoTo');
}

function renderYaraPage() {
  renderRulesPage('rules-yara-body', 'rules-yara-info', 'rules-yara-pagination', window._yaraFiltered, 'yara',
    yaraPage, 'yaraGoTo');
}

function renderRulesPage(bodyId, infoId, pagerId, names, kind, page, goToFn) {
  drawPagedRows({
    body: bodyId, info: infoId, pager: pagerId, perPage: RULES_PER_PAGE, goTo: goToFn, none: 'No rules',
    emptyRow: () => wideMessageRow(3, 'No rules found', '20px'),
    rowHtml: (name) => '<tr>' + titledCell(name, keepEndHtml(name, RULE_NAME_END)) +
      '<td><span class="rules-type-badge ' + kind + '">' + kind.toUpperCase() + '</span></td><td>-</td></tr>',
  }, names, page);
}

async function syncRules() {
  const button = document.getElementById('sync-btn');
  setButtonBusy(button, svgIcon('sync', 14) + 'Syncing...');
  // The sync takes a while (downloads, then the record of the sync, which may wait for the data folder): the line
  // names the whole action until its outcome replaces it.
  setStatus('rules-status', 'Syncing Sigma and YARA rules with the management server...', 'busy');
  try {
    const result = await invoke('sync_rules_cmd');
    const errors = Array.isArray(result.errors) ? result.errors : [];
    let text = 'Sigma: ' + result.sigma_downloaded + ' rules, YARA: ' + result.yara_downloaded + ' rules';
    if (errors.length > 0) text += ' | Errors: ' + errors.join(' ; ');
    setStatus('rules-status', text, errors.length > 0 ? 'warning' : 'success');
    loadRules();
  } catch (err) {
    setStatus('rules-status', errorText(err), 'error');
  } finally {
    setButtonIdle(button, svgIcon('sync', 14) + 'Sync from Server');
  }
}
