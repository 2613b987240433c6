// A small DOM and page sandbox that runs the console's real index.html, i18n.js and app.js under node.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { joinedPageScript } = require('./page_source');

const FRONTEND = path.join(__dirname, '..', '..', 'frontend');
const VOID_TAGS = new Set(['meta', 'link', 'img', 'input', 'br', 'hr', 'source', 'col']);
const RAW_TEXT_TAGS = new Set(['script', 'style']);

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|nbsp);/g, (_, code) => {
    if (code[0] === '#') {
      return String.fromCodePoint(code[1] === 'x' ? parseInt(code.slice(2), 16) : parseInt(code.slice(1), 10));
    }
    return { amp: '&', lt: '<', gt: '>', quot: '"', nbsp: '\u00a0' }[code];
  });
}

function encodeText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }

  get textContent() {
    return this.childNodes.map((c) => c.textContent).join('');
  }

  set textContent(value) {
    this.childNodes.forEach((c) => { c.parentNode = null; });
    this.childNodes = [];
    const text = String(value);
    if (text !== '') this.appendChild(new TextNode(this.ownerDocument, text));
  }

  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }

  removeChild(child) {
    this.childNodes = this.childNodes.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }

  contains(other) {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }

  get children() {
    return this.childNodes.filter((c) => c instanceof Element);
  }

  *descendants() {
    for (const c of this.children) {
      yield c;
      yield* c.descendants();
    }
  }

  querySelectorAll(selector) {
    const groups = parseSelectorList(selector);
    return [...this.descendants()].filter((el) => groups.some((g) => matchesChain(el, g)));
  }

  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }

  getElementById(id) {
    for (const el of this.descendants()) if (el.getAttribute('id') === id) return el;
    return null;
  }
}

class TextNode extends Node {
  constructor(doc, data) {
    super(doc);
    this.data = data;
  }

  get textContent() {
    return this.data;
  }

  set textContent(value) {
    this.data = String(value);
  }

  get outerHTML() {
    return encodeText(this.data);
  }
}

class ClassList {
  constructor(el) {
    this.el = el;
  }

  values() {
    return (this.el.getAttribute('class') || '').split(/\s+/).filter(Boolean);
  }

  write(values) {
    this.el.setAttribute('class', values.join(' '));
  }

  contains(name) {
    return this.values().includes(name);
  }

  add(...names) {
    const values = this.values();
    names.forEach((n) => { if (!values.includes(n)) values.push(n); });
    this.write(values);
  }

  remove(...names) {
    this.write(this.values().filter((v) => !names.includes(v)));
  }

  toggle(name, force) {
    const on = force === undefined ? !this.contains(name) : Boolean(force);
    if (on) this.add(name); else this.remove(name);
    return on;
  }
}

class Element extends Node {
  constructor(doc, tagName) {
    super(doc);
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map();
    this.classList = new ClassList(this);
    this.style = {};
    this.listeners = {};
    this.properties = {};
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
    if (name === 'style') {
      this.style = {};
      String(value).split(';').forEach((decl) => {
        const [prop, val] = decl.split(':').map((s) => s && s.trim());
        if (prop) this.style[prop.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = val;
      });
    }
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  get id() { return this.getAttribute('id') || ''; }
  set id(v) { this.setAttribute('id', v); }
  get className() { return this.getAttribute('class') || ''; }
  set className(v) { this.setAttribute('class', v); }
  get placeholder() { return this.getAttribute('placeholder') || ''; }
  set placeholder(v) { this.setAttribute('placeholder', v); }
  get title() { return this.getAttribute('title') || ''; }
  set title(v) { this.setAttribute('title', v); }
  get disabled() { return this.hasAttribute('disabled'); }
  set disabled(v) { if (v) this.setAttribute('disabled', ''); else this.removeAttribute('disabled'); }

  get value() {
    if ('value' in this.properties) return this.properties.value;
    if (this.tagName === 'SELECT') {
      const options = this.querySelectorAll('option');
      const chosen = options.find((o) => o.hasAttribute('selected')) || options[0];
      return chosen ? chosen.getAttribute('value') ?? chosen.textContent : '';
    }
    return this.getAttribute('value') || '';
  }

  set value(v) { this.properties.value = String(v); }

  get checked() { return 'checked' in this.properties ? this.properties.checked : this.hasAttribute('checked'); }
  set checked(v) { this.properties.checked = Boolean(v); }

  get dataset() {
    const el = this;
    return new Proxy({}, {
      get(_, key) {
        return el.getAttribute('data-' + String(key).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())) ?? undefined;
      },
    });
  }

  get innerHTML() {
    return this.childNodes.map((c) => c.outerHTML).join('');
  }

  set innerHTML(html) {
    this.childNodes.forEach((c) => { c.parentNode = null; });
    this.childNodes = [];
    parseHtmlInto(this, String(html), this.ownerDocument);
  }

  get outerHTML() {
    const tag = this.tagName.toLowerCase();
    const attrs = [...this.attributes].map(([k, v]) => (v === '' ? ' ' + k : ' ' + k + '="' + v.replace(/&/g, '&amp;').replace(/"/g, '&quot;') + '"')).join('');
    if (VOID_TAGS.has(tag)) return '<' + tag + attrs + '>';
    return '<' + tag + attrs + '>' + this.innerHTML + '</' + tag + '>';
  }

  matches(selector) {
    return parseSelectorList(selector).some((g) => matchesChain(this, g));
  }

  closest(selector) {
    for (let n = this; n instanceof Element; n = n.parentNode) if (n.matches(selector)) return n;
    return null;
  }

  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }

  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }

  dispatchEvent(event) {
    return dispatch(this, event);
  }

  click() {
    if (this.disabled) return;
    this.dispatchEvent(new FakeEvent('click', { bubbles: true }));
  }

  focus() {
    this.ownerDocument.activeElement = this;
  }

  scrollIntoView() {}
}

class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.listeners = {};
    this.activeElement = null;
  }

