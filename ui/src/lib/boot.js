import { errorText, logFrontend } from './api.js';

export const FATAL_ID = 'boot-fatal';
export const WATCHDOG_MS = 4000;

const WATCHDOG_DETAIL =
  'root #app still empty after 4000ms\n\nThis usually means the frontend bundle was built for the wrong target (server instead of browser). Rebuild the agent frontend and reinstall.';

// Styled inline so it still reads when the style sheet is what failed to load.
export function showFatalOverlay(summary, detail, doc = document) {
  if (doc.getElementById(FATAL_ID)) return;
  const box = doc.createElement('div');
  box.id = FATAL_ID;
  Object.assign(box.style, {
    position: 'fixed',
    inset: '0',
    zIndex: '9999',
    overflow: 'auto',
    padding: '20px',
    background: '#0f172a',
    color: '#e2e8f0',
    fontSize: '13px',
    fontFamily: 'system-ui, sans-serif',
  });
  const heading = doc.createElement('h1');
  heading.textContent = 'Pelmitrax Desktop — interface failed to start';
  Object.assign(heading.style, { fontSize: '16px', color: '#fca5a5', margin: '0 0 12px' });
  const summaryEl = doc.createElement('p');
  summaryEl.textContent = summary;
  const pre = doc.createElement('pre');
  pre.textContent = detail;
  Object.assign(pre.style, {
    whiteSpace: 'pre-wrap',
    wordBreak: 'break-word',
    color: '#fecaca',
    background: 'rgba(239, 68, 68, 0.1)',
    border: '1px solid rgba(239, 68, 68, 0.35)',
    borderRadius: '8px',
    padding: '10px',
  });
  const note = doc.createElement('p');
  note.textContent =
    'The tracker itself keeps running in the system tray. This report was also written to logs/frontend.log next to startup.log in the Pelmitrax data folder.';
  box.append(heading, summaryEl, pre, note);
  doc.body.appendChild(box);
}

export function installErrorHandlers(win = window) {
  win.addEventListener('error', (event) => {
    const text = event && event.error !== undefined && event.error !== null ? errorText(event.error) : String(event.message);
    logFrontend('error', `window.onerror: ${text}`);
    showFatalOverlay('An unhandled error stopped the interface.', text, win.document);
  });
  win.addEventListener('unhandledrejection', (event) => {
    const text = errorText(event.reason);
    logFrontend('error', `unhandledrejection: ${text}`);
    showFatalOverlay('A background request failed and was never handled.', text, win.document);
  });
}

// Mounts the interface into #app and watches that it actually rendered.
export function boot(mountApp, { doc = document, watchdogMs = WATCHDOG_MS } = {}) {
  const root = doc.getElementById('app');
  if (!root) {
    logFrontend('error', 'boot: missing #app root in index.html');
    showFatalOverlay('The page shipped without its mount point.', 'index.html has no element with id="app".', doc);
    throw new Error('missing #app root');
  }
  try {
    mountApp(root);
  } catch (e) {
    const text = errorText(e);
    logFrontend('error', `boot: mount failed: ${text}`);
    showFatalOverlay('The interface could not be mounted.', text, doc);
    return;
  }
  logFrontend('info', 'boot: ui mounted');
  setTimeout(() => {
    if (root.firstElementChild === null && !doc.getElementById(FATAL_ID)) {
      logFrontend('error', 'boot.watchdog: root #app still empty after 4000ms');
      showFatalOverlay('The interface mounted without rendering anything.', WATCHDOG_DETAIL, doc);
    }
  }, watchdogMs);
}
