// The keyboard and the zoom in the real window: Shift+Tab from a dialog's
// first control goes round to its last button with no stop in between that
// shows nothing, every stop Tab makes in the page shows its ring, and at
// 200 % the account menu and the "Delete your account?" dialog are drawn at
// 200 % like the content they open over. A right click anywhere shows no menu
// of the engine's own (Back, Forward, Stop, Reload), while the chat list's
// own row menu still opens.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-focus' });
const { script, shot } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const press = (key) =>
  key === 'Shift+Tab'
    ? w.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
    : w.driver.actions().sendKeys(key).perform();

// Where the keyboard is, and whether that place draws a visible ring (on
// itself, or for the composer's text box on the frame around it).
const focused = () =>
  script(
    `const a = document.activeElement ?? document.body;
     const drawn = (el) => {
       const s = getComputedStyle(el);
       return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1 && !/rgba\\(.*, 0\\)$/.test(s.outlineColor);
     };
     const frame = a.closest('.composer-launch');
     const label = (a.getAttribute('aria-label') ?? a.innerText ?? '').trim().slice(0, 30);
     return {
       what: a === document.body ? 'BODY' : \`\${a.tagName.toLowerCase()}.\${a.className} "\${label}"\`,
       control: a.matches('button, a[href], input, select, textarea, summary'),
       // A window that lost the keyboard to the desktop shows no ring at all.
       ring: document.hasFocus() && (drawn(a) || (!!frame && drawn(frame))),
       text: (a.innerText ?? '').trim(),
       mark: a.hasAttribute('data-key-focus'),
       outline: getComputedStyle(a).outline,
     };`,
  );

const zoomTo = async (keys, want) => {
  for (const k of keys) await w.driver.actions().keyDown(Key.CONTROL).sendKeys(k).keyUp(Key.CONTROL).perform();
  assert.ok(await waitFor(async () => Math.abs(Number(await script("return localStorage.getItem('zarn-zoom');")) - want) < 1e-9), `zoomed to ${want}`);
};

const openSettings = async () => {
  if ((await count('.about-name')) === 0) await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();
};

const dialogs = [
  {
    name: 'licences',
    css: '[role="dialog"][aria-label="Open-source licenses"]',
    open: async () => {
      await openSettings();
      const link = await waitFor(async () => (await w.driver.findElements(byText('button', 'Open-source licenses')))[0]);
      assert.ok(link, 'the settings show the licences link');
      await script('arguments[0].focus(); arguments[0].click(); return true;', link);
    },
  },
  {
    name: 'delete account',
    css: '[role="dialog"][aria-label="Delete your account?"]',
    open: async () => {
      await w.driver.findElement({ css: '.account-chip' }).click();
      await (await waitFor(async () => (await w.driver.findElements(byText('button', 'Delete account')))[0])).click();
    },
  },
];

