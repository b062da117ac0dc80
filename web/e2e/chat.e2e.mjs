// End-to-end flows of the chat in the real window: approvals that run a tool
// or are refused, a stopped turn, questions with a secret, cards, images and a
// hostile reply. The stand-in service forwards its model endpoint to the small
// scripted model below, which answers by the words of the last user message.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { byText, forwardModelTo, giveFileInput, modelReply, toolUseId, useWindow, waitFor } from './harness.mjs';

const SECRET = 'hunter2-Wq9-never-shown';
const HUGE = 'A very long answer line that keeps going. '.repeat(5000);

const model = { bodies: [], home: '', busyOnce: false };

// A small real PNG: a 64x48 gradient.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([x * 4, y * 5, 160], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function lastTurn(messages) {
  const last = messages.at(-1) ?? {};
  if (typeof last.content === 'string') return { text: last.content, toolResult: null, images: 0 };
  const blocks = Array.isArray(last.content) ? last.content : [];
  const result = blocks.find((b) => b.type === 'tool_result');
  const text = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const images = blocks.filter((b) => b.type === 'image').length;
  const out = typeof result?.content === 'string' ? result.content : JSON.stringify(result?.content ?? '');
  return { text, toolResult: result ? out : null, images };
}

const text = (t) => modelReply([{ type: 'text', text: t }]);
const tool = (name, input) => modelReply([{ type: 'tool_use', id: toolUseId(), name, input }], 'tool_use');

// The scripted model: one rule per flow, keyed by a word in the user's text.
function answer(body) {
  const turn = lastTurn(body.messages ?? []);
  if (turn.toolResult !== null) return text(`Done. The tool said: ${turn.toolResult.slice(0, 200)}`);
  const t = turn.text;
  if (t.includes('APPROVE-FLOW')) {
    return tool('move_to_trash', { path: path.join(model.home, 'Documents', 'old-notes.txt'), reason: 'Move old-notes.txt to the Trash to free space.' });
  }
  if (t.includes('DENY-FLOW')) {
    return tool('move_to_trash', { path: path.join(model.home, 'Documents', 'keep-me.txt'), reason: 'Move keep-me.txt to the Trash.' });
  }
  if (t.includes('HOSTILE-FLOW')) {
    return text(
      '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"> **bold** ' +
        '[click me](javascript:window.__pwned=3) <b onmouseover=alert(1)>hover</b>\n\n' +
        HUGE +
        '\n\nEND-OF-HUGE',
    );
  }
  if (t.includes('IMAGE-FLOW')) return text(`I can see ${turn.images} image(s).`);
  if (t.includes('QUESTION-FLOW')) {
    return tool('ui_user_question', {
      questions: [{ header: 'Wi-Fi password', question_md: 'Type the password of your **home** network.', secure_input: { secret_name: 'wifi_password', placeholder: 'Password' } }],
    });
  }
  if (t.includes('[SECRET:wifi_password] stored securely')) return text('Thanks, the password is saved for this chat.');
  if (t.includes('CARD-FLOW')) {
    return tool('ui_spa', {
      situation_md: 'Your Wi-Fi signal is weak in this room.',
      findings: [
        { label: 'Signal', value: '-78 dBm', tone: 'bad', sub: 'weak' },
        { label: 'Band', value: '2.4 GHz', tone: 'neutral' },
        { label: 'Router', value: 'Reachable', tone: 'good' },
        { label: 'Config', value: '/etc/resolv.conf', tone: 'neutral' },
      ],
      steps: [
        { label: 'Check the router channel', status: 'done' },
        { label: 'Open network settings', status: 'active' },
        { label: 'Move closer to the router', who: 'you' },
      ],
      action_label: 'OPEN_SETTINGS',
      action_type: 'RUN_STEP',
    });
  }
  if (t.includes('OPEN_SETTINGS')) return tool('ui_done', { summary_md: 'Network settings are open. Move closer to the router if it stays slow.' });
  return text('OK.');
}

const server = http.createServer((req, res) => {
  let data = '';
  req.on('data', (d) => (data += d));
  req.on('end', () => {
    model.bodies.push(data);
    let body = {};
    try {
      body = JSON.parse(data);
    } catch {
      /* answered as an empty turn */
    }
    const last = lastTurn(body.messages ?? []).text;
    if (last.includes('BUSY-FLOW') && !model.busyOnce) {
      // The first try meets a busy service that asks for 42 seconds.
      model.busyOnce = true;
      res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '42' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'rate_limited', message: 'busy' } }));
      return;
    }
    if (last.includes('SLOW-FLOW')) {
      // Never answers: the turn waits until the user stops it.
      req.socket.on('close', () => res.destroy());
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer(body)));
  });
});
await forwardModelTo(server);

