// Typed text in the real window is never lost or reordered: the page is kept
// busy (a loop that takes most of every frame) and the drafts store is slowed
// so each of its writes lands late, then messages are typed key by key at full
// speed and sent at once; each must reach the service as typed, byte for byte.
// Text typed while Zarn still answers stays in the box, with a word on why it
// was not sent, and goes out as typed once the answer is in. The stand-in
// forwards its model endpoint to the small scripted model below, which holds
// the answer to a message with HOLD until the flow lets it go.
import assert from 'node:assert/strict';
import http from 'node:http';
import { before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, forwardModelTo, modelReply, useWindow, waitFor } from './harness.mjs';

const model = { received: [], held: [] };

function userText(body) {
  const last = (body.messages ?? []).at(-1) ?? {};
  if (typeof last.content === 'string') return last.content;
  return (Array.isArray(last.content) ? last.content : [])
    .filter((b) => b.type === 'text')
    .map((b) => b.text)
    .join('\n');
}

const server = http.createServer((req, res) => {
  let data = '';
  req.on('data', (d) => (data += d));
  req.on('end', () => {
    let body = {};
    try {
      body = JSON.parse(data);
    } catch {
      /* answered as an empty turn */
    }
    const said = userText(body);
    model.received.push(said);
    const reply = () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(modelReply([{ type: 'text', text: `Noted (${model.received.length}).` }])));
    };
    if (said.includes('HOLD')) model.held.push(reply);
    else reply();
  });
});
await forwardModelTo(server);

const w = useWindow({ artefacts: 'webui-typing' });
const { script, shot } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const boxText = () => script("return document.querySelector('textarea.composer-input')?.value ?? null;");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const userBubbles = () => script("return [...document.querySelectorAll('.msg-user .bubble-user')].map((b) => b.textContent);");
const storedUserTexts = () => w.journal("SELECT content FROM messages WHERE role = 'user' ORDER BY rowid").map((r) => String(r.content));

// What a quick typist hands the box: braces, quotes, a tilde, spaces.
const message = (n) => `move_to_trash {"path": "~/Old stuff ${n}", "reason": "cleanup ${n}"} and then tell me (${n}) what's left`;

// Keeps the page's main thread busy for about 25 ms of every 30.
const SLOW_PAGE = `window.__slowPage = setInterval(() => { const end = performance.now() + 25; while (performance.now() < end); }, 30); return true;`;

describe('typing into a slowed page', () => {
  before(async () => {
    await w.signIn('typing@example.com');
    await w.driver.findElement(byText('button', 'New chat')).click();
    // The chat exists once something was sent to it.
    await w.send('Hello');
    assert.ok(await waitFor(async () => (await userBubbles()).length === 1 && (await idle()), 30000), 'the chat is open and idle');
    assert.equal(await script('return !!window.__zarnSeams?.setComposerLag;'), true, 'the page offers its seam');
    await script('window.__zarnSeams.setComposerLag(60); return true;');
    await script(SLOW_PAGE);
  });

  it('sends each message exactly as typed, many times over', async () => {
    const box = await w.driver.findElement({ css: 'textarea.composer-input' });
    const sent = ['Hello'];
    for (let n = 1; n <= 12; n++) {
      assert.ok(await idle(), `turn ${n}: Zarn is idle`);
      const text = message(n);
      // Typed and sent in one go, Enter right behind the last key.
      await box.sendKeys(text, Key.ENTER);
      sent.push(text);
      assert.ok(await waitFor(async () => (await userBubbles()).length === sent.length, 30000), `message ${n} was sent`);
      assert.ok(await idle(), `turn ${n} ended`);
      assert.deepEqual(await userBubbles(), sent, `message ${n} shows as typed`);
      assert.equal(await boxText(), '', `the box is empty after message ${n}`);
    }
    assert.deepEqual(storedUserTexts(), sent, 'the journal holds every message byte for byte');
    for (const text of sent) assert.ok(model.received.some((r) => r.includes(text)), `the service got "${text}"`);
    await shot('typed-under-load');
  });

  it('keeps what is typed while Zarn still answers, says why, and sends it as typed afterwards', async () => {
    const box = await w.driver.findElement({ css: 'textarea.composer-input' });
    for (let n = 1; n <= 4; n++) {
      const before = (await userBubbles()).length;
      await box.sendKeys(`HOLD ${n}: wait for me`, Key.ENTER);
      assert.ok(await waitFor(async () => model.held.length === 1 && (await count('.stop-button')) === 1, 30000), `turn ${n} runs`);
      const later = `${message(100 + n)} typed while Zarn was busy`;
      await box.sendKeys(later);
      // Enter while the turn runs sends nothing and loses nothing.
      await box.sendKeys(Key.ENTER);
      assert.ok(await waitFor(async () => (await script("return document.querySelector('.composer-guard[role=\"status\"]')?.innerText ?? '';")).includes('still answering')), 'the window says why it was not sent');
      if (n === 1) await shot('typed-while-busy');
      assert.equal(await boxText(), later, 'the text stays in the box as typed');
      assert.equal((await userBubbles()).length, before + 1, 'it was not sent');
      model.held.shift()();
      assert.ok(await idle(), `turn ${n} ended`);
      assert.equal(await count('.composer-guard'), 0, 'the word goes with the turn');
      assert.equal(await boxText(), later, 'the text is still there after the turn');
      await box.sendKeys(Key.ENTER);
      assert.ok(await waitFor(async () => (await userBubbles()).length === before + 2, 30000), 'it goes out now');
      assert.equal((await userBubbles()).at(-1), later);
      assert.ok(await idle());
      assert.equal(storedUserTexts().at(-1), later, 'stored byte for byte');
    }
  });
});
