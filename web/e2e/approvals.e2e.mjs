// The approval dialog in the real window: it opens with the focus on itself
// so no stray key approves, the keyboard cannot leave it for the window
// behind and sees where it is on every key, its backdrop covers the whole
// window at any content zoom while the dialog scales with the content, and a
// question nobody answers times out as a No. The stand-in
// forwards its model endpoint to the small scripted model below; the approval
// time-out is set to its lowest allowed value.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byText, modelReply, scriptModel, toolUseId, useWindow, waitFor } from './harness.mjs';

const TIMEOUT_SECONDS = 30;
const model = { home: '' };


// Asks to move a file of ~/Documents to the Trash when the user names a flow;
// answers with the tool's result after it.
function answer(body) {
  const last = (body.messages ?? []).at(-1) ?? {};
  const blocks = Array.isArray(last.content) ? last.content : [{ type: 'text', text: String(last.content ?? '') }];
  const result = blocks.find((b) => b.type === 'tool_result');
  if (result) {
    const said = typeof result.content === 'string' ? result.content : JSON.stringify(result.content);
    return modelReply([{ type: 'text', text: `Done. The tool said: ${said.slice(0, 200)}` }]);
  }
  const said = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const file = said.includes('TIMEOUT-FLOW') ? 'late.txt' : said.includes('KEYS-FLOW') ? 'keep.txt' : null;
  if (!file) return modelReply([{ type: 'text', text: 'OK.' }]);
  const input = { path: path.join(model.home, 'Documents', file), reason: `Move ${file} to the Trash.` };
  return modelReply([{ type: 'tool_use', id: toolUseId(), name: 'move_to_trash', input }], 'tool_use');
}

await scriptModel(answer);

const w = useWindow({ artefacts: 'webui-approvals', appEnv: { ZARN_APPROVAL_TIMEOUT_SECONDS: String(TIMEOUT_SECONDS) } });
const { script, shot, bodyText } = w;

const doc = (name) => path.join(w.home, 'Documents', name);
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const changeRows = () => w.journal('SELECT tool_name FROM journal');

// The drawn size of the approval dialog and of its approve button.
const dialogSize = () =>
  script(
    `const d = document.querySelector('.approval-dialog').getBoundingClientRect();
     const b = [...document.querySelectorAll('.approval-dialog button')].find((x) => x.innerText.trim() === 'Go ahead').getBoundingClientRect();
     return { width: d.width, height: d.height, button: b.height };`,
  );

const press = (key) =>
  key === 'Shift+Tab'
    ? w.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
    : w.driver.actions().sendKeys(Key.TAB).perform();