  get documentElement() { return this.children[0] || null; }
  get body() { return this.querySelector('body'); }

  createElement(tag) {
    return new Element(this, tag);
  }

  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }

  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }

  dispatchEvent(event) {
    return dispatch(this, event);
  }
}

class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    this.bubbles = Boolean(init.bubbles);
    this.defaultPrevented = false;
    this.propagationStopped = false;
    this.target = null;
    this.currentTarget = null;
    Object.assign(this, init.extra || {});
  }

  preventDefault() { this.defaultPrevented = true; }
  stopPropagation() { this.propagationStopped = true; }
}

// Inline handler attributes are compiled inside the page's context, as a browser does.
function dispatch(target, event) {
  event.target = target;
  const pathNodes = [];
  for (let n = target; n; n = n.parentNode) pathNodes.push(n);
  for (const node of event.bubbles ? pathNodes : [target]) {
    event.currentTarget = node;
    const inline = node instanceof Element ? node.getAttribute('on' + event.type) : null;
    if (inline !== null) {
      const handler = vm.runInContext('(function (event) {\n' + inline + '\n})', node.ownerDocument.context);
      if (handler.call(node, event) === false) event.preventDefault();
    }
    for (const fn of node.listeners[event.type] || []) fn.call(node, event);
    if (event.propagationStopped) break;
  }
  return !event.defaultPrevented;
}

function parseAttributes(source) {
  const attrs = [];
  const re = /([^\s=\/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
  let m;
  while ((m = re.exec(source))) {
    const value = m[2] ?? m[3] ?? m[4] ?? '';
    attrs.push([m[1].toLowerCase(), decodeEntities(value)]);
  }
  return attrs;
}

function parseHtmlInto(root, html, doc) {
  const stack = [root];
  const top = () => stack[stack.length - 1];
  let i = 0;
  while (i < html.length) {
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i);
      i = end < 0 ? html.length : end + 3;
    } else if (html.startsWith('<!', i)) {
      i = html.indexOf('>', i) + 1;
    } else if (html.startsWith('</', i)) {
      const end = html.indexOf('>', i);
      const tag = html.slice(i + 2, end).trim().toUpperCase();
      const at = stack.map((n) => n.tagName).lastIndexOf(tag);
      if (at > 0) stack.length = at;
      i = end + 1;
    } else if (html[i] === '<' && /[a-zA-Z]/.test(html[i + 1] || '')) {
      const end = findTagEnd(html, i);
      let inner = html.slice(i + 1, end);
      const selfClosing = inner.endsWith('/');
      if (selfClosing) inner = inner.slice(0, -1);
      const tagName = inner.match(/^[^\s\/>]+/)[0];
      const el = new Element(doc, tagName);
      parseAttributes(inner.slice(tagName.length)).forEach(([k, v]) => el.setAttribute(k, v));
      top().appendChild(el);
      i = end + 1;
      const lower = tagName.toLowerCase();
      if (RAW_TEXT_TAGS.has(lower)) {
        const close = html.indexOf('</' + lower, i);
        const text = html.slice(i, close < 0 ? html.length : close);
        if (text) el.appendChild(new TextNode(doc, text));
        i = close < 0 ? html.length : html.indexOf('>', close) + 1;
      } else if (!selfClosing && !VOID_TAGS.has(lower)) {
        stack.push(el);
      }
    } else {
      let end = html.indexOf('<', i + 1);
      if (end < 0) end = html.length;
      top().appendChild(new TextNode(doc, decodeEntities(html.slice(i, end))));
      i = end;
    }
  }
}

