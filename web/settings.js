// Main settings, the password change and the service.
import { api, button, el, events, form, report, start, say } from './common.js';

if (start('Settings')) {
  const main = document.getElementById('main');
  const settings = el('form', { id: 'settings' });
  const restart = el('div', { id: 'restart' });
  let loaded = {};

  async function load() {
    const reply = await api('getoption');
    loaded = reply.rows || {};
    settings.replaceChildren();
    for (const [key, value] of Object.entries(loaded)) {
      if (typeof value === 'object') continue;
      settings.append(el('label', { text: key + ' ' }, el('input', { name: key, value: String(value) })));
    }
    settings.append(el('button', { type: 'submit', text: 'Save settings' }));
  }
  settings.addEventListener('submit', async (e) => {
    e.preventDefault();
    const changed = {};
    for (const [key, value] of Object.entries(loaded)) {
      const input = settings.elements[key];
      if (input && input.value !== String(value)) changed[key] = typeof value === 'number' ? Number(input.value) : input.value;
    }
    const reply = await api('setoption', changed);
    if (report(reply)) restart.textContent = reply.total === 1 ? 'restart needed' : '';
    load();
  });

  const password = form([['passwordOld', 'password'], ['passwordNew', 'password'], ['passwordNew1', 'password']],
    'Change password', async (values) => {
      const reply = await api('changepwd', values);
      if (reply.status === 0) {
        say('Password changed: log in again');
        sessionStorage.removeItem('token');
        setTimeout(() => { location.href = 'index.html'; }, 500);
      } else say('Password not changed', false);
    });
  password.id = 'changepwd';
  const service = el('div', { id: 'service' },
    button('Start service', async () => report(await api('startiscsi'))),
    button('Stop service', async () => report(await api('stopiscsi'))),
    button('Restart service', async () => report(await api('restartiscsi'))));
  main.append(restart, settings, el('h2', { text: 'Administrator password' }), password,
    el('h2', { text: 'Service' }), service);
  load();
  events((e) => { if (e.requestcommand === 'setoption') load(); });
}