// Whether the focused element draws a visible outline: on itself, or for the
// composer's text box on the frame around it.
const focusRing = () =>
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
       inDialog: !!a.closest('.approval-dialog') && !a.classList.contains('approval-dialog'),
       ring: drawn(a) || (!!frame && drawn(frame)),
     };`,
  );

async function ask(flow) {
  await w.send(`${flow} please tidy my documents`);
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'the approval dialog opened');
}

describe('approvals', () => {
  before(async () => {
    model.home = w.home;
    fs.mkdirSync(path.join(w.home, 'Documents'), { recursive: true });
    fs.writeFileSync(doc('keep.txt'), 'keep\n');
    fs.writeFileSync(doc('late.txt'), 'late\n');
    await w.signIn('approvals@example.com');
    await script(
      `window.__e2e = { requests: [], timeouts: [] };
       window.__ZARN_INTERNALS__.listen('approval-request', (e) => window.__e2e.requests.push(e.payload.approval_id));
       window.__ZARN_INTERNALS__.listen('approval-timeout', (e) => window.__e2e.timeouts.push(e.payload.approval_id));
       return true;`,
    );
  });

  it('opens with the focus on the dialog: Enter and Space never approve unseen', async () => {
    await ask('KEYS-FLOW');
    const focused = await script(
      "const a = document.activeElement; return { dialog: a?.classList.contains('approval-dialog') ?? false, text: a?.innerText ?? '' };",
    );
    assert.equal(focused.dialog, true, 'the dialog itself has the focus');
    await shot('approval-focus');
    await w.driver.actions().sendKeys(Key.ENTER).perform();
    await w.driver.actions().sendKeys(Key.SPACE).perform();
    // Give a wrongly focused button every chance to answer.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await count('.approval-dialog'), 1, 'the question is still open');
    assert.doesNotMatch(await bodyText(), /Approved:/);
    assert.equal(fs.existsSync(doc('keep.txt')), true);
    await w.driver.findElement(byText('button', 'No thanks')).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('Skipped: Move keep.txt to the Trash.'), 30000));
    await idle();
    assert.equal(fs.existsSync(doc('keep.txt')), true, 'the file stayed');
    assert.deepEqual(changeRows(), [], 'no change was recorded');
  });

  it('takes the first Tab to "No thanks" in every fresh dialog, a Tab pressed as it appears too, and Enter there declines', async () => {
    const skipped = async () => (await bodyText()).split('Skipped: Move keep.txt').length;
    for (let n = 0; n < 4; n++) {
      const early = n % 2 === 0;
      if (early) {
        // A Tab in the very step that draws the dialog, before anything else of the page runs.
        await script(
          `window.__firstTab = null;
           const seen = new MutationObserver(() => {
             if (!document.querySelector('.approval-dialog') || window.__firstTab !== null) return;
             seen.disconnect();
             (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', bubbles: true, cancelable: true }));
             window.__firstTab = (document.activeElement?.innerText ?? '').trim();
           });
           seen.observe(document.body, { childList: true, subtree: true });
           return true;`,
        );
      }
      const before = await skipped();
      await ask('KEYS-FLOW');
      try {
        if (early) {
          assert.equal(await script('return window.__firstTab;'), 'No thanks', `dialog ${n + 1}: a Tab as it appeared went to "No thanks"`);
        } else {
          await press('Tab');
          const at = await focusRing();
          assert.ok(at.what.includes('"No thanks"') && at.ring, `dialog ${n + 1}: the first Tab lit "No thanks": ${JSON.stringify(at)}`);
        }
        await w.driver.actions().sendKeys(Key.ENTER).perform();
        assert.ok(await waitFor(async () => (await skipped()) === before + 1, 30000), `dialog ${n + 1}: Enter on "No thanks" declined`);
      } finally {
        // A failed check leaves no question open for the next test.
        if ((await count('.approval-dialog')) > 0) await w.driver.actions().sendKeys(Key.ESCAPE).perform();
        assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
        await idle();
      }
    }
    assert.equal(fs.existsSync(doc('keep.txt')), true, 'the file stayed');
    assert.deepEqual(changeRows(), [], 'no change was recorded');
  });

  it('keeps the keyboard inside the dialog: Tab past the last button and Enter leave the question pending', async () => {
    await ask('KEYS-FLOW');
    const asked = await script('return window.__e2e.requests.at(-1);');
    const focus = () =>
      script(
        `const a = document.activeElement;
         return { inside: !!a?.closest('.approval-dialog'), text: (a?.innerText ?? '').trim() };`,
      );
    // Forwards to the last button, then once more past it.
    let at = await focus();
    for (let i = 0; i < 10 && at.text !== 'Go ahead'; i++) {
      await w.driver.actions().sendKeys(Key.TAB).perform();
      at = await focus();
      assert.equal(at.inside, true, `Tab ${i + 1} stayed in the dialog`);
    }
    assert.equal(at.text, 'Go ahead', 'Tab reached the last button');
    await w.driver.actions().sendKeys(Key.TAB).perform();
    at = await focus();
    assert.equal(at.inside, true, `Tab past the last button stayed in the dialog (on "${at.text}")`);
    await w.driver.actions().sendKeys(Key.ENTER).perform();
    // Backwards from the first control: round to the last one, never out.
    for (let i = 0; i < 6; i++) {
      await w.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      at = await focus();
      assert.equal(at.inside, true, `Shift+Tab ${i + 1} stayed in the dialog (on "${at.text}")`);
    }
    // What lies behind the backdrop cannot take the focus at all.
    const behind = await script(
      `const items = [...document.querySelectorAll('#root button, #root textarea, #root [tabindex]')];
       for (const el of items) el.focus();
       return { inert: document.getElementById('root').inert, reached: items.filter((el) => el === document.activeElement).length };`,
    );
    assert.deepEqual(behind, { inert: true, reached: 0 }, 'the window behind the dialog is inert');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await count('.approval-dialog'), 1, 'the question is still open');
    assert.equal(await script('return window.__e2e.requests.at(-1);'), asked, 'it is the same question');
    assert.doesNotMatch(await bodyText(), /Stopped by user|Approved:/);
    await shot('approval-keyboard');
    const skipped = async () => (await bodyText()).split('Skipped: Move keep.txt').length;
    const before = await skipped();
    await w.driver.findElement(byText('button', 'No thanks')).click();
    assert.ok(await waitFor(async () => (await skipped()) === before + 1, 30000), 'the question was answered No');
    await idle();
    assert.equal(await script("return document.getElementById('root').inert;"), false, 'the window is live again');
    assert.equal(fs.existsSync(doc('keep.txt')), true, 'the file stayed');
  });

  it('shows where the keyboard is from the first key: every Tab and Shift+Tab in a fresh dialog rings the focused control', async () => {
    // Each sequence starts on a freshly opened dialog, where the page moved the focus itself.
    const sequences = [
      ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab'],
      ['Shift+Tab', 'Shift+Tab'],
    ];
    for (const [n, presses] of sequences.entries()) {
      await ask('KEYS-FLOW');
      for (const [i, key] of presses.entries()) {
        await press(key);
        const at = await focusRing();
        assert.equal(at.inDialog, true, `${key} ${i + 1} stayed in the dialog`);
        assert.ok(at.ring, `${key} ${i + 1}: the focused ${at.what} draws a focus ring`);
      }
      if (n === 0) await shot('approval-focus-ring');
      await w.driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
      await idle();
    }
  });

  it('shows where the keyboard is in the page too: each control Tab reaches draws a focus ring', async () => {
    await script('document.activeElement?.blur(); return true;');
    const seen = new Set();
    for (let i = 0; i < 30; i++) {
      await press('Tab');
      const at = await focusRing();
      if (at.what === 'BODY') continue;
      seen.add(at.what);
      assert.ok(at.ring, `Tab ${i + 1}: the focused ${at.what} draws a focus ring`);
    }
    assert.ok(seen.size >= 5, `Tab went through the page's controls: ${[...seen].join(', ')}`);
  });

  it('covers the whole window, sidebar included, with the backdrop at any zoom', async () => {
    // The dialog at 100 %, to compare with.
    await ask('KEYS-FLOW');
    const plain = await dialogSize();
    await w.driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
    await idle();
    // Zoom the content to 150 %.
    for (let i = 0; i < 5; i++) await w.driver.actions().keyDown(Key.CONTROL).sendKeys('=').keyUp(Key.CONTROL).perform();
    // The key presses are handled after they are sent: wait for the last one.
    let zoom = 0;
    await waitFor(async () => {
      zoom = Number(await script("return localStorage.getItem('zarn-zoom');"));
      return Math.abs(zoom - 1.5) < 1e-9;
    });
    assert.ok(Math.abs(zoom - 1.5) < 1e-9, `zoomed to ${zoom}`);
    await ask('KEYS-FLOW');
    const cover = await script(
      `const b = document.querySelector('.dialog-backdrop').getBoundingClientRect();
       const nav = document.querySelector('nav.sidebar .sidebar-new').getBoundingClientRect();
       const hit = document.elementFromPoint(nav.left + nav.width / 2, nav.top + nav.height / 2);
       return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: innerWidth, height: innerHeight,
                sidebarCovered: !!hit?.closest('.dialog-backdrop') };`,
    );
    assert.deepEqual(
      [cover.left, cover.top, cover.right, cover.bottom],
      [0, 0, cover.width, cover.height],
      'the backdrop spans the window',
    );
    assert.equal(cover.sidebarCovered, true, 'the sidebar is under the backdrop');
    // The dialog scales with the content it belongs to.
    const zoomed = await dialogSize();
    for (const part of ['width', 'height', 'button']) {
      assert.ok(Math.abs(zoomed[part] / plain[part] - 1.5) < 0.02, `the dialog's ${part} grew 1.5 times: ${plain[part]} -> ${zoomed[part]}`);
    }
    await shot('approval-zoomed');
    await w.driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
    await idle();
    await w.driver.actions().keyDown(Key.CONTROL).sendKeys('0').keyUp(Key.CONTROL).perform();
    assert.ok(await waitFor(async () => (await script("return localStorage.getItem('zarn-zoom');")) === '1'));
  });

  it('closes a question nobody answers after the time-out, and nothing is changed', async () => {
    const asked = (await script('return window.__e2e.requests.length;')) + 1;
    await ask('TIMEOUT-FLOW');
    assert.ok(await waitFor(async () => (await script('return window.__e2e.requests.length;')) === asked));
    await shot('approval-waiting');
    const closed = await waitFor(async () => (await count('.approval-dialog')) === 0, (TIMEOUT_SECONDS + 30) * 1000, 500);
    assert.ok(closed, 'the dialog closed by itself');
    const { requests, timeouts } = await script('return window.__e2e;');
    assert.ok(timeouts.includes(requests.at(-1)), 'the back end said this question timed out');
    // The call ran as a No: the model was told the user declined.
    assert.ok(await waitFor(async () => (await bodyText()).includes('Done. The tool said: Action denied by user'), 30000));
    await idle();
    const text = await bodyText();
    assert.doesNotMatch(text, /Approved: Move late\.txt|Skipped: Move late\.txt/);
    assert.equal(fs.existsSync(doc('late.txt')), true, 'the file stayed');
    assert.deepEqual(changeRows(), [], 'no change was recorded');
    await shot('approval-timed-out');
  });
});

