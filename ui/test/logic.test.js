import { describe, expect, it } from 'vitest';
import { errorText, listen, messageText } from '../src/lib/api.js';
import { formatClock, formatElapsed, formatIdle, formatToday } from '../src/lib/format.js';
import { LANGUAGES, TEXTS, normalizeLanguage, translate } from '../src/lib/i18n.js';
import { reconcileSelection } from '../src/lib/selection.js';
import { buildSettingsPayload, toInt32 } from '../src/lib/settingsForm.js';

describe('formats', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '00:00'],
    [59, '00:00'],
    [3725.9, '01:02'],
    [360000, '100:00'],
    [-20, '00:00'],
  ])('today total %s gives %s', (seconds, expected) => {
    expect(formatToday(seconds)).toBe(expected);
  });

  it.each([
    [59, '59s'],
    [60, '1m 00s'],
    [90, '1m 30s'],
    [5, '5s'],
    [0, '0s'],
    [3725, '62m 05s'],
  ])('idle %s gives %s', (seconds, expected) => {
    expect(formatIdle(seconds)).toBe(expected);
  });

  const now = Date.parse('2026-12-21T12:00:00Z');
  it.each([
    [null, '00:00:00'],
    ['2026-12-21T09:56:55Z', '02:03:05'],
    ['2026-12-21T11:59:59.999Z', '00:00:00'],
    ['2026-12-17T08:00:00Z', '100:00:00'],
    ['2026-12-21T12:00:10Z', '00:00:00'],
    ['not a time', '00:00:00'],
  ])('elapsed since %s gives %s', (startedAt, expected) => {
    expect(formatElapsed(startedAt, now)).toBe(expected);
  });

  it('clock time uses the local format and a dash without a value', () => {
    const at = '2026-12-21T08:07:06Z';
    expect(formatClock(at)).toBe(new Date(at).toLocaleTimeString());
    expect(formatClock(null)).toBe('—');
  });
});

describe('page texts', () => {
  it('both tables hold the same 88 keys in the same order, none blank', () => {
    expect(Object.keys(TEXTS.en)).toHaveLength(88);
    expect(Object.keys(TEXTS.fr)).toEqual(Object.keys(TEXTS.en));
    for (const lang of ['en', 'fr']) {
      for (const [key, value] of Object.entries(TEXTS[lang])) expect(value.trim(), `${lang}.${key}`).not.toBe('');
    }
  });

  it('French resolves every key to its French text', () => {
    for (const key of Object.keys(TEXTS.en)) expect(translate('fr', key)).toBe(TEXTS.fr[key]);
  });

  it('falls back to English, then to the key itself', () => {
    const texts = { en: { a: 'A', b: 'B' }, fr: { a: 'à' } };
    expect(translate('fr', 'a', texts)).toBe('à');
    expect(translate('fr', 'b', texts)).toBe('B');
    expect(translate('de', 'a', texts)).toBe('A');
    expect(translate('fr', 'zzz', texts)).toBe('zzz');
    expect(translate('en', 'toString')).toBe('toString');
  });

  it('keeps the sync badge and the idle cell apart', () => {
    expect([translate('en', 'syncIdle'), translate('fr', 'syncIdle')]).toEqual(['Idle', 'Inactif']);
    expect([translate('en', 'idle'), translate('fr', 'idle')]).toEqual(['Idle', 'Inactivité']);
  });

  it('names the Linux keyring and a forward-slash log path', () => {
    for (const lang of ['en', 'fr']) {
      expect(TEXTS[lang].connectionCodeHint).toContain('Secret Service');
      expect(TEXTS[lang].connectionCodeHint).not.toMatch(/Windows/);
      expect(TEXTS[lang].bootFailedHint).toContain('logs/frontend.log');
    }
  });

  it('offers French first, then English', () => {
    expect(LANGUAGES.map((l) => [l.code, translate('en', l.labelKey)])).toEqual([
      ['fr', 'Français'],
      ['en', 'English'],
    ]);
  });

  it.each([
    ['en', 'en'],
    ['EN_us', 'en'],
    ['  fr-CA ', 'fr'],
    ['en-GB_x', 'en'],
    ['de', 'fr'],
    ['', 'fr'],
    [null, 'fr'],
    [42, 'fr'],
  ])('normalizeLanguage(%j) is %s', (value, expected) => {
    expect(normalizeLanguage(value)).toBe(expected);
  });
});

