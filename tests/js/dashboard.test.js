// Dashboard view: chart data, drawing, figures, services overview and the notification badge.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, plain } = require('./page_harness');

// A canvas whose 2-D context records the texts written and the calls that size it.
function fakeCanvas(width, height) {
  const ctx = {
    texts: [],
    scaled: null,
    clearRect() {}, beginPath() {}, moveTo() {}, lineTo() {}, closePath() {}, stroke() {}, fill() {}, arc() {},
    scale(x, y) { this.scaled = [x, y]; },
    fillText(text, x, y) { this.texts.push({ text: String(text), x, y, align: this.textAlign, font: this.font }); },
    measureText(text) { return { width: String(text).length * 6 }; },
  };
  return { clientWidth: width, clientHeight: height, width: 300, height: 150, ctx, getContext: () => ctx };
}

function withCanvases(page, canvases) {
  const original = page.document.getElementById.bind(page.document);
  page.document.getElementById = (id) => (id in canvases ? canvases[id] : original(id));
}

test('aggregateByHour puts each entry in the three-hour span that ends with its clock hour', () => {
  const { window: w } = loadPage({ start: false });
  const now = Date.UTC(2026, 4, 18, 14, 30);
  const at = (hoursBack, minute = 5) => new Date(Date.UTC(2026, 4, 18, 14 - hoursBack, minute)).toISOString();
  const rows = [
    [at(0), 7],                       // the current clock hour: last point
    [at(2, 59), 7],                   // two hours before the current one: still the last point
    [at(3, 0), 6],                    // three hours before: the point before
    [at(23), 0],                      // 23 hours before: first point
    [at(24, 59), null],               // 24 hours before: outside the chart
    [at(-1), null],                   // a later hour: nowhere
    ['', null],                       // an empty time is passed over
    ['not a date', null],             // so is one that cannot be read
    ['2026-05-18T16:10:00+02:00', 7], // offsets are read as the instant they name
  ];
  for (const [timestamp, index] of rows) {
    const points = plain(w.aggregateByHour([{ timestamp }], 'timestamp', now));
    const values = points.map((p) => p.value);
    const expected = Array(8).fill(0);
    if (index !== null) expected[index] = 1;
    assert.deepEqual(values, expected, `entry at ${JSON.stringify(timestamp)}`);
  }
  const labels = w.aggregateByHour([], 'timestamp', now).map((p) => p.label);
  assert.deepEqual(plain(labels), ['17:00', '20:00', '23:00', '02:00', '05:00', '08:00', '11:00', '14:00']);
  const missing = w.aggregateByHour([{ other: at(0) }, null], 'timestamp', now);
  assert.deepEqual(plain(missing.map((p) => p.value)), Array(8).fill(0), 'entries without the field count nowhere');
});

test('drawLineChart scales its buffer and labels the value axis from the largest count', () => {
  const page = loadPage({ start: false });
  const w = page.window;
  const rows = [
    [[0, 0, 0, 0, 0, 0, 0, 0], ['1', '1', '1', '0', '0']],            // nothing: M is 1
    [[0, 7, 3, 0, 0, 0, 1, 2], ['7', '5', '4', '2', '0']],            // halves round upwards
    [[2000, 0, 0, 0, 0, 0, 0, 0], ['2.0K', '1.5K', '1.0K', '500', '0']], // labels go through formatNumber
  ];
  for (const [values, expected] of rows) {
    const canvas = fakeCanvas(400, 180);
    withCanvases(page, { c: canvas });
    w.drawLineChart('c', values.map((value, i) => ({ label: 'L' + i, value })), '#ef4444', '#fef2f2');
    const axis = canvas.ctx.texts.filter((t) => t.align === 'right');
    assert.deepEqual(axis.map((t) => t.text), expected, `values ${values}`);
    assert.deepEqual(axis.map((t) => t.y), [14, 49, 84, 119, 154], 'grid lines at a quarter of the plot height');
    const times = canvas.ctx.texts.filter((t) => t.align === 'center');
    assert.deepEqual(times.map((t) => t.text), values.map((_, i) => 'L' + i));
    assert.equal(times[0].x, 40);
    assert.equal(times[7].x, 390);
    assert.ok(times.every((t) => t.y === 172));
  }

  // A time label as wide as "09:00" at the last point stays whole inside the canvas.
  const hours = fakeCanvas(400, 180);
  withCanvases(page, { c: hours });
  w.drawLineChart('c', Array.from({ length: 8 }, (_, i) => ({ label: '0' + i + ':00', value: i })), '#000', '#fff');
  const hourLabels = hours.ctx.texts.filter((t) => t.align === 'center');
  assert.equal(hourLabels[0].x, 40);
  assert.equal(hourLabels[7].x, 385, 'half of the 30 px label left of the right edge');

  w.devicePixelRatio = 2;
  const sharp = fakeCanvas(400, 180);
  withCanvases(page, { c: sharp });
  w.drawLineChart('c', [], '#000', '#fff');
  assert.equal(sharp.width, 800);
  assert.equal(sharp.height, 360);
  assert.deepEqual(plain(sharp.ctx.scaled), [2, 2]);
  assert.deepEqual(sharp.ctx.texts.map((t) => [t.text, t.x, t.y]), [['No data available', 200, 90]], 'no points: the empty text');
});

