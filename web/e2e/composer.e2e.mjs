// The composer in the real window, against the stand-in service's own
// rule-based model: a question that asks for a secret keeps it out of the
// chat, a draft (text and pictures) outlasts every move around the window,
// and a chat deleted while its turn runs says so.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const EMAIL = 'composer@example.com';
const SECRET = 'sk-e2e-Zq81-never-in-chat';

const w = useWindow({ artefacts: 'webui-composer' });
const { script, shot, bodyText } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const composerText = () => script("return document.querySelector('textarea.composer-input')?.value ?? null;");
const { chipIds, dropPicture } = w;
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const answered = (text) => waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes(`You wrote: ${text}`)), 30000);

// The composer's text as a user leaves it: cleared by the page's own input
// event, then typed key by key.
async function typeDraft(text) {
  await script(
    "const el = document.querySelector('textarea.composer-input'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true })); return true;",
  );
  if (text !== '') await w.driver.findElement({ css: 'textarea.composer-input' }).sendKeys(text);
}

// The chips show once the image policy is read, each time the chat view is built.
const picturesShown = async () => assert.ok(await waitFor(async () => (await count('.add-image')) === 1, 20000), 'pictures can be attached');

async function clearComposer() {
  await picturesShown();
  await typeDraft('');
  while ((await count('.image-chip')) > 0) {
    const n = await count('.image-chip');
    await w.driver.findElement({ css: '.image-chip .chip-remove' }).click();
    await waitFor(async () => (await count('.image-chip')) < n);
  }
}

const sidebarButton = (label) => w.driver.findElement({ xpath: `//nav//button[contains(@class,'sidebar-item')][.//span[normalize-space()=${JSON.stringify(label)}]]` });
const chatRow = (title) => w.driver.findElement({ xpath: `//div[contains(@class,'session-row')][.//span[@class='session-title' and normalize-space()=${JSON.stringify(title)}]]` });

async function openChat(title) {
  const row = await waitFor(async () => chatRow(title), 20000);
  assert.ok(row, `the chat "${title}" is listed`);
  await row.click();
  assert.ok(await waitFor(async () => (await transcript()).some((m) => m.includes(`You wrote: ${title}`)), 20000), `the chat "${title}" is shown`);
}

async function showView(label, marker) {
  await (await sidebarButton(label)).click();
  assert.ok(await waitFor(async () => (await count(marker)) > 0), `the ${label} view is shown`);
  assert.equal(await count('textarea.composer-input'), 0, 'the chat view gave way');
}

// Asks for the sign-in again, as an expired sign-in does: the service forgets
// the window's session and the next account read meets the sign-in form.
async function signInAgain() {
  const sent = (await w.invoke('subscription_logout')).err;
  assert.equal(sent, undefined, 'the service signed the window out');
  await script("window.dispatchEvent(new Event('zarn:refresh-account')); return true;");
  const field = await waitFor(async () => w.driver.findElement({ css: '#signin-email' }), 20000);
  assert.ok(field, 'the sign-in form is shown');
  await shot('sign-in-asked');
  const codes = () => w.serviceLog.split('\n').filter((l) => l.includes(`sign-in code for ${EMAIL}:`)).length;
  const before = codes();
  await field.clear();
  await field.sendKeys(EMAIL);
  await w.driver.findElement(byText('button', 'Send code')).click();
  const codeField = await waitFor(async () => w.driver.findElement({ css: '#signin-code' }));
  assert.ok(await waitFor(async () => codes() > before), 'a new code was printed');
  await codeField.sendKeys(w.codeFor(EMAIL));
  assert.ok(await waitFor(async () => (await bodyText()).includes('New chat'), 30000), 'the shell is back');
}

