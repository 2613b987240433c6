// Detection rules view

var RULES_PER_PAGE = 5;
window._rulesData = null;
window._sigmaFiltered = [];
window._yaraFiltered = [];
var sigmaPage = 0;
var yaraPage = 0;

async function loadRules() {
  let info;
  try {
    info = await invoke('get_rules_info');
  } catch (err) {
    console.error('Rules error:', err);
    setStatus('rules-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  clearLoadError('rules-status');
  window._rulesData = info || {};
  showTextIn('rules-sigma-count', formatNumber(window._rulesData.sigma_count || 0));
  showTextIn('rules-yara-count', formatNumber(window._rulesData.yara_count || 0));
  sigmaPage = 0;
  yaraPage = 0;
  filterRules();
}

// The names whose lower-case form holds the query, in their order; an absent list is empty.
function filterRuleNames(names, query) {
  return (Array.isArray(names) ? names : []).filter((n) => String(n).toLowerCase().includes(query));
}

function filterRules() {
  const input = document.getElementById('rules-search');
  const query = input && input.value ? String(input.value).toLowerCase() : '';
  const data = window._rulesData;
  if (!data) return;
  window._sigmaFiltered = filterRuleNames(data.sigma_files, query);
  window._yaraFiltered = filterRuleNames(data.yara_files, query);
  sigmaPage = 0;
  yaraPage = 0;
  renderSigmaPage();
  renderYaraPage();
}

function rulesLastPage(names) {
  return Math.max(0, Math.ceil(names.length / RULES_PER_PAGE) - 1);
}

function sigmaGoTo(page) {
  sigmaPage = Math.min(Math.max(0, page), rulesLastPage(window._sigmaFiltered));
  renderSigmaPage();
}

function yaraGoTo(page) {
  yaraPage = Math.min(Math.max(0, page), rulesLastPage(window._yaraFiltered));
  renderYaraPage();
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
  const total = names.length;
  const pages = Math.max(1, Math.ceil(total / RULES_PER_PAGE));
  const first = page * RULES_PER_PAGE;
  const rows = names.slice(first, first + RULES_PER_PAGE);
  showTextIn(infoId, total === 0 ? 'No rules' : 'Showing ' + (first + 1) + ' to ' + (first + rows.length) + ' of ' + total);
  const body = document.getElementById(bodyId);
  const pager = document.getElementById(pagerId);
  if (total === 0) {
    if (body) body.innerHTML = wideMessageRow(3, 'No rules found', '20px');
    if (pager) pager.innerHTML = '';
    return;
  }
  if (body) {
    body.innerHTML = rows.map((name) => '<tr><td title="' + escapeHtml(name) + '">' + escapeHtml(name) + '</td>' +
      '<td><span class="rules-type-badge ' + kind + '">' + kind.toUpperCase() + '</span></td><td>-</td></tr>').join('');
  }
  if (pager) pager.innerHTML = renderPagination(page, pages, goToFn);
}

async function syncRules() {
  const button = document.getElementById('sync-btn');
  setButtonBusy(button, 'Syncing...');
  setStatus('rules-status', '', 'muted');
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
