// Drafts and keys around New chat in the real window, against the stand-in
// service's own rule-based model: the text and pictures left in a chat that
// nothing was sent in go with the user into the next new chat, also after
// another chat was opened in between, and no key typed after New chat is
// lost, however late the back end's new chat arrives (the page holds the
// answer of create_session until the keys are typed, and its drafts store
// takes each key late).
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, useWindow, waitFor } from './harness.mjs';


const w = useWindow({ artefacts: 'webui-drafts' });
const { script, shot } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const composerText = () => script("return document.querySelector('textarea.composer-input')?.value ?? null;");
const { chipIds, dropPicture } = w;
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const answered = (text) => waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes(`You wrote: ${text}`)), 30000);
const storedUserTexts = () => w.journal("SELECT content FROM messages WHERE role = 'user' ORDER BY rowid").map((r) => String(r.content));
const seam = (name, ...args) => script(`return window.__zarnSeams.${name}(...arguments) ?? null;`, ...args);
const box = () => w.driver.findElement({ css: 'textarea.composer-input' });
const sendReady = () => waitFor(async () => w.driver.findElement({ css: 'button.send-button' }).isEnabled(), 20000);

async function newChat() {
  await w.driver.findElement(byText('button', 'New chat')).click();
}

async function freshChat() {
  await newChat();
  assert.ok(await waitFor(async () => (await transcript()).length === 0 && (await composerText()) === ''), 'a fresh, empty chat is open');
  assert.ok(await waitFor(async () => (await count('.add-image')) === 1, 20000), 'pictures can be attached');
}

const EXISTING = 'The router drops every evening';

describe('a draft left in a chat nothing was sent in', () => {
  before(async () => {
    await w.signIn('drafts@example.com');
    await w.send(EXISTING);
    assert.ok(await answered(EXISTING));
    await idle();
    assert.ok(await waitFor(async () => (await count('.session-row')) === 1, 20000), 'the chat is listed');
  });

  it('goes into the next new chat, picture and all, after another chat was opened in between', async () => {
    await freshChat();
    const DRAFT = 'Kettle beeps twice at night';
    await (await box()).sendKeys(DRAFT);
    await dropPicture('kettle.png');
    const pictures = await chipIds();
    await (await w.driver.findElement({ css: '.session-row' })).click();
    assert.ok(await waitFor(async () => (await transcript()).some((m) => m.includes(`You wrote: ${EXISTING}`))), 'the listed chat is shown');
    assert.equal(await composerText(), '', 'the listed chat has a composer of its own');
    assert.deepEqual(await chipIds(), []);
    await newChat();
    assert.ok(await waitFor(async () => (await composerText()) === DRAFT, 10000), `the draft came along: ${JSON.stringify(await composerText())}`);
    assert.ok(await waitFor(async () => JSON.stringify(await chipIds()) === JSON.stringify(pictures), 10000), `the picture came along: ${await chipIds()}`);
    assert.equal((await transcript()).length, 0, 'in a fresh chat');
    await shot('draft-after-another-chat-and-new-chat');
  });

  it('keeps its picture through New chat, and is sent with it', async () => {
    const pictures = await chipIds();
    assert.equal(pictures.length, 1);
    await newChat();
    assert.ok(await waitFor(async () => (await transcript()).length === 0, 20000), 'a new chat is open');
    assert.ok(await sendReady(), 'the new chat can be sent to');
    assert.ok(await waitFor(async () => JSON.stringify(await chipIds()) === JSON.stringify(pictures), 10000), `the picture is still attached: ${await chipIds()}`);
    assert.equal(await composerText(), 'Kettle beeps twice at night');
    await (await box()).sendKeys(Key.ENTER);
    const sent = await answered('Kettle beeps twice at night');
    await shot('draft-with-picture-sent');
    assert.ok(sent, `sent and answered: ${JSON.stringify(await transcript())} ${JSON.stringify(await composerText())}`);
    await idle();
    assert.equal(await count('.msg-user .sent-thumb'), 1, 'the picture went with the message');
    assert.deepEqual(await chipIds(), []);
  });
});

describe('keys typed after New chat', () => {
  // The back end's new chat reaches the page only after the keys were typed;
  // with `lag` the drafts store takes each key that much later still.
  for (const lag of [0, 80]) {
    it(`all reach the new chat while it is on its way (store lag ${lag} ms)`, async () => {
      await freshChat();
      await (await box()).sendKeys('draf');
      await seam('setComposerLag', lag);
      await seam('holdAnswers', 'create_session', true);
      try {
        await newChat();
        assert.ok(await waitFor(async () => (await seam('heldAnswers', 'create_session')) === 1, 20000), 'the new chat is held on its way');
        await (await box()).sendKeys('t X carried');
        assert.equal(await composerText(), 'draft X carried', 'every key shows while the chat is on its way');
        await shot(`keys-while-opening-${lag}`);
      } finally {
        await seam('holdAnswers', 'create_session', false);
      }
      try {
        assert.ok(await sendReady(), 'the new chat is open');
        await (await box()).sendKeys(' at once');
        const text = 'draft X carried at once';
        assert.equal(await composerText(), text);
        await (await box()).sendKeys(Key.ENTER);
        assert.ok(await answered(text), `sent as typed: ${JSON.stringify(await transcript())}`);
        await idle();
        assert.equal(storedUserTexts().at(-1), text, 'stored byte for byte');
        assert.ok(await waitFor(async () => (await composerText()) === ''), 'the box is empty after the send');
      } finally {
        await seam('setComposerLag', 0);
      }
    });
  }
});
