// Typed text in the real window is never lost or reordered: the page is kept
// busy (a loop that takes most of every frame) and the drafts store is slowed
// so each of its writes lands late, then messages are typed key by key at full
// speed and sent at once; each must reach the service as typed, byte for byte.
// Text typed while Zarn still answers stays in the box, with a word on why it
// was not sent, and goes out as typed once the answer is in. The stand-in
// forwards its model endpoint to the small scripted model below, which holds
// the answer to a message that begins with HOLD until the flow lets it go.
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
    // Only a message that begins with the word: a summary of a chat that
    // holds such messages is answered at once.
    if (/^HOLD\b/.test(said)) model.held.push(reply);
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

describe('the first message of a new chat', () => {
  it('keeps every key typed right behind it, and takes keys that no control has', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    const box = await waitFor(async () => {
      const el = await w.driver.findElement({ css: 'textarea.composer-input' });
      return (await el.isEnabled()) && (await count('.msg')) === 0 ? el : null;
    }, 30000);
    assert.ok(box, 'the new chat is open and empty');
    const first = 'My printer stopped printing';
    const rest = 'It also beeps twice, typed at once';
    const before = (await userBubbles()).length;
    // Enter, and the next words right behind it, where the keyboard is.
    await box.sendKeys(first, Key.ENTER);
    await w.driver.actions().sendKeys(rest).perform();
    assert.ok(await waitFor(async () => (await userBubbles()).length === before + 1, 30000), 'the first message was sent');
    assert.ok(await waitFor(async () => (await boxText()) === rest), `the words typed after it are in the box: ${JSON.stringify(await boxText())}`);
    assert.ok(await idle(), 'Zarn answered');
    assert.equal(await boxText(), rest, 'they are still there once the answer is in');
    assert.equal(await script("return document.activeElement === document.querySelector('textarea.composer-input');"), true, 'the box has the keyboard');
    assert.ok(!storedUserTexts().includes(rest), 'nothing of them was sent');
    await shot('typed-after-first-message');

    // No control has the keyboard (a click on the transcript): keys go to the box.
    await script('document.activeElement.blur(); return true;');
    await w.driver.actions().sendKeys(' and more').perform();
    assert.ok(await waitFor(async () => (await boxText()) === `${rest} and more`), `keys with no control to take them reach the box: ${JSON.stringify(await boxText())}`);
    // Another control keeps its own keys.
    await script("document.querySelector('nav .sidebar-new, nav button').focus(); return true;");
    await w.driver.actions().sendKeys('xyz').perform();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await boxText(), `${rest} and more`, 'keys typed on a button stay there');
    await w.driver.findElement({ css: 'textarea.composer-input' }).sendKeys(Key.ENTER);
    assert.ok(await waitFor(async () => (await userBubbles()).at(-1) === `${rest} and more`, 30000), 'and it goes out on Enter');
    assert.ok(await idle());
  });
});

describe('a key typed into a chat with a transcript', () => {
  it('draws the composer only, not the rows of the conversation', async () => {
    // Store writes at once, so each key's drawing is done before the next check.
    await script('clearInterval(window.__slowPage); window.__zarnSeams.setComposerLag(0); return true;');
    // The first chat of this window, with its dozen turns: the oldest in the list.
    await w.driver.findElement({ css: '.session-row:last-child' }).click();
    await waitFor(async () => (await count('.msg')) >= 20, 30000);
    assert.ok(await idle());
    const rows = await count('.msg');
    assert.ok(rows >= 20, `the chat has a transcript to draw (${rows} rows)`);
    // Every row draws its clock time with a fresh formatter: counting them
    // counts the rows drawn.
    await script(
      `const Real = Intl.DateTimeFormat;
       window.__rowsDrawn = 0;
       Intl.DateTimeFormat = function (...args) { window.__rowsDrawn++; return new Real(...args); };
       Intl.DateTimeFormat.prototype = Real.prototype;
       document.querySelector('textarea.composer-input').focus();
       return true;`,
    );
    const typed = 'Every key here is one frame';
    await w.driver.actions().sendKeys(typed).perform();
    assert.ok(await waitFor(async () => (await boxText()) === typed));
    // A row drawn by the opened chat settling (its changes read late) may
    // land here; a key that drew the conversation would draw every row.
    const drawn = await script('return window.__rowsDrawn;');
    assert.ok(drawn < typed.length, `${typed.length} keys drew ${drawn} rows of a conversation of ${rows}`);
    // The count does see the rows a new message draws.
    await w.driver.actions().sendKeys(Key.ENTER).perform();
    assert.ok(await waitFor(async () => (await script('return window.__rowsDrawn;')) > 0, 30000), 'a new message draws its row');
    assert.ok(await idle());
  });
});

describe('the thinking line of a new turn', () => {
  it('counts its seconds from the new turn, not from the step before it', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await count('.msg')) === 0, 30000), 'a new chat is open');
    await w.send('A first turn');
    assert.ok(await waitFor(async () => (await count('.msg-assistant')) === 1, 30000), 'Zarn answered');
    assert.ok(await idle());
    // The last turn's step is some seconds old by now.
    await new Promise((r) => setTimeout(r, 3500));
    await script(
      `window.__thinking = [];
       window.__sentAt = null;
       document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && window.__sentAt === null) window.__sentAt = performance.now(); }, true);
       new MutationObserver(() => {
         const el = document.querySelector('.thinking-text');
         if (el && window.__sentAt !== null) window.__thinking.push({ text: el.textContent, ms: performance.now() - window.__sentAt });
       }).observe(document.body, { subtree: true, childList: true, characterData: true });
       return true;`,
    );
    await w.driver.findElement({ css: 'textarea.composer-input' }).sendKeys('HOLD the timer', Key.ENTER);
    assert.ok(await waitFor(async () => model.held.length === 1, 30000), 'the turn runs');
    // Long enough to see the clock tick.
    await waitFor(async () => (await script('return window.__thinking.some((t) => / 2s$/.test(t.text));')), 10000);
    const seen = await script('return window.__thinking;');
    model.held.shift()();
    assert.ok(await idle());
    assert.ok(seen.length > 0, 'the thinking line was shown');
    for (const { text, ms } of seen) {
      const seconds = Number(/ (\d+)s$/.exec(text)?.[1] ?? 0);
      assert.ok(seconds <= Math.floor(ms / 1000) + 1, `"${text}" shown ${Math.round(ms)} ms after sending: ${JSON.stringify(seen.slice(0, 4))}`);
    }
  });
});
