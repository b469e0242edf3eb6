import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TEXTS } from '../src/lib/i18n.js';
import { $, buttonByText, changeValue, click, installBridge, mountApp, pairedSettings, text } from './support.js';

const fr = TEXTS.fr;
let app;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
});
afterEach(() => {
  app?.destroy();
  app = undefined;
  vi.useRealTimers();
  document.body.innerHTML = '';
});

async function openSettings(handlers) {
  const bridge = installBridge(handlers);
  app = await mountApp();
  await click(buttonByText(app.target, fr.tabSettings));
  return bridge;
}

const field = (name) => $(app.target, `[name=${name}]`);
const toast = () => $(app.target, '.toast');

describe('settings form', () => {
  it('starts from the settings and never shows the token', async () => {
    await openSettings({
      cmd_get_settings: () =>
        pairedSettings({ default_project_id: 'p9', idle_threshold_seconds: 600, capture_interval_seconds: 5, sync_interval_seconds: 120, autostart: true }),
    });
    expect(field('apiBaseUrl').value).toBe('http://127.0.0.1:8080/api');
    expect(field('defaultProjectId').value).toBe('p9');
    expect([field('idleThreshold').value, field('captureInterval').value, field('syncInterval').value]).toEqual(['600', '5', '120']);
    expect(field('autostart').checked).toBe(true);
    expect(field('token').value).toBe('');
    expect(field('token').type).toBe('password');
    expect(field('token').placeholder).toBe(fr.tokenPlaceholderSet);
    expect(text($(app.target, '[data-testid=token-status]'))).toBe(`${fr.tokenStatus} ${fr.tokenStatusStored}`);
  });

  it('after a boot failure the fields show the fallbacks', async () => {
    await openSettings({
      cmd_get_settings: () => {
        throw 'parsing /home/u/.config/pelmitrax/settings.json';
      },
    });
    expect(field('apiBaseUrl').value).toBe('http://127.0.0.1:8080/api');
    expect(field('workspaceId').value).toBe('');
    expect([field('idleThreshold').value, field('captureInterval').value, field('syncInterval').value]).toEqual(['300', '10', '60']);
    expect(field('autostart').checked).toBe(false);
    expect($(app.target, '[data-action=clear-token]')).toBeNull();
    expect(field('token').placeholder).toBe(fr.tokenPlaceholderEmpty);
  });

  it('saves the seven keys with floors and wrap-around, then re-reads the settings', async () => {
    const bridge = await openSettings();
    await changeValue(field('apiBaseUrl'), '  https://t.example/api  ');
    await changeValue(field('workspaceId'), '   ');
    await changeValue(field('idleThreshold'), '');
    await changeValue(field('captureInterval'), '45.9');
    await changeValue(field('syncInterval'), '3000000000');
    await changeValue(field('autostart'), true);
    const readsBefore = bridge.callsOf('cmd_get_settings').length;
    await click($(app.target, '[data-action=save]'));
    expect(bridge.callsOf('cmd_save_settings').map((c) => c.args.settings)).toEqual([
      {
        api_base_url: 'https://t.example/api',
        workspace_id: null,
        default_project_id: null,
        idle_threshold_seconds: 60,
        capture_interval_seconds: 45,
        sync_interval_seconds: 10,
        autostart: true,
      },
    ]);
    expect(bridge.callsOf('cmd_get_settings')).toHaveLength(readsBefore + 1);
    expect(bridge.callsOf('cmd_set_token')).toHaveLength(0);
    expect(text(toast())).toBe(fr.settingsSaved);
    expect(toast().classList.contains('ok')).toBe(true);
    // The fields keep what was typed, not what was read back.
    expect(field('workspaceId').value).toBe('   ');
  });

  it('a typed token is stored trimmed after the settings, and the field cleared', async () => {
    const bridge = await openSettings({ cmd_has_token: () => false });
    await changeValue(field('token'), '  pmxagent:secret  ');
    await click($(app.target, '[data-action=save]'));
    expect(bridge.callsOf('cmd_set_token').map((c) => c.args)).toEqual([{ token: 'pmxagent:secret' }]);
    const order = bridge.calls.map((c) => c.name).filter((n) => ['cmd_save_settings', 'cmd_set_token'].includes(n));
    expect(order).toEqual(['cmd_save_settings', 'cmd_set_token']);
    expect(field('token').value).toBe('');
    expect(text($(app.target, '[data-testid=token-status]'))).toContain(fr.tokenStatusStored);
  });

  it('a refused save shows the backend text and stores no token', async () => {
    const bridge = await openSettings({
      cmd_save_settings: () => {
        throw 'writing /home/u/.config/pelmitrax/settings.json';
      },
    });
    await changeValue(field('token'), 'pmxagent:secret');
    await click($(app.target, '[data-action=save]'));
    expect(text(toast())).toBe('writing /home/u/.config/pelmitrax/settings.json');
    expect(toast().classList.contains('err')).toBe(true);
    expect(bridge.callsOf('cmd_set_token')).toHaveLength(0);
    expect(field('token').value).toBe('pmxagent:secret');
    expect($(app.target, '[data-action=save]').disabled).toBe(false);
  });

  it('the save button is disabled and relabelled while saving', async () => {
    let finish;
    await openSettings({ cmd_save_settings: () => new Promise((resolve) => (finish = resolve)) });
    await click($(app.target, '[data-action=save]'));
    const button = $(app.target, '[data-action=save]');
    expect(button.disabled).toBe(true);
    expect(text(button)).toBe(fr.saving);
    expect($(app.target, '[data-action=clear-token]').disabled).toBe(true);
    finish(null);
    await click(buttonByText(app.target, fr.french));
    expect(button.disabled).toBe(false);
  });
});

