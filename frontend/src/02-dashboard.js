// Dashboard view

var DASH_CHART_COUNT = 2000;
var HOUR_MS = 3600000;
var CHART_POINTS = 8;
var CHART_SPAN_HOURS = 3;
var CHART_FONT = '10px Inter, sans-serif';
var CHART_MUTED = '#9ca3af';

var DASH_CHARTS = [
  { canvas: 'chart-threats', command: 'get_recent_threats', line: '#ef4444', fill: '#fef2f2' },
  { canvas: 'chart-logs', command: 'get_recent_logs', line: '#4f6ef7', fill: '#e8edff' },
];

async function loadDashboard() {
  try {
    const info = await invoke('get_dashboard');
    showTextIn('dash-hostname', String(info.hostname ?? ''));
    showTextIn('dash-logs-count', formatNumber(info.logs_count || 0));
    showTextIn('dash-logs-size', Number(info.logs_file_size_mb || 0).toFixed(1) + ' MB collected');
    showTextIn('dash-threats-count', formatNumber(info.threats_count || 0));
    showTextIn('dash-threats-size', 'Total threats identified');
    renderDashboardServices(Array.isArray(info.services) ? info.services : []);
    updateNotificationBadge(info.threats_count || 0);
    let rulesText = '-';
    try {
      const rules = await invoke('get_rules_info');
      rulesText = formatNumber((rules.sigma_count || 0) + (rules.yara_count || 0));
    } catch (_) {
      // The rules figure alone shows the failure; the charts are still drawn.
    }
    showTextIn('dash-rules-count', rulesText);
    setStatus('dash-status', '', 'error');
    renderDashboardCharts();
  } catch (err) {
    console.error('Dashboard error:', err);
    setStatus('dash-status', 'Load error: ' + errorText(err), 'error');
  }
}

function updateNotificationBadge(count) {
  const badge = document.getElementById('notification-count');
  if (!badge) return;
  if (count > 0) {
    badge.textContent = count > 99 ? '99+' : String(count);
    badge.style.display = 'flex';
  } else {
    badge.style.display = 'none';
  }
}

function renderDashboardServices(services) {
  const container = document.getElementById('dash-services');
  if (!container) return;
  container.innerHTML = services.map((svc) => {
    const state = svc.running === true ? 'running' : 'stopped';
    return '<div class="svc-overview-item">' +
      '<div class="svc-overview-left"><span class="svc-dot ' + state + '"></span>' +
      '<span class="svc-overview-name">' + escapeHtml(svc.display_name) + '</span></div>' +
      '<span class="svc-overview-status ' + state + '">' + (state === 'running' ? 'Running' : 'Stopped') + '</span>' +
      '</div>';
  }).join('');
}

async function renderDashboardCharts() {
  for (const chart of DASH_CHARTS) {
    try {
      const entries = await invoke(chart.command, { count: DASH_CHART_COUNT });
      drawLineChart(chart.canvas, aggregateByHour(entries, 'timestamp'), chart.line, chart.fill);
    } catch (_) {
      try {
        drawEmptyChart(chart.canvas);
      } catch (_) {
        // A canvas that cannot be drawn at all stays as it is.
      }
    }
  }
}

// Eight points three hours apart, the last one the current UTC hour; each point counts its own
// clock hour and the two before it. `now` (ms) is a parameter so that tests can fix the time.
function aggregateByHour(entries, field, now) {
  const current = now === undefined ? Date.now() : now;
  const buckets = [];
  for (let i = CHART_POINTS - 1; i >= 0; i--) {
    const start = Math.floor((current - i * CHART_SPAN_HOURS * HOUR_MS) / HOUR_MS) * HOUR_MS;
    buckets.push({ start, count: 0 });
  }
  const byStart = new Map(buckets.map((b) => [b.start, b]));
  for (const entry of entries || []) {
    const ts = entry ? entry[field] : '';
    if (!ts) continue;
    const time = new Date(ts).getTime();
    if (Number.isNaN(time)) continue;
    const hour = Math.floor(time / HOUR_MS) * HOUR_MS;
    for (let later = 0; later < CHART_SPAN_HOURS; later++) {
      const bucket = byStart.get(hour + later * HOUR_MS);
      if (bucket) {
        bucket.count++;
        break;
      }
    }
  }
  return buckets.map((b) => ({ label: pad2(new Date(b.start).getUTCHours()) + ':00', value: b.count }));
}