test('the dashboard fills its figures, services and badge; a failed chart shows the empty text alone', async () => {
  const services = [
    { name: 'Zelmor-Sender', display_name: 'Sender <b>(Upload)</b>', running: false },
    { name: 'Zelmor-Heartbeat', display_name: 'Heartbeat', running: true },
  ];
  const threats = fakeCanvas(400, 180);
  const logs = fakeCanvas(400, 180);
  const page = loadPage({
    answers: {
      get_dashboard: { hostname: 'host-1', logs_count: 1500, logs_file_size_mb: 1.25, threats_count: 100, services },
      get_rules_info: { fail: 'no rules' },
      get_recent_threats: { fail: 'unreadable' },
      get_recent_logs: [{ timestamp: new Date().toISOString() }],
    },
    start: false,
  });
  withCanvases(page, { 'chart-threats': threats, 'chart-logs': logs });
  await page.window.loadDashboard();
  await settle();
  const text = (id) => page.document.getElementById(id).textContent;
  assert.deepEqual([text('dash-hostname'), text('dash-logs-count'), text('dash-logs-size'), text('dash-threats-count'),
    text('dash-threats-size'), text('dash-rules-count')],
  ['host-1', '1.5K', '1.3 MB collected', '100', 'Total threats identified', '-']);
  const items = page.document.querySelectorAll('#dash-services .svc-overview-item');
  assert.deepEqual(items.map((i) => i.textContent), ['Sender <b>(Upload)</b>Stopped', 'HeartbeatRunning']);
  assert.equal(page.document.querySelectorAll('#dash-services b').length, 0, 'a display name is text, not markup');
  assert.deepEqual(items.map((i) => i.querySelector('.svc-dot').className), ['svc-dot stopped', 'svc-dot running']);
  assert.deepEqual(threats.ctx.texts.map((t) => t.text), ['No data available']);
  assert.ok(logs.ctx.texts.some((t) => t.text === '1'), 'the logs chart is drawn after the threats chart failed');
  assert.deepEqual(page.calls.filter((c) => c.cmd.startsWith('get_recent')).map((c) => [c.cmd, c.args.count]),
    [['get_recent_threats', 2000], ['get_recent_logs', 2000]]);

  const badge = page.document.getElementById('notification-count');
  const rows = [[0, null], [99, '99'], [100, '99+'], [1, '1']];
  for (const [count, shown] of rows) {
    page.window.updateNotificationBadge(count);
    assert.equal(badge.style.display, shown === null ? 'none' : 'flex', `count ${count}`);
    if (shown !== null) assert.equal(badge.textContent, shown, `count ${count}`);
  }

  const broken = loadPage({ answers: { get_dashboard: { fail: 'boom' } }, start: false });
  await broken.window.loadDashboard();
  assert.deepEqual(broken.logs.error, [['Dashboard error:', 'boom']]);
  assert.equal(broken.document.getElementById('dash-hostname').textContent, '-', 'nothing on the view changes');
  assert.ok(!broken.calls.some((c) => c.cmd === 'get_rules_info'), 'no rules figure on that load');
});