function findTagEnd(html, start) {
  let quote = null;
  for (let i = start + 1; i < html.length; i++) {
    const c = html[i];
    if (quote) { if (c === quote) quote = null; } else if (c === '"' || c === "'") quote = c; else if (c === '>') return i;
  }
  return html.length;
}

function parseSelectorList(selector) {
  return selector.split(',').map((part) => part.trim().split(/\s+(?![^\[]*\])/).map(parseCompound));
}

function parseCompound(text) {
  const compound = { tag: null, id: null, classes: [], attrs: [] };
  const re = /^([a-zA-Z][\w-]*)|#([\w-]+)|\.([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/g;
  let m;
  while ((m = re.exec(text))) {
    if (m[1]) compound.tag = m[1].toUpperCase();
    else if (m[2]) compound.id = m[2];
    else if (m[3]) compound.classes.push(m[3]);
    else compound.attrs.push([m[4], m[5]]);
  }
  return compound;
}

function matchesCompound(el, c) {
  if (c.tag && el.tagName !== c.tag) return false;
  if (c.id && el.getAttribute('id') !== c.id) return false;
  if (c.classes.some((cls) => !el.classList.contains(cls))) return false;
  return c.attrs.every(([name, value]) => el.hasAttribute(name) && (value === undefined || el.getAttribute(name) === value));
}

function matchesChain(el, chain) {
  if (!matchesCompound(el, chain[chain.length - 1])) return false;
  let rest = chain.length - 2;
  for (let n = el.parentNode; n instanceof Element && rest >= 0; n = n.parentNode) {
    if (matchesCompound(n, chain[rest])) rest--;
  }
  return rest < 0;
}

class FakeStorage {
  constructor(initial = {}) {
    this.items = new Map(Object.entries(initial));
  }

  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

// Answers for the fake command bridge: a value, a function of the arguments, or { fail: text }.
function makeInvoke(answers, calls) {
  return (cmd, args) => {
    calls.push({ cmd, args });
    if (!Object.prototype.hasOwnProperty.call(answers, cmd)) return new Promise(() => {});
    let answer = answers[cmd];
    if (typeof answer === 'function') answer = answer(args);
    if (answer && typeof answer === 'object' && 'fail' in answer && Object.keys(answer).length === 1) {
      return Promise.reject(answer.fail);
    }
    return Promise.resolve(answer);
  };
}

// Loads the page; `answers` maps command names to their answers; commands without one never settle.
function loadPage({ answers = {}, language = 'en-US', storage = {}, extraScript = '', start = true } = {}) {
  const doc = new Document();
  parseHtmlInto(doc, fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8'), doc);
  const calls = [];
  const timers = [];
  const logs = { warn: [], error: [], log: [] };
  const alerts = [];
  const sandbox = {
    document: doc,
    navigator: { language },
    localStorage: new FakeStorage(storage),
    console: {
      warn: (...a) => logs.warn.push(a),
      error: (...a) => logs.error.push(a),
      log: (...a) => logs.log.push(a),
    },
    alert: (text) => alerts.push(text),
    setInterval: (fn, ms) => { timers.push({ kind: 'interval', fn, ms }); return timers.length; },
    setTimeout: (fn, ms) => { timers.push({ kind: 'timeout', fn, ms }); return timers.length; },
    clearInterval: () => {},
    clearTimeout: () => {},
    devicePixelRatio: 1,
    __ZELMOR__: { core: { invoke: makeInvoke(answers, calls) } },
  };
  const context = vm.createContext(sandbox);
  doc.context = context;
  vm.runInContext('globalThis.window = globalThis;', context);
  if (extraScript) vm.runInContext(extraScript, context, { filename: 'extra.js' });
  for (const script of doc.querySelectorAll('script')) {
    const src = script.getAttribute('src');
    const text = src === 'app.js' ? joinedPageScript() : fs.readFileSync(path.join(FRONTEND, src), 'utf8');
    vm.runInContext(text, context, { filename: src });
  }
  const page = { window: context, document: doc, calls, timers, logs, alerts, storage: sandbox.localStorage };
  if (start) fireDomReady(page);
  return page;
}

function fireDomReady(page) {
  page.document.dispatchEvent(new FakeEvent('DOMContentLoaded'));
}

// Lets every settled promise chain of the page run to its end.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

function click(el) {
  const event = new FakeEvent('click', { bubbles: true });
  el.dispatchEvent(event);
  return event;
}

// A key press on an element, bubbling as a browser's keydown does; `extra` adds fields such as shiftKey.
function press(el, key, extra = {}) {
  const event = new FakeEvent('keydown', { bubbles: true, extra: { key, ...extra } });
  el.dispatchEvent(event);
  return event;
}

// Values made inside the page carry the page's own prototypes; compare them as plain data.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

module.exports = { plain, loadPage, settle, click, press, fireDomReady, FRONTEND };
