// The only way the page reaches the program: the bridge global the shell installs.

function bridge() {
  return typeof window !== 'undefined' ? window.__PELMITRAX__ : undefined;
}

// Calls the bridge's `method`; a missing bridge or a throwing call becomes a rejection.
function call(method, name, args) {
  const b = bridge();
  if (!b || typeof b[method] !== 'function') {
    return Promise.reject('page bridge unavailable');
  }
  try {
    return Promise.resolve(b[method](name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Resolves to the command's result; rejects with the command's error text unchanged.
export function invoke(name, args = {}) {
  return call('invoke', name, args);
}

// Resolves to the command's result as JSON text, unparsed: a poll compares it with the last
// answer and parses only a changed one. Rejects as invoke does.
export function invokeText(name, args = {}) {
  return call('invokeText', name, args);
}

export const api = {
  getSettings: () => invoke('cmd_get_settings'),
  saveSettings: (settings) => invoke('cmd_save_settings', { settings }),
  setToken: (token) => invoke('cmd_set_token', { token }),
  importConnectionCode: (code) => invoke('cmd_import_connection_code', { code }),
  clearToken: () => invoke('cmd_clear_token'),
  hasToken: () => invoke('cmd_has_token'),
  listProjects: () => invoke('cmd_list_projects'),
  listTasks: (projectId) => invoke('cmd_list_tasks', { projectId }),
  setAssignment: ({ projectId, taskId, description, billable }) =>
    invoke('cmd_set_assignment', { projectId, taskId, description, billable }),
  todayTrackedSeconds: () => invoke('cmd_today_tracked_seconds'),
  setLanguage: (language) => invoke('cmd_set_language', { language }),
  statusText: () => invokeText('cmd_status'),
  start: () => invoke('cmd_start'),
  stop: () => invoke('cmd_stop'),
};

// Fire and forget: a diagnostic line must never become a failure of its own.
export function logFrontend(level, message) {
  try {
    invoke('cmd_log_frontend', { level, message: String(message) }).catch(() => {});
  } catch {
    // nothing to report to
  }
}

// Subscribes to a program event; answers a function that removes the listener, also when
// the subscription is still being set up.
export function listen(name, callback) {
  const b = bridge();
  if (!b || !b.event || typeof b.event.listen !== 'function') return () => {};
  let removed = false;
  let id;
  const unlisten = () =>
    Promise.resolve()
      .then(() => b.event.unlisten(id))
      .catch(() => {});
  Promise.resolve()
    .then(() => b.event.listen(name, callback))
    .then(
      (got) => {
        id = got;
        if (removed) unlisten();
      },
      () => {},
    );
  return () => {
    removed = true;
    if (id !== undefined) unlisten();
  };
}

function isErrorObject(e) {
  return e instanceof Error || (e !== null && typeof e === 'object' && typeof e.message === 'string');
}

// The text of a failure for logs and error boxes: with the stack when there is one.
export function errorText(e) {
  if (isErrorObject(e)) {
    return e.stack ? `${e.message}\n${e.stack}` : String(e.message);
  }
  return String(e);
}

// The text of a failure for a toast: the message alone, or the backend's text unchanged.
export function messageText(e) {
  return isErrorObject(e) ? String(e.message) : String(e);
}
