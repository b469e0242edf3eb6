const pad2 = (n) => String(n).padStart(2, '0');

function wholeNonNegative(seconds) {
  const t = Math.floor(Number(seconds));
  return Number.isFinite(t) && t > 0 ? t : 0;
}

// Today's total as hours:minutes.
export function formatToday(seconds) {
  if (seconds === null || seconds === undefined) return '—';
  const t = wholeNonNegative(seconds);
  return `${pad2(Math.floor(t / 3600))}:${pad2(Math.floor((t % 3600) / 60))}`;
}

export function formatHms(seconds) {
  const t = wholeNonNegative(seconds);
  return `${pad2(Math.floor(t / 3600))}:${pad2(Math.floor((t % 3600) / 60))}:${pad2(t % 60)}`;
}

// Elapsed time of a run from its RFC 3339 start to `nowMs`.
export function formatElapsed(startedAt, nowMs = Date.now()) {
  if (!startedAt) return '00:00:00';
  const start = Date.parse(startedAt);
  if (Number.isNaN(start)) return '00:00:00';
  return formatHms((nowMs - start) / 1000);
}

export function formatIdle(seconds) {
  const s = wholeNonNegative(seconds);
  const m = Math.floor(s / 60);
  const r = s % 60;
  return m === 0 ? `${r}s` : `${m}m ${pad2(r)}s`;
}

// Time of day in the local zone and the system locale's format.
export function formatClock(value) {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '—';
  return d.toLocaleTimeString();
}
