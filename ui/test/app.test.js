import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TEXTS } from '../src/lib/i18n.js';
import {
  $,
  buttonByText,
  changeValue,
  click,
  installBridge,
  mountApp,
  pairedSettings,
  settle,
  stoppedStatus,
  text,
} from './support.js';

const fr = TEXTS.fr;
const en = TEXTS.en;
const PROJECTS = [
  { id: 'p1', name: 'Website' },
  { id: 'p2', name: 'Mobile' },
];
const TASKS = { p1: [{ id: 't1', name: 'Design' }], p2: [{ id: 't2', name: 'Build' }] };

let app;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2026-12-21T12:00:00Z'));
});
afterEach(() => {
  app?.destroy();
  app = undefined;
  vi.useRealTimers();
  document.body.innerHTML = '';
});

const lastToast = (root) => root.querySelector('.toast');
const assignments = (bridge) => bridge.callsOf('cmd_set_assignment').map((c) => c.args);

describe('first reads', () => {
  it('a failed read shows the unreachable card, logs it and starts nothing', async () => {
    const bridge = installBridge({
      cmd_has_token: () => {
        throw 'reading token: org.freedesktop.secrets was not provided by any .service files';
      },
    });
    app = await mountApp();
    const card = $(app.target, '.unreachable');
    expect(text(card)).toContain('Agent unreachable');
    expect(text(card)).toContain('org.freedesktop.secrets was not provided');
    expect(text(card)).toContain(fr.bootFailedHint);
    expect($(app.target, '.tracker')).toBeNull();
    expect(bridge.logs()).toContain(
      'error: app.onMount: reading token: org.freedesktop.secrets was not provided by any .service files',
    );
    expect(bridge.callsOf('cmd_status')).toHaveLength(0);

    await vi.advanceTimersByTimeAsync(65000);
    expect(bridge.callsOf('cmd_status')).toHaveLength(0);
    expect(bridge.callsOf('cmd_today_tracked_seconds')).toHaveLength(0);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('without a bridge the page reports the failure instead of hanging', async () => {
    delete window.__PELMITRAX__;
    app = await mountApp();
    expect(text($(app.target, '.unreachable pre'))).toBe('page bridge unavailable');
  });

  it('reads in order and takes the language and the assignment from the settings', async () => {
    const bridge = installBridge({
      cmd_get_settings: () =>
        pairedSettings({ language: 'EN_gb', default_description: 'Review', default_billable: true }),
    });
    app = await mountApp();
    expect(bridge.calls.slice(0, 3).map((c) => c.name)).toEqual(['cmd_get_settings', 'cmd_has_token', 'cmd_status']);
    expect(buttonByText(app.target, en.tabTracker)).toBeTruthy();
    expect($(app.target, 'input[name=description]').value).toBe('Review');
    expect($(app.target, 'input[name=billable]').checked).toBe(true);
  });
});

describe('setup card', () => {
  it.each([
    ['no workspace, no token', { workspace_id: null }, false, ['•', '•'], [fr.valueNotSet, fr.valueNotSet]],
    ['workspace only', {}, false, ['✓', '•'], [fr.valueSet, fr.valueNotSet]],
    ['token only', { workspace_id: null }, true, ['•', '✓'], [fr.valueNotSet, fr.tokenStored]],
  ])('%s', async (_, settings, hasToken, marks, values) => {
    installBridge({ cmd_get_settings: () => pairedSettings(settings), cmd_has_token: () => hasToken });
    app = await mountApp();
    const card = $(app.target, '.setup');
    expect(card).toBeTruthy();
    expect($(app.target, '.tracker')).toBeTruthy();
    const rows = ['api', 'workspace', 'token'].map((item) => $(card, `[data-item=${item}]`));
    expect(rows[0].classList.contains('done')).toBe(true);
    expect(text(rows[0])).toContain('http://127.0.0.1:8080/api');
    expect([text($(rows[1], '.mark')), text($(rows[2], '.mark'))]).toEqual(marks);
    expect([text($(rows[1], '.value')), text($(rows[2], '.value'))]).toEqual(values);
    expect(rows.slice(1).map((r) => r.classList.contains('done'))).toEqual(marks.map((m) => m === '✓'));
  });

  it('is gone once paired, and its button opens the settings view', async () => {
    installBridge({ cmd_has_token: () => false });
    app = await mountApp();
    await click(buttonByText($(app.target, '.setup'), fr.openSettings));
    expect($(app.target, '.settings')).toBeTruthy();

    app.destroy();
    installBridge();
    app = await mountApp();
    expect($(app.target, '.setup')).toBeNull();
  });
});

describe('start checks', () => {
  it.each([
    ['no workspace comes first', { cmd_get_settings: () => pairedSettings({ workspace_id: null }), cmd_has_token: () => false }, fr.needWorkspace],
    ['then the token', { cmd_has_token: () => false }, fr.needToken],
  ])('%s', async (_, handlers, message) => {
    const bridge = installBridge(handlers);
    app = await mountApp();
    await click(buttonByText(app.target, fr.startTracking));
    expect(text(lastToast(app.target))).toBe(message);
    expect(lastToast(app.target).classList.contains('err')).toBe(true);
    expect($(app.target, '.settings')).toBeTruthy();
    expect(bridge.callsOf('cmd_start')).toHaveLength(0);
  });

  it('a project the list no longer holds is cleared and saved as none', async () => {
    const bridge = installBridge({
      cmd_get_settings: () => pairedSettings({ default_project_id: 'p1', default_task_id: 't1' }),
      cmd_list_projects: () => {
        throw 'GET /projects: 503 Service Unavailable';
      },
    });
    app = await mountApp();
    expect(text($(app.target, '[data-testid=form-note]'))).toBe(
      `${fr.projectsUnavailable} — GET /projects: 503 Service Unavailable`,
    );
    await click(buttonByText(app.target, fr.startTracking));
    expect(text(lastToast(app.target))).toBe(fr.projectNotHere);
    expect(assignments(bridge).at(-1)).toEqual({ projectId: null, taskId: null, description: null, billable: false });
    expect($(app.target, 'select[name=project]').value).toBe('');
    expect(bridge.callsOf('cmd_start')).toHaveLength(0);
  });

  it('a task the list does not hold is cleared, after the project check passed', async () => {
    const bridge = installBridge({
      cmd_get_settings: () => pairedSettings({ default_task_id: 't1', default_billable: true }),
      cmd_list_projects: () => {
        throw 'offline';
      },
    });
    app = await mountApp();
    await click(buttonByText(app.target, fr.startTracking));
    expect(text(lastToast(app.target))).toBe(fr.taskNotHere);
    expect(assignments(bridge).at(-1)).toEqual({ projectId: null, taskId: null, description: null, billable: true });
    expect(bridge.callsOf('cmd_start')).toHaveLength(0);
    await click(buttonByText(app.target, fr.startTracking));
    expect(bridge.callsOf('cmd_start')).toHaveLength(1);
  });

  it('starts, re-reads the status and shows it running', async () => {
    let running = false;
    const bridge = installBridge({
      cmd_start: () => {
        running = true;
        return null;
      },
      cmd_status: () =>
        running
          ? stoppedStatus({
              running: true,
              started_at: '2026-12-21T11:58:55Z',
              current_app: 'firefox',
              current_window: 'Docs — Firefox',
              idle_seconds: 90,
              is_idle: true,
              pending_count: 3,
              sync_state: 'offline',
              last_error: 'POST /time-entries: 502 Bad Gateway',
            })
          : stoppedStatus(),
    });
    app = await mountApp();
    const button = buttonByText(app.target, fr.startTracking);
    button.click();
    await Promise.resolve();
    expect(button.disabled).toBe(true);
    expect(button.textContent.trim()).toBe(fr.starting);
    await settle();
    const names = bridge.calls.map((c) => c.name).filter((n) => n !== 'cmd_log_frontend');
    expect(names.slice(names.indexOf('cmd_start'), names.indexOf('cmd_start') + 2)).toEqual(['cmd_start', 'cmd_status']);
    expect(text(lastToast(app.target))).toBe(fr.trackingStarted);
    expect(text($(app.target, '[data-testid=status-line]'))).toBe(fr.tracking);
    expect(text($(app.target, '[data-testid=elapsed]'))).toBe('00:01:05');
    expect(text($(app.target, '[data-testid=idle-cell]'))).toContain(`1m 30s ${fr.afk}`);
    expect($(app.target, '[data-testid=idle-cell]').classList.contains('warning')).toBe(true);
    expect(text($(app.target, '[data-testid=pending-count]'))).toBe('3');
    expect(text($(app.target, '[data-testid=sync-badge]'))).toBe(fr.syncOffline);
    expect(text($(app.target, '[data-testid=last-error]'))).toBe('POST /time-entries: 502 Bad Gateway');
    expect(text($(app.target, '[data-testid=assignment-line]'))).toBe(fr.noProject);
    expect(buttonByText(app.target, fr.stopTracking)).toBeTruthy();
    expect($(app.target, 'select[name=project]')).toBeNull();
  });

  it('a refused start shows the backend text in the toast, the error box and the log', async () => {
    const refusal = 'agent not paired (no bearer in keyring)';
    const bridge = installBridge({
      cmd_start: () => {
        throw refusal;
      },
    });
    app = await mountApp();
    await click(buttonByText(app.target, fr.startTracking));
    expect(text(lastToast(app.target))).toBe(refusal);
    expect(text($(app.target, '[data-testid=action-error]'))).toBe(refusal);
    expect(bridge.logs()).toContain(`error: tracker.start failed: ${refusal}`);
    expect(buttonByText(app.target, fr.startTracking).disabled).toBe(false);
  });
});

describe('stop and today total', () => {
  it('stopping re-reads the status and the today total', async () => {
    let running = true;
    let today = 3725.9;
    const bridge = installBridge({
      cmd_status: () => stoppedStatus(running ? { running: true, started_at: '2026-12-21T11:00:00Z' } : {}),
      cmd_stop: () => {
        running = false;
        today = 7200;
        return null;
      },
      cmd_today_tracked_seconds: () => today,
    });
    app = await mountApp();
    expect(text($(app.target, '[data-testid=today-total]'))).toBe('01:02');
    await click(buttonByText(app.target, fr.stopTracking));
    expect(text($(app.target, '[data-testid=today-total]'))).toBe('02:00');
    expect(text($(app.target, '[data-testid=status-line]'))).toBe(fr.stopped);
    expect(text(lastToast(app.target))).toBe(fr.trackingStopped);
    expect(bridge.callsOf('cmd_today_tracked_seconds')).toHaveLength(2);
  });

  it('a failed today read keeps the old value and logs at info level', async () => {
    let fail = false;
    const bridge = installBridge({
      cmd_today_tracked_seconds: () => {
        if (fail) throw 'GET /time-entries: request timed out';
        return 360000;
      },
    });
    app = await mountApp();
    fail = true;
    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    expect(text($(app.target, '[data-testid=today-total]'))).toBe('100:00');
    expect(bridge.logs()).toContain('info: today.refresh skipped: GET /time-entries: request timed out');
  });
});

describe('polls and events', () => {
  it('polls the status every second and the total every minute, and stops on teardown', async () => {
    const bridge = installBridge();
    app = await mountApp();
    const statusReads = () => bridge.callsOf('cmd_status').length;
    expect(statusReads()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(statusReads()).toBe(4);
    expect(bridge.callsOf('cmd_today_tracked_seconds')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(57000);
    expect(bridge.callsOf('cmd_today_tracked_seconds')).toHaveLength(2);
    expect(bridge.listenerCount()).toBe(1);

    app.destroy();
    app = undefined;
    await settle();
    const before = statusReads();
    await vi.advanceTimersByTimeAsync(120000);
    expect(statusReads()).toBe(before);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('the polls fall on the clock\'s whole seconds wherever the page starts', async () => {
    vi.setSystemTime(new Date('2026-12-21T12:00:00.400Z'));
    const at = { cmd_status: [], cmd_today_tracked_seconds: [] };
    const when = (name, answer) => () => {
      at[name].push(new Date().toISOString().slice(11, 23));
      return answer;
    };
    installBridge({
      cmd_status: when('cmd_status', stoppedStatus()),
      cmd_today_tracked_seconds: when('cmd_today_tracked_seconds', 0),
    });
    app = await mountApp();
    await vi.advanceTimersByTimeAsync(60000);
    expect(at.cmd_status.slice(0, 4)).toEqual(['12:00:00.400', '12:00:01.000', '12:00:02.000', '12:00:03.000']);
    expect(at.cmd_status).toHaveLength(61);
    expect(at.cmd_today_tracked_seconds).toEqual(['12:00:00.400', '12:01:00.000']);
  });

  it('a poll skips its ticks while its last call is unanswered, then goes on every period', async () => {
    // After the first reads, cmd_status and cmd_today_tracked_seconds hang until released.
    const pending = { cmd_status: [], cmd_today_tracked_seconds: [] };
    const hang = (name) => () => new Promise((resolve) => pending[name].push(resolve));
    const bridge = installBridge({ cmd_today_tracked_seconds: hang('cmd_today_tracked_seconds') });
    app = await mountApp();
    bridge.handlers.cmd_status = hang('cmd_status');
    const reads = (name) => bridge.callsOf(name).length;

    await vi.advanceTimersByTimeAsync(10000);
    expect(reads('cmd_status')).toBe(2);
    await vi.advanceTimersByTimeAsync(170000);
    expect(reads('cmd_status')).toBe(2);
    expect(reads('cmd_today_tracked_seconds')).toBe(1);

    pending.cmd_status.shift()(stoppedStatus({ running: true, started_at: '2026-12-21T12:00:00Z' }));
    pending.cmd_today_tracked_seconds.shift()(3725);
    await settle();
    expect(text($(app.target, '[data-testid=status-line]'))).toBe(fr.tracking);
    expect(text($(app.target, '[data-testid=today-total]'))).toBe('01:02');
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads('cmd_status')).toBe(3);
    await vi.advanceTimersByTimeAsync(60000);
    expect(reads('cmd_today_tracked_seconds')).toBe(2);
  });

  it('the tray event re-reads the status at once', async () => {
    let running = false;
    const bridge = installBridge({ cmd_status: () => stoppedStatus({ running }) });
    app = await mountApp();
    running = true;
    bridge.emit('tracker-status-changed');
    await settle();
    expect(text($(app.target, '[data-testid=status-line]'))).toBe(fr.tracking);
  });

  it('the elapsed time counts up with the poll', async () => {
    installBridge({ cmd_status: () => stoppedStatus({ running: true, started_at: '2026-12-21T11:59:58Z' }) });
    app = await mountApp();
    expect(text($(app.target, '[data-testid=elapsed]'))).toBe('00:00:02');
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text($(app.target, '[data-testid=elapsed]'))).toBe('00:00:04');
  });
});

describe('repeated status answers', () => {
  // The DOM changes made while `run` runs, as "element:kind" entries.
  async function changesDuring(root, run) {
    const changes = [];
    const note = (records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.TEXT_NODE ? r.target.parentNode : r.target;
        changes.push(`${el.dataset?.testid ?? el.nodeName}:${r.type}`);
      }
    };
    const observer = new MutationObserver(note);
    observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
    await run();
    await settle();
    note(observer.takeRecords());
    observer.disconnect();
    return changes;
  }

  it('an answer equal to the last changes nothing on the page', async () => {
    const bridge = installBridge({ cmd_status: () => stoppedStatus({ current_app: 'Editor' }) });
    app = await mountApp();
    await settle();
    const before = app.target.innerHTML;
    const reads = bridge.callsOf('cmd_status').length;
    expect(await changesDuring(app.target, () => vi.advanceTimersByTimeAsync(5000))).toEqual([]);
    expect(bridge.callsOf('cmd_status').length).toBe(reads + 5);
    expect(app.target.innerHTML).toBe(before);
  });

  it('while running, equal answers move only the elapsed time; a changed answer shows', async () => {
    let status = stoppedStatus({ running: true, started_at: '2026-12-21T11:59:58Z', current_app: 'Editor' });
    installBridge({ cmd_status: () => status });
    app = await mountApp();
    await settle();
    const changes = await changesDuring(app.target, () => vi.advanceTimersByTimeAsync(3000));
    expect(new Set(changes)).toEqual(new Set(['elapsed:characterData']));
    expect(text($(app.target, '[data-testid=elapsed]'))).toBe('00:00:05');
    status = { ...status, current_app: 'Browser', pending_count: 2 };
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(text(app.target)).toContain('Browser');
    expect(text($(app.target, '[data-testid=pending-count]'))).toBe('2');
    expect(text($(app.target, '[data-testid=elapsed]'))).toBe('00:00:06');
  });
});

describe('projects, tasks and the saved assignment', () => {
  it('drops a selection the workspace does not list, logs it and saves', async () => {
    const bridge = installBridge({
      cmd_get_settings: () => pairedSettings({ default_project_id: 'gone', default_task_id: 'gone-task' }),
      cmd_list_projects: () => PROJECTS,
    });
    app = await mountApp();
    expect(bridge.logs()).toEqual(
      expect.arrayContaining([
        'info: projects.load ok: 2 project(s)',
        'info: selection.reset: dropped project+task — not in this workspace',
      ]),
    );
    expect(assignments(bridge)).toEqual([{ projectId: null, taskId: null, description: null, billable: false }]);
    expect(bridge.callsOf('cmd_list_tasks')).toHaveLength(0);
  });

  it('a failed task list drops the task only', async () => {
    const bridge = installBridge({
      cmd_get_settings: () => pairedSettings({ default_project_id: 'p1', default_task_id: 't1', default_description: 'x' }),
      cmd_list_projects: () => PROJECTS,
      cmd_list_tasks: () => {
        throw 'GET /projects/p1/tasks: 500 Internal Server Error';
      },
    });
    app = await mountApp();
    expect(bridge.logs()).toEqual(
      expect.arrayContaining([
        'error: tasks.load failed: GET /projects/p1/tasks: 500 Internal Server Error',
        'info: selection.reset: dropped task — not in this workspace',
      ]),
    );
    expect(assignments(bridge)).toEqual([{ projectId: 'p1', taskId: null, description: 'x', billable: false }]);
    expect($(app.target, 'select[name=task]')).toBeNull();
  });

  it('a selection that is still listed is kept without a save', async () => {
    const bridge = installBridge({
      cmd_get_settings: () => pairedSettings({ default_project_id: 'p1', default_task_id: 't1' }),
      cmd_list_projects: () => PROJECTS,
      cmd_list_tasks: ({ projectId }) => TASKS[projectId],
    });
    app = await mountApp();
    expect(bridge.callsOf('cmd_list_tasks').map((c) => c.args)).toEqual([{ projectId: 'p1' }]);
    expect($(app.target, 'select[name=project]').value).toBe('p1');
    expect($(app.target, 'select[name=task]').value).toBe('t1');
    expect(assignments(bridge)).toEqual([]);
    expect(bridge.logs()).toContain('info: tasks.load ok: 1 task(s)');
  });

  it('form changes save the assignment with what the user chose', async () => {
    const bridge = installBridge({
      cmd_list_projects: () => PROJECTS,
      cmd_list_tasks: ({ projectId }) => TASKS[projectId],
    });
    app = await mountApp();
    expect(text($(app.target, '[data-testid=form-note]'))).toBe(fr.filedWithoutProject);
    await changeValue($(app.target, 'select[name=project]'), 'p2');
    await changeValue($(app.target, 'select[name=task]'), 't2');
    await changeValue($(app.target, 'input[name=description]'), '  Sprint review ');
    await changeValue($(app.target, 'input[name=billable]'), true);
    await changeValue($(app.target, 'select[name=project]'), '');
    expect(assignments(bridge)).toEqual([
      { projectId: 'p2', taskId: null, description: null, billable: false },
      { projectId: 'p2', taskId: 't2', description: null, billable: false },
      { projectId: 'p2', taskId: 't2', description: '  Sprint review ', billable: false },
      { projectId: 'p2', taskId: 't2', description: '  Sprint review ', billable: true },
      { projectId: null, taskId: null, description: '  Sprint review ', billable: true },
    ]);
    expect($(app.target, 'select[name=task]')).toBeNull();
  });

  it('a refused save shows the agent’s text and logs it; the fields stop at the stored bounds', async () => {
    const refusal = 'the description is too long: 2001 characters, at most 2000';
    const bridge = installBridge({
      cmd_list_projects: () => PROJECTS,
      cmd_set_assignment: () => {
        throw refusal;
      },
    });
    app = await mountApp();
    const field = $(app.target, 'input[name=description]');
    expect(field.maxLength).toBe(2000);
    await changeValue(field, 'x'.repeat(2001));
    expect(text(lastToast(app.target))).toBe(refusal);
    expect(lastToast(app.target).classList.contains('err')).toBe(true);
    expect(bridge.logs()).toContain(`error: assignment.save failed: ${refusal}`);
    expect($(app.target, '.unreachable')).toBeNull();

    await click(buttonByText(app.target, fr.tabSettings));
    expect($(app.target, 'input[name=apiBaseUrl]').maxLength).toBe(2048);
    expect($(app.target, 'input[name=workspaceId]').maxLength).toBe(1024);
    expect($(app.target, 'input[name=defaultProjectId]').maxLength).toBe(1024);
  });

  it('a slow task list of a project the user left is not shown', async () => {
    let releaseP1;
    installBridge({
      cmd_list_projects: () => PROJECTS,
      cmd_list_tasks: ({ projectId }) =>
        projectId === 'p1' ? new Promise((resolve) => (releaseP1 = () => resolve(TASKS.p1))) : TASKS.p2,
    });
    app = await mountApp();
    await changeValue($(app.target, 'select[name=project]'), 'p1');
    await changeValue($(app.target, 'select[name=project]'), 'p2');
    releaseP1();
    await settle();
    const options = [...$(app.target, 'select[name=task]').options].map((o) => o.value);
    expect(options).toEqual(['', 't2']);
  });

  it('shows the note for an empty workspace', async () => {
    installBridge({ cmd_list_projects: () => [] });
    app = await mountApp();
    expect(text($(app.target, '[data-testid=form-note]'))).toBe(fr.noProjectsYet);
  });

  it('loads projects again after a new pairing', async () => {
    const bridge = installBridge({ cmd_list_projects: () => PROJECTS });
    app = await mountApp();
    expect(bridge.callsOf('cmd_list_projects')).toHaveLength(1);
    await click(buttonByText(app.target, fr.tabSettings));
    await click($(app.target, '[data-action=clear-token]'));
    await click(buttonByText(app.target, fr.tabTracker));
    expect($(app.target, '.setup')).toBeTruthy();
    await click(buttonByText(app.target, fr.tabSettings));
    bridge.handlers.cmd_get_settings = () => pairedSettings({ workspace_id: '11111111-2222-4333-8444-555555555555' });
    await changeValue($(app.target, 'textarea'), '{"token":"x"}');
    await click($(app.target, '[data-action=import]'));
    expect(bridge.callsOf('cmd_list_projects')).toHaveLength(2);
  });
});

describe('toast', () => {
  it('a second toast vanishes when the first one’s timer fires', async () => {
    installBridge({ cmd_has_token: () => false });
    app = await mountApp();
    await click(buttonByText(app.target, fr.startTracking));
    expect(lastToast(app.target)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(2000);
    await click(buttonByText(app.target, fr.tabTracker));
    await click(buttonByText(app.target, fr.startTracking));
    expect(lastToast(app.target)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(999);
    expect(lastToast(app.target)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    expect(lastToast(app.target)).toBeNull();
  });
});

describe('language switch', () => {
  // Every French text on screen that differs from its English one must be replaced.
  function assertAllEnglish(root) {
    const shown = text(root);
    for (const key of Object.keys(fr)) {
      if (fr[key] === en[key] || en[key].includes(fr[key])) continue;
      expect(shown.includes(fr[key]), `French "${key}" still shown`).toBe(false);
    }
  }

  it('re-renders every text of both views at once', async () => {
    const bridge = installBridge({
      cmd_has_token: () => false,
      cmd_status: () => stoppedStatus({ last_sync_at: '2026-12-21T11:00:00Z', sync_state: 'synced' }),
    });
    app = await mountApp();
    const frenchTracker = text(app.target);
    expect(frenchTracker).toContain(fr.setupTitle);
    expect(frenchTracker).toContain(fr.syncSynced);

    await click(buttonByText(app.target, fr.tabSettings));
    await click($(app.target, '[data-lang=en]'));
    expect(bridge.callsOf('cmd_set_language').map((c) => c.args)).toEqual([{ language: 'en' }]);
    expect($(app.target, '[data-lang=en]').getAttribute('aria-pressed')).toBe('true');
    expect(text(app.target)).toContain(en.settingsTitle);
    assertAllEnglish(app.target);

    await click(buttonByText(app.target, en.tabTracker));
    expect(text(app.target)).toContain(en.setupTitle);
    expect(text(app.target)).toContain(en.syncSynced);
    assertAllEnglish(app.target);
  });

  it('the unreachable heading stays English', async () => {
    installBridge({
      cmd_status: () => {
        throw 'boom';
      },
    });
    app = await mountApp();
    await click(buttonByText(app.target, fr.tabSettings));
    await click($(app.target, '[data-lang=en]'));
    await click(buttonByText(app.target, en.tabTracker));
    expect(text($(app.target, '.unreachable'))).toContain('Agent unreachable');
    expect(text($(app.target, '.unreachable'))).toContain(en.bootFailedHint);
  });
});
