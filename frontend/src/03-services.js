// Services view and update card

var SERVICE_DESCRIPTIONS = {
  'Zelmor-CollecteThreats': 'Real-time threat collection (Sigma + YARA)',
  'Zelmor-CollecteLogs': 'System and security log aggregation',
  'Zelmor-Quillspur': 'Scheduled DLL hijack vulnerability scanner',
  'Zelmor-CollecteDlp': 'DLP enforcement (USB transfers, admin-gated)',
  'Zelmor-Sender': 'Data transmission and forwarding service',
  'Zelmor-Heartbeat': 'Heartbeat and remote command channel',
};

var SERVICE_RELOAD_MS = 2000;
var SERVICE_MSG_MS = 5000;
var UPDATE_CLOSE_MS = 2000;
// True while an installation runs: no answer of a check redraws the card then, so nothing offers Install again.
var updateInstalling = false;
// Whether the header's pill offered the update when the installation started: a failed one gives it back.
var updatePillShownBefore = false;

async function loadServices() {
  checkUpdate();
  let services;
  try {
    services = await invoke('get_service_status');
  } catch (err) {
    console.error('Services error:', err);
    setStatus('services-status', 'Load error: ' + errorText(err), 'error');
    return;
  }
  setStatus('services-status', '', 'error');
  const list = Array.isArray(services) ? services : [];
  showTextIn('services-total', String(list.length));
  showTextIn('services-active', list.filter((s) => s.running === true).length + ' active');
  const container = document.getElementById('services-list');
  if (!container) return;
  // The reload after an action redraws the cards under the keyboard: the focus stays with its service.
  const focus = focusMark('services-list');
  container.innerHTML = list.map(serviceCardHtml).join('');
  restoreFocus(focus);
}

function serviceCardHtml(svc) {
  const running = svc.running === true;
  const state = running ? 'running' : 'stopped';
  const name = svc.name === null || svc.name === undefined ? '' : String(svc.name);
  const description = Object.prototype.hasOwnProperty.call(SERVICE_DESCRIPTIONS, name) ? SERVICE_DESCRIPTIONS[name] : name;
  const arg = inlineArg(name);
  const actions = running
    ? '<button class="btn btn-sm" data-action="stop" onclick="stopService(' + arg + ')">' + svgIcon('stop', 12) + 'Stop</button>' +
      '<button class="btn btn-sm" data-action="restart" onclick="restartService(' + arg + ')">' + svgIcon('restart', 12) +
      'Restart</button>'
    : '<button class="btn btn-success btn-sm" data-action="start" onclick="startService(' + arg + ')">' + svgIcon('play', 12) +
      'Start</button>';
  return '<div class="svc-mgmt-card" data-key="' + escapeHtml(name) + '">' +
    '<div class="svc-mgmt-header"><span class="svc-dot ' + state + '"></span>' +
    '<span class="svc-mgmt-name">' + escapeHtml(svc.display_name) + '</span></div>' +
    '<div class="svc-mgmt-desc">' + escapeHtml(description) + '</div>' +
    '<div class="svc-mgmt-footer">' +
    '<span class="svc-mgmt-status ' + state + '">' + (running ? 'Running' : 'Stopped') + '</span>' +
    '<div class="svc-mgmt-actions">' + actions + '</div>' +
    '</div>' +
    '<div class="svc-msg" id="msg-' + escapeHtml(name) + '"></div>' +
    '</div>';
}

async function runServiceAction(command, name) {
  try {
    const answer = await invoke(command, { serviceName: name });
    showServiceMsg(name, answer === null || answer === undefined ? '' : String(answer), false);
    setTimeout(loadServices, SERVICE_RELOAD_MS);
  } catch (err) {
    showServiceMsg(name, errorText(err), true);
  }
}

function startService(name) {
  return runServiceAction('start_service_cmd', name);
}

function stopService(name) {
  return runServiceAction('stop_service_cmd', name);
}

function restartService(name) {
  return runServiceAction('restart_service_cmd', name);
}

function showServiceMsg(name, text, isError) {
  const el = document.getElementById('msg-' + name);
  if (!el) return;
  el.textContent = text;
  el.style.color = isError ? 'var(--danger)' : 'var(--success)';
  setTimeout(() => { el.textContent = ''; }, SERVICE_MSG_MS);
}

function showUpdateOffer(version, sizeMb, recheckFn) {
  if (updateInstalling) return;
  const card = document.getElementById('update-section');
  const status = document.getElementById('update-status');
  const actions = document.getElementById('update-actions');
  if (!card || !status || !actions) return;
  const latest = version === null || version === undefined ? '' : String(version);
  let text = 'v' + latest + ' available';
  if (typeof sizeMb === 'number' && sizeMb !== 0) text += ' (' + sizeMb.toFixed(1) + ' MB)';
  card.classList.remove('hidden');
  status.textContent = text;
  status.className = 'update-status available';
  status.removeAttribute('aria-busy');
  actions.innerHTML = '<button class="btn btn-primary btn-sm" data-action="install" onclick="installUpdate()">Install v' +
    escapeHtml(latest) + '</button>' +
    '<button class="btn btn-sm" data-action="recheck" onclick="' + recheckFn + '()">Re-check</button>';
}

