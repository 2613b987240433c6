// Language choice, its storage and the translated labels of the page shell.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, fireDomReady } = require('./page_harness');

test('the dictionaries cover the same keys and every key the page shell uses', () => {
  const { window: w, document: doc } = loadPage({ start: false });
  const en = Object.keys(w._i18n_dicts.en).sort();
  assert.deepEqual(Object.keys(w._i18n_dicts.fr).sort(), en);
  const used = new Set();
  for (const attr of ['data-i18n', 'data-i18n-placeholder', 'data-i18n-title']) {
    doc.querySelectorAll('[' + attr + ']').forEach((el) => used.add(el.getAttribute(attr)));
  }
  for (const key of used) assert.ok(en.includes(key), `key ${key} is in the dictionaries`);
  // A keyed element holds only its text, so a translation cannot wipe an icon.
  doc.querySelectorAll('[data-i18n]').forEach((el) => {
    assert.equal(el.children.length, 0, `element keyed ${el.getAttribute('data-i18n')} holds only text`);
  });
  // Before start-up the shell shows the English texts.
  doc.querySelectorAll('[data-i18n]').forEach((el) => {
    assert.equal(el.textContent, w._i18n_dicts.en[el.getAttribute('data-i18n')], el.getAttribute('data-i18n'));
  });
});

test('start-up language: stored choice, else the web view language', async () => {
  const rows = [
    { language: 'fr-CA', stored: undefined, expected: 'fr' },
    { language: 'FR', stored: undefined, expected: 'fr' },
    { language: 'en-GB', stored: undefined, expected: 'en' },
    { language: 'de-DE', stored: undefined, expected: 'en' },
    { language: undefined, stored: undefined, expected: 'en' },   // no language at all
    { language: 'en-US', stored: 'fr', expected: 'fr' },          // the stored choice wins
    { language: 'fr-FR', stored: 'en', expected: 'en' },
    { language: 'fr-FR', stored: 'de', expected: 'fr' },          // unknown stored value: detection decides
  ];
  for (const row of rows) {
    const storage = row.stored === undefined ? {} : { 'zelmor.lang': row.stored };
    const page = loadPage({ language: row.language, storage });
    await settle();
    const label = JSON.stringify(row);
    assert.equal(page.window._i18n_lang, row.expected, label);
    assert.equal(page.storage.getItem('zelmor.lang'), row.expected, `${label}: stored`);
  }
});

test('the older userLanguage property is read when language is missing', () => {
  const page = loadPage({ start: false });
  page.window.navigator = { userLanguage: 'fr-BE' };
  assert.equal(page.window.detectBrowserLang(), 'fr');
});

test('switching to French relabels the shell and keeps icons and the pill version', async () => {
  const page = loadPage({
    answers: { get_sender_status: { last_update_check: { update_available: true, latest_version: '2.1.0' } } },
  });
  await settle();
  const doc = page.document;
  page.window.setLang('fr');

  const dash = doc.querySelector('.nav-link[data-page="dashboard"]');
  assert.equal(dash.textContent.trim(), 'Tableau de bord');
  assert.ok(dash.querySelector('svg'), 'the navigation icon stays');
  assert.equal(doc.querySelector('.nav-link[data-page="rules"]').textContent.trim(), 'Règles de détection');
  assert.equal(doc.querySelector('.header-search input').placeholder, 'Rechercher ressources, adresses IP, hashes...');
  const pill = doc.getElementById('header-update-pill');
  assert.match(pill.textContent.replace(/\s+/g, ' ').trim(), /^Mettre à jour v2\.1\.0$/);

  const active = doc.querySelectorAll('.lang-btn').filter((b) => b.classList.contains('active'));
  assert.deepEqual(active.map((b) => b.getAttribute('data-lang')), ['fr']);
  assert.equal(page.storage.getItem('zelmor.lang'), 'fr');
});

test('setLang with an unknown code applies and stores English', async () => {
  const page = loadPage({ language: 'fr-FR' });
  await settle();
  page.window.setLang('es');
  assert.equal(page.window._i18n_lang, 'en');
  assert.equal(page.storage.getItem('zelmor.lang'), 'en');
  assert.equal(page.document.querySelector('[data-i18n="nav.logs"]').textContent, 'Logs window');
});

test('a refused storage does not stop the start-up', async () => {
  const page = loadPage({
    start: false,
    answers: { get_agent_version: { version: '2.0.1', build_timestamp: 'b' } },
  });
  page.window.localStorage = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('denied'); },
  };
  page.window.navigator = { language: 'fr' };
  fireDomReady(page);
  await settle();
  assert.equal(page.window._i18n_lang, 'fr');
  assert.equal(page.document.getElementById('sidebar-version').textContent, 'v2.0.1');
});