// Every other modal dialog the window can open here keeps the keyboard in the
// same way, and scales with the content zoom: the licences, and the account's
// dialog opened from the header too.
describe('every modal dialog', () => {
  const dialogs = [
    {
      name: 'licences',
      css: '[role="dialog"][aria-label="Open-source licenses"]',
      scale: 1.5,
      open: async () => {
        if ((await count('.about-name')) === 0) await w.driver.findElement({ css: 'nav.sidebar .sidebar-item[aria-label^="Settings"]' }).click();
        const link = await waitFor(async () => (await w.driver.findElements(byText('button', 'Open-source licenses')))[0]);
        // As a keyboard user opens it: the focus on the link, then its action.
        await script('arguments[0].focus(); arguments[0].click(); return true;', link);
      },
      opener: 'Open-source licenses',
    },
    {
      name: 'delete account',
      css: '[role="dialog"][aria-label="Delete your account?"]',
      scale: 1.5,
      open: async () => {
        await w.driver.findElement({ css: '.account-chip' }).click();
        await (await waitFor(async () => (await w.driver.findElements(byText('button', 'Delete account')))[0])).click();
      },
      opener: null,
    },
  ];

  const zoomTo = async (keys, want) => {
    for (const k of keys) await w.driver.actions().keyDown(Key.CONTROL).sendKeys(k).keyUp(Key.CONTROL).perform();
    assert.ok(await waitFor(async () => Math.abs(Number(await script("return localStorage.getItem('zarn-zoom');")) - want) < 1e-9));
  };
  const size = (css) =>
    script(
      `const d = document.querySelector(arguments[0]);
       const last = [...d.querySelectorAll('button')].at(-1);
       return { title: d.querySelector('.dialog-title').getBoundingClientRect().height, button: last.getBoundingClientRect().height };`,
      css,
    );
  const inside = (css) => script('return !!document.activeElement?.closest(arguments[0]);', css);

  for (const d of dialogs) {
    it(`${d.name}: Tab and Shift+Tab stay inside, the window behind is inert, and it scales by ${d.scale} at 150 %`, async () => {
      await d.open();
      assert.ok(await waitFor(async () => (await count(d.css)) === 1), 'the dialog opened');
      assert.ok(await waitFor(() => inside(d.css), 3000), 'the dialog has the focus');
      assert.equal(await script("return document.getElementById('root').inert;"), true, 'the window behind is inert');
      for (const key of [Key.TAB, Key.TAB, Key.TAB, Key.TAB, Key.TAB]) {
        await w.driver.actions().sendKeys(key).perform();
        assert.equal(await inside(d.css), true, 'Tab stayed inside');
      }
      for (let i = 0; i < 5; i++) {
        await w.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
        assert.equal(await inside(d.css), true, 'Shift+Tab stayed inside');
      }
      const plain = await size(d.css);
      await w.driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.ok(await waitFor(async () => (await count(d.css)) === 0), 'Escape closed it');
      assert.equal(await script("return document.getElementById('root').inert;"), false, 'the window is live again');
      if (d.opener) {
        assert.equal(await script('return document.activeElement?.innerText?.trim();'), d.opener, 'the focus went back to what opened it');
      }
      await zoomTo(['=', '=', '=', '=', '='], 1.5);
      await d.open();
      assert.ok(await waitFor(async () => (await count(d.css)) === 1), 'the dialog opened again');
      const zoomed = await size(d.css);
      for (const part of ['title', 'button']) {
        assert.ok(Math.abs(zoomed[part] / plain[part] - d.scale) < 0.02, `${part}: ${plain[part]} -> ${zoomed[part]}`);
      }
      await shot(`modal-${d.name.replace(' ', '-')}-zoomed`);
      await w.driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.ok(await waitFor(async () => (await count(d.css)) === 0));
      await zoomTo(['0'], 1);
    });
  }
});