describe('the keyboard', () => {
  before(async () => {
    await w.signIn('focus@example.com');
  });

  // A failed check leaves no dialog behind for the next one.
  afterEach(async () => {
    for (let i = 0; i < 3 && (await count('.dialog-backdrop, .account-pop')) > 0; i++) await press(Key.ESCAPE);
  });

  for (const d of dialogs) {
    it(`${d.name}: Shift+Tab from the first control lands on the last button, with a ring`, async () => {
      await d.open();
      assert.ok(await waitFor(async () => (await count(d.css)) === 1), 'the dialog opened');
      const ends = await script(
        `const d = document.querySelector(arguments[0]);
         const items = [...d.querySelectorAll('button, a[href], input, select, textarea, summary')].filter((el) => !el.disabled && el.getClientRects().length > 0);
         items[0].focus();
         return { first: items[0].innerText.trim(), last: items.at(-1).innerText.trim(), lastIsButton: items.at(-1).tagName === 'BUTTON' };`,
        d.css,
      );
      assert.ok(ends.lastIsButton, 'the dialog ends with a button');
      for (let round = 0; round < 3; round++) {
        await press('Shift+Tab');
        const at = await focused();
        assert.equal(at.text, ends.last, `round ${round + 1}: Shift+Tab from "${ends.first}" went to ${at.what}`);
        assert.ok(at.control && at.ring, `round ${round + 1}: the last button shows its ring: ${JSON.stringify(at)}`);
        // And back to the first control with Tab, for the next round.
        await press(Key.TAB);
        assert.equal((await focused()).text, ends.first, 'Tab from the last button goes round to the first');
      }
      await shot(`shift-tab-${d.name.replace(' ', '-')}`);
      await press(Key.ESCAPE);
      assert.ok(await waitFor(async () => (await count(d.css)) === 0), 'Escape closed it');
    });
  }

  it('shows a ring on every stop from the composer round to the account button', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    // A chat with a transcript, as a user Tabs through it.
    await w.send('Hello');
    assert.ok(await waitFor(async () => (await count('.msg-assistant')) > 0 && (await count('.send-button')) === 1, 30000), 'Zarn answered');
    const box = await waitFor(async () => w.driver.findElement({ css: 'textarea.composer-input' }));
    await box.click();
    // With text in it, the send button is a stop too.
    await box.sendKeys('Where did my files go?');
    const stops = [];
    for (let i = 0; i < 40; i++) {
      await press(Key.TAB);
      const at = await focused();
      stops.push(at.what);
      assert.ok(at.what !== 'BODY', `Tab ${i + 1} after the composer went to no control: ${stops.join(' → ')}`);
      assert.ok(at.ring, `Tab ${i + 1}: ${at.what} shows no ring (${stops.join(' → ')})`);
      if (at.what.startsWith('button.account-chip')) break;
    }
    assert.ok(stops.at(-1).startsWith('button.account-chip'), `Tab reached the account button: ${stops.join(' → ')}`);
    // And back the other way, through the sidebar.
    await box.click();
    const back = [];
    for (let i = 0; i < 60; i++) {
      await press('Shift+Tab');
      const at = await focused();
      back.push(at.what);
      assert.ok(at.what !== 'BODY', `Shift+Tab ${i + 1} after the composer went to no control: ${back.join(' ← ')}`);
      assert.ok(at.ring, `Shift+Tab ${i + 1}: ${at.what} shows no ring (${back.join(' ← ')})`);
      if (at.what.startsWith('button.account-chip')) break;
    }
    assert.ok(back.at(-1).startsWith('button.account-chip'), `Shift+Tab reached the account button: ${back.join(' ← ')}`);
  });
});

describe('at 200 %', () => {
  it('draws the account menu and the "Delete your account?" dialog twice as large', async () => {
    const menuSize = () =>
      script(
        `const b = [...document.querySelectorAll('.account-pop button')].at(-1).getBoundingClientRect();
         const pop = document.querySelector('.account-pop').getBoundingClientRect();
         return { button: b.height, width: pop.width, inWindow: pop.left >= 0 && pop.right <= innerWidth + 0.5 };`,
      );
    const dialogSize = () =>
      script(
        `const d = document.querySelector('[role="dialog"][aria-label="Delete your account?"]');
         return { title: d.querySelector('.dialog-title').getBoundingClientRect().height, button: [...d.querySelectorAll('button')].at(-1).getBoundingClientRect().height };`,
      );
    const measure = async () => {
      await w.driver.findElement({ css: '.account-chip' }).click();
      assert.ok(await waitFor(async () => (await count('.account-pop')) === 1), 'the account menu opened');
      const menu = await menuSize();
      await (await w.driver.findElement(byText('button', 'Delete account'))).click();
      assert.ok(await waitFor(async () => (await count('[aria-label="Delete your account?"]')) === 1), 'the dialog opened');
      const dialog = await dialogSize();
      return { menu, dialog };
    };
    const plain = await measure();
    await press(Key.ESCAPE);
    await zoomTo(Array(10).fill('='), 2);
    const zoomed = await measure();
    await shot('delete-account-200');
    assert.ok(Math.abs(zoomed.menu.button / plain.menu.button - 2) < 0.02, `menu button: ${plain.menu.button} -> ${zoomed.menu.button}`);
    assert.ok(zoomed.menu.inWindow, 'the menu stays inside the window');
    for (const part of ['title', 'button']) {
      assert.ok(Math.abs(zoomed.dialog[part] / plain.dialog[part] - 2) < 0.02, `dialog ${part}: ${plain.dialog[part]} -> ${zoomed.dialog[part]}`);
    }
    await press(Key.ESCAPE);
    await zoomTo(['0'], 1);
  });
});

