// Server status and the big-screen counters, fetched again whenever the
// event stream says something changed.
import { api, el, events, start } from './common.js';

if (start('Dashboard')) {
  const main = document.getElementById('main');
  const counters = el('div', { class: 'counters', id: 'counters' });
  const server = el('div', { class: 'counters', id: 'server' });
  main.append(el('h2', { text: 'Server' }), server, el('h2', { text: 'Counters' }), counters);

  const counter = (name, value) => el('div', { class: 'counter' }, el('b', { text: String(value) }), name);

  async function refresh() {
    const big = await api('bigscreen_serverall');
    counters.replaceChildren();
    for (const [key, value] of Object.entries(big.rows || {})) {
      if (key === 'serverinfo') continue;
      if (Array.isArray(value)) counters.append(counter(key, value.reduce((n, r) => n + (r.Total || 0), 0)));
      else if (typeof value !== 'object') counters.append(counter(key, value));
    }
    const status = await api('serverstatus');
    server.replaceChildren();
    const online = (big.rows && big.rows.serverinfo && big.rows.serverinfo.online) === 1;
    server.append(counter('Service', online ? 'running' : 'stopped'));
    for (const [key, value] of Object.entries(status)) {
      if (['command', 'status', 'requestcommand', 'message', 'serverid', 'total', 'rows', 'id'].includes(key)) continue;
      server.append(counter(key, value));
    }
  }
  refresh();
  let pending = false;
  events(() => {
    if (pending) return;
    pending = true;
    setTimeout(() => { pending = false; refresh(); }, 200);
  });
}
