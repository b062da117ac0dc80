// Entry of the page's script: mounts the interface and shows the window.
import { render } from 'preact';
import { AppRoot } from './frame/AppRoot';
import { heldAnswers, holdAnswers, shell } from './lib/ipc';
import { setComposerLag } from './stores/drafts';
import { chatDebug } from './stores/messages';
import './styles/index.css';

(globalThis as { __zarnChatDebug?: unknown }).__zarnChatDebug = chatDebug;
// What the window flows may slow down; nothing here reaches the back end.
(globalThis as { __zarnSeams?: unknown }).__zarnSeams = { setComposerLag, holdAnswers, heldAnswers };

render(<AppRoot />, document.getElementById('root')!);

// Two animation frames after mounting, the page asks to be shown. A hidden
// window may get no animation frames at all, so a short timer stands in.
let shown = false;
const show = () => {
  if (shown) return;
  shown = true;
  shell.showWindow().catch(() => {});
};
requestAnimationFrame(() => requestAnimationFrame(show));
setTimeout(show, 50);
