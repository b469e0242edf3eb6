import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boot, installErrorHandlers, showFatalOverlay } from '../src/lib/boot.js';
import { installBridge, settle } from './support.js';

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installBridge();
  document.body.innerHTML = '';
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

const overlay = () => document.getElementById('boot-fatal');

describe('boot', () => {
  it('without a root it logs, shows the overlay and throws', () => {
    expect(() => boot(() => {})).toThrow();
    expect(bridge.logs()).toEqual(['error: boot: missing #app root in index.html']);
    expect(overlay().textContent).toContain('The page shipped without its mount point.');
    expect(overlay().textContent).toContain('index.html has no element with id="app".');
  });

  it('a mount that throws is logged with its text and shown', () => {
    document.body.innerHTML = '<div id="app"></div>';
    const failure = new Error('component exploded');
    boot(() => {
      throw failure;
    });
    expect(bridge.logs()).toEqual([`error: boot: mount failed: component exploded\n${failure.stack}`]);
    expect(overlay().textContent).toContain('The interface could not be mounted.');
    expect(overlay().querySelector('pre').textContent).toContain('component exploded');
  });

  it('the watchdog reports a root still empty after 4 s', () => {
    document.body.innerHTML = '<div id="app"></div>';
    boot(() => {});
    expect(bridge.logs()).toEqual(['info: boot: ui mounted']);
    vi.advanceTimersByTime(3999);
    expect(overlay()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(bridge.logs()).toContain('error: boot.watchdog: root #app still empty after 4000ms');
    expect(overlay().textContent).toContain('The interface mounted without rendering anything.');
    expect(overlay().querySelector('pre').textContent).toBe(
      'root #app still empty after 4000ms\n\nThis usually means the frontend bundle was built for the wrong target (server instead of browser). Rebuild the agent frontend and reinstall.',
    );
  });

  it('the watchdog stays quiet once something rendered', () => {
    document.body.innerHTML = '<div id="app"></div>';
    boot((root) => root.appendChild(document.createElement('main')));
    vi.advanceTimersByTime(5000);
    expect(overlay()).toBeNull();
    expect(bridge.logs()).toEqual(['info: boot: ui mounted']);
  });
});

describe('fatal overlay', () => {
  it('shows the English report with the log path, and the first overlay wins', () => {
    showFatalOverlay('first summary', 'first detail');
    showFatalOverlay('second summary', 'second detail');
    expect(document.querySelectorAll('#boot-fatal')).toHaveLength(1);
    const shown = overlay().textContent;
    expect(shown).toContain('Pelmitrax Desktop — interface failed to start');
    expect(shown).toContain('first summary');
    expect(shown).not.toContain('second');
    expect(shown).toContain('logs/frontend.log next to startup.log');
    expect(overlay().style.position).toBe('fixed');
    expect(overlay().style.zIndex).toBe('9999');
  });

  it('uncaught errors and unhandled rejections are logged and shown', async () => {
    const win = new EventTarget();
    win.document = document;
    installErrorHandlers(win);

    win.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'cmd_status: lost' }));
    await settle();
    expect(bridge.logs()).toEqual(['error: unhandledrejection: cmd_status: lost']);
    expect(overlay().textContent).toContain('A background request failed and was never handled.');

    document.body.innerHTML = '';
    win.dispatchEvent(Object.assign(new Event('error'), { message: 'Script error.', error: null }));
    expect(bridge.logs()).toContain('error: window.onerror: Script error.');
    expect(overlay().textContent).toContain('An unhandled error stopped the interface.');
    expect(overlay().querySelector('pre').textContent).toBe('Script error.');
  });

  it('a bridge that is gone does not turn logging into a failure', () => {
    delete window.__PELMITRAX__;
    expect(() => boot(() => {})).toThrow('missing #app root');
  });
});
