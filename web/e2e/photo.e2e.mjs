// A new user's camera photo in the real window, answered by the stand-in's
// own model: a 12-megapixel JPEG made at run time goes in through the
// composer's "Add a picture", the app prepares a copy within the image
// policy, the stand-in's context estimate counts that copy by its pixels, and
// the message with its picture is sent and answered.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { byText, giveFileInput, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-photo' });
const { script, invoke, shot, bodyText } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);

// 4000 x 3000 with the grain of a phone camera: about 3.8 MB as JPEG.
function cameraPhoto(file) {
  execFileSync('convert', ['-size', '4000x3000', 'gradient:#8fb8de-#3d5a2a', '-attenuate', '0.32', '+noise', 'Gaussian', '-quality', '90', file]);
  return file;
}

describe('a camera photo', () => {
  before(async () => {
    await w.signIn('photographer@example.com');
    assert.ok(await waitFor(async () => (await count('.add-image')) === 1), 'images can be attached');
  });

  it('is prepared within the image policy, sent with the question and answered', async () => {
    const file = cameraPhoto(path.join(w.work, 'IMG_2041.jpg'));
    assert.ok(fs.statSync(file).size > 3_000_000, 'the photo weighs what a camera photo does');
    await giveFileInput(script, file, 'image/jpeg', { whenClicked: true });
    await w.driver.findElement({ css: '.add-image' }).click();
    const item = await waitFor(async () => w.driver.findElement(byText('button', 'Add a picture')));
    assert.ok(item, 'the menu offers "Add a picture"');
    await item.click();
    assert.ok(await waitFor(async () => (await count('.image-chip')) === 1, 60000), 'the chip is shown');
    assert.match(await script("return document.querySelector('.image-chip').innerText;"), /IMG_2041\.jpg/);
    await shot('photo-chip');

    await w.send('What does this photo show?');
    const answered = await waitFor(async () => {
      const t = await bodyText();
      return t.includes('You wrote: What does this photo show?') || /still too large/.test(t) ? t : null;
    }, 60000);
    assert.ok(answered, 'the turn ended');
    assert.doesNotMatch(answered, /still too large/);
    assert.match(answered, /This is the local stand-in service\. You wrote: What does this photo show\?/);
    assert.equal(await count('.msg-user .sent-thumb'), 1, 'the sent message shows its photo');
    await shot('photo-answered');

    const sessionId = (await invoke('list_sessions')).ok?.[0]?.id;
    const stored = (await invoke('get_session_messages', { sessionId })).ok.filter((m) => m.role === 'user').at(-1);
    const [photo] = stored.imageAttachments;
    assert.deepEqual([photo.width, photo.height], [2309, 1732], 'the copy sent is the prepared one');
    assert.ok(photo.byteSize > 250_000, `the prepared copy alone outweighs the input limit at four bytes a token (${photo.byteSize} bytes)`);
    // The last estimate of the turn carried the photo, counted by its pixels
    // (5,333 tokens) beside the prompt and the tools, not at a token for
    // every four bytes of its base64 text.
    const status = (await invoke('get_context_status', { sessionId })).ok;
    const byBytes = Math.ceil(photo.byteSize / 3);
    assert.equal(status.level, 'normal');
    assert.ok(status.inputTokens >= 5333 && status.inputTokens < byBytes, `${status.inputTokens} tokens for ${photo.byteSize} bytes`);
    assert.match(w.serviceLog, /POST \/v1\/context\/estimate 200/);
    assert.match(w.serviceLog, /POST \/v1\/messages 200/);
  });
});
