// The longest texts the agent stores (it refuses longer ones): the fields stop the typing or
// the paste there, as the mini-timer's description field does.
export const DESCRIPTION_MAX_LENGTH = 2000;
export const URL_MAX_LENGTH = 2048;
export const ID_MAX_LENGTH = 1024;

// A number field's value as a signed 32-bit integer: empty is 0, fractions go toward zero,
// values outside the range wrap around.
export function toInt32(value) {
  if (value === null || value === undefined || value === '') return 0;
  return Number(value) | 0;
}

const blankToNull = (text) => {
  const t = String(text ?? '').trim();
  return t === '' ? null : t;
};

// The seven keys the settings form owns; the agent merges them into the stored settings.
export function buildSettingsPayload(form) {
  return {
    api_base_url: String(form.apiBaseUrl ?? '').trim(),
    workspace_id: blankToNull(form.workspaceId),
    default_project_id: blankToNull(form.defaultProjectId),
    idle_threshold_seconds: Math.max(60, toInt32(form.idleThreshold)),
    capture_interval_seconds: Math.max(2, toInt32(form.captureInterval)),
    sync_interval_seconds: Math.max(10, toInt32(form.syncInterval)),
    autostart: Boolean(form.autostart),
  };
}