describe('connection code', () => {
  it('the import button needs a code that is not blank', async () => {
    await openSettings();
    const button = $(app.target, '[data-action=import]');
    expect(button.disabled).toBe(true);
    await changeValue(field('connectionCode'), '   \n ');
    expect(button.disabled).toBe(true);
    expect(field('connectionCode').getAttribute('placeholder')).toBe(
      '{\n  "apiBaseUrl": "…/api",\n  "workspaceId": "…",\n  "token": "pmxagent:…"\n}',
    );
  });

  it('imports the code as typed and fills the connection fields from the stored settings', async () => {
    let imported = false;
    const bridge = await openSettings({
      cmd_get_settings: () =>
        imported
          ? pairedSettings({ api_base_url: 'https://new.example/api', workspace_id: 'ws-new' })
          : pairedSettings({ workspace_id: null }),
      cmd_has_token: () => imported,
      cmd_import_connection_code: () => {
        imported = true;
        return null;
      },
    });
    await changeValue(field('defaultProjectId'), 'typed');
    const code = '  {"apiBaseUrl":"https://new.example/api","workspaceId":"ws-new","token":"pmxagent:x"}';
    await changeValue(field('connectionCode'), code);
    await click($(app.target, '[data-action=import]'));
    expect(bridge.callsOf('cmd_import_connection_code').map((c) => c.args)).toEqual([{ code }]);
    expect(field('connectionCode').value).toBe('');
    expect(field('apiBaseUrl').value).toBe('https://new.example/api');
    expect(field('workspaceId').value).toBe('ws-new');
    expect(field('defaultProjectId').value).toBe('typed');
    expect(text(toast())).toBe(fr.connectionImported);
    await click(buttonByText(app.target, fr.tabTracker));
    expect($(app.target, '.setup')).toBeNull();
  });

  it('a refused code shows the backend text and keeps the code', async () => {
    await openSettings({
      cmd_import_connection_code: () => {
        throw '`token` must be the full bearer, starting with pmxagent:';
      },
    });
    await changeValue(field('connectionCode'), '{"token":"nope"}');
    await click($(app.target, '[data-action=import]'));
    expect(text(toast())).toBe('`token` must be the full bearer, starting with pmxagent:');
    expect(field('connectionCode').value).toBe('{"token":"nope"}');
  });
});

describe('token and language', () => {
  it('clearing the token brings the setup card back', async () => {
    const bridge = await openSettings();
    await click($(app.target, '[data-action=clear-token]'));
    expect(bridge.callsOf('cmd_clear_token')).toHaveLength(1);
    expect(text(toast())).toBe(fr.settingsSaved);
    expect($(app.target, '[data-action=clear-token]')).toBeNull();
    await click(buttonByText(app.target, fr.tabTracker));
    expect($(app.target, '.setup')).toBeTruthy();
  });

  it('choosing the current language does nothing; a failed save keeps the new language', async () => {
    const bridge = await openSettings({
      cmd_set_language: () => {
        throw 'writing settings.json';
      },
    });
    await click($(app.target, '[data-lang=fr]'));
    expect(bridge.callsOf('cmd_set_language')).toHaveLength(0);
    await click($(app.target, '[data-lang=en]'));
    expect(text(toast())).toBe('writing settings.json');
    expect(text($(app.target, '.settings h2'))).toBe(TEXTS.en.settingsTitle);
  });

  it('reopening the view drops unsaved edits', async () => {
    await openSettings();
    await changeValue(field('workspaceId'), 'unsaved');
    await click(buttonByText(app.target, fr.tabTracker));
    await click(buttonByText(app.target, fr.tabSettings));
    expect(field('workspaceId').value).toBe(pairedSettings().workspace_id);
  });
});
