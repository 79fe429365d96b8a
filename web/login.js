import { api, say } from './common.js';

document.getElementById('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  const reply = await api('login', { password: document.getElementById('password').value });
  if (reply.status !== 0) {
    say('Wrong password', false);
    return;
  }
  sessionStorage.setItem('token', reply.rows.token);
  location.href = 'dashboard.html';
});