describe('reconcileSelection', () => {
  const projects = [{ id: 'p1', name: 'One' }];
  const tasks = [{ id: 't1', name: 'Task' }];
  it.each([
    ['kept', { projectId: 'p1', taskId: 't1' }, tasks, { projectId: 'p1', taskId: 't1', dropped: [] }],
    ['unknown project takes its task', { projectId: 'px', taskId: 't1' }, tasks, { projectId: '', taskId: '', dropped: ['project', 'task'] }],
    ['unknown project alone', { projectId: 'px', taskId: '' }, tasks, { projectId: '', taskId: '', dropped: ['project'] }],
    ['unknown task', { projectId: 'p1', taskId: 'tx' }, tasks, { projectId: 'p1', taskId: '', dropped: ['task'] }],
    ['task list failed', { projectId: 'p1', taskId: 't1' }, [], { projectId: 'p1', taskId: '', dropped: ['task'] }],
    ['nothing selected', { projectId: '', taskId: '' }, [], { projectId: '', taskId: '', dropped: [] }],
  ])('%s', (_, selection, taskList, expected) => {
    expect(reconcileSelection(selection, projects, taskList)).toEqual(expected);
  });
});

describe('settings form payload', () => {
  it.each([
    [null, 0],
    ['', 0],
    [45.9, 45],
    [-45.9, -45],
    [3000000000, -1294967296],
    [4294967297, 1],
    [Number.NaN, 0],
  ])('toInt32(%s) is %s', (value, expected) => {
    expect(toInt32(value)).toBe(expected);
  });

  const base = {
    apiBaseUrl: 'https://a.example/api',
    workspaceId: 'w',
    defaultProjectId: 'p',
    idleThreshold: 300,
    captureInterval: 10,
    syncInterval: 60,
    autostart: true,
  };
  it.each([
    ['empty idle field', { idleThreshold: null }, { idle_threshold_seconds: 60 }],
    ['fraction dropped', { captureInterval: 45.9 }, { capture_interval_seconds: 45 }],
    ['capture floor', { captureInterval: 1 }, { capture_interval_seconds: 2 }],
    ['maximum not enforced', { captureInterval: 5000 }, { capture_interval_seconds: 5000 }],
    ['wrap below the floor', { syncInterval: 3000000000 }, { sync_interval_seconds: 10 }],
    ['blank workspace', { workspaceId: '   ' }, { workspace_id: null }],
    ['blank project', { defaultProjectId: '' }, { default_project_id: null }],
    ['trimmed texts', { apiBaseUrl: '  https://b.example/api ', workspaceId: ' w2 ' }, { api_base_url: 'https://b.example/api', workspace_id: 'w2' }],
  ])('%s', (_, change, expected) => {
    const payload = buildSettingsPayload({ ...base, ...change });
    expect(Object.keys(payload)).toEqual([
      'api_base_url',
      'workspace_id',
      'default_project_id',
      'idle_threshold_seconds',
      'capture_interval_seconds',
      'sync_interval_seconds',
      'autostart',
    ]);
    expect(payload).toMatchObject(expected);
  });
});

describe('error texts', () => {
  it('adds the stack of an error object, and passes a rejection text unchanged', () => {
    const withStack = new Error('boom');
    expect(errorText(withStack)).toBe(`boom\n${withStack.stack}`);
    const noStack = new Error('quiet');
    noStack.stack = undefined;
    expect(errorText(noStack)).toBe('quiet');
    expect(errorText('agent not paired (no bearer in keyring)')).toBe('agent not paired (no bearer in keyring)');
    expect(errorText(404)).toBe('404');
    expect(messageText(withStack)).toBe('boom');
    expect(messageText('backend text')).toBe('backend text');
  });
});

describe('event listener', () => {
  it('removing it before the subscription is answered still unsubscribes', async () => {
    let answer;
    const unlistened = [];
    window.__PELMITRAX__ = {
      event: {
        listen: () => new Promise((resolve) => (answer = resolve)),
        unlisten: (id) => unlistened.push(id),
      },
    };
    const flush = async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    const remove = listen('tracker-status-changed', () => {});
    remove();
    await flush();
    answer(7);
    await flush();
    expect(unlistened).toEqual([7]);
    delete window.__PELMITRAX__;
  });
});
