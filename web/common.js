// What every admin page shares: the JSON command call, the event stream,
// and element building. Record texts come from client computers: they are
// only ever set as textContent, never parsed as HTML.

export function token() {
  return sessionStorage.getItem('token') || '';
}

// One /basic-api/ command; the reply object. A dead login goes back to the
// login page.
export async function api(command, para1) {
  const body = { serverid: 1 };
  if (para1 !== undefined) body.para1 = para1;
  const response = await fetch('/basic-api/' + command, {
    method: 'POST',
    headers: { token: token(), 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await response.json();
  if ((reply.status === 6 || reply.status === 7) && command !== 'login') {
    sessionStorage.removeItem('token');
    location.href = 'index.html';
  }
  return reply;
}

// The other browsers' changes and this browser's job progress.
export function events(onEvent) {
  const source = new EventSource('/basic-api/serversse/connect/' + encodeURIComponent(token()));
  source.onmessage = (e) => {
    try {
      onEvent(JSON.parse(e.data));
    } catch (err) {
      // a comment or a broken line: nothing to show
    }
  };
  return source;
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === 'text') e.textContent = value;
    else if (key.startsWith('on')) e.addEventListener(key.slice(2), value);
    else e.setAttribute(key, value);
  }
  for (const child of children) e.append(child);
  return e;
}

export function rowsOf(reply) {
  if (Array.isArray(reply.rows)) return reply.rows;
  return reply.rows && typeof reply.rows === 'object' ? [reply.rows] : [];
}

// A table of records: one column per name, every cell as text; `actions`
// makes the last cell's buttons for a record.
export function fillTable(table, columns, rows, actions) {
  table.replaceChildren();
  const head = el('tr');
  for (const c of columns) head.append(el('th', { text: c }));
  if (actions) head.append(el('th', { text: '' }));
  table.append(el('thead', {}, head));
  const body = el('tbody');
  for (const row of rows) {
    const tr = el('tr', { 'data-id': String(row.ID ?? '') });
    for (const c of columns) tr.append(el('td', { text: row[c] === undefined ? '' : String(row[c]) }));
    if (actions) tr.append(el('td', {}, ...actions(row)));
    body.append(tr);
  }
  table.append(body);
}

export function button(text, onclick) {
  return el('button', { type: 'button', text, onclick });
}

// A small form: one input per field; onsubmit gets the values by name.
export function form(fields, submitText, onsubmit) {
  const f = el('form');
  for (const [name, type] of fields) {
    f.append(el('label', { text: name + ' ' }, el('input', { name, type: type || 'text' })));
  }
  f.append(el('button', { type: 'submit', text: submitText }));
  f.addEventListener('submit', (e) => {
    e.preventDefault();
    const values = {};
    for (const [name, type] of fields) {
      const v = f.elements[name].value;
      if (v !== '') values[name] = type === 'number' ? Number(v) : v;
    }
    onsubmit(values, f);
  });
  return f;
}

export function say(text, ok = true) {
  const status = document.getElementById('status');
  if (!status) return;
  status.textContent = text;
  status.className = ok ? 'ok' : 'error';
}

export function report(reply) {
  say(reply.message + ' (' + reply.status + ')', reply.status === 0);
  return reply.status === 0;
}

// The page header; a page without a login goes to the login page.
export function start(title) {
  if (!token()) {
    location.href = 'index.html';
    return false;
  }
  const links = [['dashboard.html', 'Dashboard'], ['computers.html', 'Computers'], ['disks.html', 'Disks'],
    ['personal.html', 'Personal users'], ['settings.html', 'Settings'], ['screen.html', 'Screen']];
  const nav = el('nav');
  for (const [href, text] of links) nav.append(el('a', { href, text }));
  nav.append(button('Log out', async () => {
    await api('logout');
    sessionStorage.removeItem('token');
    location.href = 'index.html';
  }));
  document.body.prepend(nav);
  document.title = title + ' - Orvanedisk';
  return true;
}
