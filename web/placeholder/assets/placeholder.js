// Placeholder page: calls a few commands so the shell's wiring is visible.
const ipc = window.__ZARN_INTERNALS__;
const $ = (id) => document.getElementById(id);
const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

async function show(id, call) {
  try {
    const answer = await call();
    $(id).textContent = typeof answer === 'string' ? answer : JSON.stringify(answer);
  } catch (e) {
    $(id).textContent = errorText(e);
  }
}

function showDeepLinks(urls) {
  if (Array.isArray(urls) && urls.length > 0) $('deep-link').textContent = urls.join(' ');
}

async function main() {
  if (!ipc) {
    $('status').textContent = 'No connection to the application.';
    return;
  }
  ipc.listen('deep-link', (event) => showDeepLinks(event.payload));
  await Promise.all([
    show('version', () => ipc.invoke('get_app_version')),
    show('env', () => ipc.invoke('app_env')),
    show('unknown', () => ipc.invoke('no_such_command')),
    ipc.invoke('plugin:deep-link|get_current').then(showDeepLinks, () => {}),
  ]);
  try {
    const env = await ipc.invoke('app_env');
    document.title = env.productName;
  } catch (_) {}
  for (const button of document.querySelectorAll('button[data-locale]')) {
    button.addEventListener('click', async () => {
      try {
        await ipc.invoke('set_ui_locale', { locale: button.dataset.locale });
        for (const b of document.querySelectorAll('button[data-locale]')) {
          b.setAttribute('aria-pressed', String(b === button));
        }
        $('status').textContent = '';
      } catch (e) {
        $('status').textContent = errorText(e);
      }
    });
  }
  document.body.dataset.ready = 'true';
  // A hidden window's page gets no animation frames here, so show at once.
  ipc.invoke('plugin:window|show').catch(() => {});
}

main();
