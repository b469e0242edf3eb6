import { flushSync, mount, unmount } from 'svelte';
import App from '../src/App.svelte';

export const WORKSPACE = '0b0f8a57-4c1e-4d5e-9a3b-2f7d1c6e8a90';

export function pairedSettings(overrides = {}) {
  return {
    api_base_url: 'http://127.0.0.1:8080/api',
    workspace_id: WORKSPACE,
    default_project_id: null,
    default_task_id: null,
    default_description: null,
    default_billable: false,
    idle_threshold_seconds: 300,
    capture_interval_seconds: 10,
    sync_interval_seconds: 60,
    autostart: false,
    screenshot_enabled: false,
    screenshot_interval_seconds: 300,
    screenshot_jpeg_quality: 70,
    screenshot_all_monitors: true,
    screenshot_only_when_timer_running: false,
    language: 'fr',
    ...overrides,
  };
}

export function stoppedStatus(overrides = {}) {
  return {
    running: false,
    started_at: null,
    current_app: null,
    current_window: null,
    idle_seconds: 0,
    is_idle: false,
    pending_count: 0,
    last_sync_at: null,
    last_sync_uploaded: 0,
    last_sync_failed: 0,
    last_error: null,
    sync_state: 'idle',
    ...overrides,
  };
}

// A stand-in for the shell's page bridge: each command answers through a replaceable
// handler (a thrown or rejected value becomes the call's rejection), and every call is kept.
export function installBridge(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    calls,
    handlers: {
      cmd_get_settings: () => pairedSettings(),
      cmd_has_token: () => true,
      cmd_status: () => stoppedStatus(),
      cmd_list_projects: () => [],
      cmd_list_tasks: () => [],
      cmd_today_tracked_seconds: () => 0,
      cmd_set_assignment: () => null,
      cmd_log_frontend: () => null,
      cmd_start: () => null,
      cmd_stop: () => null,
      cmd_set_language: () => null,
      cmd_save_settings: () => null,
      cmd_set_token: () => null,
      cmd_clear_token: () => null,
      cmd_import_connection_code: () => null,
      ...handlers,
    },
    invoke(name, args) {
      calls.push({ name, args });
      const handler = bridge.handlers[name];
      if (!handler) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    // As the shell's bridge does: the same call, its answer as JSON text.
    invokeText(name, args) {
      return bridge.invoke(name, args).then((value) => JSON.stringify(value ?? null));
    },
    event: {
      listen(name, callback) {
        const id = nextId++;
        listeners.set(id, { name, callback });
        return Promise.resolve(id);
      },
      unlisten(id) {
        listeners.delete(id);
        return Promise.resolve(null);
      },
    },
    emit(name, payload = null) {
      for (const [id, l] of listeners) if (l.name === name) l.callback({ event: name, id, payload });
    },
    listenerCount: () => listeners.size,
    callsOf: (name) => calls.filter((c) => c.name === name),
    logs: () => calls.filter((c) => c.name === 'cmd_log_frontend').map((c) => `${c.args.level}: ${c.args.message}`),
  };
  window.__PELMITRAX__ = bridge;
  return bridge;
}

// Lets pending bridge answers and the effects they trigger run to completion.
export async function settle() {
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    flushSync();
  }
}

export async function mountApp() {
  const target = document.createElement('div');
  target.id = 'app';
  document.body.appendChild(target);
  const instance = mount(App, { target });
  await settle();
  return {
    target,
    destroy() {
      unmount(instance);
      target.remove();
    },
  };
}

export const $ = (root, selector) => root.querySelector(selector);

export function text(root) {
  return root.textContent.replace(/\s+/g, ' ').trim();
}

export function buttonByText(root, label) {
  return [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
}

export async function click(el) {
  el.click();
  await settle();
}

export async function changeValue(el, value) {
  if (el.type === 'checkbox') el.checked = value;
  else el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
}
