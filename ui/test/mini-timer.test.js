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

// Every change the page's DOM goes through while `run` runs, as "id:kind" entries.
async function recordChanges(run) {
  const changes = [];
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const target = r.target.nodeType === Node.TEXT_NODE ? r.target.parentNode : r.target;
      changes.push(`${target.id || target.nodeName}:${r.type}${r.attributeName ? `.${r.attributeName}` : ''}`);
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  await run();
  await Promise.resolve();
  changes.push(...observer.takeRecords().map((r) => `${r.target.id || r.target.nodeName}:${r.type}`));
  observer.disconnect();
  return changes;
}

describe('mini-timer redraws', () => {
  function answering(answer) {
    window.__PELMITRAX__ = {
      invoke(name) {
        if (name === 'cmd_timer_status') return answer();
        return Promise.resolve(null);
      },
    };
  }

  it.each([
    ['no timer', () => Promise.resolve({ running: false })],
    ['a failing read', () => Promise.reject('not paired')],
  ])('with %s, the ticks and reads that follow change nothing on the page', async (_, answer) => {
    answering(answer);
    loadPage();
    await vi.advanceTimersByTimeAsync(1000);
    const before = document.body.innerHTML;
    const changes = await recordChanges(() => vi.advanceTimersByTimeAsync(30000));
    expect(changes).toEqual([]);
    expect(document.body.innerHTML).toBe(before);
  });

  it('with a running timer, a tick changes the shown time and nothing else', async () => {
    answering(() =>
      Promise.resolve({ running: true, startTime: '2026-12-21T11:00:00Z', description: 'Review', entryId: 'e1' }),
    );
    loadPage();
    await vi.advanceTimersByTimeAsync(1000);
    expect(document.getElementById('time').textContent).toBe('01:00:01');
    const changes = await recordChanges(() => vi.advanceTimersByTimeAsync(1000));
    expect(new Set(changes)).toEqual(new Set(['time:childList']));
    expect(document.getElementById('time').textContent).toBe('01:00:02');
    expect(document.getElementById('btn-action').textContent).toBe('■');
    expect(document.getElementById('desc-input').value).toBe('Review');
  });
});

describe('mini-timer ticks', () => {
  it('fall on the clock\'s whole seconds wherever the page starts', async () => {
    vi.setSystemTime(new Date('2026-12-21T12:00:00.400Z'));
    window.__PELMITRAX__ = {
      invoke: () => Promise.resolve({ running: true, startTime: '2026-12-21T11:00:00Z', description: '', entryId: 'e1' }),
    };
    loadPage();
    await vi.advanceTimersByTimeAsync(0);
    const time = document.getElementById('time');
    const shown = [];
    new MutationObserver(() => shown.push([new Date().toISOString().slice(11, 23), time.textContent])).observe(
      time,
      { childList: true },
    );
    await vi.advanceTimersByTimeAsync(2600);
    expect(shown).toEqual([
      ['12:00:01.000', '01:00:01'],
      ['12:00:02.000', '01:00:02'],
      ['12:00:03.000', '01:00:03'],
    ]);
  });
});