// The update card waits with the same turning mark as the views' status lines; the buttons it empties meanwhile
// give the focus to what takes their place.
function showUpdateWait(text, className) {
  const status = document.getElementById('update-status');
  const actions = document.getElementById('update-actions');
  const focus = focusMark('update-actions');
  if (status) {
    status.textContent = text;
    if (className) status.className = className;
    status.setAttribute('aria-busy', 'true');
  }
  if (actions) actions.innerHTML = '';
  return focus;
}

function showUpdateError(text) {
  if (updateInstalling) return;
  const status = document.getElementById('update-status');
  if (!status) return;
  status.textContent = text;
  status.className = 'update-status error';
  status.removeAttribute('aria-busy');
}

function hideUpdateCard() {
  if (updateInstalling) return;
  const card = document.getElementById('update-section');
  const status = document.getElementById('update-status');
  if (card) card.classList.add('hidden');
  if (status) status.removeAttribute('aria-busy');
}

async function checkUpdate() {
  // Retry and the server-check branch's Re-check come back here: their replacement takes the focus.
  const focus = focusMark('update-actions');
  try {
    const sender = await invoke('get_sender_status');
    const check = sender ? sender.last_update_check : null;
    if (check && check.update_available === true) {
      showUpdateOffer(check.latest_version, null, 'forceCheckUpdate');
      restoreFocus(focus);
      return;
    }
  } catch (_) {
    // Without the agent's record the update server is asked.
  }
  try {
    const update = await invoke('check_update_cmd');
    if (update && update.update_available === true) showUpdateOffer(update.latest_version, update.size_mb, 'recheckUpdate');
    else hideUpdateCard();
  } catch (_) {
    hideUpdateCard();
  }
  restoreFocus(focus);
}

// Re-check of an offer found by the check: the card says it checks, and has no button to press again, until the
// answer.
async function recheckUpdate() {
  if (updateInstalling) return;
  const focus = showUpdateWait('Checking...');
  await checkUpdate();
  restoreFocus(focus);
}

async function forceCheckUpdate() {
  if (updateInstalling) return;
  const focus = showUpdateWait('Checking...');
  try {
    const update = await invoke('check_update_cmd');
    if (update && update.update_available === true) showUpdateOffer(update.latest_version, null, 'forceCheckUpdate');
    else hideUpdateCard();
  } catch (err) {
    showUpdateError(errorText(err));
  }
  restoreFocus(focus);
}

// An installation starts: the header's pill and the card's buttons go (one installation at a time, whichever
// control started it) and the card waits.
function beginUpdateInstall() {
  const pill = document.getElementById('header-update-pill');
  updatePillShownBefore = !!pill && !pill.classList.contains('hidden');
  if (pill) pill.classList.add('hidden');
  const focus = showUpdateWait('Downloading and installing...', 'update-status installing');
  updateInstalling = true;
  return focus;
}

// A failed installation: its error in the card, with "Retry", and the header's pill as it was before the press,
// whichever control started it: the update is still to be installed.
function endUpdateInstall(text, focus) {
  updateInstalling = false;
  const pill = document.getElementById('header-update-pill');
  if (pill && updatePillShownBefore) pill.classList.remove('hidden');
  showUpdateError(text);
  const actions = document.getElementById('update-actions');
  if (actions) actions.innerHTML = '<button class="btn btn-sm" data-action="retry" onclick="checkUpdate()">Retry</button>';
  restoreFocus(focus);
}

// An installation's answer in the card; only one that took place keeps every Install away (and, from the card,
// closes the window): "Deja a jour" installed nothing.
function finishUpdateInstall(answer) {
  const text = answer === null || answer === undefined ? '' : String(answer);
  const status = document.getElementById('update-status');
  if (status) {
    status.textContent = text;
    status.removeAttribute('aria-busy');
  }
  const installed = text.startsWith('Mise a jour v') && text.endsWith(' installee avec succes.');
  if (!installed) updateInstalling = false;
  return installed;
}

async function installUpdate() {
  if (updateInstalling) return;
  const focus = beginUpdateInstall();
  try {
    if (finishUpdateInstall(await invoke('install_update_cmd'))) setTimeout(() => window.close(), UPDATE_CLOSE_MS);
  } catch (err) {
    endUpdateInstall(errorText(err), focus);
  }
}