describe('a right click', () => {
  // The X server's own pointer: WebDriver's clicks never reach the engine's menu.
  const XPOINTER = path.join(path.dirname(new URL(import.meta.url).pathname), 'xpointer.py');
  let helper = null;
  const answers = [];
  // A helper that ended fails every call still waiting and every later one,
  // so the flow fails at once instead of waiting for its time-out.
  let ended = null;
  const xpointer = (...args) =>
    new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      answers.push({ resolve, reject });
      helper.stdin.write(`${args.join(' ')}\n`);
    });
  const popups = () => xpointer('popups');
  let origin = null;
  const contextMenus = () => script('return window.__contextMenus;');

  // Right-clicks the middle of the element `css` and answers once the page has
  // seen the click; then gives a menu of the engine time to show.
  async function rightClick(css) {
    const r = await script(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + Math.min(r.height / 2, 12)) };`,
      css,
    );
    const seen = await contextMenus();
    await xpointer('click', origin.x + r.x, origin.y + r.y, 3);
    assert.ok(await waitFor(async () => (await contextMenus()) === seen + 1, 10000), `the page saw the right click on ${css}`);
    await waitFor(async () => (await popups()).length > 0, 1500, 100);
    return popups();
  }
  // Escape as the page hears it (the desktop's keyboard may be with a menu).
  const escape = () => script("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");

  after(() => helper?.stdin.end());

  before(async () => {
    helper = spawn(fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3', [XPOINTER, w.display], { stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: helper.stdout }).on('line', (line) => answers.shift()?.resolve(JSON.parse(line)));
    helper.stdin.on('error', () => {});
    helper.on('exit', (code, signal) => {
      ended = new Error(`the X pointer helper ended (${signal ?? code})`);
      for (const a of answers.splice(0)) a.reject(ended);
    });
    await script("window.__contextMenus = 0; document.addEventListener('contextmenu', () => window.__contextMenus++, true); window.__pointer = null; window.addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; }); return true;");
    // Where the page lies on the screen, from where the pointer shows up in it.
    await xpointer('move', 500, 400);
    await xpointer('move', 520, 420);
    const at = await waitFor(async () => {
      const p = await script('return window.__pointer;');
      return p && p[0] > 0 ? p : null;
    });
    assert.ok(at, 'the page follows the X pointer');
    origin = { x: 520 - at[0], y: 420 - at[1] };
  });

  afterEach(async () => {
    // Closes whatever menu a failed check left open.
    if ((await popups()).length > 0) await xpointer('click', origin.x + 5, origin.y + 5, 1);
    await waitFor(async () => (await popups()).length === 0, 3000, 100);
    for (let i = 0; i < 2 && (await count('.session-menu')) > 0; i++) await escape();
  });

  it('shows the editing menu in the text box, and no menu of the engine on the page', async () => {
    if ((await count('textarea.composer-input')) === 0) await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await count('textarea.composer-input')) === 1));
    // Where text can be edited, cut, copy and paste stay: a menu is seen here.
    assert.equal((await rightClick('textarea.composer-input')).length, 1, 'the text box offers its editing menu');
    await xpointer('click', origin.x + 5, origin.y + 5, 1);
    assert.ok(await waitFor(async () => (await popups()).length === 0, 3000, 100), 'the editing menu closed');
    for (const css of ['.chat-view', '.msg', 'nav.sidebar', '.main-column']) {
      if ((await count(css)) === 0) continue;
      assert.deepEqual(await rightClick(css), [], `no menu of the engine on ${css}`);
    }
    await shot('right-click-page');
  });

  it("opens the chat list's own row menu, and only that", async () => {
    assert.ok(await waitFor(async () => (await count('.session-row')) > 0, 20000), 'a chat is listed');
    assert.deepEqual(await rightClick('.session-row'), [], 'no menu of the engine over the row');
    assert.ok(await waitFor(async () => (await count('.session-menu')) === 1), 'the row menu opened');
    await shot('right-click-row');
    await escape();
    assert.ok(await waitFor(async () => (await count('.session-menu')) === 0), 'Escape closed it');
  });
});
