// Computers: the status list (paged, sorted, searched, by class), add,
// edit, delete and the commands to the selected computers.
import { api, button, el, events, fillTable, form, report, rowsOf, start } from './common.js';

const COLUMNS = ['ID', 'Name', 'IP', 'Mac', 'Online', 'EnableUpload', 'Comment'];

if (start('Computers')) {
  const main = document.getElementById('main');
  const query = { PageSize: 20, PageNum: 1, OrderBy: 'ID', Desc: 0, SearchKey: '', ClassID: -1 };
  const classes = el('select', { id: 'classes' }, el('option', { value: '-1', text: 'All classes' }));
  const search = el('input', { id: 'search', placeholder: 'Search' });
  const order = el('select', { id: 'order' });
  for (const c of COLUMNS) order.append(el('option', { value: c, text: 'Sort by ' + c }));
  const page = el('span', { id: 'page' });
  const table = el('table', { id: 'computers' });
  const selected = new Set();

  const controls = el('div', {}, classes, search, order,
    button('Search', () => { query.PageNum = 1; load(); }),
    button('Previous', () => { if (query.PageNum > 1) { query.PageNum--; load(); } }),
    page,
    button('Next', () => { query.PageNum++; load(); }));

  const ids = () => [...selected].join(';');
  const command = (name) => button(name, async () => {
    if (!selected.size) return;
    report(await api(name, ids()));
    load();
  });
  const commands = el('div', { id: 'commands' }, ...['poweroncomputer', 'rebootcomputer', 'shutdowncomputer',
    'resetcomputer', 'switchuploadcomputer', 'rebootsavecomputer'].map(command),
  button('removecomputer', async () => {
    if (!selected.size) return;
    report(await api('removecomputer', ids()));
    selected.clear();
    load();
  }));

  const add = form([['Name'], ['IP'], ['Mac']], 'Add computer', async (values, f) => {
    if (report(await api('addcomputer', values))) { f.reset(); load(); }
  });
  add.id = 'addcomputer';
  const edit = form([['ID', 'number'], ['Name'], ['IP'], ['Comment']], 'Edit computer', async (values) => {
    if (report(await api('editcomputer', values))) load();
  });
  edit.id = 'editcomputer';
  main.append(controls, commands, table, el('h2', { text: 'Add' }), add, el('h2', { text: 'Edit' }), edit);

  async function load() {
    query.SearchKey = search.value;
    query.OrderBy = order.value;
    query.ClassID = Number(classes.value);
    const reply = await api('computerstatus', query);
    const rows = rowsOf(reply);
    // The status rows carry the live fields; names and addresses are the
    // stored records'.
    if (rows.length) {
      const records = new Map(rowsOf(await api('computerinfo', rows.map((r) => r.ID).join(';')))
        .map((r) => [r.ID, r]));
      for (const row of rows) Object.assign(row, { ...(records.get(row.ID) || {}), ...row });
    }
    page.textContent = ' page ' + query.PageNum + ' (' + reply.total + ' computers) ';
    fillTable(table, COLUMNS, rows, (row) => {
      const box = el('input', { type: 'checkbox' });
      box.checked = selected.has(row.ID);
      box.addEventListener('change', () => (box.checked ? selected.add(row.ID) : selected.delete(row.ID)));
      const screen = el('a', { href: 'screen.html?id=' + encodeURIComponent(row.ID) + '&ip=' +
        encodeURIComponent(row.IP || ''), text: 'screen' });
      return [box, screen];
    });
  }
  (async () => {
    for (const c of rowsOf(await api('computerclass'))) classes.append(el('option', { value: String(c.ID), text: c.Name }));
    load();
  })();
  events((e) => { if (/computer/.test(e.requestcommand || '')) load(); });
}
