import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The mini-timer page as shipped: its body and its one inline script, run in the test's DOM.
const page = readFileSync(resolve(__dirname, '../mini-timer.html'), 'utf8');
const body = page.slice(page.indexOf('<body>') + '<body>'.length, page.indexOf('<script>'));
const script = page.slice(page.indexOf('<script>') + '<script>'.length, page.indexOf('</script>'));

// A bridge whose cmd_timer_status calls wait until the test answers them.
function installHangingBridge() {
  const calls = [];
  const pending = [];
  window.__PELMITRAX__ = {
    invoke(name, args) {
      calls.push({ name, args });
      if (name === 'cmd_timer_status') return new Promise((resolve) => pending.push(resolve));
      return Promise.resolve(null);
    },
  };
  return { reads: () => calls.filter((c) => c.name === 'cmd_timer_status').length, pending };
}

function loadPage() {
  document.body.innerHTML = body;
  window.eval(script);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2026-12-21T12:00:00Z'));
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  document.body.innerHTML = '';
  delete window.__PELMITRAX__;
});

describe('mini-timer reads', () => {
  it('no new read starts while the last one is unanswered; reads resume once it is', async () => {
    const bridge = installHangingBridge();
    loadPage();
    expect(bridge.reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(bridge.reads()).toBe(1);

    bridge.pending.shift()({ running: true, startTime: '2026-12-21T11:00:00Z', description: 'Review', entryId: 'e1' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(document.getElementById('time').textContent).toBe('01:01:01');
    expect(document.getElementById('desc-input').value).toBe('Review');
    // The redraw after the answer starts the read that the skipped ticks held back.
    expect(bridge.reads()).toBe(2);
    await vi.advanceTimersByTimeAsync(30000);
    expect(bridge.reads()).toBe(2);
  });
});