describe('a question that asks for a secret', () => {
  const question =
    'ui_user_question {"questions":[{"header":"API key","question_md":"Please paste the API key again.","secure_input":{"secret_name":"api_key2"}}]}';

  before(async () => {
    await w.signIn(EMAIL);
  });

  it('shows a labelled field that takes the keyboard, no way to the message box, and a guard on it', async () => {
    await w.send(question);
    const field = await waitFor(async () => w.driver.findElement({ css: '.card-question input[type="password"]' }), 30000);
    assert.ok(field, 'the card asks with a password field');
    await idle();
    const card = await script("return document.querySelector('.card-question').innerText;");
    assert.match(card, /Please paste the API key again\./);
    assert.match(card, /Type or paste it here/, 'the field is labelled');
    assert.match(card, /Do not put it in the message box/, 'the card says where to type');
    assert.doesNotMatch(await bodyText(), /Type your answer below/);
    const look = await script(
      `const f = document.querySelector('.card-question input[type="password"]');
       const s = getComputedStyle(f);
       return { border: parseFloat(s.borderTopWidth), placeholder: f.placeholder, labelled: !!f.closest('label'), focused: document.activeElement === f };`,
    );
    assert.ok(look.border >= 1, `the empty field has a border (${look.border}px)`);
    assert.notEqual(look.placeholder, '', 'the empty field says what goes in it');
    assert.ok(look.labelled && look.focused, `the field is labelled and has the keyboard: ${JSON.stringify(look)}`);
    assert.match(await script("return document.querySelector('textarea.composer-input').placeholder;"), /secure field above/);
    await shot('secure-question-card');

    // The secret typed into the message box anyway does not leave on Enter.
    const box = await w.driver.findElement({ css: 'textarea.composer-input' });
    await box.sendKeys(SECRET, '\uE007');
    assert.ok(await waitFor(async () => (await count('.composer-guard')) === 1), 'the message box asks first');
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!(await transcript()).some((m) => m.includes(SECRET)), 'nothing was sent');
    await shot('secure-question-guard');
    await w.driver.findElement(byText('button', 'Keep editing')).click();
    assert.equal(await count('.composer-guard'), 0);
    await typeDraft('');
  });

  it('stores what goes into the field and keeps it out of the chat and the journal', async () => {
    const field = await w.driver.findElement({ css: '.card-question input[type="password"]' });
    await field.sendKeys(SECRET, '\uE007');
    assert.ok(await waitFor(async () => (await bodyText()).includes('[SECRET:api_key2] stored securely'), 30000));
    await idle();
    assert.ok(!(await bodyText()).includes(SECRET), 'the page never shows it');
    const rows = w.journal('SELECT content FROM messages');
    assert.ok(rows.length > 0 && rows.every((r) => !String(r.content).includes(SECRET)), 'the journal never holds it');
    // No question waits any more: the message box sends at once again.
    await w.send('A plain follow-up');
    assert.ok(await answered('A plain follow-up'));
    assert.equal(await count('.composer-guard'), 0);
  });
});

