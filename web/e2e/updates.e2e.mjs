// Service notices and the update state in the real window: the stand-in
// serves a notice feed that the app is pointed at. The update source is the
// app's own fixed https origin; its check goes through the harness's loopback
// catch-all (the proxy of every request that would leave loopback), which
// refuses it, so the window shows one outcome: the check failed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const hour = 3600 * 1000;
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const feedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-notices-'));
const feedFile = path.join(feedDir, 'notices.json');
fs.writeFileSync(
  feedFile,
  JSON.stringify({
    version: 1,
    notices: [
      {
        id: 'slow-answers',
        severity: 'warning',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        dismissible: true,
        platforms: ['macos'],
        audience: 'all',
        text: { en: 'Answers may be slow this afternoon.', es: 'Las respuestas pueden tardar esta tarde.', zh: '今天下午回复可能较慢。' },
        link: 'https://status.zarn.app/today',
      },
      {
        id: 'new-playbooks',
        severity: 'info',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        audience: 'signedIn',
        text: { en: 'New printer playbooks are here.' },
      },
      {
        id: 'for-windows-only',
        severity: 'critical',
        showFrom: iso(Date.now() - hour),
        showUntil: iso(Date.now() + 24 * hour),
        platforms: ['windows'],
        text: { en: 'Windows only: never shown here.' },
      },
      {
        // A maintenance window in progress; its own show window has passed,
        // so it is never shown in the bar but still tells errors to say so.
        id: 'maintenance-now',
        severity: 'info',
        showFrom: iso(Date.now() - 3 * hour),
        showUntil: iso(Date.now() - 2 * hour),
        maintenance: { startsAt: iso(Date.now() - hour), endsAt: iso(Date.now() + 2 * hour) },
        platforms: ['macos'],
        audience: 'all',
        text: { en: 'Maintenance.' },
      },
    ],
  }),
);
after(() => fs.rmSync(feedDir, { recursive: true, force: true }));

const w = useWindow({
  artefacts: 'webui-updates',
  serviceArgs: ['--notices', feedFile],
  appEnv: (win) => ({ ZARN_NOTICES_URL: `${win.serviceUrl}/notices.json` }),
});
const { script, shot, bodyText, reloadWith } = w;

const noticeText = () => script("const b = document.querySelector('.notice-bar'); return b ? b.innerText.trim() : null;");

describe('notices and updates', () => {
  it('shows the notice for everybody on the sign-in screen, never one for another platform', async () => {
    assert.ok(await w.gateSettled());
    const text = await waitFor(noticeText);
    assert.match(text ?? '', /Answers may be slow this afternoon\.\s*Learn more/);
    assert.doesNotMatch(await bodyText(), /Windows only/);
    assert.equal(await script("return document.querySelector('.notice-bar').classList.contains('notice-warning');"), true);
    await shot('notice-signin');
  });

  it('keeps it after sign-in, and a dismissed notice stays away after a restart of the page', async () => {
    await w.signIn('notices@example.com');
    assert.match((await noticeText()) ?? '', /Answers may be slow/);
    await shot('notice-signed-in');
    await w.driver.findElement({ css: '.notice-bar button[aria-label="Close this notice"]' }).click();
    // The notice for signed-in users comes next.
    assert.ok(await waitFor(async () => /New printer playbooks are here\./.test((await noticeText()) ?? '')));
    assert.equal(await script("return localStorage.getItem('zarn-dismissed-notices');"), '["slow-answers"]');
    await reloadWith({});
    assert.ok(await waitFor(async () => (await bodyText()).includes('New chat'), 30000));
    assert.ok(await waitFor(async () => /New printer playbooks/.test((await noticeText()) ?? '')));
    assert.doesNotMatch(await bodyText(), /Answers may be slow/);
    await shot('notice-after-dismiss');
  });

  it('shows the failed check of the fixed source in the about card, and checks again on Retry', async () => {
    await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Version 2.5.42')));
    const card = () => script("return document.querySelector('.about-name')?.closest('.settings-card')?.innerText ?? '';");
    assert.ok(await waitFor(async () => /Needs attention/.test(await card()), 30000), 'the about card says the check failed');
    assert.match(await card(), /Could not check for updates\./);
    // The check went to the built-in source and was stopped on loopback.
    const tries = w.outbound.filter((t) => t === 'api.zarn.app:443').length;
    assert.ok(tries >= 1);
    assert.deepEqual([...new Set(w.outbound)], ['api.zarn.app:443'], 'nothing else tried to leave loopback');
    await script("document.querySelector('.about-name')?.closest('.settings-card')?.scrollIntoView({ block: 'center' }); return true;");
    await shot('about-update');
    await w.driver.findElement(byText('button', 'Retry')).click();
    assert.ok(await waitFor(async () => w.outbound.filter((t) => t === 'api.zarn.app:443').length > tries, 30000), 'Retry checked again');
    assert.ok(await waitFor(async () => /Needs attention/.test(await card()), 30000));
  });

  it('says the service is being serviced, in the secondary colour, when the account cannot be read during maintenance', async () => {
    await w.stopService();
    await script("window.dispatchEvent(new Event('zarn:refresh-account')); return true;");
    const alert = await waitFor(async () => {
      const text = await script("const p = document.querySelector('.alert-area p'); return p ? p.innerText : null;");
      return text && /being serviced/.test(text) ? text : null;
    }, 30000);
    assert.match(alert ?? '', /^Zarn is being serviced right now\. Please try again after .+\.$/);
    const colour = await script("return getComputedStyle(document.querySelector('.alert-area p')).color;");
    const secondary = await script(
      "const probe = document.createElement('span'); probe.style.color = 'var(--color-text-secondary)'; document.body.append(probe); const c = getComputedStyle(probe).color; probe.remove(); return c;",
    );
    assert.equal(colour, secondary);
    await shot('gate-maintenance');
  });
});
