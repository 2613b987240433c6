// English and French labels of the console page, the language choice and the switcher.

// Both dictionaries hold the same keys; texts are plain text, never markup.
var _i18n_dicts = {
  en: {
    "nav.dashboard": "Dashboard",
    "nav.services": "Services management",
    "nav.patches": "Patch Management",
    "nav.rules": "Detection rules",
    "nav.zerotrust": "Zero Trust IA",
    "nav.logs": "Logs window",
    "nav.threats": "Threats",
    "nav.quarantine": "Quarantine",
    "nav.posture": "DLL",
    "nav.dlp": "DLP",
    "nav.rmm": "RMM",
    "nav.config": "Configuration",
    "header.search": "Search resources, IP addresses, hashes...",
    "header.update": "Update",
    "notif.title": "Notifications",
    "notif.empty": "No recent threats",
    "notif.see_all": "See all threats →",
    "config.save": "Save changes",
    "config.reload": "Reload",
    "config.lock": "Lock",
    "config.lang": "Language",
    "dash.title": "Security dashboard",
    "dash.subtitle": "Real-time monitoring and threat detection overview",
    "action.cancel": "Cancel",
    "action.confirm": "Confirm",
    "action.retry": "Retry",
    "action.close": "Close",
  },
  fr: {
    "nav.dashboard": "Tableau de bord",
    "nav.services": "Gestion des services",
    "nav.patches": "Gestion des correctifs",
    "nav.rules": "Règles de détection",
    "nav.zerotrust": "Zero Trust IA",
    "nav.logs": "Journaux",
    "nav.threats": "Menaces",
    "nav.quarantine": "Quarantaine",
    "nav.posture": "DLL",
    "nav.dlp": "DLP",
    "nav.rmm": "RMM",
    "nav.config": "Configuration",
    "header.search": "Rechercher ressources, adresses IP, hashes...",
    "header.update": "Mettre à jour",
    "notif.title": "Notifications",
    "notif.empty": "Aucune menace récente",
    "notif.see_all": "Voir toutes les menaces →",
    "config.save": "Enregistrer",
    "config.reload": "Recharger",
    "config.lock": "Verrouiller",
    "config.lang": "Langue",
    "dash.title": "Tableau de bord de sécurité",
    "dash.subtitle": "Surveillance temps réel et détection des menaces",
    "action.cancel": "Annuler",
    "action.confirm": "Confirmer",
    "action.retry": "Réessayer",
    "action.close": "Fermer",
  },
};

var _i18n = {};
var _i18n_lang = 'en';

var I18N_STORAGE_KEY = 'zelmor.lang';

function initI18n() {
  const stored = readStoredLang();
  setLang(stored === 'fr' || stored === 'en' ? stored : detectBrowserLang());
}

function detectBrowserLang() {
  const nav = typeof navigator === 'undefined' ? {} : navigator;
  const lang = String(nav.language || nav.userLanguage || 'en').toLowerCase();
  return lang.startsWith('fr') ? 'fr' : 'en';
}

function setLang(lang) {
  const code = lang === 'fr' ? 'fr' : 'en';
  _i18n_lang = code;
  _i18n = _i18n_dicts[code];
  storeLang(code);
  applyI18n();
  // Assistive technology reads the page in the language it shows.
  if (document.documentElement) document.documentElement.setAttribute('lang', code);
  document.querySelectorAll('.lang-btn').forEach((btn) => {
    btn.classList.toggle('active', btn.getAttribute('data-lang') === code);
  });
}

function applyI18n() {
  applyI18nAttribute('data-i18n', (el, text) => { el.textContent = text; });
  applyI18nAttribute('data-i18n-placeholder', (el, text) => { el.placeholder = text; });
  applyI18nAttribute('data-i18n-title', (el, text) => { el.title = text; });
}

function applyI18nAttribute(attribute, write) {
  document.querySelectorAll('[' + attribute + ']').forEach((el) => {
    const key = el.getAttribute(attribute);
    if (!Object.prototype.hasOwnProperty.call(_i18n, key)) return;
    const text = _i18n[key];
    if (text !== null && text !== undefined) write(el, text);
  });
}

// Storage may be refused by the web view; the page must still start, in the detected language.
function readStoredLang() {
  try {
    return window.localStorage.getItem(I18N_STORAGE_KEY);
  } catch (_) {
    return null;
  }
}

function storeLang(code) {
  try {
    window.localStorage.setItem(I18N_STORAGE_KEY, code);
  } catch (_) {
    // The choice then lasts only as long as the page.
  }
}