describe('a draft', () => {
  const HOME = 'Kettle beeps twice at night';
  const OTHER = 'Another matter entirely';

  before(async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    await waitFor(async () => (await transcript()).length === 0);
    await w.send(OTHER);
    assert.ok(await answered(OTHER));
    await w.driver.findElement(byText('button', 'New chat')).click();
    await waitFor(async () => (await transcript()).length === 0);
    await w.send(HOME);
    assert.ok(await answered(HOME));
    await idle();
  });

  // Each move leaves the chat with a draft and comes back to it.
  const moves = [
    ['Settings, back by Settings', async () => {
      await showView('Settings', '.settings-card');
      await (await sidebarButton('Settings')).click();
    }],
    ['Settings, back by the chat in the list', async () => {
      await showView('Settings', '.settings-card');
      await openChat(HOME);
    }],
    ['Knowledge and back', async () => {
      await showView('Knowledge', '.knowledge-view, .knowledge-empty');
      await (await sidebarButton('Knowledge')).click();
    }],
    ['another chat and back', async () => {
      await openChat(OTHER);
      assert.equal(await composerText(), '', 'the draft stays with its own chat');
      assert.deepEqual(await chipIds(), []);
      await openChat(HOME);
    }],
    ['a new chat and back', async () => {
      await w.driver.findElement(byText('button', 'New chat')).click();
      assert.ok(await waitFor(async () => (await transcript()).length === 0 && (await composerText()) === ''), 'the new chat starts empty');
      await openChat(HOME);
    }],
    ['a language change', async () => {
      await showView('Settings', '.settings-card');
      await script(
        "const s = document.querySelector('select.select-field'); s.value = 'es'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;",
      );
      assert.ok(await waitFor(async () => (await bodyText()).includes('Ajustes')), 'the window speaks Spanish');
      await openChat(HOME);
    }],
    ['a sign-in prompt', async () => {
      await signInAgain();
      await openChat(HOME);
    }],
  ];

  for (const [move, go] of moves) {
    it(`comes back after ${move}`, async () => {
      if (await script("return document.documentElement.lang === 'es' || document.body.innerText.includes('Ajustes');")) {
        await showView('Ajustes', '.settings-card');
        await script(
          "const s = document.querySelector('select.select-field'); s.value = 'en'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;",
        );
        await openChat(HOME);
      }
      await clearComposer();
      const text = `Still broken after ${move}; the light blinks`;
      await typeDraft(text);
      await dropPicture('kettle.png');
      const pictures = await chipIds();
      await go();
      assert.ok(await waitFor(async () => (await composerText()) === text), `the text is back: ${JSON.stringify(await composerText())}`);
      await picturesShown();
      assert.deepEqual(await chipIds(), pictures, 'the pictures are back');
      await shot(`draft-${move.replace(/\W+/g, '-')}`);
    });
  }

  it('is sent as it was kept, picture and all', async () => {
    await w.driver.findElement({ css: 'textarea.composer-input' }).sendKeys('\uE007');
    assert.ok(await waitFor(async () => (await transcript()).some((m) => m.includes('You wrote: Still broken after')), 30000));
    await idle();
    assert.equal(await count('.msg-user .sent-thumb'), 1, 'the picture went with it');
    assert.equal(await composerText(), '');
    assert.deepEqual(await chipIds(), []);
  });
});

describe('deleting a chat while its turn runs', () => {
  it('marks it at once and says it was deleted, not stopped by the user', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    await waitFor(async () => (await transcript()).length === 0);
    // Far longer than the flow takes on the slowest machine: the command must
    // still run when the delete comes, however long the steps before it took.
    await w.send('shell_run {"command": "sleep 600", "reason": "Wait a while for the test."}');
    assert.ok(await waitFor(async () => (await count('.stop-button')) === 1, 20000), 'the turn runs');
    assert.ok(await waitFor(async () => (await count('.session-row.shown')) === 1, 20000), 'the chat is listed');
    // What the window showed between the click and the end of the delete.
    await script(`window.__sawDeleting = false;
      new MutationObserver(() => {
        if (document.querySelector('.session-row.deleting') && /Deleting/.test(document.querySelector('.thinking')?.innerText ?? '')) window.__sawDeleting = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      const row = document.querySelector('.session-row.shown');
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 200 }));
      return true;`);
    const click = (text) =>
      script(
        "const b = [...document.querySelectorAll('.session-menu button')].find(b => b.innerText.trim() === arguments[0]); if (b) b.click(); return !!b;",
        text,
      );
    assert.ok(await waitFor(() => click('Delete')));
    assert.ok(await waitFor(() => click('Confirm')));
    assert.ok(await waitFor(async () => (await bodyText()).includes('This chat was deleted.'), 60000), 'the transcript says the chat was deleted');
    await idle();
    await shot('deleted-while-running');
    assert.equal(await script('return window.__sawDeleting;'), true, 'the chat showed it was being deleted');
    assert.doesNotMatch(await bodyText(), /Stopped by user/);
    assert.equal(await count('.session-row.shown'), 0, 'the chat left the list');
  });
});