// Sizes the drawing buffer to the displayed size times the device pixel ratio, so lines stay sharp.
function prepareChartCanvas(canvas) {
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const r = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * r);
  canvas.height = Math.round(h * r);
  const ctx = canvas.getContext('2d');
  ctx.scale(r, r);
  return { ctx, w, h };
}

function drawLineChart(canvasId, points, lineColor, fillColor) {
  const canvas = document.getElementById(canvasId);
  if (!canvas) return;
  const { ctx, w, h } = prepareChartCanvas(canvas);
  const plotW = w - 50;
  const plotH = h - 40;
  const base = 10 + plotH;
  ctx.clearRect(0, 0, w, h);
  if (!points || points.length === 0) {
    drawEmptyChartCtx(ctx, w, h);
    return;
  }
  const max = Math.max(1, ...points.map((p) => p.value));
  const step = plotW / (points.length > 1 ? points.length - 1 : 1);
  const xOf = (k) => 40 + k * step;
  const yOf = (value) => 10 + plotH - (value / max) * plotH;

  ctx.font = CHART_FONT;
  ctx.textAlign = 'right';
  for (let i = 0; i <= 4; i++) {
    const y = 10 + (plotH * i) / 4;
    ctx.beginPath();
    ctx.moveTo(40, y);
    ctx.lineTo(w - 10, y);
    ctx.strokeStyle = '#e5e7eb';
    ctx.lineWidth = 0.5;
    ctx.stroke();
    ctx.fillStyle = CHART_MUTED;
    ctx.fillText(formatNumber(Math.round(max - (max * i) / 4)), 34, y + 4);
  }

  ctx.beginPath();
  ctx.moveTo(xOf(0), base);
  points.forEach((p, k) => ctx.lineTo(xOf(k), yOf(p.value)));
  ctx.lineTo(xOf(points.length - 1), base);
  ctx.closePath();
  ctx.fillStyle = fillColor;
  ctx.fill();

  ctx.beginPath();
  points.forEach((p, k) => (k === 0 ? ctx.moveTo(xOf(k), yOf(p.value)) : ctx.lineTo(xOf(k), yOf(p.value))));
  ctx.strokeStyle = lineColor;
  ctx.lineWidth = 2;
  ctx.stroke();

  points.forEach((p, k) => {
    ctx.beginPath();
    ctx.arc(xOf(k), yOf(p.value), 3, 0, Math.PI * 2);
    ctx.fillStyle = lineColor;
    ctx.fill();
    ctx.beginPath();
    ctx.arc(xOf(k), yOf(p.value), 1.5, 0, Math.PI * 2);
    ctx.fillStyle = '#fff';
    ctx.fill();
  });

  ctx.fillStyle = CHART_MUTED;
  ctx.font = CHART_FONT;
  ctx.textAlign = 'center';
  // A label centred on the last (or first) point would stick out of the canvas: it is kept inside.
  const inside = (label, x) => {
    const half = typeof ctx.measureText === 'function' ? ctx.measureText(label).width / 2 : 0;
    return Math.min(Math.max(x, half), w - half);
  };
  points.forEach((p, k) => ctx.fillText(p.label, inside(p.label, xOf(k)), h - 8));
}

function drawEmptyChart(canvasId) {
  const canvas = document.getElementById(canvasId);
  if (!canvas) return;
  const { ctx, w, h } = prepareChartCanvas(canvas);
  drawEmptyChartCtx(ctx, w, h);
}

function drawEmptyChartCtx(ctx, w, h) {
  ctx.fillStyle = CHART_MUTED;
  ctx.font = '13px Inter, sans-serif';
  ctx.textAlign = 'center';
  ctx.fillText('No data available', w / 2, h / 2);
}
