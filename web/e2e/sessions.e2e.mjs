// Chat sessions in the real window: start a chat and get the stand-in's
// answer, start a second one, and switch back through the sidebar.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-sessions' });
const { script, shot, bodyText } = w;

const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const rows = () => script("return [...document.querySelectorAll('.session-row .session-title')].map(e => e.textContent.trim());");

const answered = (text) =>
  waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes(`You wrote: ${text}`)), 30000);

describe('chat sessions', () => {
  before(async () => {
    await w.signIn('sessions@example.com');
  });

  it('starts a chat and shows the answer under the message', async () => {
    await w.send('Good morning, first chat');
    assert.ok(await answered('Good morning, first chat'), 'the stand-in answered');
    const t = await transcript();
    assert.match(t[0], /^user: Good morning, first chat/);
    assert.ok(await waitFor(async () => (await rows()).length === 1), 'the sidebar lists the chat');
    await shot('chat-first');
  });

  it('starts a new chat that leaves the first one in the list', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await transcript()).length === 0), 'the new chat is empty');
    await w.send('Hi again, second chat');
    assert.ok(await answered('Hi again, second chat'));
    assert.ok(await waitFor(async () => (await rows()).length === 2), `both chats are listed: ${await rows()}`);
    await shot('chat-second');
  });

  it('switches back to the first chat from the sidebar', async () => {
    const listed = await rows();
    // Newest first: the first chat is the second row.
    const first = await w.driver.findElements({ css: '.session-row' });
    await first[1].click();
    assert.ok(
      await waitFor(async () => (await transcript()).some((m) => m.includes('You wrote: Good morning, first chat'))),
      'the first transcript is back',
    );
    const t = await transcript();
    assert.ok(!t.some((m) => m.includes('second chat')), `only the first chat is shown: ${t}`);
    assert.equal(await script("return document.querySelectorAll('.session-row.shown').length;"), 1);
    assert.equal(listed.length, 2);
    await shot('chat-switched');

    await (await w.driver.findElements({ css: '.session-row' }))[0].click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: Hi again, second chat')));
  });

  it('keeps a draft typed into a fresh chat through a language change and New chat', async () => {
    const DRAFT = 'Hello, this draft waited for me';
    const composer = () => script("return document.querySelector('textarea.composer-input')?.value ?? null;");
    const listed = (await rows()).length;
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await transcript()).length === 0 && (await composer()) === ''), 'a fresh chat is open');
    const box = await waitFor(async () => {
      const el = await w.driver.findElement({ css: 'textarea.composer-input' });
      return (await el.isEnabled()) ? el : null;
    });
    await box.sendKeys(DRAFT);
    await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();
    assert.ok(await waitFor(async () => (await count('.settings-card')) > 0), 'the settings are shown');
    await script("const s = document.querySelector('select.select-field'); s.value = 'es'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    assert.ok(await waitFor(async () => (await bodyText()).includes('Ajustes')), 'the window speaks Spanish');
    await w.driver.findElement(byText('button', 'Nuevo chat')).click();
    const kept = await waitFor(async () => ((await composer()) === DRAFT ? DRAFT : null), 10000);
    await shot('draft-after-language-and-new-chat');
    assert.equal(kept, DRAFT, `the draft is in the composer: ${JSON.stringify(await composer())}`);
    assert.equal((await transcript()).length, 0, 'in a fresh chat');
    assert.equal((await rows()).length, listed, 'no empty chat was added to the list');
    // Back to English, the draft sent from here.
    await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Ajustes"]' }).click();
    await script("const s = document.querySelector('select.select-field'); s.value = 'en'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
    assert.ok(await waitFor(async () => (await bodyText()).includes('New chat')));
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await composer()) === DRAFT, 10000), 'the draft is still there');
    const button = await waitFor(async () => {
      const b = await w.driver.findElement({ css: 'button.send-button' });
      return (await b.isEnabled()) ? b : null;
    });
    assert.ok(button, 'the draft can be sent');
    await button.click();
    const sent = await answered(DRAFT);
    await shot('draft-sent');
    assert.ok(sent, `and goes out as a message: ${JSON.stringify(await transcript())}`);
  });
});