const w = useWindow({ artefacts: 'webui-chat' });
const { script, invoke, shot, bodyText } = w;

const composer = () => w.driver.findElement({ css: 'textarea.composer-input' });
// The rendered text of the first match (dialogs fade in, so the driver's own
// visibility rules would read them as empty for a moment).
const textOf = (css) => script('const el = document.querySelector(arguments[0]); return el ? el.innerText : null;', css);
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);

async function send(message) {
  const box = await composer();
  await waitFor(async () => (await box.isEnabled()) || null);
  await box.sendKeys(message);
  await w.driver.findElement({ css: '.send-button' }).click();
}

// Chooses a file in the composer's file chooser; where the driver cannot
// type into a hidden chooser, the page is handed the same file.
async function chooseFile(file, type) {
  const input = await w.driver.findElement({ css: 'input.file-input' });
  try {
    await input.sendKeys(file);
  } catch {
    await giveFileInput(script, file, type);
  }
}

async function openSessionId() {
  const list = await invoke('list_sessions');
  return list.ok?.[0]?.id;
}

describe('chat', () => {
  before(async () => {
    model.home = w.home;
    fs.mkdirSync(path.join(w.home, 'Documents'), { recursive: true });
    fs.writeFileSync(path.join(w.home, 'Documents', 'old-notes.txt'), 'old notes\n');
    fs.writeFileSync(path.join(w.home, 'Documents', 'keep-me.txt'), 'keep\n');
    await w.mounted();
    await w.signIn('chatter@example.com');
    await waitFor(async () => (await count('textarea.composer-input')) === 1);
    await shot('chat-empty');
  });

  it('asks before a change, shows what runs and that it can be undone, then runs it', async () => {
    await send('APPROVE-FLOW please clean up my notes');
    const dialogText = await waitFor(async () => textOf('.approval-dialog'), 30000);
    assert.ok(dialogText, 'the approval dialog opened');
    assert.match(dialogText, /Can Zarn do this\?/);
    assert.match(dialogText, /Move old-notes\.txt to the Trash to free space\./);
    assert.equal(await script("return document.querySelector('.approval-badge').dataset.recovery;"), 'auto');
    assert.match(dialogText, /Zarn can undo this/);
    assert.match(await bodyText(), /Waiting for your answer/);
    await w.driver.findElement({ css: '.approval-dialog .tech-toggle' }).click();
    const exact = await textOf('.approval-exact');
    assert.match(exact, /old-notes\.txt/);
    assert.doesNotMatch(exact, /"reason"/);
    assert.match(await textOf('.approval-dialog'), /Tool: move_to_trash/);
    await shot('approval-dialog');

    await w.driver.findElement(byText('button', 'Go ahead')).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Done. The tool said'), 30000), 'the answer after the tool arrived');
    await idle();
    assert.equal(await count('.approval-dialog'), 0);
    assert.match(await bodyText(), /Approved: Move old-notes\.txt to the Trash to free space\./);
    assert.equal(fs.existsSync(path.join(w.home, 'Documents', 'old-notes.txt')), false, 'the file left its folder');
    const changes = await invoke('get_changes', { sessionId: await openSessionId() });
    assert.equal(changes.ok.length, 1);
    assert.equal(changes.ok[0].tool_name, 'move_to_trash');
    const last = await script('return window.__zarnChatDebug.last();');
    assert.deepEqual(last.changeIds, [changes.ok[0].id]);
    await shot('approval-done');
  });

  it('refuses a change from the dialog with Escape and nothing moves', async () => {
    await send('DENY-FLOW remove the other file');
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000));
    await w.driver.actions().sendKeys('\uE00C').perform();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Skipped: Move keep-me.txt to the Trash.'), 30000));
    await idle();
    assert.equal(fs.existsSync(path.join(w.home, 'Documents', 'keep-me.txt')), true);
    const denied = model.bodies.at(-1);
    assert.match(denied, /tool_result/);
    await shot('approval-denied');
  });

  it('stops a running turn once and gives the text back to the composer', async () => {
    await send('SLOW-FLOW take your time');
    const stop = await waitFor(async () => w.driver.findElement({ css: '.stop-button' }), 15000);
    assert.ok(stop);
    assert.ok(await waitFor(async () => (await count('.thinking')) === 1));
    await shot('thinking');
    await stop.click();
    assert.ok(await waitFor(async () => /Stopped before sending/.test(await bodyText()), 20000), 'the stop note is shown');
    await idle();
    assert.equal(await (await composer()).getAttribute('value'), 'SLOW-FLOW take your time');
    const texts = await script("return window.__zarnChatDebug.snapshot().filter(m => m.role === 'user').map(m => m.content);");
    assert.ok(!texts.includes('SLOW-FLOW take your time'), 'the stopped message left the transcript');
    await shot('stopped');
    await (await composer()).clear();
    await script("const el = document.querySelector('textarea.composer-input'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  });

  it('asks for a secret that goes only to the secret store', async () => {
    const seen = [];
    await script("window.__e2eEvents = []; window.__ZARN_INTERNALS__.listen('debug-log', e => window.__e2eEvents.push(JSON.stringify(e))); return true;");
    await send('QUESTION-FLOW connect me');
    const field = await waitFor(async () => w.driver.findElement({ css: '.card-question input[type="password"]' }), 30000);
    assert.ok(field, 'the question card asks with a password field');
    await idle();
    assert.equal(await field.getAttribute('autocomplete'), 'off');
    await field.sendKeys(SECRET);
    await shot('secure-question');
    // The button takes the typed secret only once the card has drawn it enabled.
    const submit = await w.driver.findElement({ css: '.card-question .card-actions button' });
    await waitFor(async () => (await submit.isEnabled()) || null);
    await submit.click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('the password is saved'), 30000));
    await idle();
    assert.match(await bodyText(), /\[SECRET:wifi_password\] stored securely/);
    assert.match(await bodyText(), /Answered/);
    seen.push(await bodyText());
    seen.push(JSON.stringify(await script('return window.__zarnChatDebug.snapshot();')));
    seen.push(JSON.stringify(await script('return window.__e2eEvents;')));
    seen.push(await script("return document.querySelector('.card-question input[type=\"password\"]').value;"));
    seen.push(JSON.stringify(await invoke('get_session_messages', { sessionId: await openSessionId() })));
    seen.push(...model.bodies);
    for (const s of seen) assert.ok(!s.includes(SECRET), 'the secret stays out of the page, the journal and the model');
    await shot('secure-answered');
  });

  it('draws an action card with findings and steps, and confirms with its raw label', async () => {
    await send('CARD-FLOW my wifi is slow');
    const card = await waitFor(async () => w.driver.findElement({ css: '.card-action' }), 30000);
    assert.ok(card);
    await idle();
    const cardText = await textOf('.card-action');
    assert.match(cardText, /weak in this room/);
    assert.equal(await count('.card-action .finding'), 3, 'the path goes into the technical details');
    assert.match(cardText, /Open Settings/);
    await shot('action-card');
    await w.driver.findElement(byText('button', 'Open Settings')).click();
    assert.ok(await waitFor(async () => (await count('.card-result')) === 1, 30000));
    await idle();
    const users = await script("return window.__zarnChatDebug.snapshot().filter(m => m.role === 'user').map(m => m.content);");
    assert.equal(users.at(-1), 'OPEN_SETTINGS');
    assert.match(await bodyText(), /Started/);
    await shot('result-card');
  });

  it('attaches an image, shows its chip and sends it with the message', async () => {
    const file = path.join(w.work, 'wifi-screen.png');
    fs.writeFileSync(file, png(64, 48));
    assert.ok(await waitFor(async () => (await count('.add-image')) === 1), 'images can be attached');
    await chooseFile(file, 'image/png');
    assert.ok(await waitFor(async () => (await count('.image-chip')) === 1, 20000), 'the chip is shown');
    const chip = await textOf('.image-chip');
    assert.match(chip, /Image 1 · wifi-screen\.png/);
    assert.match(await bodyText(), /Images are stored for a short time/);
    assert.equal(await script("return localStorage.getItem('zarn.imagePrivacyNoticeSeen');"), 'true');
    await shot('image-chip');
    const chipId = await script("return document.querySelector('.image-chip').dataset.id;");
    await send('IMAGE-FLOW what does this show?');
    assert.ok(await waitFor(async () => (await bodyText()).includes('I can see 1 image(s).'), 30000), 'the model received the image');
    const stored = await invoke('get_session_messages', { sessionId: await openSessionId() });
    const sent = stored.ok.filter((m) => m.role === 'user').at(-1);
    assert.match(sent.content, /IMAGE-FLOW/);
    assert.deepEqual(sent.imageAttachments?.map((a) => a.id), [chipId], 'the message was stored with its image');
    await idle();
    assert.equal(await count('.image-chip'), 0, 'the composer is empty again');
    assert.equal(await count('.msg-user .sent-thumb'), 1, 'the sent message shows its image');
    assert.ok(await script("return document.querySelector('.msg-user .sent-thumb').src.startsWith('data:image/');"));
    await shot('image-sent');
  });

  it('refuses a file that is not a PNG or JPEG', async () => {
    const file = path.join(w.work, 'notes.txt');
    fs.writeFileSync(file, 'plain text');
    await chooseFile(file, 'text/plain');
    assert.ok(await waitFor(async () => (await bodyText()).includes('Choose a PNG or JPEG image.'), 10000));
    assert.equal(await count('.image-chip'), 0);
  });
  it('keeps a message the busy service refused and says how long to wait, with copyable details', async () => {
    await send('BUSY-FLOW are you there?');
    assert.ok(await waitFor(async () => /please wait 42 seconds/.test(await bodyText()), 30000), 'the wait is shown');
    await idle();
    const users = await script("return window.__zarnChatDebug.snapshot().filter(m => m.role === 'user').map(m => m.content);");
    assert.equal(users.at(-1), 'BUSY-FLOW are you there?', 'the message stays in the transcript');
    const details = await textOf('.msg-error:last-of-type .error-line');
    assert.match(details, /^rate_limited · Zarn \S+ linux · \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(await (await composer()).getAttribute('value'), '', 'nothing comes back into the composer');
    await shot('send-failed');
  });

  it('takes a screenshot of the display into a chip', async () => {
    await w.driver.findElement({ css: '.add-image' }).click();
    const menu = await waitFor(async () => textOf('.add-image-menu'));
    assert.match(menu, /Add a picture/);
    await shot('add-image-menu');
    await w.driver.findElement(byText('button', 'Take a screenshot')).click();
    const label = await waitFor(async () => textOf('.image-chip'), 30000);
    assert.match(label ?? String(await textOf('.image-status')), /Screenshot/);
    await shot('screenshot-chip');
    await w.driver.findElement({ css: '.image-chip .chip-remove' }).click();
    assert.ok(await waitFor(async () => (await count('.image-chip')) === 0));
  });

  it('opens the preview of a sent image and closes it with Escape', async () => {
    await w.driver.findElement({ css: '.msg-user .sent-open' }).click();
    assert.ok(await waitFor(async () => script("const i = document.querySelector('.image-preview img.preview-image'); return !!i && i.src.startsWith('data:image/');")));
    await shot('image-preview');
    await w.driver.actions().sendKeys('\uE00C').perform();
    assert.ok(await waitFor(async () => (await count('.image-preview')) === 0));
  });

  it('takes dropped and pasted images up to three and says when the list is full', async () => {
    const b64 = png(40, 30).toString('base64');
    const fire = (kind, names) =>
      script(
        `const [kind, b64, names] = arguments;
         const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
         const dt = new DataTransfer();
         for (const n of names) dt.items.add(new File([bytes], n, { type: 'image/png' }));
         const target = kind === 'drop' ? document.querySelector('form.composer') : document.querySelector('textarea.composer-input');
         const e = kind === 'drop'
           ? new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })
           : new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
         target.dispatchEvent(e);
         return e.defaultPrevented;`,
        kind,
        b64,
        names,
      );
    assert.equal(await fire('drop', ['a.png', 'b.png']), true, 'the composer takes the drop');
    assert.ok(await waitFor(async () => (await count('.image-chip')) === 2, 20000), 'two chips after the drop');
    assert.equal(await fire('paste', ['c.png', 'd.png', 'e.png']), true, 'the composer takes the paste');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You can attach up to 3 images to one message.'), 20000));
    assert.equal(await count('.image-chip'), 3);
    assert.equal(await script("return document.querySelector('.add-image').disabled;"), true, 'the add button is off with a full list');
    await shot('image-list-full');
    for (let i = 0; i < 3; i++) await w.driver.findElement({ css: '.image-chip .chip-remove' }).click();
    assert.ok(await waitFor(async () => (await count('.image-chip')) === 0));
  });

  it('shows a hostile reply as text, never as markup or script', async () => {
    await send('HOSTILE-FLOW');
    assert.ok(await waitFor(async () => (await bodyText()).includes('END-OF-HUGE'), 60000), 'the whole reply is shown');
    await idle();
    assert.equal(await script('return window.__pwned === undefined;'), true);
    assert.equal(await count('.transcript script, .transcript img[src="x"], .transcript b'), 0);
    assert.equal(await script("return [...document.querySelectorAll('a')].every(a => !/^javascript:/i.test(a.getAttribute('href') || ''));"), true);
    const shown = await bodyText();
    assert.match(shown, /<script>window\.__pwned = 1<\/script>/);
    assert.match(shown, /bold click me <b onmouseover=alert\(1\)>hover<\/b>/, 'the link with a script address stays plain text');
    await script("[...document.querySelectorAll('.msg-user')].at(-1).scrollIntoView({ block: 'start' }); return true;");
    await shot('hostile-reply');
  });
});
